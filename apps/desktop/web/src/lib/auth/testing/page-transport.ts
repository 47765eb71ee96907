// The transport of the account test page: the page-test fake shell, plus the
// shell commands of the account flows — a keychain kept in memory, and the
// loopback receiver and URL opener handed to the test through functions it
// exposes on the page (a real listener and a real browser tab live there).
import type { InvokeArgs } from "../../../shell/transport";
import { currentLabel, invoke as fakeInvoke } from "../../../testing/fake-shell/transport";

export { currentLabel };

export interface AccountShellControl {
  keychain(): Record<string, string>;
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  fail(cmd: string, text: string | null): void;
}

const AUTH_KEY = /^jx-auth-[a-z]{20}(-code-verifier)?$/;
const keychain = new Map<string, string>();
const calls: AccountShellControl["calls"] = [];
const failures = new Map<string, string>();

type Exposed = (...args: unknown[]) => Promise<unknown>;
const exposed = (name: string): Exposed | null => {
  const fn: unknown = Reflect.get(globalThis, name);
  return typeof fn === "function" ? (fn as Exposed) : null;
};

async function own(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const key = String(args.key ?? "");
  switch (cmd) {
    case "auth_secret_get":
    case "auth_secret_set":
    case "auth_secret_delete":
      if (!AUTH_KEY.test(key)) throw "invalid auth secret key";
      if (cmd === "auth_secret_get") return keychain.get(key) ?? null;
      if (cmd === "auth_secret_set") keychain.set(key, String(args.value));
      else keychain.delete(key);
      return null;
    case "oauth:start": {
      const start = exposed("__accountStartReceiver");
      if (start === null) throw "no loopback receiver in this test";
      return start(args.ports, args.response);
    }
    case "oauth:cancel":
      await exposed("__accountStopReceiver")?.(args.port);
      return null;
    case "opener:open_url":
      await exposed("__accountOpenUrl")?.(args.url);
      return null;
    case "accept_terms_locally":
    case "open_terms_onboarding":
      return null;
  }
  return undefined;
}

export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const sent = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
  const failure = failures.get(cmd);
  const handled = ["auth_secret_get", "auth_secret_set", "auth_secret_delete", "oauth:start", "oauth:cancel", "opener:open_url", "accept_terms_locally", "open_terms_onboarding"];
  if (!handled.includes(cmd)) return fakeInvoke<T>(cmd, args);
  calls.push({ cmd, args: sent });
  await Promise.resolve();
  if (failure !== undefined) throw failure;
  try {
    return (await own(cmd, sent)) as T;
  } catch (error) {
    // The shell's errors reach pages as plain strings.
    throw error instanceof Error ? error.message : error;
  }
}

const control: AccountShellControl = {
  keychain: () => Object.fromEntries(keychain),
  calls,
  fail: (cmd, text) => (text === null ? failures.delete(cmd) : failures.set(cmd, text)),
};
Reflect.set(globalThis, "__ACCOUNT_SHELL__", control);
