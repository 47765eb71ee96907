// Three computers and two accounts, each computer running its own copy of
// the real account tables against the sign-in backend stand-in. Every table
// request waits on the network until a seeded schedule lets it through:
// soon or late (after other computers' reads and writes), taken with its
// answer lost or replaced by a gateway's error, or refused. Between them,
// users add, edit and delete entries, choose tones, damage a settings file,
// sign in, out and over. After every step and at the end the rule must hold:
// nothing a user made is lost unless a user deleted it; a deletion stays
// deleted; no entry reaches an account it was not made for, in a request or
// in the account; the account holds at most 20 tones and 5 samples; the
// chosen tone stays valid. A failure names its seed: QY_SYNC_SEED=<seed>
// repeats it.
/// <reference types="node" />
import { AsyncLocalStorage } from "node:async_hooks";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  PROJECT_REF,
  PUBLISHABLE_KEY,
  startAuthFixture,
  type AuthFixture,
  type FixtureUser,
} from "../../../../../../tests/fixtures/auth/server.mjs";
import type { CustomTone } from "../settings";
import { loadAccountModules, storeSession, type AccountModules } from "./load-for-tests";
import { createTestShell, type TestShell } from "./test-support";

/** mulberry32: small, seedable, good enough to pick steps. */
function random(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, below: (n: number) => Math.floor(next() * n), pick: <T,>(list: readonly T[]) => list[Math.floor(next() * list.length)]! };
}

interface Computer {
  readonly name: string;
  readonly shell: TestShell;
  m: AccountModules;
  /** The user signed in here, or null. */
  user: FixtureUser | null;
}

/** A table request waiting on the network. */
interface Held {
  readonly computer: Computer;
  readonly method: string;
  readonly url: string;
  readonly init: RequestInit;
  resolve(answer: Response): void;
  reject(error: unknown): void;
}

const realFetch = globalThis.fetch;
const here = new AsyncLocalStorage<Computer>();
const held: Held[] = [];
let inTransit = 0;
// Every request made counts: the program is idle once this stops moving.
let activity = 0;
let auth: AuthFixture;
const computers: Computer[] = ["A", "B", "C"].map((name) => ({ name, shell: createTestShell("settings"), m: undefined as never, user: null }));

// Every request is made by one computer: its shell answers the `ipc://` ones,
// the network holds its table requests.
const routed = (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
  const computer = here.getStore();
  const url = input instanceof Request ? input.url : String(input);
  activity++;
  if (computer === undefined) throw new Error(`a request outside any computer: ${url}`);
  if (url.startsWith("ipc://")) return computer.shell.ipc(url, init);
  if (!url.includes("/rest/v1/")) return realFetch(input, init);
  return new Promise((resolve, reject) =>
    held.push({ computer, method: init?.method ?? "GET", url, init: init ?? {}, resolve, reject }),
  );
};

// Test globals are unstubbed after each test.
const install = () => {
  vi.stubGlobal("__QUILLORY_IPC__", Object.freeze({ label: "settings", key: "launch-key-test" }));
  vi.stubGlobal("fetch", routed);
};
beforeEach(install);

beforeAll(async () => {
  auth = await startAuthFixture();
  install();
  for (const computer of computers) {
    computer.m = await here.run(computer, () =>
      loadAccountModules({ authUrl: auth.url, projectRef: PROJECT_REF, publishableKey: PUBLISHABLE_KEY }),
    );
  }
});
afterAll(async () => {
  vi.unstubAllGlobals();
  await auth?.close();
});

/** Lets the program run until every computer waits on the network or is done. */
async function settle(pending: () => number): Promise<void> {
  let quiet = 0;
  let last = "";
  for (let i = 0; i < 4000 && quiet < 8; i++) {
    await new Promise((resolve) => setTimeout(resolve, 1));
    const now = `${held.length}/${inTransit}/${pending()}/${activity}`;
    if (now === last && inTransit === 0) quiet++;
    else [quiet, last] = [0, now];
  }
}

const bearerUser = (init: RequestInit): string => {
  const token = /^Bearer (.+)$/.exec(new Headers(init.headers).get("Authorization") ?? "")?.[1] ?? "";
  const payload = token.split(".")[1] ?? "";
  try {
    return String((JSON.parse(Buffer.from(payload, "base64url").toString()) as { sub?: string }).sub ?? "none");
  } catch {
    return "none";
  }
};

