// The user's custom tones and voice samples follow the account: they live in
// "settings.json" and are mirrored into two tables of the auth backend, one
// row per user. A pull and a save both read the account's row, merge it with
// this computer's list (see list-sync and merge-lists) and send the result
// when the account lacks any of it, written only onto the row that was read,
// so no save overwrites what another computer added or wrote meanwhile. What comes back from the backend is checked: a malformed
// row (or entry) is dropped, never written into the settings.
import { z } from "zod";
import { logWarn } from "@/shell";
import { LIMITS } from "../api/contract";
import { getSettings, saveSettings, type AppSettings, type CustomTone, type ToneId } from "../settings";
import { customToneId, MAX_CUSTOM_TONES, MY_VOICE } from "../tones";
import { authClient, readSession } from "./client";
import {
  keptHereOnly,
  reconcile,
  savedHere,
  signedInAs,
  written,
  type ListState,
  type WriteOutcome,
} from "./list-sync";
import { sameList, type ListEntries } from "./merge-lists";

export const CUSTOM_TONES_TABLE = "custom_tones";
export const VOICE_SAMPLES_TABLE = "voice_samples";

const describe = (error: unknown): string =>
  error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error);

const nonBlank = (max: number) => z.string().refine((text) => text.trim() !== "" && text.length <= max);

const CustomToneSchema = z.object({
  id: z.string().min(1),
  name: nonBlank(LIMITS.toneName),
  instructions: nonBlank(LIMITS.toneInstructions),
});

/** The usable tones of a row's `tones`, or null when the row is not a list at all. */
export function tonesFromRow(value: unknown): CustomTone[] | null {
  if (!Array.isArray(value)) return null;
  const tones: CustomTone[] = [];
  const seen = new Set<string>();
  for (const entry of value) {
    const parsed = CustomToneSchema.safeParse(entry);
    if (!parsed.success || seen.has(parsed.data.id)) continue;
    seen.add(parsed.data.id);
    tones.push(parsed.data);
  }
  return tones.slice(0, MAX_CUSTOM_TONES);
}

/** Samples without the markers that frame samples in a prompt; empty ones dropped. */
export function sanitizeVoiceSamples(samples: readonly string[]): string[] {
  return samples
    .map((sample) => sample.replaceAll("<<<", "").replace(/<\/?sample>/gi, "").trim())
    .filter((sample) => sample !== "");
}

// A cut that would leave half of a surrogate pair drops the whole character.
function cutTo(text: string, length: number): string {
  if (text.length <= length) return text;
  const high = text.charCodeAt(length - 1);
  return text.slice(0, high >= 0xd800 && high <= 0xdbff ? length - 1 : length);
}

/**
 * The samples of a row's `samples`, or null when the row is not a list at
 * all. They are held to what the Writing tab lets the user type (five, each
 * at most 500 characters): the service refuses a request with more, so a
 * row written elsewhere must not make every generation fail.
 */
export function samplesFromRow(value: unknown): string[] | null {
  if (!Array.isArray(value)) return null;
  return sanitizeVoiceSamples(value.filter((sample): sample is string => typeof sample === "string"))
    .slice(0, LIMITS.voiceSamples)
    .map((sample) => cutTo(sample, LIMITS.voiceSampleLength).trim());
}

/** Who is signed in, with the token that speaks for that user only. */
interface SignedIn {
  readonly id: string;
  readonly token: string;
}

async function signedInUser(): Promise<SignedIn | null> {
  try {
    const session = await readSession();
    return session?.user?.id ? { id: session.user.id, token: session.access_token } : null;
  } catch (error) {
    void logWarn(`account sync: could not read the session: ${describe(error)}`, "account");
    return null;
  }
}

// Every request of one sync speaks for the user it began with, even when
// someone signs out or over while it runs: a list only ever reaches the
// account it was merged for.
function tableOf(table: string, user: SignedIn) {
  const speaksFor = <B extends { setHeader(name: string, value: string): B }>(builder: B) =>
    builder.setHeader("Authorization", `Bearer ${user.token}`);
  return {
    select: (columns: string) => speaksFor(authClient.from(table).select(columns)),
    insert: (row: Record<string, unknown>) => speaksFor(authClient.from(table).insert(row)),
    update: (values: Record<string, unknown>) => speaksFor(authClient.from(table).update(values)),
  };
}

/** A row as read: the list column's value and the row's `updated_at`. */
interface ReadRow {
  readonly value: unknown;
  readonly stamp: string | null;
}

