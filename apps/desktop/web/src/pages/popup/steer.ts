import { englishList } from "@/lib/voice-match/explain";

export interface SteerPreset {
  readonly label: string;
  readonly value: string;
}

/** The steer presets, in the order they are shown and joined into a hint. */
export const STEER_PRESETS: readonly SteerPreset[] = [
  { label: "Shorter", value: "shorter" },
  { label: "Warmer", value: "warmer" },
  { label: "More formal", value: "more formal" },
  { label: "More casual", value: "more casual" },
];

/**
 * The hint sent with a request: the selected presets in their fixed order,
 * then the typed text, as one English list ("shorter, warmer, and mention Friday").
 */
export function combinedSteerHint(text: string, presets: readonly string[]): string {
  const selected = STEER_PRESETS.filter((p) => presets.includes(p.value)).map((p) => p.value);
  return englishList([...selected, text.trim()].filter((part) => part !== ""));
}