interface Kind<T> {
  readonly name: string;
  readonly table: "custom_tones" | "voice_samples";
  readonly column: string;
  readonly key: "customTones" | "voiceSamples";
  readonly copyKey: "customTonesInAccount" | "voiceSamplesInAccount";
  readonly syncedKey: "customTonesSynced" | "voiceSamplesSynced";
  readonly max: number;
  /** What a user reads: entries saying the same are one thing made. */
  content(entry: T): string;
  make(n: number): T;
  edit(entry: T, n: number): T;
  /** The entry as a damaged file holds it: unreadable in part or whole. */
  damage(entry: T): unknown;
  pull(m: AccountModules): Promise<unknown>;
  save(m: AccountModules, list: T[]): Promise<unknown>;
}

const TONES: Kind<CustomTone> = {
  name: "custom tones",
  table: "custom_tones",
  column: "tones",
  key: "customTones",
  copyKey: "customTonesInAccount",
  syncedKey: "customTonesSynced",
  max: 20,
  content: (tone) => `${tone.name} / ${tone.instructions}`,
  make: (n) => ({ id: crypto.randomUUID(), name: `Tone ${n}`, instructions: `Say it like ${n}.` }),
  edit: (tone, n) => ({ ...tone, instructions: `Said like ${n} now.` }),
  damage: (tone) => ({ name: tone.name, instructions: tone.instructions }),
  pull: (m) => m.tables.pullCustomTones(),
  save: (m, list) => m.tables.saveCustomTones(list),
};
const SAMPLES: Kind<string> = {
  name: "voice samples",
  table: "voice_samples",
  column: "samples",
  key: "voiceSamples",
  copyKey: "voiceSamplesInAccount",
  syncedKey: "voiceSamplesSynced",
  max: 5,
  content: (sample) => sample,
  make: (n) => `Sample ${n}`,
  edit: (sample, n) => `${sample.replace(/ \(edit \d+\)$/, "")} (edit ${n})`,
  damage: () => null,
  pull: (m) => m.tables.pullVoiceSamples(),
  save: (m, list) => m.tables.saveVoiceSamples(list),
};

/** What users did, by content, and what the rule allows of each. */
interface Made {
  /** The account it was made for: the one signed in, or (made signed out) the first that receives it. */
  owner: string | null;
  /** Edited into another entry, or deleted, by a user. */
  superseded: boolean;
}
interface Deletion {
  readonly content: string;
  readonly computer: Computer;
  /** The account whose list it was deleted from, or null for a list of no account yet. */
  readonly account: string | null;
  /**
   * Where the program cannot know of the deletion, so it may come back
   * (never the other way round, a loss): a write of another computer that
   * carried the entry was taken with its answer lost, and a third wrote
   * before that computer could read again; or a settings file lost the text
   * of a sample while a deletion here was not yet synced.
   */
  exempt: boolean;
}

