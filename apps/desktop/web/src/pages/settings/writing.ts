// The lists the Writing tab edits, as they are handed to the account sync.
import type { CustomTone } from "@/lib/settings";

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

export const learnedCountText = (count: number): string => `${count} learned ${count === 1 ? "reply" : "replies"}`;
