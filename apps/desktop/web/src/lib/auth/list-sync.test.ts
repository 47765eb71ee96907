// A seeded model of people using three computers and two accounts: random
// adds, edits and deletes, offline periods, refused writes, sign-ins,
// sign-outs and switches, each computer syncing as the account tables do.
// After every step: nothing anyone made is gone unless someone deleted it,
// no entry is in an account it was not made for, and no account holds more
// than it may. A failure names its seed: QY_SYNC_SEED=<seed> repeats it.
import { describe, expect, it } from "vitest";
import type { CustomTone } from "../settings";
import { reconcile, savedHere, signedInAs, written, type ListState } from "./list-sync";
import type { ListEntries } from "./merge-lists";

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
  return { next, below: (n: number) => Math.floor(next() * n), pick: <T>(list: readonly T[]) => list[Math.floor(next() * list.length)]! };
}

interface Kind<T> {
  readonly name: string;
  readonly max: number;
  readonly entries: ListEntries<T>;
  /** What a user reads: two entries saying the same are one thing made. */
  content(entry: T): string;
  make(n: number): T;
  /** An edit of `entry`: a tone keeps its id, a sample is a new text. */
  edit(entry: T, n: number): T;
}

let ids = 0;
const TONES: Kind<CustomTone> = {
  name: "custom tones",
  max: 20,
  entries: {
    key: (tone) => tone.id,
    same: (a, b) => a.name === b.name && a.instructions === b.instructions,
    rekey: (tone) => ({ ...tone, id: `rekeyed-${++ids}` }),
  },
  content: (tone) => `${tone.name} / ${tone.instructions}`,
  make: (n) => ({ id: `tone-${n}`, name: `Tone ${n}`, instructions: `Say it like ${n}.` }),
  edit: (tone, n) => ({ ...tone, instructions: `Said like ${n} now.` }),
};
const SAMPLES: Kind<string> = {
  name: "voice samples",
  max: 5,
  entries: { key: (sample) => sample, same: (a, b) => a === b, rekey: (sample) => sample, editMakesNewKey: true },
  content: (sample) => sample,
  make: (n) => `Sample ${n}`,
  edit: (_sample, n) => `Sample ${n}, edited`,
};

const ACCOUNTS = ["account-a", "account-b"] as const;
const empty = <T,>(): ListState<T> => ({ list: [], synced: false, inAccount: null, forNextAccount: [], otherAccounts: [] });

function runModel<T>(kind: Kind<T>, seed: number, steps: number): void {
  const rnd = random(seed);
  const computers = [0, 1, 2].map(() => ({ state: empty<T>(), session: null as string | null, offline: false }));
  const rows = new Map<string, T[] | null>(ACCOUNTS.map((account) => [account, null]));
  let refused = false;
  let made = 0;
  // What users made and did not delete, by content, with the account each was made for (null: signed out).
  const alive = new Map<string, string | null>();
  // The accounts each content may be in: the one it was made for, or the first one a signed-out one joined.
  const madeFor = new Map<string, string | null>();
  const log: string[] = [];
  let writes = 0;

  const sync = (c: (typeof computers)[number]) => {
    if (c.session === null) return;
    const user = c.session;
    c.state = signedInAs(kind.entries, c.state, user);
    if (c.offline) return;
    const row = rows.get(user) ?? null;
    const { state, send } = reconcile(kind.entries, kind.max, c.state, user, row === null ? null : { list: row, stamp: null });
    c.state = state;
    if (send === null) return;
    if (!refused) rows.set(user, send);
    c.state = written(c.state, user, send, `written-${++writes}`, refused ? "refused" : "taken", true);
  };
  const save = (c: (typeof computers)[number], list: T[]) => {
    c.state = savedHere(kind.entries, c.state, list, c.session);
    sync(c);
  };

  const step = () => {
    const which = rnd.below(computers.length);
    const c = computers[which]!;
    const roll = rnd.below(100);
    const list = c.state.list;
    if (roll < 30) {
      const entry = kind.make(++made);
      alive.set(kind.content(entry), c.session);
      madeFor.set(kind.content(entry), c.session);
      log.push(`computer ${which} adds ${kind.content(entry)}`);
      save(c, [...list, entry]);
    } else if (roll < 42 && list.length > 0) {
      const at = rnd.below(list.length);
      const old = list[at]!;
      const entry = kind.edit(old, ++made);
      alive.delete(kind.content(old));
      alive.set(kind.content(entry), c.session);
      // A tone edited is still the tone it was; an edited sample is a new one.
      const owner = kind === (TONES as Kind<unknown>) ? madeFor.get(kind.content(old))! : c.session;
      madeFor.set(kind.content(entry), owner);
      log.push(`computer ${which} edits ${kind.content(old)} into ${kind.content(entry)}`);
      save(c, list.map((e, i) => (i === at ? entry : e)));
    } else if (roll < 52 && list.length > 0) {
      const gone = rnd.pick(list);
      alive.delete(kind.content(gone));
      log.push(`computer ${which} deletes ${kind.content(gone)}`);
      save(c, list.filter((e) => e !== gone));
    } else if (roll < 70) {
      log.push(`computer ${which} opens the Writing tab`);
      sync(c);
    } else if (roll < 78) {
      c.session = rnd.pick(ACCOUNTS);
      log.push(`computer ${which} signs in to ${c.session}`);
      sync(c);
    } else if (roll < 84) {
      c.session = null;
      log.push(`computer ${which} signs out`);
    } else if (roll < 92) {
      c.offline = !c.offline;
      log.push(`computer ${which} goes ${c.offline ? "offline" : "online"}`);
    } else {
      refused = !refused;
      log.push(`the backend ${refused ? "refuses" : "takes"} writes`);
    }
  };

  // The first rule broken, or null.
  const broken = (): string | null => {
    const everywhere = new Set<string>();
    for (const c of computers) {
      for (const entry of c.state.list) everywhere.add(kind.content(entry));
      for (const other of c.state.otherAccounts) for (const entry of other.here) everywhere.add(kind.content(entry));
    }
    for (const [account, row] of rows) {
      if ((row?.length ?? 0) > kind.max) return `${account} holds ${row?.length} entries`;
      for (const entry of row ?? []) {
        const content = kind.content(entry);
        everywhere.add(content);
        const owner = madeFor.get(content);
        if (owner === null) madeFor.set(content, account);
        else if (owner !== account) return `${content}, made for ${owner}, reached ${account}`;
      }
    }
    for (const content of alive.keys()) if (!everywhere.has(content)) return `${content} was lost`;
    return null;
  };

  for (let i = 0; i < steps; i++) {
    step();
    const fault = broken();
    if (fault !== null) {
      expect.fail(`${kind.name}, seed ${seed}: ${fault}, after:\n  ${log.slice(-30).join("\n  ")}`);
    }
  }
}

// A fresh set of runs each time, from a printed first seed; QY_SYNC_SEED repeats one run.
const first = Date.now() % 2 ** 31;
const seeds = process.env.QY_SYNC_SEED ? [Number(process.env.QY_SYNC_SEED)] : Array.from({ length: 25 }, (_, i) => first + i);

describe.each([TONES, SAMPLES] as Kind<unknown>[])("$name on three computers and two accounts", (kind) => {
  it("keeps what users made, each account's to itself, within the account's limit", () => {
    console.log(`${kind.name}: seeds ${seeds[0]} to ${seeds.at(-1)}`);
    for (const seed of seeds) runModel(kind, seed, 250);
  });
});