// The query names no user: the backend's access rules return only the
// signed-in user's row. More than one row is an error.
async function readRow(table: string, user: SignedIn, column: string): Promise<ReadRow | "none" | "failed"> {
  try {
    const { data, error } = await tableOf(table, user).select(`${column},updated_at`).maybeSingle();
    if (error) return "failed";
    if (data === null) return "none";
    if (typeof data !== "object") return "failed";
    const stamp: unknown = Reflect.get(data, "updated_at");
    return { value: Reflect.get(data, column), stamp: typeof stamp === "string" ? stamp : null };
  } catch (error) {
    void logWarn(`account sync: could not read ${table}: ${describe(error)}`, "account");
    return "failed";
  }
}

/**
 * The stamp of a write: the client's time, unless its clock is behind the
 * row it replaces, since a write must never carry the stamp another
 * computer's conditional write is waiting to match.
 */
function nextStamp(read: ReadRow | "none"): string {
  const after = read === "none" || read.stamp === null ? Number.NaN : Date.parse(read.stamp) + 1;
  return new Date(Number.isNaN(after) ? Date.now() : Math.max(Date.now(), after)).toISOString();
}

/**
 * Writes the row only where it still is the row that was read: an update
 * filtered on its `updated_at`, or an insert that fails when a row appeared
 * meanwhile. So a write never replaces what another computer wrote since.
 */
async function writeRow(
  table: string,
  user: SignedIn,
  column: string,
  sent: unknown[],
  read: ReadRow | "none",
  stamp: string,
): Promise<WriteOutcome> {
  try {
    const values = { [column]: sent, updated_at: stamp };
    let request;
    if (read === "none") {
      request = tableOf(table, user).insert({ user_id: user.id, ...values }).select("updated_at");
    } else {
      const mine = tableOf(table, user).update(values).eq("user_id", user.id);
      const matching = read.stamp === null ? mine.is("updated_at", null) : mine.eq("updated_at", read.stamp);
      request = matching.select("updated_at");
    }
    const { data, error, status } = await request;
    if (error !== null) {
      if (status === 409 || error.code === "23505") return "conflict";
      // A gateway's error or none at all: the backend may have taken the write.
      if (status === 0 || status === 408 || status >= 500) {
        void logWarn(`account sync: no answer from ${table} (${status}): ${error.message}`, "account");
        return "unknown";
      }
      void logWarn(`account sync: ${table} refused the write (${status}): ${error.message}`, "account");
      return "refused";
    }
    return Array.isArray(data) && data.length > 0 ? "taken" : "conflict";
  } catch (error) {
    void logWarn(`account sync: could not save ${table}: ${describe(error)}`, "account");
    return "unknown";
  }
}

/** Where one synced list sits: its table and column, its settings keys, its limit. */
interface SyncedList<T> {
  readonly table: string;
  readonly column: string;
  readonly max: number;
  readonly entries: ListEntries<T>;
  fromRow(value: unknown): T[] | null;
  stored(settings: AppSettings): ListState<T>;
  /** The settings changes that store `state`, read against `settings`. */
  changes(state: ListState<T>, settings: AppSettings): Partial<AppSettings>;
  /** The account's work on this list, one sync at a time (see `syncList`). */
  queue: Promise<unknown>;
}

/**
 * The chosen tone after the list changed: it stays on its tone, moves to the
 * copy a merge kept of the same tone made elsewhere, and falls back to
 * "my-voice" only when the tone is gone (the popup would drop it silently).
 */
function toneAfter(tone: ToneId, before: readonly CustomTone[], after: readonly CustomTone[]): ToneId {
  if (!tone.startsWith("custom:")) return tone;
  const id = tone.slice("custom:".length);
  if (after.some((t) => t.id === id)) return tone;
  const was = before.find((t) => t.id === id);
  const kept = was && after.find((t) => t.name === was.name && t.instructions === was.instructions);
  return kept ? customToneId(kept) : MY_VOICE;
}

const TONES: SyncedList<CustomTone> = {
  table: CUSTOM_TONES_TABLE,
  column: "tones",
  max: MAX_CUSTOM_TONES,
  entries: {
    key: (tone) => tone.id,
    same: (a, b) => a.name === b.name && a.instructions === b.instructions,
    rekey: (tone) => ({ ...tone, id: crypto.randomUUID() }),
  },
  fromRow: tonesFromRow,
  stored: (settings) => ({
    list: settings.customTones,
    synced: settings.customTonesSynced,
    inAccount: settings.customTonesInAccount,
    forNextAccount: settings.customTonesForNextAccount,
    otherAccounts: settings.customTonesOtherAccounts,
  }),
  changes: (state, settings) => ({
    customTones: state.list,
    tone: toneAfter(settings.tone, settings.customTones, state.list),
    customTonesSynced: state.synced,
    customTonesInAccount: state.inAccount,
    customTonesForNextAccount: state.forNextAccount,
    customTonesOtherAccounts: state.otherAccounts,
  }),
  queue: Promise.resolve(),
};

