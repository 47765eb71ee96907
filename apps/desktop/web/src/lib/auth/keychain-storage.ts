// The auth library's storage adapter. Secrets (the session record and, during
// a sign-in, the PKCE code verifier) go to the system keychain through the
// shell; "auth.json" only holds a marker saying where each one lives, so the
// store file never carries a token.
import { z } from "zod";
import { invoke, type Store } from "@/shell";
import { openStoreFile } from "../store-files";

export const AUTH_FILE = "auth.json";
export const KEYCHAIN_MARKER_PREFIX = "keychain:v1:";

const SecretAnswer = z.string().nullable();

/** A fresh marker; the UUID is never read back, the key alone finds the item. */
export function newKeychainMarker(): string {
  return `${KEYCHAIN_MARKER_PREFIX}${crypto.randomUUID()}`;
}

export function openAuthFile(): Promise<Store> {
  return openStoreFile(AUTH_FILE);
}

async function readSecret(key: string): Promise<string | null> {
  const parsed = SecretAnswer.safeParse(await invoke("auth_secret_get", { key }));
  if (!parsed.success) throw "auth_secret_get: the shell sent an answer of the wrong shape";
  return parsed.data;
}

async function writeSecret(key: string, value: string): Promise<void> {
  await invoke("auth_secret_set", { key, value });
}

export class KeychainSessionStorage {
  /** The keys this adapter stores: the session record and its code verifier. */
  private readonly storedKeys: ReadonlySet<string>;

  constructor(sessionKey: string) {
    this.storedKeys = new Set([sessionKey, `${sessionKey}-code-verifier`]);
  }

  async getItem(key: string): Promise<string | null> {
    // The library also asks for a user-profile companion entry we never store.
    if (!this.storedKeys.has(key)) return null;
    const store = await openAuthFile();
    const value = await store.get(key);
    if (value === undefined || value === null) return null;
    if (typeof value === "string" && value.startsWith(KEYCHAIN_MARKER_PREFIX)) {
      // A marker whose item has gone reads as signed out; the stale marker
      // stays until the next write of this key.
      return readSecret(key);
    }
    // A plain secret left by an older build: move it into the keychain, then
    // replace it in the file by a marker. The keychain write comes first so a
    // failure loses nothing.
    const secret = typeof value === "string" ? value : JSON.stringify(value);
    await writeSecret(key, secret);
    await store.set(key, newKeychainMarker());
    await store.save();
    return secret;
  }

  async setItem(key: string, value: string): Promise<void> {
    if (!this.storedKeys.has(key)) throw new Error(`auth storage keeps no entry named "${key}"`);
    await writeSecret(key, value);
    const store = await openAuthFile();
    await store.set(key, newKeychainMarker());
    await store.save();
  }

  async removeItem(key: string): Promise<void> {
    if (!this.storedKeys.has(key)) return;
    await invoke("auth_secret_delete", { key });
    const store = await openAuthFile();
    await store.delete(key);
    await store.save();
  }
}
