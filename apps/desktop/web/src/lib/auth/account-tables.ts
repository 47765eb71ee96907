// The user's custom tones and voice samples follow the account: they live in
// "settings.json" and are mirrored into two tables of the auth backend, one
// row per user. A pull takes the account's list when this computer holds
// nothing the account has not taken; otherwise the two are merged (see
// merge-lists) and the account is sent the result. A save stores the list
// here first, then overwrites the row. What comes back from the backend is
// checked: a malformed row (or entry) is dropped, never written into the
// settings.
import { z } from "zod";
import { logWarn } from "@/shell";
import { LIMITS } from "../api/contract";
import { getSettings, saveSettings, type AccountCopy, type AppSettings, type CustomTone } from "../settings";
import { MAX_CUSTOM_TONES, MY_VOICE } from "../tones";
import { authClient, readSession } from "./client";
import { mergeLists, sameList, type ListEntries } from "./merge-lists";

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

async function signedInUser(): Promise<string | null> {
  try {
    return (await readSession())?.user?.id ?? null;
  } catch (error) {
    void logWarn(`account sync: could not read the session: ${describe(error)}`, "account");
    return null;
  }
}

// The query names no user: the backend's access rules return only the
// signed-in user's row. More than one row is an error.
async function readRow(table: string, column: string): Promise<{ value: unknown } | "none" | "failed"> {
  try {
    const { data, error } = await authClient.from(table).select(column).maybeSingle();
    if (error) return "failed";
    if (data === null) return "none";
    return typeof data === "object" ? { value: Reflect.get(data, column) } : "failed";
  } catch (error) {
    void logWarn(`account sync: could not read ${table}: ${describe(error)}`, "account");
    return "failed";
  }
}

async function upsertRow(table: string, userId: string, values: Record<string, unknown>): Promise<boolean> {
  try {
    const row = { user_id: userId, ...values, updated_at: new Date().toISOString() };
    const { error } = await authClient.from(table).upsert(row);
    return error === null;
  } catch (error) {
    void logWarn(`account sync: could not save ${table}: ${describe(error)}`, "account");
    return false;
  }
}

/** Where one synced list sits: its table and column, its settings keys, its limit. */
interface SyncedList<T> {
  readonly table: string;
  readonly column: string;
  readonly max: number;
  readonly entries: ListEntries<T>;
  fromRow(value: unknown): T[] | null;
  stored(settings: AppSettings): { list: T[]; synced: boolean; inAccount: AccountCopy<T> | null };
  /** The settings changes that store what is given, read against `settings`. */
  changes(
    what: { list?: T[]; synced?: boolean; inAccount?: AccountCopy<T> },
    settings: AppSettings,
  ): Partial<AppSettings>;
  /** The account's work on this list, one sync at a time (see `syncList`). */
  queue: Promise<unknown>;
  /**
   * This computer's entries the last merge on this page had no room for,
   * until the user saves the list again: every tab that shows the list
   * after that merge can still say so.
   */
  leftOut: T[];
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
  }),
  changes: ({ list, synced, inAccount }, settings) => ({
    ...(list !== undefined && { customTones: list }),
    // The chosen tone never names a tone that is gone: the popup would drop it silently.
    ...(list !== undefined &&
      settings.tone.startsWith("custom:") &&
      !list.some((tone) => `custom:${tone.id}` === settings.tone) && { tone: MY_VOICE }),
    ...(synced !== undefined && { customTonesSynced: synced }),
    ...(inAccount !== undefined && { customTonesInAccount: inAccount }),
  }),
  queue: Promise.resolve(),
  leftOut: [],
};

const SAMPLES: SyncedList<string> = {
  table: VOICE_SAMPLES_TABLE,
  column: "samples",
  max: LIMITS.voiceSamples,
  entries: { key: (sample) => sample, same: (a, b) => a === b, rekey: (sample) => sample },
  fromRow: samplesFromRow,
  stored: (settings) => ({
    list: settings.voiceSamples,
    synced: settings.voiceSamplesSynced,
    inAccount: settings.voiceSamplesInAccount,
  }),
  changes: ({ list, synced, inAccount }) => ({
    ...(list !== undefined && { voiceSamples: list }),
    ...(synced !== undefined && { voiceSamplesSynced: synced }),
    ...(inAccount !== undefined && { voiceSamplesInAccount: inAccount }),
  }),
  queue: Promise.resolve(),
  leftOut: [],
};

/** What a sync left behind. */
export interface AccountSync<T> {
  /** The list the settings now hold. */
  readonly list: T[];
  /** The list the settings held when the sync began; a page that shows an older one merges. */
  readonly before: T[];
  /** Whether the account holds `list`. */
  readonly synced: boolean;
  /** This computer's entries a merge left out because the list was full (the account's come first). */
  readonly notAdded: T[];
}

/**
 * The account's list as this computer last saw it, for `userId`; null when
 * unknown (never synced here, or synced with another account). Settings from
 * before the account's copy was kept know only whether the list was synced.
 */
