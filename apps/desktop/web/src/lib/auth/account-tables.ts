// The user's custom tones and voice samples follow the account: they live in
// "settings.json" and are mirrored into two tables of the auth backend, one
// row per user. A pull replaces the local list when the account has a row; a
// save overwrites the row. What comes back from the backend is checked: a
// malformed row (or entry) is dropped, never written into the settings.
import { z } from "zod";
import { logWarn } from "@/shell";
import { LIMITS } from "../api/contract";
import { getSettings, saveSettings, type CustomTone } from "../settings";
import { MAX_CUSTOM_TONES } from "../tones";
import { authClient, readSession } from "./client";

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

// The query names no user: the backend's access rules return only the
// signed-in user's row. More than one row is an error, and so is none.
async function pullColumn(table: string, column: string): Promise<unknown | undefined> {
  try {
    if ((await readSession()) === null) return undefined;
    const { data, error } = await authClient.from(table).select(column).maybeSingle();
    if (error || data === null || typeof data !== "object") return undefined;
    return Reflect.get(data, column);
  } catch (error) {
    void logWarn(`account sync: could not read ${table}: ${describe(error)}`, "account");
    return undefined;
  }
}

async function upsertRow(table: string, values: Record<string, unknown>): Promise<{ synced: boolean }> {
  try {
    const userId = (await readSession())?.user?.id;
    if (!userId) return { synced: false };
    const row = { user_id: userId, ...values, updated_at: new Date().toISOString() };
    const { error } = await authClient.from(table).upsert(row);
    return { synced: error === null };
  } catch (error) {
    void logWarn(`account sync: could not save ${table}: ${describe(error)}`, "account");
    return { synced: false };
  }
}

const sameList = (a: readonly unknown[], b: readonly unknown[]) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Whether the account's `pulled` list may replace the local one. A list the
 * account holds always does; an empty one never erases local entries that
 * were never synced (kept while signed out, or after a failed upsert): the
 * account simply has not heard of them yet.
 */
export function pullReplaces(pulled: readonly unknown[], local: readonly unknown[], localSynced: boolean): boolean {
  return pulled.length > 0 || local.length === 0 || localSynced;
}

/**
 * `wanted` is asked once the account's list has arrived, just before it
 * would be saved: false (the user edited the list meanwhile) leaves the
 * settings alone and answers null, so a slow pull never overwrites an edit.
 * Null also when the local list stays (see `pullReplaces`), so what a caller
 * shows is always what the settings hold.
 */
export async function pullCustomTones(wanted: () => boolean = () => true): Promise<CustomTone[] | null> {
  const value = await pullColumn(CUSTOM_TONES_TABLE, "tones");
  if (value === undefined) return null;
  const tones = tonesFromRow(value);
  if (tones === null || !wanted()) return null;
  const local = await getSettings();
  if (!pullReplaces(tones, local.customTones, local.customTonesSynced) || !wanted()) return null;
  await saveSettings({ customTones: tones, customTonesSynced: true });
  return tones;
}

export async function saveCustomTones(tones: CustomTone[]): Promise<{ synced: boolean }> {
  await saveSettings({ customTones: tones, customTonesSynced: false });
  const result = await upsertRow(CUSTOM_TONES_TABLE, { tones });
  // A later save may have changed the list while this one was on its way.
  if (result.synced && sameList((await getSettings()).customTones, tones)) await saveSettings({ customTonesSynced: true });
  return result;
}

/** As `pullCustomTones`, for the voice samples. */
export async function pullVoiceSamples(wanted: () => boolean = () => true): Promise<string[] | null> {
  const value = await pullColumn(VOICE_SAMPLES_TABLE, "samples");
  if (value === undefined) return null;
  const samples = samplesFromRow(value);
  if (samples === null || !wanted()) return null;
  const local = await getSettings();
  if (!pullReplaces(samples, local.voiceSamples, local.voiceSamplesSynced) || !wanted()) return null;
  await saveSettings({ voiceSamples: samples, voiceSamplesSynced: true });
  return samples;
}

export async function saveVoiceSamples(samples: string[]): Promise<{ synced: boolean }> {
  const clean = sanitizeVoiceSamples(samples);
  await saveSettings({ voiceSamples: clean, voiceSamplesSynced: false });
  const result = await upsertRow(VOICE_SAMPLES_TABLE, { samples: clean });
  if (result.synced && sameList((await getSettings()).voiceSamples, clean)) await saveSettings({ voiceSamplesSynced: true });
  return result;
}