async function runModel<T>(kind: Kind<T>, seed: number, steps: number): Promise<void> {
  const rnd = random(seed);
  const made = new Map<string, Made>();
  const deletions: Deletion[] = [];
  // Entries of writes taken whose answer was lost, by computer, until it reads the row again.
  const unanswered = new Map<Computer, Set<string>>();
  const problems: string[] = [];
  const log: string[] = [];
  let pending = 0;
  let n = 0;

  for (const computer of computers) {
    await computer.shell.reset();
    computer.user = null;
  }
  held.length = 0;
  auth.setRows(kind.table, [], auth.user);
  auth.setRows(kind.table, [], auth.otherUser);

  const within = <R,>(computer: Computer, job: () => Promise<R>): Promise<R> => here.run(computer, job);
  const start = (computer: Computer, what: string, job: () => Promise<unknown>) => {
    pending++;
    log.push(`${computer.name}: ${what}`);
    void within(computer, job)
      .catch((error: unknown) => problems.push(`${computer.name} ${what} threw ${String(error)}`))
      .finally(() => pending--);
  };
  const stored = async (computer: Computer) => within(computer, () => computer.m.settings.getSettings());
  const listOf = async (computer: Computer) => (await stored(computer))[kind.key] as unknown as T[];
  const row = (user: FixtureUser): T[] | null => {
    const found = auth.rows(kind.table).find((r) => r.user_id === user.id);
    return found === undefined ? null : (found[kind.column] as T[]);
  };
  const fail = (text: string) => problems.push(`after step ${log.length}: ${text}`);

  // A write leaves the computer: it may go only to the account of its token, within the limit.
  const inspectWrite = (request: Held) => {
    const account = bearerUser(request.init);
    const body = JSON.parse(String(request.init.body ?? "null")) as Record<string, unknown> | null;
    const list = (body?.[kind.column] ?? []) as T[];
    if (list.length > kind.max) fail(`${request.computer.name} sent ${list.length} entries`);
    for (const entry of list) {
      const what = made.get(kind.content(entry));
      if (what === undefined) fail(`${request.computer.name} sent ${kind.content(entry)}, which nobody made`);
      else if (what.owner === null) what.owner = account;
      else if (what.owner !== account) fail(`${request.computer.name} sent ${kind.content(entry)} (made for ${what.owner}) to ${account}`);
    }
    return list;
  };

  const release = async (request: Held, fate: "deliver" | "lose" | "gateway" | "refuse") => {
    held.splice(held.indexOf(request), 1);
    const write = request.method !== "GET";
    log.push(`net: ${fate} ${request.computer.name} ${request.method}`);
    if (fate === "refuse") {
      const status = write ? 503 : 500;
      request.resolve(new Response(JSON.stringify({ message: "refused by the stand-in" }), { status, headers: { "Content-Type": "application/json" } }));
      return;
    }
    const sent = write ? inspectWrite(request) : [];
    inTransit++;
    try {
      const answer = await realFetch(request.url, request.init);
      if (!write && answer.ok) unanswered.delete(request.computer);
      if (fate === "deliver") return request.resolve(answer);
      await answer.text();
      if (answer.ok) {
        const lost = unanswered.get(request.computer) ?? new Set<string>();
        for (const entry of sent) lost.add(kind.content(entry));
        unanswered.set(request.computer, lost);
      }
      if (fate === "lose") request.reject(new TypeError("fetch failed"));
      else request.resolve(new Response(JSON.stringify({ message: "gateway time-out" }), { status: 504, headers: { "Content-Type": "application/json" } }));
    } catch (error) {
      request.reject(error);
    } finally {
      inTransit--;
    }
  };

  const signInAs = (computer: Computer, user: FixtureUser | null) => {
    computer.user = user;
    const key = computer.m.config.SESSION_STORAGE_KEY;
    if (user === null) {
      computer.shell.keychain.delete(key);
      computer.shell.file("auth.json").delete(key);
    } else {
      storeSession(computer.shell, key, auth.issueSession(user));
    }
    log.push(`${computer.name}: signed ${user === null ? "out" : `in as ${user.email}`}`);
    // The sign-in flow puts the last account's lists aside once the session has landed.
    if (user !== null) start(computer, "switches lists", () => computer.m.tables.switchAccountLists(user.id));
  };

  const userStep = async (computer: Computer) => {
    const settings = await stored(computer);
    const list = settings[kind.key] as unknown as T[];
    const owner = settings[kind.copyKey]?.userId ?? null;
    const choice = rnd.below(20);
    if (choice < 6 && list.length < kind.max) {
      const entry = kind.make(++n);
      made.set(kind.content(entry), { owner: computer.user?.id ?? null, superseded: false });
      start(computer, `adds ${kind.content(entry)}`, () => kind.save(computer.m, [...list, entry]));
    } else if (choice < 9 && list.length > 0) {
      const at = rnd.below(list.length);
      const old = list[at]!;
      const entry = kind.edit(old, ++n);
      made.set(kind.content(entry), { owner: made.get(kind.content(old))?.owner ?? null, superseded: false });
      const was = made.get(kind.content(old));
      if (was) was.superseded = true;
      start(computer, `edits ${kind.content(old)} into ${kind.content(entry)}`, () =>
        kind.save(computer.m, list.map((e, i) => (i === at ? entry : e))),
      );
    } else if (choice < 12 && list.length > 0) {
      const at = rnd.below(list.length);
      const content = kind.content(list[at]!);
      const was = made.get(content);
      if (was) was.superseded = true;
      const exempt = [...unanswered].some(([other, lost]) => other !== computer && lost.has(content));
      deletions.push({ content, computer, account: owner, exempt });
      start(computer, `deletes ${content}`, () => kind.save(computer.m, list.filter((_, i) => i !== at)));
    } else if (choice < 14) {
      start(computer, "pulls", () => kind.pull(computer.m));
    } else if (choice < 15 && kind === (TONES as unknown) && list.length > 0) {
      const tone = rnd.pick(list) as unknown as CustomTone;
      computer.shell.file("settings.json").set("tone", `custom:${tone.id}`);
      log.push(`${computer.name}: chooses ${tone.name}`);
    } else if (choice < 16 && list.length > 0) {
      // A damaged settings file: one entry can no longer be read whole. Only
      // an entry the account is known to hold, since a sample's text that is
      // gone from the file is gone for good.
      const known = (settings[kind.copyKey]?.list ?? []) as T[];
      const at = rnd.below(list.length);
      if (known.some((entry) => kind.content(entry) === kind.content(list[at]!))) {
        const raw = computer.shell.file("settings.json").get(kind.key);
        // The file's entry itself, found by what it holds: once an entry is
        // damaged, the list read no longer lines up with the file's.
        const inFile = Array.isArray(raw) ? raw.findIndex((e) => JSON.stringify(e) === JSON.stringify(list[at])) : -1;
        if (Array.isArray(raw) && inFile >= 0) {
          computer.shell.file("settings.json").set(kind.key, raw.map((e, i) => (i === inFile ? kind.damage(e as T) : e)));
          if (kind.damage(list[at]!) === null) {
            for (const d of deletions) {
              if (d.computer === computer && known.some((entry) => kind.content(entry) === d.content)) d.exempt = true;
            }
          }
          log.push(`${computer.name}: damages ${kind.content(list[at]!)} in settings.json`);
        }
      }
    } else if (choice < 19) {
      signInAs(computer, rnd.pick([null, auth.user, auth.user, auth.otherUser]));
    }
  };

  // The checks that hold at every moment.
  const checkNow = async () => {
    for (const user of [auth.user, auth.otherUser]) {
      const list = row(user) ?? [];
      if (list.length > kind.max) fail(`${user.email} holds ${list.length} entries`);
    }
    for (const computer of computers) {
      // What a request would carry now: only entries of the account signed in here, or of none yet.
      const request = await within(computer, () => computer.m.tables.settingsForRequest());
      for (const entry of request[kind.key] as unknown as T[]) {
        const what = made.get(kind.content(entry));
        if (what !== undefined && what.owner !== null && what.owner !== (computer.user?.id ?? null)) {
          fail(`a request on ${computer.name} as ${computer.user?.email ?? "nobody"} would carry ${kind.content(entry)} (made for ${what.owner})`);
        }
      }
      const settings = await stored(computer);
      const list = settings[kind.key] as unknown as T[];
      const owner = settings[kind.copyKey]?.userId ?? null;
      if (kind === (TONES as unknown)) {
        const tone = settings.tone;
        if (tone.startsWith("custom:") && !settings.customTones.some((t) => `custom:${t.id}` === tone)) {
          fail(`${computer.name} has chosen ${tone}, which it does not hold`);
        }
      }
      for (const d of deletions) {
        if (d.computer !== computer || d.exempt || d.account !== owner || d.account === null) continue;
        if (list.some((entry) => kind.content(entry) === d.content)) fail(`${d.content}, deleted on ${computer.name}, came back there`);
      }
    }
  };

  try {
    for (let step = 0; step < steps && problems.length === 0; step++) {
      const options = held.length > 0 && rnd.below(3) > 0 ? "network" : "user";
      if (options === "network") {
        const request = rnd.pick(held);
        const roll = rnd.below(20);
        const write = request.method !== "GET";
        const fate = roll < 12 ? "deliver" : roll < 15 && write ? "lose" : roll < 17 && write ? "gateway" : "refuse";
        await release(request, fate);
      } else {
        await userStep(rnd.pick(computers));
      }
      await settle(() => pending);
      await checkNow();
    }
    // The network heals: everything held goes through, and every computer
    // signed in pulls until nobody has anything left to send.
    for (let round = 0; round < 6 && problems.length === 0; round++) {
      while (held.length > 0 || pending > 0) {
        for (const request of [...held]) await release(request, "deliver");
        await settle(() => pending);
      }
      for (const computer of computers) if (computer.user !== null) start(computer, "pulls", () => kind.pull(computer.m));
      await settle(() => pending);
    }
    await checkNow();

    // At the end: what users made and kept is somewhere, and each computer
    // signed in holds what its account holds.
    const everywhere = new Set<string>();
    for (const user of [auth.user, auth.otherUser]) for (const entry of row(user) ?? []) everywhere.add(kind.content(entry));
    for (const computer of computers) {
      const settings = await stored(computer);
      for (const entry of settings[kind.key] as unknown as T[]) everywhere.add(kind.content(entry));
      for (const aside of (settings as unknown as Record<string, Array<{ here: T[] }>>)[`${kind.key}OtherAccounts`] ?? []) {
        for (const entry of aside.here) everywhere.add(kind.content(entry));
      }
      const owner = settings[kind.copyKey]?.userId ?? null;
      if (computer.user !== null && owner === computer.user.id) {
        const list = (settings[kind.key] as unknown as T[]).slice(0, kind.max);
        if (JSON.stringify(list) !== JSON.stringify(row(computer.user) ?? [])) {
          fail(`${computer.name} holds ${JSON.stringify(list)}, its account ${JSON.stringify(row(computer.user))}`);
        }
        if (settings[kind.syncedKey] !== true) fail(`${computer.name} is not synced at the end`);
      }
    }
    for (const [content, what] of made) {
      if (!what.superseded && !everywhere.has(content)) fail(`${content} is lost`);
    }
    for (const d of deletions) {
      if (d.exempt || d.account === null) continue;
      const user = [auth.user, auth.otherUser].find((u) => u.id === d.account)!;
      const settings = await stored(d.computer);
      const sent = settings[kind.copyKey]?.userId === d.account && settings[kind.syncedKey] === true;
      if (sent && (row(user) ?? []).some((entry) => kind.content(entry) === d.content)) {
        fail(`${d.content}, deleted on ${d.computer.name}, is back in ${user.email}`);
      }
    }
  } finally {
    // Nothing of this run may reach the next one.
    while (held.length > 0 || pending > 0) {
      // Refused, not dropped: the client would retry a dropped read after a pause.
      for (const request of [...held]) await release(request, "refuse");
      await settle(() => pending);
    }
  }
  expect(problems, `${kind.name}, seed ${seed} (QY_SYNC_SEED=${seed} repeats it):\n${log.join("\n")}\n`).toEqual([]);
}

