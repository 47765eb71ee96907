// In-memory stand-in for the shell, swapped in for src/shell/transport.ts by
// the page-test build. Everything above the transport (events, store, window
// operations) stays real, so page tests exercise the bridge as shipped.
//
// Tests seed it before the page loads through `window.__QUILLORY_FAKE_SEED__`
// and inspect or drive it through `window.__QUILLORY_FAKE__`.
import type * as RealTransport from "../../shell/transport";
import type { InvokeArgs } from "../../shell/transport";
import { fakeCaptureShell } from "./capture";
import { fakePopupWindow } from "./popup-window";
import { fakeOnboardingShell } from "./onboarding";
import { fakeKeychain } from "./keychain";
import type { FakeCall, FakeSeed, FakeShellControl } from "./control";

type Json = unknown;
type Handler = (args: Record<string, Json>) => Json;

const seed: FakeSeed = (Reflect.get(globalThis, "__QUILLORY_FAKE_SEED__") as FakeSeed | undefined) ?? {};

function labelFromLocation(): string {
  const page = globalThis.location?.pathname.split("/").pop() ?? "";
  return page.replace(/\.html$/, "") || "settings";
}

const label = seed.label ?? labelFromLocation();
const calls: FakeCall[] = [];
const answers = new Map<string, Json>(Object.entries(seed.answers ?? {}));
const failures = new Map<string, string>(Object.entries(seed.failures ?? {}));
const byteAnswers = new Map<string, string>(Object.entries(seed.byteAnswers ?? {}));
const clipboard: string[] = [];
let autostart = seed.autostart ?? false;

interface FakeStore {
  readonly rid: number;
  readonly path: string;
  defaults: Record<string, Json>;
  values: Map<string, Json>;
}
const storesByPath = new Map<string, FakeStore>();
const storesByRid = new Map<number, FakeStore>();
let nextRid = 1;

const clone = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

// A fresh array per call, as the real transport hands out: the page may keep it.
function decodeBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function deliver(event: string, payload: Json): void {
  // The shell evaluates the dispatcher later, never inside the calling command.
  setTimeout(() => {
    const dispatch: unknown = Reflect.get(globalThis, "__QUILLORY_DISPATCH__");
    if (typeof dispatch === "function") dispatch({ event, payload: clone(payload) });
  }, 0);
}

function announce(store: FakeStore, key: string): void {
  const exists = store.values.has(key);
  deliver("store://change", {
    resourceId: store.rid,
    key,
    exists,
    value: exists ? store.values.get(key) : null,
  });
}

function openStore(path: string, defaults: Record<string, Json>): FakeStore {
  const existing = storesByPath.get(path);
  if (existing !== undefined) return existing;
  const onDisk = seed.stores?.[path] ?? {};
  const store: FakeStore = {
    rid: nextRid++,
    path,
    defaults: clone(defaults),
    values: new Map(Object.entries({ ...clone(defaults), ...clone(onDisk) })),
  };
  storesByPath.set(path, store);
  storesByRid.set(store.rid, store);
  return store;
}

function storeOf(args: Record<string, Json>): FakeStore {
  const store = typeof args.rid === "number" ? storesByRid.get(args.rid) : undefined;
  if (store === undefined) throw `store resource ${String(args.rid)} not found`;
  return store;
}

function requireString(args: Record<string, Json>, name: string): string {
  const value = args[name];
  if (typeof value !== "string") throw `missing or invalid argument "${name}"`;
  return value;
}

const capture = fakeCaptureShell(seed.handOver, deliver);
const popupWindow = fakePopupWindow(seed.composeStart === true, deliver);

// Commands held by a test wait here until it releases them.
interface Hold {
  readonly promise: Promise<void>;
  readonly release: () => void;
}
const holds = new Map<string, Hold>();
function newHold(): Hold {
  let release = () => {};
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}
// Commands carried out at once whose answers wait until released; events sent
// meanwhile reach the page first, as the real shell's may.
const lateAnswers = new Map<string, Hold>((seed.lateAnswers ?? []).map((cmd) => [cmd, newHold()]));

