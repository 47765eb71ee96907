// For the account tests in Node: a stateful stand-in for the shell (store
// files with their change events, the credential store, the loopback
// receiver, the URL opener) behind the `ipc://` scheme, while every other URL
// goes to the real network (the local fixtures).
/// <reference types="node" />
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { vi } from "vitest";

export interface ShellCall {
  readonly cmd: string;
  readonly args: Record<string, unknown>;
}

export interface TestShell {
  readonly calls: ShellCall[];
  readonly keychain: Map<string, string>;
  /** The contents of a store file. */
  file(path: string): Map<string, unknown>;
  callsOf(cmd: string): Array<Record<string, unknown>>;
  /** Makes a command fail with this text (or succeed again with undefined). */
  fail(cmd: string, text: string | undefined): void;
  /** URLs handed to the URL opener. */
  readonly opened: string[];
  /** Called with each URL handed to the URL opener (the "browser"). */
  onOpen: (url: string) => void;
  /** The ports the loopback receiver listens on right now. */
  listeningPorts(): number[];
  /** Answers one `ipc://` request, for a test that routes requests itself. */
  ipc(url: string, init?: RequestInit): Promise<Response>;
  /** Puts the shell in place for the current test (test globals are unstubbed after each). */
  install(): void;
  /** Empties the files, the keychain and the record; store handles stay valid. */
  reset(): Promise<void>;
  close(): Promise<void>;
}

const realFetch = globalThis.fetch;

function dispatch(event: string, payload: unknown): void {
  // The shell delivers events later, never inside the command that caused them.
  setTimeout(() => {
    const deliver: unknown = Reflect.get(globalThis, "__QUILLORY_DISPATCH__");
    if (typeof deliver === "function") deliver({ event, payload });
  }, 0);
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value ?? null), { status, headers: { "Content-Type": "application/json" } });
const refusal = (text: string) => new Response(text, { status: 400, headers: { "Content-Type": "text/plain" } });

const AUTH_KEY = /^jx-auth-[a-z]{20}(-code-verifier)?$/;

/**
 * One shell for a whole test file: pages keep their store handles for their
 * life, so the resource ids must stay valid from test to test.
 */