function baseOf<T>(stored: ReturnType<SyncedList<T>["stored"]>, userId: string): T[] | null {
  if (stored.inAccount !== null) return stored.inAccount.userId === userId ? stored.inAccount.list : null;
  return stored.synced ? stored.list : null;
}

/**
 * Brings the local list and the account's row together. A pull always reads
 * the row; a save reads it only when this computer does not know what the
 * account holds (a plain overwrite could drop entries it never showed).
 * Null when a pull leaves everything as it was.
 */
async function syncList<T>(
  list: SyncedList<T>,
  mode: "pull" | "save",
  wanted: () => boolean,
): Promise<AccountSync<T> | null> {
  const userId = await signedInUser();
  const start = list.stored(await getSettings());
  const unsynced: AccountSync<T> = { list: start.list, before: start.list, synced: false, notAdded: [] };
  if (userId === null) return mode === "pull" ? null : unsynced;
  const base = baseOf(start, userId);
  // undefined: not read; null: the account has no row.
  let account: T[] | null | undefined;
  if (mode === "pull" || base === null) {
    const row = await readRow(list.table, list.column);
    if (row === "failed") return mode === "pull" ? null : unsynced;
    account = row === "none" ? null : list.fromRow(row.value);
    // A malformed row is never trusted; a save overwrites it.
    if (row !== "none" && account === null && mode === "pull") return null;
  }
  let result = start.list;
  let dropped: T[] = [];
  if (account !== undefined) {
    const nothingUnsent = start.list.length === 0 || (base !== null && sameList(base, start.list));
    if (account === null && mode === "pull" && nothingUnsent) return null;
    // Without a row the account holds nothing to go by: whatever is here is sent.
    const merged = mergeLists(list.entries, account === null ? null : base, start.list, account ?? []);
    result = merged.slice(0, list.max);
    dropped = merged.slice(list.max);
  }
  if (!wanted()) return null;
  const now = await getSettings();
  // A save came in meanwhile: start again from what it stored.
  if (!sameList(list.stored(now).list, start.list)) return syncList(list, mode, wanted);
  if (dropped.length > 0) list.leftOut = dropped;
  const notAdded = list.leftOut;
  const changed = !sameList(result, start.list);
  if (account !== undefined && account !== null && sameList(result, account)) {
    const inAccount = { userId, list: result };
    await saveSettings(list.changes({ list: changed ? result : undefined, synced: true, inAccount }, now));
    return { list: result, before: start.list, synced: true, notAdded };
  }
  if (changed) await saveSettings(list.changes({ list: result, synced: false }, now));
  const pushed = await upsertRow(list.table, userId, { [list.column]: result });
  const after = await getSettings();
  if (pushed && sameList(list.stored(after).list, result)) {
    await saveSettings(list.changes({ synced: true, inAccount: { userId, list: result } }, after));
  } else if (!pushed && account) {
    // The account still holds what was read: the next sync merges against it.
    await saveSettings(list.changes({ synced: false, inAccount: { userId, list: account } }, after));
  }
  return { list: result, before: start.list, synced: pushed, notAdded };
}

function serially<T, R>(list: SyncedList<T>, job: () => Promise<R>): Promise<R> {
  const run = list.queue.then(job, job);
  list.queue = run.catch(() => {});
  return run;
}

/**
 * `wanted` is asked once the account's list has arrived, just before
 * anything would be saved: false (the user edited the list meanwhile) leaves
 * the settings and the account alone and answers null; the edit's own save
 * then merges. Null also when a pull changes nothing (signed out, no row and
 * nothing to send, a failed or malformed read).
 */
export function pullCustomTones(wanted: () => boolean = () => true): Promise<AccountSync<CustomTone> | null> {
  return serially(TONES, () => syncList(TONES, "pull", wanted));
}

export async function saveCustomTones(tones: CustomTone[]): Promise<AccountSync<CustomTone>> {
  TONES.leftOut = [];
  await saveSettings(TONES.changes({ list: tones, synced: false }, await getSettings()));
  const done = await serially(TONES, () => syncList(TONES, "save", () => true));
  return done ?? { list: tones, before: tones, synced: false, notAdded: [] };
}

/** As `pullCustomTones`, for the voice samples. */
export function pullVoiceSamples(wanted: () => boolean = () => true): Promise<AccountSync<string> | null> {
  return serially(SAMPLES, () => syncList(SAMPLES, "pull", wanted));
}

export async function saveVoiceSamples(samples: string[]): Promise<AccountSync<string>> {
  const clean = sanitizeVoiceSamples(samples);
  SAMPLES.leftOut = [];
  await saveSettings(SAMPLES.changes({ list: clean, synced: false }, await getSettings()));
  const done = await serially(SAMPLES, () => syncList(SAMPLES, "save", () => true));
  return done ?? { list: clean, before: clean, synced: false, notAdded: [] };
}
