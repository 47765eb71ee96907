// Replies the user copied, kept in "learned-voice.json" so later requests can
// send the most fitting ones as examples of how the user writes. The caller
// checks the "learnFromCopies" setting; this store only keeps the list.
import { z } from "zod";
import type { Store } from "@/shell";
import { LIMITS, type Medium } from "../api/contract";
import { openStoreFile } from "../store-files";

export const LEARNED_VOICE_FILE = "learned-voice.json";
export const LEARNED_VOICE_LIMIT = 20;
export const LEARNED_VOICE_LOOKUP_LIMIT = LIMITS.learnedSamples;
export const LEARNED_VOICE_MAX_LENGTH = LIMITS.learnedSampleLength;
const ENTRIES = "entries";

export type LearnedVoiceSource = "capture" | "compose";
export type LearnedVoiceTask = "suggest" | "variations";

export interface LearnedVoiceEntry {
  text: string;
  source: LearnedVoiceSource;
  task: LearnedVoiceTask;
  medium?: Medium;
  createdAt: string;
}

export interface LearnedVoiceRecord {
  text: string;
  source: LearnedVoiceSource;
  task: LearnedVoiceTask;
  medium?: Medium;
}

// Only what a lookup needs is checked; a value that fails is never sent to the
// service but stays in the file until it falls off the end.
const LookupSchema = z.object({
  text: z.string(),
  source: z.string(),
  // An unknown medium is still another medium: it must not count as none.
  medium: z.string().nullish().catch("unreadable"),
});

function openLearnedVoiceStore(): Promise<Store> {
  return openStoreFile(LEARNED_VOICE_FILE, { [ENTRIES]: [] });
}

async function readRaw(store: Store): Promise<unknown[]> {
  const value = await store.get(ENTRIES);
  return Array.isArray(value) ? value : [];
}

async function write(store: Store, list: unknown[]): Promise<void> {
  await store.set(ENTRIES, list);
  await store.save();
}

const textOf = (raw: unknown): unknown =>
  typeof raw === "object" && raw !== null ? Reflect.get(raw, "text") : undefined;

/** Records a copied text at the front; a text already known moves there with the new details. */
export async function recordLearnedVoice(record: LearnedVoiceRecord): Promise<void> {
  const text = record.text.trim();
  if (text === "" || text.length > LEARNED_VOICE_MAX_LENGTH) return;
  const store = await openLearnedVoiceStore();
  const entry: LearnedVoiceEntry = {
    text,
    source: record.source,
    task: record.task,
    ...(record.medium !== undefined ? { medium: record.medium } : {}),
    createdAt: new Date().toISOString(),
  };
  const others = (await readRaw(store)).filter((raw) => textOf(raw) !== text);
  await write(store, [entry, ...others].slice(0, LEARNED_VOICE_LIMIT));
}

/**
 * Up to five texts, best first. With a medium: the entries of that medium,
 * then those of the same source that know no medium; entries of another
 * medium are never used. Without one: every entry of the same source.
 */
export async function lookupLearnedVoice(source: LearnedVoiceSource, medium?: Medium): Promise<string[]> {
  const entries = (await readRaw(await openLearnedVoiceStore())).flatMap((raw) => {
    const parsed = LookupSchema.safeParse(raw);
    return parsed.success ? [parsed.data] : [];
  });
  const picked =
    medium === undefined
      ? entries.filter((e) => e.source === source)
      : [
          ...entries.filter((e) => e.medium === medium),
          ...entries.filter((e) => e.medium == null && e.source === source),
        ];
  return picked.slice(0, LEARNED_VOICE_LOOKUP_LIMIT).map((e) => e.text);
}

export async function countLearnedVoice(): Promise<number> {
  return (await readRaw(await openLearnedVoiceStore())).length;
}

export async function clearLearnedVoice(): Promise<void> {
  await write(await openLearnedVoiceStore(), []);
}