const SAMPLES: SyncedList<string> = {
  table: VOICE_SAMPLES_TABLE,
  column: "samples",
  max: LIMITS.voiceSamples,
  entries: { key: (sample) => sample, same: (a, b) => a === b, rekey: (sample) => sample, editMakesNewKey: true },
  fromRow: samplesFromRow,
  stored: (settings) => ({
    list: settings.voiceSamples,
    synced: settings.voiceSamplesSynced,
    inAccount: settings.voiceSamplesInAccount,
    forNextAccount: settings.voiceSamplesForNextAccount,
    otherAccounts: settings.voiceSamplesOtherAccounts,
  }),
  changes: (state) => ({
    voiceSamples: state.list,
    voiceSamplesSynced: state.synced,
    voiceSamplesInAccount: state.inAccount,
    voiceSamplesForNextAccount: state.forNextAccount,
    voiceSamplesOtherAccounts: state.otherAccounts,
  }),
  queue: Promise.resolve(),
};

/** What a sync left behind. */
export interface AccountSync<T> {
  /** The list the settings now hold. */
  readonly list: T[];
  /** The list the settings held when the sync began; a page that shows an older one merges. */
  readonly before: T[];
  /** Whether the account holds `list`, all of it that fits. */
  readonly synced: boolean;
  /** This computer's entries the account has no room for: kept here only, at the end of `list`. */
  readonly notAdded: T[];
}

const outcome = <T>(list: SyncedList<T>, state: ListState<T>, before: T[]): AccountSync<T> => ({
  list: state.list,
  before,
  synced: state.synced,
  notAdded: keptHereOnly(state.list, list.max),
});

const sameState = <T>(a: ListState<T>, b: ListState<T>): boolean => JSON.stringify(a) === JSON.stringify(b);

async function store<T>(list: SyncedList<T>, state: ListState<T>): Promise<void> {
  await saveSettings(list.changes(state, await getSettings()));
}

/** How often a save reads, merges and writes again when other computers keep writing first. */
const ATTEMPTS = 4;

/**
 * Brings the local list and the account's row together: reads the row,
 * merges it with what is here against the account's list as last known, and
 * writes the result back when the account lacks any of it, but only onto the
 * row that was read. When another computer wrote first, or the write's
 * outcome is not known, it reads, merges and writes again, a few times at
 * most. A pull and a save do the same; a pull that changes nothing answers
 * null, and so does a pull that cannot read the row (nothing is written
 * then), while a save that cannot read it answers not synced.
 */
async function syncList<T>(
  list: SyncedList<T>,
  mode: "pull" | "save",
  wanted: () => boolean,
): Promise<AccountSync<T> | null> {
  const user = await signedInUser();
  const userId = user?.id ?? null;
  const start = list.stored(await getSettings());
  if (user === null || userId === null) return mode === "pull" ? null : outcome(list, { ...start, synced: false }, start.list);
  // Another account's list is put aside before anything is read or sent.
  const own = signedInAs(list.entries, start, userId);
  if (own !== start && !sameList(own.list, start.list)) await store(list, own);
  const switched = own !== start && !sameList(own.list, start.list);
  let expected = own.list;
  let changed = switched;
  for (let attempt = 0; attempt < ATTEMPTS; attempt++) {
    // Signed out or over meanwhile: this computer's list is no longer this account's to merge.
    if (attempt > 0 && (await signedInUser())?.id !== userId) break;
    const row = await readRow(list.table, user, list.column);
    const account = row === "failed" ? undefined : row === "none" ? null : list.fromRow(row.value);
    // A malformed row is never trusted, nor overwritten by a pull.
    if (account === undefined || (row !== "none" && account === null && mode === "pull")) {
      if (mode === "pull" && !changed) return null;
      return outcome(list, { ...list.stored(await getSettings()), synced: false }, start.list);
    }
    if (!wanted()) return null;
    const now = list.stored(await getSettings());
    // A save came in meanwhile: start again from what it stored.
    if (!sameList(now.list, expected)) return syncList(list, mode, wanted);
    const read = row === "failed" || row === "none" || account === null ? null : { list: account, stamp: row.stamp };
    const { state, send } = reconcile(list.entries, list.max, now, userId, read);
    // No row and nothing to send: the list stays as it is, though this computer may only now
    // learn that it is in sync (just signed in to an account that has no row).
    if (mode === "pull" && !changed && send === null && account === null) {
      if (!sameState(now, state)) await store(list, state);
      return null;
    }
    await store(list, state);
    changed = true;
    if (send === null) return outcome(list, state, start.list);
    const stamp = nextStamp(row === "failed" ? "none" : row);
    const result = await writeRow(list.table, user, list.column, send, row === "failed" ? "none" : row, stamp);
    const after = list.stored(await getSettings());
    const stillSent = sameList(after.list, state.list);
    await store(list, written(after, userId, send, stamp, result, stillSent));
    if (result === "taken") return outcome(list, { ...state, synced: stillSent }, start.list);
    if (result === "refused") return outcome(list, { ...state, synced: false }, start.list);
    // Another computer wrote first, or the outcome is unknown: read again before deciding anything.
    expected = after.list;
  }
  void logWarn(`account sync: ${list.table} is not synced for now (kept changing, or the account was left)`, "account");
  return outcome(list, { ...list.stored(await getSettings()), synced: false }, start.list);
}

