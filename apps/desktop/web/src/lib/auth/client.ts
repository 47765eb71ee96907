// Every page's own client of the hosted authentication backend. The session
// lives in the keychain (through `KeychainSessionStorage`); nothing renews it
// on a timer: the library renews an expired token when the session is read,
// and the service client refreshes once after a 401.
import { AuthClient, type Session } from "@supabase/auth-js";
import { PostgrestClient } from "@supabase/postgrest-js";
import { logWarn, type Unlisten } from "@/shell";
import { AUTH_SETTINGS, CODE_VERIFIER_STORAGE_KEY, SESSION_STORAGE_KEY } from "./config";
import { KeychainSessionStorage, openAuthFile } from "./keychain-storage";

export { openUrl } from "@/shell";
export type { Session };

export const keychainSessionStorage = new KeychainSessionStorage(SESSION_STORAGE_KEY);

// Looked up on every call rather than captured once, so the page's fetch is
// always the one in force.
const pageFetch: typeof fetch = (input, init) => fetch(input, init);

const auth = new AuthClient({
  url: `${AUTH_SETTINGS.origin}/auth/v1`,
  headers: { apikey: AUTH_SETTINGS.publishableKey },
  flowType: "pkce",
  detectSessionInUrl: false,
  persistSession: true,
  autoRefreshToken: false,
  storage: keychainSessionStorage,
  storageKey: SESSION_STORAGE_KEY,
  fetch: pageFetch,
});

// The account tables answer with the signed-in user's access token, and
// with the publishable key alone for anyone else.
const rest = new PostgrestClient(`${AUTH_SETTINGS.origin}/rest/v1`, {
  headers: { apikey: AUTH_SETTINGS.publishableKey },
  fetch: async (input, init) => {
    const headers = new Headers(init?.headers);
    if (!headers.has("Authorization")) {
      const { data } = await auth.getSession();
      headers.set("Authorization", `Bearer ${data.session?.access_token ?? AUTH_SETTINGS.publishableKey}`);
    }
    return pageFetch(input, { ...init, headers });
  },
});

/** The page's client of the backend: sign-in and session (`auth`) and the account tables (`from`). */
export const authClient = {
  auth,
  from: (table: string) => rest.from(table),
};

/** The current session (renewed on the way when it has expired), or null when signed out. */
export async function readSession(): Promise<Session | null> {
  const { data, error } = await authClient.auth.getSession();
  if (error) throw error;
  return data.session;
}

/** The current session's access token, or null when signed out. */
export async function getAccessToken(): Promise<string | null> {
  return (await readSession())?.access_token ?? null;
}

/** Renews the session once; the new access token, or null when that was not possible. */
export async function refreshAccessToken(): Promise<string | null> {
  try {
    const { data, error } = await authClient.auth.refreshSession();
    return error ? null : (data.session?.access_token ?? null);
  } catch {
    return null;
  }
}

/**
 * Calls `listener` whenever any page sets or deletes the session entry in
 * "auth.json" (a sign-in, a renewal, a sign-out). Listeners re-read the
 * session themselves. Returns the function that unsubscribes.
 */
export function onSessionChange(listener: (marker: unknown) => void): Unlisten {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  openAuthFile()
    .then((store) => {
      if (stopped) return;
      unlisten = store.onKeyChange(SESSION_STORAGE_KEY, listener);
    })
    .catch((error: unknown) => console.error("auth: cannot follow session changes", error));
  return () => {
    stopped = true;
    unlisten?.();
  };
}

/**
 * Signs out: the backend is told when it can be reached, and the session and
 * any code verifier are removed from the keychain and from "auth.json" in any
 * case, so a sign-out never leaves the user signed in on this machine.
 */
export async function signOut(): Promise<void> {
  const { error } = await authClient.auth.signOut();
  if (error === null) return;
  void logWarn(`sign-out: the backend was not told (${error.message}); removing the session here`, "auth");
  await keychainSessionStorage.removeItem(CODE_VERIFIER_STORAGE_KEY);
  await keychainSessionStorage.removeItem(SESSION_STORAGE_KEY);
}