const fixed = Number(process.env.QY_SYNC_SEED ?? Number.NaN);
const seeds = Number.isNaN(fixed) ? Array.from({ length: 10 }, (_, i) => 4901 + i * 7919) : [fixed];

describe.each([TONES, SAMPLES] as Kind<never>[])("$name over a network that holds, loses and refuses", (kind) => {
  it.each(seeds)("keeps the rule with seed %i", async (seed) => {
    console.log(`${kind.name}: seed ${seed}`);
    await runModel(kind, seed, 70);
  }, 120_000);
});

// The cases reported from the running program, step by step over the same
// network: two computers of one person, A and B.
describe("the reported cases, one request at a time", () => {
  const [A, B] = computers as [Computer, Computer];
  const FORMAL = { id: "7a1e0c52-8a7f-4c61-b1d2-0d5e3f4a5b6c", name: "Formal", instructions: "Full sentences." };
  const BLUNT = { id: "4f3e2d1c-0b9a-4876-9543-210fedcba987", name: "Blunt", instructions: "Short sentences." };
  const tone = (name: string) => ({ id: crypto.randomUUID(), name, instructions: `${name}, please.` });
  let jobs: Array<Promise<unknown>> = [];
  let running = 0;

  afterEach(async () => {
    // A case that failed half-way leaves nothing waiting for the next one.
    install();
    while (held.length > 0 || running > 0) {
      for (const request of held.splice(0)) refuse(request);
      await idle();
    }
  });
  beforeEach(async () => {
    for (const computer of computers) {
      await computer.shell.reset();
      computer.user = null;
    }
    jobs = [];
    for (const table of ["custom_tones", "voice_samples"] as const) {
      auth.setRows(table, [], auth.user);
      auth.setRows(table, [], auth.otherUser);
    }
  });

  const run = <R,>(computer: Computer, job: (m: AccountModules) => Promise<R>): Promise<R> => {
    running++;
    const done = here.run(computer, () => job(computer.m)).finally(() => running--);
    jobs.push(done);
    return done;
  };
  const idle = () => settle(() => running);
  /** The next read or write of a table that `computer` makes, once it has made it. */
  const next = async (computer: Computer, kind: "read" | "write"): Promise<Held> => {
    await idle();
    const request = held.find((r) => r.computer === computer && (r.method === "GET") === (kind === "read"));
    if (request === undefined) throw new Error(`${computer.name} made no ${kind} (held: ${held.map((r) => `${r.computer.name} ${r.method}`).join(", ")})`);
    held.splice(held.indexOf(request), 1);
    return request;
  };
  const deliver = async (request: Held) => request.resolve(await realFetch(request.url, request.init));
  /** The backend takes the request, and its answer never comes back. */
  const lose = async (request: Held) => {
    await (await realFetch(request.url, request.init)).text();
    request.reject(new TypeError("fetch failed"));
  };
  /** The backend takes the request, and a gateway answers in its place. */
  const gatewayTimeOut = async (request: Held) => {
    await (await realFetch(request.url, request.init)).text();
    request.resolve(new Response(JSON.stringify({ message: "gateway time-out" }), { status: 504, headers: { "Content-Type": "application/json" } }));
  };
  const refuse = (request: Held) =>
    request.resolve(new Response(JSON.stringify({ message: "refused" }), { status: 500, headers: { "Content-Type": "application/json" } }));
  /** Lets everything through until nobody has anything left to send. */
  const drain = async () => {
    for (;;) {
      await idle();
      if (held.length === 0) break;
      for (const request of held.splice(0)) await deliver(request);
    }
    await Promise.all(jobs);
  };
  const signIn = (computer: Computer, user: FixtureUser | null) => {
    computer.user = user;
    const key = computer.m.config.SESSION_STORAGE_KEY;
    if (user === null) {
      computer.shell.keychain.delete(key);
      computer.shell.file("auth.json").delete(key);
    } else storeSession(computer.shell, key, auth.issueSession(user));
  };
  const settingsOf = (computer: Computer) => here.run(computer, () => computer.m.settings.getSettings());
  const tonesRow = (user: FixtureUser = auth.user) => auth.rows("custom_tones").find((r) => r.user_id === user.id)?.tones;
  const samplesRow = (user: FixtureUser = auth.user) => auth.rows("voice_samples").find((r) => r.user_id === user.id)?.samples;
  /** Both computers signed in to the same account, synced with `tones`. */
  const bothSyncedWith = async (tones: CustomTone[]) => {
    auth.setRows("custom_tones", [{ tones }]);
    for (const computer of [A, B]) {
      signIn(computer, auth.user);
      void run(computer, (m) => m.tables.pullCustomTones());
    }
    await drain();
  };

  it.each([
    ["B read before A wrote, then wrote", ["A read", "B read", "A write", "B write"]],
    ["A's write held by a slow link while B's row lands", ["A read", "B read", "B write", "A write"]],
  ])("two overlapping saves keep both tones: %s", async (_case, order) => {
    await bothSyncedWith([FORMAL]);
    const mine = tone("Mine");
    const theirs = tone("Theirs");
    void run(A, (m) => m.tables.saveCustomTones([FORMAL, mine]));
    void run(B, (m) => m.tables.saveCustomTones([FORMAL, theirs]));
    for (const step of order) {
      const [who, what] = step.split(" ") as [string, "read" | "write"];
      await deliver(await next(who === "A" ? A : B, what));
    }
    await drain();
    for (const computer of [A, B]) void run(computer, (m) => m.tables.pullCustomTones());
    await drain();
    const both = expect.arrayContaining([FORMAL, mine, theirs]);
    expect(tonesRow()).toEqual(both);
    expect(tonesRow()).toHaveLength(3);
    for (const computer of [A, B]) expect((await settingsOf(computer)).customTones).toEqual(tonesRow());
  });

  it("a tone deleted while the write that added it is on its way stays deleted", async () => {
    await bothSyncedWith([FORMAL]);
    const oops = tone("Oops");
    void run(A, (m) => m.tables.saveCustomTones([FORMAL, oops]));
    await deliver(await next(A, "read"));
    const adding = await next(A, "write");
    void run(A, (m) => m.tables.saveCustomTones([FORMAL]));
    await deliver(adding);
    await drain();
    expect(tonesRow()).toEqual([FORMAL]);
    expect((await settingsOf(A)).customTones).toEqual([FORMAL]);
    void run(B, (m) => m.tables.pullCustomTones());
    await drain();
    expect((await settingsOf(B)).customTones).toEqual([FORMAL]);
  });

  it.each([
    ["its next read tells", (request: Held) => deliver(request)],
    ["only a later visit can read", (request: Held) => refuse(request)],
  ])("a tone whose write was taken but whose answer was lost stays deleted when deleted later: %s", async (_case, reread) => {
    await bothSyncedWith([FORMAL]);
    const oops = tone("Oops");
    void run(A, (m) => m.tables.saveCustomTones([FORMAL, oops]));
    await deliver(await next(A, "read"));
    await lose(await next(A, "write"));
    await reread(await next(A, "read"));
    await drain();
    expect(tonesRow()).toEqual([FORMAL, oops]);
    void run(A, (m) => m.tables.saveCustomTones([FORMAL]));
    await drain();
    expect(tonesRow()).toEqual([FORMAL]);
    expect((await settingsOf(A)).customTones).toEqual([FORMAL]);
  });

  it("renaming the chosen tone and then editing it before the first write's answer leaves one tone, chosen, with both edits", async () => {
    await bothSyncedWith([FORMAL]);
    A.shell.file("settings.json").set("tone", `custom:${FORMAL.id}`);
    const renamed = { ...FORMAL, name: "Formal letters" };
    const edited = { ...renamed, instructions: "Dear Sir or Madam." };
    void run(A, (m) => m.tables.saveCustomTones([renamed]));
    await deliver(await next(A, "read"));
    const first = await next(A, "write");
    void run(A, (m) => m.tables.saveCustomTones([edited]));
    await deliver(first);
    await drain();
    expect(tonesRow()).toEqual([edited]);
    const settings = await settingsOf(A);
    expect(settings.customTones).toEqual([edited]);
    expect(settings.tone).toBe(`custom:${FORMAL.id}`);
  });

  it("a sample of one account corrected while signed out stays that account's, and never reaches the next", async () => {
    const sample = "Love you, see you tonight";
    auth.setRows("voice_samples", [{ samples: [sample] }]);
    signIn(A, auth.user);
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    signIn(A, null);
    void run(A, (m) => m.tables.saveVoiceSamples([`${sample}!`]));
    await drain();
    signIn(A, auth.otherUser);
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    expect(samplesRow(auth.otherUser) ?? []).toEqual([]);
    expect((await settingsOf(A)).voiceSamples).toEqual([]);
    signIn(A, auth.user);
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    expect(samplesRow()).toEqual([`${sample}!`]);
    expect((await settingsOf(A)).voiceSamples).toEqual([`${sample}!`]);
  });

  it.each([
    ["signed in over once the write's read was refused", false],
    ["signed in over while the write was on its way, and a sample added there at once", true],
  ])("a switch of account while a write's outcome is unknown: the new account settles, and the old one's deletion elsewhere holds on return (%s)", async (_case, addedAtOnce) => {
    auth.setRows("voice_samples", [{ samples: ["Running late"] }]);
    signIn(A, auth.user);
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    // The write lands and a gateway answers in its place.
    void run(A, (m) => m.tables.saveVoiceSamples(["Running late", "On my way", "Be there soon"]));
    await deliver(await next(A, "read"));
    const write = await next(A, "write");
    if (addedAtOnce) {
      // Signed in over, and a sample added on the screen still showing the first account's list,
      // before the answer comes: the write's account is put aside meanwhile.
      signIn(A, auth.otherUser);
      void run(A, (m) => m.tables.saveVoiceSamples(["Running late", "On my way", "Be there soon", "Hi there"]));
      await idle();
      await gatewayTimeOut(write);
    } else {
      // The read that would tell is refused; then signed in over, as the sign-in flow does it.
      await gatewayTimeOut(write);
      refuse(await next(A, "read"));
      await idle();
      signIn(A, auth.otherUser);
      await run(A, (m) => m.tables.switchAccountLists(auth.otherUser.id));
      void run(A, (m) => m.tables.pullVoiceSamples());
    }
    await drain();
    expect(samplesRow()).toEqual(["Running late", "On my way", "Be there soon"]);
    const mine = addedAtOnce ? ["Hi there"] : [];
    const switched = await settingsOf(A);
    expect(switched.voiceSamples).toEqual(mine);
    expect(switched.voiceSamplesSynced).toBe(true);
    expect((await here.run(A, () => A.m.tables.settingsForRequest())).voiceSamples).toEqual(mine);
    expect(samplesRow(auth.otherUser) ?? []).toEqual(mine);
    // Meanwhile the first account's other computer deletes one of the two that write added.
    signIn(B, auth.user);
    void run(B, (m) => m.tables.pullVoiceSamples());
    await drain();
    void run(B, (m) => m.tables.saveVoiceSamples(["Running late", "Be there soon"]));
    await drain();
    signIn(A, auth.user);
    await run(A, (m) => m.tables.switchAccountLists(auth.user.id));
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    expect(samplesRow()).toEqual(["Running late", "Be there soon"]);
    const back = await settingsOf(A);
    expect(back.voiceSamples).toEqual(["Running late", "Be there soon"]);
    expect(back.voiceSamplesSynced).toBe(true);
    expect(samplesRow(auth.otherUser) ?? []).toEqual(mine);
  });

  it("one damaged entry in settings.json is no deletion: the screen, the file, the account and the choice keep every entry", async () => {
    await bothSyncedWith([FORMAL, BLUNT]);
    auth.setRows("voice_samples", [{ samples: ["Running late", "Sure thing"] }]);
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    const file = A.shell.file("settings.json");
    file.set("tone", `custom:${BLUNT.id}`);
    file.set("customTones", [FORMAL, { name: BLUNT.name, instructions: BLUNT.instructions }]);
    file.set("voiceSamples", ["Running late", null]);
    const writes = () => auth.requests.filter((r) => r.path.startsWith("/rest/v1/") && r.method !== "GET").length;
    const before = writes();
    const shown = await settingsOf(A);
    expect(shown.customTones).toEqual([FORMAL, BLUNT]);
    expect(shown.voiceSamples).toEqual(["Running late", "Sure thing"]);
    void run(A, (m) => m.tables.pullCustomTones());
    void run(A, (m) => m.tables.pullVoiceSamples());
    await drain();
    expect(writes()).toBe(before);
    expect(tonesRow()).toEqual([FORMAL, BLUNT]);
    expect(samplesRow()).toEqual(["Running late", "Sure thing"]);
    const after = await settingsOf(A);
    expect(after.tone).toBe(`custom:${BLUNT.id}`);
    expect(file.get("customTones")).toEqual([FORMAL, BLUNT]);
    // A list that is no list at all reads as the account's copy, not as "everything deleted".
    file.set("customTones", { broken: true });
    expect((await settingsOf(A)).customTones).toEqual([FORMAL, BLUNT]);
  });

  it("an upgrade from settings that never knew the account's copy, with tones not synced, joins them to the first account without losing any", async () => {
    // The previous release kept only the list and whether it was synced.
    const old = tone("Made before the upgrade");
    const file = A.shell.file("settings.json");
    file.set("customTones", [FORMAL, old]);
    file.set("customTonesSynced", false);
    file.set("tone", `custom:${old.id}`);
    auth.setRows("custom_tones", [{ tones: [FORMAL, BLUNT] }]);
    signIn(A, auth.user);
    void run(A, (m) => m.tables.pullCustomTones());
    await drain();
    expect(tonesRow()).toEqual([FORMAL, BLUNT, old]);
    const settings = await settingsOf(A);
    expect(settings.customTones).toEqual([FORMAL, BLUNT, old]);
    expect(settings.tone).toBe(`custom:${old.id}`);
    expect(settings.customTonesInAccount).toMatchObject({ userId: auth.user.id, list: [FORMAL, BLUNT, old] });
    // From then on a deletion elsewhere is one here too.
    auth.setRows("custom_tones", [{ tones: [FORMAL, BLUNT] }]);
    void run(A, (m) => m.tables.pullCustomTones());
    await drain();
    expect((await settingsOf(A)).customTones).toEqual([FORMAL, BLUNT]);
    expect((await settingsOf(A)).tone).toBe("my-voice");
  });
});
