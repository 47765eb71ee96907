// Terms acceptance: recorded on this machine (the pages' settings and the
// shell's own copy, which its terms gate reads) and on the service for a
// signed-in user. A signed-out acceptance is posted after the next sign-in.
import { getVersion, invoke, logWarn } from "@/shell";
import { TERMS_VERSION, type TermsSurface } from "./api/contract";
import { postTermsAcceptance } from "./api/client";
import { checkOrigin } from "./api/origin";
import { readSession } from "./auth/client";
import { getSettings, saveSettings } from "./settings";

export { TERMS_VERSION, type TermsSurface };
/** The one terms version this build accepts. */
export const TermsVersion = TERMS_VERSION;

export const WEBSITE_ORIGIN_DEFAULT = "https://quillory.app";
const configuredWebsite: unknown = import.meta.env.VITE_WEBSITE_ORIGIN;

/** The product website; the shell opens only https addresses for pages. */
export const WEBSITE_ORIGIN: string = checkOrigin(
  typeof configuredWebsite === "string" && configuredWebsite.trim() !== "" ? configuredWebsite : WEBSITE_ORIGIN_DEFAULT,
  { setting: "VITE_WEBSITE_ORIGIN", what: "the product website's URL", allowLoopbackHttp: false },
);
export const TERMS_URL = `${WEBSITE_ORIGIN}/terms`;
export const PRIVACY_URL = `${WEBSITE_ORIGIN}/privacy`;

export const TERMS_RECORD_FAILED = "terms acceptance record failed";

/**
 * Records the acceptance of the current terms. Fails with "terms acceptance
 * record failed" when a signed-in user's acceptance could not be posted,
 * also when the session could not even be read (it expired and the sign-in
 * backend did not renew it); the local record stays written either way, and
 * `retryTermsSync` can offer it to the service again later.
 */
export async function acceptTerms(surface: TermsSurface): Promise<void> {
  await saveSettings({ acceptedTermsVersion: TERMS_VERSION, acceptedTermsSurface: surface });
  await invoke("accept_terms_locally", { surface });
  let signedIn: boolean;
  try {
    signedIn = (await readSession()) !== null;
  } catch (error) {
    void logWarn(`terms: could not read the session: ${error instanceof Error ? error.message : String(error)}`, "terms");
    throw new Error(TERMS_RECORD_FAILED);
  }
  if (signedIn && !(await syncTerms())) throw new Error(TERMS_RECORD_FAILED);
}

type SyncOutcome = "posted" | "nothing to post" | "failed";

async function postAcceptance(): Promise<SyncOutcome> {
  try {
    const settings = await getSettings();
    if (settings.acceptedTermsVersion !== TERMS_VERSION) return "nothing to post";
    const surface = settings.acceptedTermsSurface ?? "desktop_onboarding";
    const session = await readSession();
    if (!session?.user?.id) return "nothing to post";
    const version = await getVersion().catch(() => undefined);
    return (await postTermsAcceptance(surface, version)).ok ? "posted" : "failed";
  } catch (error) {
    void logWarn(`terms: could not post the acceptance: ${error instanceof Error ? error.message : String(error)}`, "terms");
    return "failed";
  }
}

/** Whether the service has now been told of the current acceptance; never fails. */
export async function syncTerms(): Promise<boolean> {
  return (await postAcceptance()) === "posted";
}

/** Waits between the offers of a failed acceptance; the last one repeats. */
export const TERMS_RETRY_DELAYS_MS: readonly number[] = [30_000, 60_000, 120_000, 300_000, 600_000];

export interface TermsRetry {
  /** Resolves after `ms` milliseconds. */
  readonly wait?: (ms: number) => Promise<void>;
}

let retrying: Promise<void> | null = null;

/**
 * Offers the service the acceptance again, later and then less and less
 * often, until it takes it or there is nothing left to tell (the terms were
 * not accepted, or nobody is signed in any more: the next sign-in posts it).
 * A signed-in user who accepted while the service was down is not held at
 * the terms for it. One run at a time; a second call joins it.
 */
export function retryTermsSync({ wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)) }: TermsRetry = {}): Promise<void> {
  retrying ??= (async () => {
    try {
      for (let attempt = 0; ; attempt++) {
        await wait(TERMS_RETRY_DELAYS_MS[Math.min(attempt, TERMS_RETRY_DELAYS_MS.length - 1)]!);
        if ((await postAcceptance()) !== "failed") return;
      }
    } finally {
      retrying = null;
    }
  })();
  return retrying;
}
