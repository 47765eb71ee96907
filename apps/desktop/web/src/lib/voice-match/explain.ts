import type { VoiceFeatureName, VoiceMatchResult } from "./match";

const WORDING: Readonly<Record<VoiceFeatureName, string>> = {
  "capital-start": "capitalization",
  "terminal-period": "periods",
  emoji: "emoji",
  exclaim: "exclamation marks",
  contraction: "contractions",
  hedge: "hedging",
  "sentence-length": "sentence length",
};

/** "a", "a and b", "a, b, and c". */
export function englishList(items: readonly string[]): string {
  if (items.length <= 1) return items[0] ?? "";
  if (items.length === 2) return `${items[0]} and ${items[1]}`;
  return `${items.slice(0, -1).join(", ")}, and ${items[items.length - 1]}`;
}

export interface VoiceMatchExplanation {
  basis: string;
  matches: string;
  /** Only when some habit differs. */
  differs?: string;
  /** Everything in one line: the chip's accessible name. */
  description: string;
}

function sampleKind(result: VoiceMatchResult): string {
  const one = result.sampleCount === 1;
  if (result.source === "manual") return one ? "How you write sample" : "How you write samples";
  return one ? "learned reply" : "learned replies";
}

export function explainVoiceMatch(result: VoiceMatchResult): VoiceMatchExplanation {
  const basis = `Based on ${result.sampleCount} ${sampleKind(result)}`;
  const matches =
    result.matched.length === 0
      ? "No measured habits matched"
      : `Matches ${englishList(result.matched.map((f) => WORDING[f]))}`;
  const differs =
    result.differing.length === 0 ? undefined : `Differs on ${englishList(result.differing.map((f) => WORDING[f]))}`;
  const description = [result.label, basis, matches, ...(differs === undefined ? [] : [differs])].join(". ");
  return differs === undefined ? { basis, matches, description } : { basis, matches, differs, description };
}
