// The lists the Writing tab edits, as they are handed to the account sync.
import { mergeLists, sameList, type ListEntries } from "@/lib/auth/merge-lists";
import { THIS_COMPUTER } from "@/lib/platform";
import type { CustomTone } from "@/lib/settings";
import { MAX_CUSTOM_TONES } from "@/lib/tones";

export const MAX_VOICE_SAMPLES = 5;
export const SAMPLE_COUNTER_FROM = 400;

/** Samples as saved: trimmed, blank ones dropped (the rest of the cleaning is the sync's). */
export const samplesToSave = (samples: readonly string[]): string[] =>
  samples.map((sample) => sample.trim()).filter((sample) => sample !== "");

export const isCompleteTone = (tone: CustomTone): boolean => tone.name.trim() !== "" && tone.instructions.trim() !== "";

/** Tones as saved and offered in the tone menu: trimmed, incomplete ones left out. */
export const tonesToSave = (tones: readonly CustomTone[]): CustomTone[] =>
  tones
    .map((tone) => ({ id: tone.id, name: tone.name.trim(), instructions: tone.instructions.trim() }))
    .filter(isCompleteTone);

/**
 * The tones the tone menu offers while the tab shows `shown`: a tone being
 * edited with a blank field is offered as it is stored, so the choice stays
 * on it; one never stored complete is not offered.
 */
export function tonesOffered(shown: readonly CustomTone[], stored: readonly CustomTone[]): CustomTone[] {
  return shown.flatMap((tone) => {
    const [trimmed] = tonesToSave([tone]);
    if (trimmed !== undefined) return [trimmed];
    const last = stored.find((t) => t.id === tone.id);
    return last === undefined ? [] : [last];
  });
}

const SAMPLE_SHOWN_LENGTH = 40;
const quoted = (text: string) => {
  const characters = Array.from(text);
  if (characters.length <= SAMPLE_SHOWN_LENGTH) return `“${text}”`;
  return `“${characters.slice(0, SAMPLE_SHOWN_LENGTH).join("").trimEnd()}…”`;
};

/** Says which tones stay on this computer only, since the account is full. */
export const tonesNotAddedText = (tones: readonly CustomTone[]): string =>
  `Kept on ${THIS_COMPUTER} only, since ${MAX_CUSTOM_TONES} is the most tones your account can keep: ` +
  `${tones.map((tone) => tone.name).join(", ")}. Remove a tone to make room.`;

/** As `tonesNotAddedText`, for samples, each cut short. */
export const samplesNotAddedText = (samples: readonly string[]): string =>
  `Kept on ${THIS_COMPUTER} only, since ${MAX_VOICE_SAMPLES} is the most samples your account can keep: ` +
  `${samples.map(quoted).join(", ")}. Remove a sample to make room.`;

/** The line that offers to bring back a removed tone. */
export const toneRemovedText = (tone: CustomTone): string =>
  tone.name.trim() === "" ? "Removed a tone." : `Removed “${tone.name.trim()}”.`;

export const learnedCountText = (count: number): string => `${count} learned ${count === 1 ? "reply" : "replies"}`;

/** What a sync of the account told the tab: the list stored now, and the one it started from. */
export interface SyncedLists<T> {
  readonly list: readonly T[];
  readonly before: readonly T[];
}

// In the tab every tone is its own entry, incomplete ones too; ids never clash.
const TAB_TONES: ListEntries<CustomTone> = {
  key: (tone) => tone.id,
  same: (a, b) => a.id === b.id && a.name === b.name && a.instructions === b.instructions,
  rekey: (tone) => tone,
};

/**
 * The tones to show once a sync stored `done.list` while the tab showed
 * `shown`: what the sync brought in or left out, with whatever the user
 * changed on screen meanwhile kept.
 */
export function tonesAfterSync(shown: CustomTone[], done: SyncedLists<CustomTone>): CustomTone[] {
  if (sameList(done.list, done.before)) return shown;
  return mergeLists(TAB_TONES, done.before, shown, done.list);
}

const TEXTS: ListEntries<string> = { key: (text) => text, same: (a, b) => a === b, rekey: (text) => text };

/** As `tonesAfterSync`, for samples on screen: each keeps its key; blank ones stay at the end. */
export function samplesAfterSync<S extends { readonly text: string }>(
  shown: S[],
  done: SyncedLists<string>,
  make: (text: string) => S,
): S[] {
  if (sameList(done.list, done.before)) return shown;
  const filled = shown.filter((sample) => sample.text.trim() !== "");
  const texts = mergeLists(TEXTS, done.before, filled.map((sample) => sample.text.trim()), done.list);
  const unused = [...filled];
  const kept = texts.map((text) => {
    const at = unused.findIndex((sample) => sample.text.trim() === text);
    return at === -1 ? make(text) : unused.splice(at, 1)[0]!;
  });
  return [...kept, ...shown.filter((sample) => sample.text.trim() === "")];
}