const handlers: Record<string, Handler> = {
  ...capture.handlers,
  ...popupWindow.handlers,
  ...fakeOnboardingShell().handlers,
  ...fakeKeychain().handlers,
  "store:load": (args) => {
    const defaults = (args.defaults ?? {}) as Record<string, Json>;
    return openStore(requireString(args, "path"), defaults).rid;
  },
  "store:get_store": (args) => storesByPath.get(requireString(args, "path"))?.rid ?? null,
  "store:get": (args) => {
    const store = storeOf(args);
    const key = requireString(args, "key");
    return [store.values.get(key) ?? null, store.values.has(key)];
  },
  "store:set": (args) => {
    const store = storeOf(args);
    const key = requireString(args, "key");
    store.values.set(key, args.value ?? null);
    announce(store, key);
    return null;
  },
  "store:delete": (args) => {
    const store = storeOf(args);
    const key = requireString(args, "key");
    const existed = store.values.delete(key);
    if (existed) announce(store, key);
    return existed;
  },
  "store:has": (args) => storeOf(args).values.has(requireString(args, "key")),
  "store:keys": (args) => [...storeOf(args).values.keys()],
  "store:values": (args) => [...storeOf(args).values.values()],
  "store:entries": (args) => [...storeOf(args).values.entries()],
  "store:length": (args) => storeOf(args).values.size,
  "store:clear": (args) => {
    const store = storeOf(args);
    const keys = [...store.values.keys()];
    store.values.clear();
    for (const key of keys) announce(store, key);
    return null;
  },
  "store:reset": (args) => {
    const store = storeOf(args);
    const keys = new Set([...store.values.keys(), ...Object.keys(store.defaults)]);
    store.values = new Map(Object.entries(clone(store.defaults)));
    for (const key of keys) announce(store, key);
    return null;
  },
  "store:reload": (args) => (storeOf(args), null),
  "store:save": (args) => (storeOf(args), null),
  // The fake delivers at once and so keeps nothing for a page that listens later.
  "event:listen": (args) => (requireString(args, "event"), null),
  "event:emit": (args) => {
    deliver(requireString(args, "event"), args.payload ?? null);
    return null;
  },
  "event:emit_to": (args) => {
    if (requireString(args, "target") === label) deliver(requireString(args, "event"), args.payload ?? null);
    return null;
  },
  "app:version": () => "0.1.4",
  "app:name": () => "Quillory",
  "app:identifier": () => "com.quillory.app",
  "window:set_focus": () => null,
  "window:set_title": (args) => (requireString(args, "title"), null),
  "window:set_theme": () => null,
  "window:start_dragging": () => null,
  "clipboard:write_text": (args) => {
    clipboard.push(requireString(args, "text"));
    return null;
  },
  "log:log": () => null,
  "opener:open_url": (args) => (requireString(args, "url"), null),
  "autostart:enable": () => ((autostart = true), null),
  "autostart:disable": () => ((autostart = false), null),
  "autostart:is_enabled": () => autostart,
};

export function currentLabel(): string {
  return label;
}

export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const sent = clone((args ?? {}) as Record<string, Json>);
  calls.push({ cmd, args: sent });
  await Promise.resolve();
  const hold = holds.get(cmd);
  if (hold !== undefined) await hold.promise;
  const late = lateAnswers.get(cmd)?.promise;
  let answer: () => T;
  try {
    const value = carryOut(cmd, sent) as T;
    answer = () => value;
  } catch (error) {
    answer = () => {
      throw error;
    };
  }
  if (late !== undefined) await late;
  return answer();
}

function carryOut(cmd: string, sent: Record<string, Json>): unknown {
  const failure = failures.get(cmd);
  if (failure !== undefined) throw failure;
  const bytes = byteAnswers.get(cmd);
  if (bytes !== undefined) return decodeBytes(bytes);
  if (answers.has(cmd)) return clone(answers.get(cmd));
  const handler = handlers[cmd];
  if (handler === undefined) throw `command ${cmd} not found`;
  return clone(handler(sent));
}

const control: FakeShellControl = {
  label,
  calls,
  clipboard,
  callsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
  storeContents: (path) => {
    const store = storesByPath.get(path);
    return store === undefined ? null : Object.fromEntries(clone([...store.values.entries()]));
  },
  writeStore: (path, key, value) => {
    const store = openStore(path, {});
    if (value === undefined) store.values.delete(key);
    else store.values.set(key, clone(value));
    announce(store, key);
  },
  dispatch: (event, payload) => deliver(event, payload ?? null),
  composeStart: () => popupWindow.composeStart(),
  answer: (cmd, value) => {
    failures.delete(cmd);
    byteAnswers.delete(cmd);
    answers.set(cmd, clone(value));
  },
  answerBytes: (cmd, base64) => {
    failures.delete(cmd);
    answers.delete(cmd);
    byteAnswers.set(cmd, base64);
  },
  fail: (cmd, text) => {
    answers.delete(cmd);
    byteAnswers.delete(cmd);
    failures.set(cmd, text);
  },
  hold: (cmd) => {
    if (!holds.has(cmd)) holds.set(cmd, newHold());
  },
  release: (cmd) => {
    for (const waiting of [holds, lateAnswers]) {
      waiting.get(cmd)?.release();
      waiting.delete(cmd);
    }
  },
  handOver: (handOver) => capture.handOver(handOver),
  crops: () => capture.crops(),
};

Reflect.set(globalThis, "__QUILLORY_FAKE__", control);

// The page-test build swaps this module in for the real transport: keep the
// two interchangeable.
({ invoke, currentLabel }) satisfies Pick<typeof RealTransport, "invoke" | "currentLabel">;
