// Loads the account modules afresh against local fixtures: the origins are
// build-time settings read when the modules load, so each test file sets
// them first and imports afterwards.
import { vi } from "vitest";
import type { FixtureSession } from "../../../../../../tests/fixtures/auth/server.mjs";
import type { TestShell } from "./test-support";

export interface FixtureOrigins {
  readonly authUrl: string;
  readonly apiUrl?: string;
  readonly projectRef: string;
  readonly publishableKey: string;
}

export async function loadAccountModules({ authUrl, apiUrl, projectRef, publishableKey }: FixtureOrigins) {
  vi.stubEnv("VITE_AUTH_ORIGIN", authUrl);
  vi.stubEnv("VITE_AUTH_PROJECT_REF", projectRef);
  vi.stubEnv("VITE_AUTH_PUBLISHABLE_KEY", publishableKey);
  if (apiUrl !== undefined) vi.stubEnv("VITE_API_ORIGIN", apiUrl);
  vi.resetModules();
  const [config, storage, client, signIn, api, contract, terms, tables, settings] = await Promise.all([
    import("./config"),
    import("./keychain-storage"),
    import("./client"),
    import("./sign-in"),
    import("../api/client"),
    import("../api/contract"),
    import("../terms"),
    import("./account-tables"),
    import("../settings"),
  ]);
  return { config, storage, client, signIn, api, contract, terms, tables, settings };
}

export type AccountModules = Awaited<ReturnType<typeof loadAccountModules>>;

/** Puts a session into the keychain and its marker into "auth.json", as a finished sign-in leaves them. */
export function storeSession(shell: TestShell, sessionKey: string, session: FixtureSession): void {
  shell.keychain.set(sessionKey, JSON.stringify(session));
  shell.file("auth.json").set(sessionKey, `keychain:v1:${crypto.randomUUID()}`);
}