function serially<T, R>(list: SyncedList<T>, job: () => Promise<R>): Promise<R> {
  const run = list.queue.then(job, job);
  list.queue = run.catch(() => {});
  return run;
}

/** Stores what the user saved here, then syncs it; bookkeeping of whose entries are whose included. */
async function saveList<T>(list: SyncedList<T>, entries: T[]): Promise<AccountSync<T>> {
  const userId = (await signedInUser())?.id ?? null;
  const start = list.stored(await getSettings());
  const saved = savedHere(list.entries, start, entries, userId);
  await store(list, saved);
  const done = await serially(list, () => syncList(list, "save", () => true));
  return done ?? outcome(list, saved, entries);
}

/**
 * `wanted` is asked once the account's list has arrived, just before
 * anything would be saved: false leaves the settings and the account alone
 * and answers null. Null also when a pull changes nothing (signed out, no row
 * and nothing to send, a failed or malformed read).
 */
export function pullCustomTones(wanted: () => boolean = () => true): Promise<AccountSync<CustomTone> | null> {
  return serially(TONES, () => syncList(TONES, "pull", wanted));
}

/**
 * Saves the tones of the Writing tab. A tone left incomplete there (its name
 * or instructions blanked while being edited) is never deleted by it: the
 * version stored last stays, here and in the account, until the tone is
 * complete again or removed. One never complete is not stored.
 */
export async function saveCustomTones(tones: CustomTone[]): Promise<AccountSync<CustomTone>> {
  const stored = new Map((await getSettings()).customTones.map((tone) => [tone.id, tone]));
  const kept = tones.flatMap((tone) => {
    const trimmed = { id: tone.id, name: tone.name.trim(), instructions: tone.instructions.trim() };
    if (trimmed.name !== "" && trimmed.instructions !== "") return [trimmed];
    const last = stored.get(tone.id);
    return last === undefined ? [] : [last];
  });
  return saveList(TONES, kept);
}

/** As `pullCustomTones`, for the voice samples. */
export function pullVoiceSamples(wanted: () => boolean = () => true): Promise<AccountSync<string> | null> {
  return serially(SAMPLES, () => syncList(SAMPLES, "pull", wanted));
}

export async function saveVoiceSamples(samples: string[]): Promise<AccountSync<string>> {
  return saveList(SAMPLES, sanitizeVoiceSamples(samples));
}

/**
 * Signing in as `userId` puts aside the lists of the account signed in here
 * before, and brings back this account's own, before any request is made as
 * it. Lists that belong to no account yet, or already to this one, are left
 * for the next sync.
 */
export async function switchAccountLists(userId: string): Promise<void> {
  await switchList(TONES, userId);
  await switchList(SAMPLES, userId);
}

function switchList<T>(list: SyncedList<T>, userId: string): Promise<void> {
  return serially(list, async () => {
    const start = list.stored(await getSettings());
    if (start.inAccount === null || start.inAccount.userId === userId) return;
    await store(list, signedInAs(list.entries, start, userId));
  });
}

/** What a list may give a request made as `userId` (null: signed out): never another account's entries. */
function requestList<T>(list: SyncedList<T>, settings: AppSettings, userId: string | null): ListState<T> {
  const state = list.stored(settings);
  if (userId !== null) return signedInAs(list.entries, state, userId);
  if (state.inAccount === null) return state;
  const joining = new Set(state.forNextAccount);
  return { ...state, list: state.list.filter((entry) => joining.has(list.entries.key(entry))) };
}

/**
 * The settings a request reads: the tones and samples as the signed-in
 * account sees them, whether or not the switch at sign-in has been stored
 * yet, and the chosen tone only when it is one of those tones.
 */
export async function settingsForRequest(): Promise<AppSettings> {
  const [settings, user] = await Promise.all([getSettings(), signedInUser()]);
  const userId = user?.id ?? null;
  const tones = requestList(TONES, settings, userId);
  const samples = requestList(SAMPLES, settings, userId);
  return {
    ...settings,
    customTones: tones.list,
    tone: toneAfter(settings.tone, settings.customTones, tones.list),
    voiceSamples: samples.list,
  };
}
