// Sign-in with Google: the authorisation-code flow with PKCE through a
// loopback redirect. The shell's receiver listens on 127.0.0.1, the default
// browser does the provider's sign-in, and the code from the redirect is
// exchanged for a session that the library stores in the keychain.
import { z } from "zod";
import { invoke, listen, logWarn, openUrl, type Unlisten } from "@/shell";
import { SIGN_IN_LANDING_PAGE } from "@/components/sign-in-landing-page";
import { switchAccountLists } from "./account-tables";
import { authClient } from "./client";

export const SIGN_IN_PORTS = [51737, 51738, 51739] as const;
export const SIGN_IN_TIMEOUT_MS = 300_000;

/** The receiver's notifications, sent to the window that started it. */
export const OAUTH_URL_EVENT = "oauth://url";
export const OAUTH_INVALID_URL_EVENT = "oauth://invalid-url";

export type SignInErrorCode = "cancelled" | "rejected" | "timeout" | "no_browser" | "port_unavailable" | "unknown";

export class SignInError extends Error {
  override readonly name = "SignInError";
  constructor(
    readonly code: SignInErrorCode,
    message: string,
  ) {
    super(message);
  }
}

/** A failed sign-in as pages keep it in their state. */
export interface SignInFailure {
  readonly code: SignInErrorCode;
  readonly message: string;
}

export interface SignInAttempt {
  /** Settles when the sign-in has finished; fails with a `SignInError`. */
  readonly done: Promise<void>;
  /** Abandons the attempt; `done` then fails with "cancelled". */
  cancel(): void;
}

const CANCELLED_MESSAGE = "Sign-in was cancelled.";
const TIMEOUT_MESSAGE = "Sign-in timed out. Try again.";

const messageOf = (value: unknown): string =>
  value instanceof Error ? value.message : typeof value === "string" ? value : String(value);

export function toSignInFailure(value: unknown): SignInFailure {
  if (value instanceof SignInError) return { code: value.code, message: value.message };
  return { code: "unknown", message: messageOf(value) };
}

/** The authorisation code of a redirect URL, or the `SignInError` it stands for. */
export function parseRedirect(url: string): string {
  let query: URLSearchParams;
  try {
    query = new URL(url).searchParams;
  } catch {
    throw new SignInError("unknown", "The sign-in redirect was malformed.");
  }
  const description = query.get("error_description") ?? "";
  if (description !== "") throw new SignInError("rejected", description);
  const error = query.get("error") ?? "";
  if (error === "access_denied") throw new SignInError("cancelled", CANCELLED_MESSAGE);
  if (error !== "") throw new SignInError("unknown", error);
  const code = query.get("code") ?? "";
  if (code === "") throw new SignInError("unknown", "No authorization code in the redirect.");
  return code;
}

function portOf(url: string): string | null {
  try {
    return new URL(url).port;
  } catch {
    // Not ours to judge here: parseRedirect reports a malformed redirect.
    return null;
  }
}

const PortAnswer = z.number().int().min(1).max(65535);

async function startReceiver(): Promise<number> {
  const answer = await invoke("oauth:start", { ports: [...SIGN_IN_PORTS], response: SIGN_IN_LANDING_PAGE });
  const parsed = PortAnswer.safeParse(answer);
  if (!parsed.success) throw "oauth:start: the shell sent an answer of the wrong shape";
  return parsed.data;
}

// A challenge sent as "plain" would hand the verifier to anyone who sees the
// browser's address; the library falls back to it without WebCrypto.
function checkS256(authorizeUrl: string): void {
  let method: string | null = null;
  try {
    method = new URL(authorizeUrl).searchParams.get("code_challenge_method");
  } catch {
    method = null;
  }
  if (method?.toLowerCase() !== "s256") {
    throw new SignInError("unknown", "This page cannot create a secure sign-in request (no SHA-256 code challenge).");
  }
}

export function signIn({ selectAccount = false }: { selectAccount?: boolean } = {}): SignInAttempt {
  let cancelled = false;
  let port: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const unlisteners: Unlisten[] = [];
  let failWait: ((error: SignInError) => void) | null = null;

  const cleanUp = async () => {
    clearTimeout(timer);
    unlisteners.splice(0).forEach((unlisten) => unlisten());
    if (port === null) return;
    const ours = port;
    port = null;
    // Only our own port: another page's attempt may hold one of the others.
    await invoke("oauth:cancel", { port: ours }).catch(() => {});
  };

  // Every await of the flow also ends at once when the user cancels.
  let cancelStep: (error: SignInError) => void = () => {};
  const cancellation = new Promise<never>((_, reject) => {
    cancelStep = reject;
  });
  cancellation.catch(() => {});
  const step = <T>(work: Promise<T>): Promise<T> => Promise.race([work, cancellation]);

  const run = async () => {
    let started: number;
    try {
      started = await startReceiver();
    } catch (error) {
      if (cancelled) throw new SignInError("cancelled", CANCELLED_MESSAGE);
      throw new SignInError("port_unavailable", messageOf(error));
    }
    port = started;
    // A cancel that came while the receiver was starting stops it now that its port is known.
    if (cancelled) throw new SignInError("cancelled", CANCELLED_MESSAGE);

    const redirect = new Promise<string>((resolve, reject) => {
      failWait = reject;
      unlisteners.push(
        listen<unknown>(OAUTH_URL_EVENT, ({ payload }) => {
          if (typeof payload !== "string") return;
          // Another attempt of this page would have its own port.
          const urlPort = portOf(payload);
          if (urlPort !== null && urlPort !== String(started)) return;
          resolve(payload);
        }),
        listen<unknown>(OAUTH_INVALID_URL_EVENT, ({ payload }) =>
          reject(new SignInError("unknown", typeof payload === "string" ? payload : "invalid redirect URL")),
        ),
      );
      timer = setTimeout(() => reject(new SignInError("timeout", TIMEOUT_MESSAGE)), SIGN_IN_TIMEOUT_MS);
    });
    redirect.catch(() => {});

    const { data, error } = await step(
      authClient.auth.signInWithOAuth({
        provider: "google",
        options: {
          redirectTo: `http://127.0.0.1:${started}`,
          skipBrowserRedirect: true,
          ...(selectAccount ? { queryParams: { prompt: "select_account" } } : {}),
        },
      }),
    );
    if (error) throw new SignInError("unknown", error.message);
    checkS256(data.url);

    try {
      await step(openUrl(data.url));
    } catch (error) {
      if (error instanceof SignInError) throw error;
      throw new SignInError("no_browser", messageOf(error));
    }

    const code = parseRedirect(await step(redirect));
    const exchanged = await step(authClient.auth.exchangeCodeForSession(code));
    if (exchanged.error) throw new SignInError("unknown", exchanged.error.message);
    // The lists of an account signed in here before are put aside now, before
    // any page makes a request as this one. Requests check whose they are
    // anyway, so a failure here only leaves the switch to the next sync.
    const userId = exchanged.data.session?.user.id;
    if (userId !== undefined) {
      await switchAccountLists(userId).catch(
        (error: unknown) => void logWarn(`sign-in: could not switch the account's lists: ${messageOf(error)}`, "auth"),
      );
    }
  };

  const done = run()
    .catch((error: unknown) => {
      throw error instanceof SignInError ? error : new SignInError("unknown", messageOf(error));
    })
    .finally(cleanUp);

  return {
    done,
    cancel() {
      if (cancelled) return;
      cancelled = true;
      const error = new SignInError("cancelled", CANCELLED_MESSAGE);
      failWait?.(error);
      cancelStep(error);
      void cleanUp();
    },
  };
}
