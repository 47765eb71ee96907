// A stand-in for the shell's command scheme in unit tests: routes each
// `ipc://localhost/<cmd>` request to a handler and records what was sent.
import { vi } from "vitest";

export interface SentRequest {
  readonly url: string;
  readonly cmd: string;
  readonly method: string;
  readonly headers: Record<string, string>;
  readonly args: Record<string, unknown>;
}

/** Thrown by a route to answer with an error status and text. */
export class ShellRefusal {
  constructor(
    readonly text: string,
    readonly status = 400,
  ) {}
}

export type Route = (args: Record<string, unknown>) => unknown;

export const IDENTITY = { label: "settings", key: "launch-key-1" } as const;

export function installIdentity(identity: object = IDENTITY): void {
  vi.stubGlobal("__QUILLORY_IPC__", Object.freeze({ ...identity }));
}

/** A page opened outside the shell: no identity was injected. */
export function removeIdentity(): void {
  vi.stubGlobal("__QUILLORY_IPC__", undefined);
}

export function jsonResponse(value: unknown, contentType = "application/json"): Response {
  return new Response(JSON.stringify(value), { status: 200, headers: { "Content-Type": contentType } });
}

/** Stubs `fetch` with a router; a route's return value is the JSON answer. */
export function installShell(routes: Record<string, Route>): SentRequest[] {
  const sent: SentRequest[] = [];
  const fetchStub = vi.fn(async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = String(input);
    const cmd = decodeURIComponent(url.replace(/^ipc:\/\/localhost\//, ""));
    const headers = Object.fromEntries(new Headers(init?.headers).entries());
    const args = JSON.parse(String(init?.body)) as Record<string, unknown>;
    sent.push({ url, cmd, method: init?.method ?? "GET", headers, args });
    const route = routes[cmd];
    if (route === undefined) {
      return new Response(`command ${cmd} not found`, { status: 404, headers: { "Content-Type": "text/plain" } });
    }
    try {
      const answer = route(args);
      return answer instanceof Response ? answer : jsonResponse(answer ?? null);
    } catch (error) {
      if (!(error instanceof ShellRefusal)) throw error;
      return new Response(error.text, { status: error.status, headers: { "Content-Type": "text/plain; charset=utf-8" } });
    }
  });
  vi.stubGlobal("fetch", fetchStub);
  return sent;
}

/** Delivers an event as the shell does, through the page's dispatcher. */
export function shellDispatch(message: unknown): void {
  const dispatch: unknown = Reflect.get(globalThis, "__QUILLORY_DISPATCH__");
  if (typeof dispatch !== "function") throw new Error("the bridge installed no dispatcher");
  dispatch(message);
}
