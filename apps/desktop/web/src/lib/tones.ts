// Tones: "my-voice", one of the five presets, or a custom tone of the user's,
// and how a tone becomes the `tone` field of a generation request.
import { TONE_PRESETS, type RequestTone, type TonePreset } from "./api/contract";
import type { CustomTone, ToneId } from "./settings";

export { TONE_PRESETS, type CustomTone, type TonePreset, type ToneId };

export const MAX_CUSTOM_TONES = 20;
export const MY_VOICE: ToneId = "my-voice";

export interface ToneEntry {
  readonly label: string;
  readonly description: string;
}

export const MY_VOICE_ENTRY: ToneEntry = { label: "My voice", description: "No tone, just how you write" };

export const PRESETS: Readonly<Record<TonePreset, ToneEntry>> = {
  direct: { label: "Direct", description: "Point first, no cushioning" },
  friendly: { label: "Friendly", description: "Warm, a notch more casual" },
  professional: { label: "Professional", description: "Polished, still human" },
  diplomatic: { label: "Diplomatic", description: "Softens pushback" },
  playful: { label: "Playful", description: "Light, a bit of wit" },
};

const isPreset = (name: string): name is TonePreset => (TONE_PRESETS as readonly string[]).includes(name);

export const presetToneId = (preset: TonePreset): ToneId => `preset:${preset}`;
export const customToneId = (tone: CustomTone): ToneId => `custom:${tone.id}`;

/** The request's `tone` for a tone id, or undefined when the request carries none. */
export function toneForRequest(toneId: string, customTones: readonly CustomTone[]): RequestTone | undefined {
  if (toneId.startsWith("preset:")) {
    const name = toneId.slice("preset:".length);
    return isPreset(name) ? { preset: name } : undefined;
  }
  if (toneId.startsWith("custom:")) {
    const tone = customTones.find((t) => t.id === toneId.slice("custom:".length));
    return tone === undefined ? undefined : { name: tone.name, instructions: tone.instructions };
  }
  return undefined;
}

/** What the tone menu shows for a tone id; an unknown preset or a deleted custom tone reads as "My voice". */
export function toneLabel(toneId: string, customTones: readonly CustomTone[]): string {
  if (toneId.startsWith("preset:")) {
    const name = toneId.slice("preset:".length);
    return isPreset(name) ? PRESETS[name].label : MY_VOICE_ENTRY.label;
  }
  if (toneId.startsWith("custom:")) {
    const id = toneId.slice("custom:".length);
    return customTones.find((t) => t.id === id)?.name ?? MY_VOICE_ENTRY.label;
  }
  return MY_VOICE_ENTRY.label;
}