export function createTestShell(label = "settings"): TestShell {
  const files = new Map<string, Map<string, unknown>>();
  const rids = new Map<number, string>();
  const keychain = new Map<string, string>();
  const calls: ShellCall[] = [];
  const failures = new Map<string, string>();
  const receivers = new Map<number, Server>();
  const opened: string[] = [];

  const file = (path: string) => {
    let entries = files.get(path);
    if (entries === undefined) {
      entries = new Map();
      files.set(path, entries);
    }
    return entries;
  };
  const ridOf = (path: string) => {
    for (const [rid, p] of rids) if (p === path) return rid;
    const rid = rids.size + 1;
    rids.set(rid, path);
    return rid;
  };
  const announce = (path: string, key: string) => {
    const entries = file(path);
    dispatch("store://change", {
      resourceId: ridOf(path),
      key,
      exists: entries.has(key),
      value: entries.get(key) ?? null,
    });
  };

  // The loopback receiver: a real listener on 127.0.0.1, answering the
  // landing page once and telling the page the URL, like the shell's.
  const startReceiver = async (ports: number[], response: string): Promise<number> => {
    const refusals: string[] = [];
    for (const port of ports) {
      const server = createServer((req, res) => {
        if (req.url === "/favicon.ico") {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(response);
        server.close();
        server.closeAllConnections();
        receivers.delete(port);
        dispatch("oauth://url", `http://127.0.0.1:${port}${req.url ?? "/"}`);
      });
      const bound = await new Promise<boolean>((resolve) => {
        server.once("error", (error) => {
          refusals.push(`port ${port}: ${error.message}`);
          resolve(false);
        });
        server.listen(port, "127.0.0.1", () => resolve(true));
      });
      if (!bound) continue;
      receivers.set((server.address() as AddressInfo).port, server);
      return port;
    }
    throw `no free port for the sign-in receiver (${refusals.join("; ")})`;
  };
  const stopReceiver = (port: number) =>
    new Promise<void>((resolve) => {
      const server = receivers.get(port);
      receivers.delete(port);
      if (server === undefined) return resolve();
      server.closeAllConnections();
      server.close(() => resolve());
    });

  const shell: TestShell = {
    calls,
    keychain,
    file,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    fail: (cmd, text) => (text === undefined ? failures.delete(cmd) : failures.set(cmd, text)),
    opened,
    onOpen: () => {},
    listeningPorts: () => [...receivers.keys()],
    ipc: () => Promise.reject(new Error("not ready")),
    install: () => install(),
    reset: async () => {
      await Promise.all([...receivers.keys()].map(stopReceiver));
      for (const entries of files.values()) entries.clear();
      keychain.clear();
      calls.length = 0;
      opened.length = 0;
      failures.clear();
      shell.onOpen = () => {};
    },
    close: async () => {
      await Promise.all([...receivers.keys()].map(stopReceiver));
    },
  };

  const handle = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    const key = String(args.key ?? "");
    const store = () => {
      const path = rids.get(Number(args.rid));
      if (path === undefined) throw `store resource ${String(args.rid)} not found`;
      return path;
    };
    switch (cmd) {
      case "store:load": {
        const path = String(args.path);
        const entries = file(path);
        for (const [k, v] of Object.entries((args.defaults as object | undefined) ?? {})) {
          if (!entries.has(k)) entries.set(k, v);
        }
        return ridOf(path);
      }
      case "store:get": {
        const entries = file(store());
        return [entries.get(key) ?? null, entries.has(key)];
      }
      case "store:set":
        file(store()).set(key, args.value);
        announce(store(), key);
        return null;
      case "store:delete": {
        const existed = file(store()).delete(key);
        if (existed) announce(store(), key);
        return existed;
      }
      case "store:save":
        store();
        return null;
      case "auth_secret_get":
      case "auth_secret_set":
      case "auth_secret_delete":
        if (!AUTH_KEY.test(key)) throw "invalid auth secret key";
        if (cmd === "auth_secret_get") return keychain.get(key) ?? null;
        if (cmd === "auth_secret_set") keychain.set(key, String(args.value));
        else keychain.delete(key);
        return null;
      case "oauth:start":
        return startReceiver(args.ports as number[], String(args.response ?? ""));
      case "oauth:cancel":
        await stopReceiver(Number(args.port));
        return null;
      case "opener:open_url":
        opened.push(String(args.url));
        shell.onOpen(String(args.url));
        return null;
      case "accept_terms_locally":
        file("settings.json").set("acceptedTermsVersion", "2026-07-24");
        file("settings.json").set("acceptedTermsSurface", args.surface);
        return null;
      case "open_terms_onboarding":
      case "log:log":
        return null;
      case "app:version":
        return "0.1.4";
    }
    throw `command ${cmd} not found`;
  };

  // Answers one `ipc://` request as the shell would.
  const ipc = async (url: string, init?: RequestInit): Promise<Response> => {
    const cmd = decodeURIComponent(url.replace(/^ipc:\/\/localhost\//, ""));
    const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
    calls.push({ cmd, args });
    const failure = failures.get(cmd);
    if (failure !== undefined) return refusal(failure);
    try {
      return json(await handle(cmd, args));
    } catch (error) {
      if (typeof error === "string") return refusal(error);
      throw error;
    }
  };
  shell.ipc = ipc;

  const install = () => {
    vi.stubGlobal("__QUILLORY_IPC__", Object.freeze({ label, key: "launch-key-test" }));
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
        const url = input instanceof Request ? input.url : String(input);
        return url.startsWith("ipc://") ? ipc(url, init) : realFetch(input, init);
      }),
    );
  };
  return shell;
}

/** Plays the browser: follows the backend's authorize redirect to the loopback receiver. */
export async function completeInBrowser(authorizeUrl: string): Promise<string> {
  const answer = await realFetch(authorizeUrl, { redirect: "manual" });
  const location = answer.headers.get("location");
  if (location === null) throw new Error(`authorize answered ${answer.status}: ${await answer.text()}`);
  const landing = await realFetch(location);
  return landing.text();
}
