// Whether a reply sounds like the user: its habits against those of the
// user's own samples, judged only where the samples show a clear habit.
import { featuresOf, type VoiceFeatures } from "./features";

export type VoiceFeatureName =
  | "capital-start"
  | "terminal-period"
  | "emoji"
  | "exclaim"
  | "contraction"
  | "hedge"
  | "sentence-length";

export type BaselineSource = "manual" | "learned";

export interface VoiceBaseline {
  features: VoiceFeatures;
  sampleCount: number;
  source: BaselineSource;
}

export interface VoiceCheck {
  feature: VoiceFeatureName;
  decisive: boolean;
  /** A check that is not decisive always passes. */
  pass: boolean;
  baseline: number;
  candidate: number;
}

export interface VoiceMatchResult {
  decisiveCount: number;
  differing: VoiceFeatureName[];
  label: string;
  matched: VoiceFeatureName[];
  matchedCount: number;
  sampleCount: number;
  source: BaselineSource;
  status: "full" | "mixed";
}

type RateKey = "capitalStartRate" | "terminalPeriodRate" | "emojiRate" | "exclaimRate" | "hedgeRate";
type CountKey = "lines" | "periodLines" | "messages";

interface RateRule {
  feature: VoiceFeatureName;
  value: RateKey;
  observations: CountKey;
  /** B at most `max` with at least `min` observations: the reply should stay low. */
  low: { max: number; min: number };
  /** B at least `min` with at least `observations`: the reply should be high too. */
  high: { min: number; observations: number } | null;
  /** Whether the reply has an observation of its own to judge. */
  judgeable: (reply: VoiceFeatures) => boolean;
}

const always = () => true;

const RATE_RULES: Readonly<Record<RateKey, RateRule>> = {
  capitalStartRate: {
    feature: "capital-start",
    value: "capitalStartRate",
    observations: "lines",
    low: { max: 0.2, min: 1 },
    high: { min: 0.8, observations: 2 },
    judgeable: always,
  },
  terminalPeriodRate: {
    feature: "terminal-period",
    value: "terminalPeriodRate",
    observations: "periodLines",
    low: { max: 0.2, min: 2 },
    high: { min: 0.8, observations: 2 },
    judgeable: (reply) => reply.periodLines >= 1,
  },
  emojiRate: {
    feature: "emoji",
    value: "emojiRate",
    observations: "messages",
    low: { max: 0, min: 4 },
    high: { min: 0.6, observations: 2 },
    judgeable: always,
  },
  exclaimRate: {
    feature: "exclaim",
    value: "exclaimRate",
    observations: "messages",
    low: { max: 0, min: 4 },
    high: { min: 0.6, observations: 2 },
    judgeable: always,
  },
  hedgeRate: {
    feature: "hedge",
    value: "hedgeRate",
    observations: "messages",
    low: { max: 0, min: 5 },
    high: null,
    judgeable: always,
  },
};

function rateCheck(rule: RateRule, b: VoiceFeatures, c: VoiceFeatures): VoiceCheck {
  const baseline = b[rule.value];
  const candidate = c[rule.value];
  const observations = b[rule.observations];
  const check = (decisive: boolean, pass: boolean): VoiceCheck => ({
    feature: rule.feature,
    decisive,
    pass: decisive ? pass : true,
    baseline,
    candidate,
  });
  if (!rule.judgeable(c)) return check(false, true);
  if (baseline <= rule.low.max && observations >= rule.low.min) return check(true, candidate <= 0.5);
  if (rule.high !== null && baseline >= rule.high.min && observations >= rule.high.observations) {
    return check(true, candidate >= 0.5);
  }
  return check(false, true);
}

function contractionCheck(b: VoiceFeatures, c: VoiceFeatures): VoiceCheck {
  const decisive = b.contractionRate >= 0.6 && b.messages >= 2 && c.words >= 12;
  return {
    feature: "contraction",
    decisive,
    pass: decisive ? c.contractionRate > 0 : true,
    baseline: b.contractionRate,
    candidate: c.contractionRate,
  };
}

function sentenceLengthCheck(b: VoiceFeatures, c: VoiceFeatures): VoiceCheck {
  const decisive = b.sentences >= 3 && b.meanWordsPerSentence > 0 && c.words >= 6;
  return {
    feature: "sentence-length",
    decisive,
    pass: decisive ? c.meanWordsPerSentence / b.meanWordsPerSentence <= 2 : true,
    baseline: b.meanWordsPerSentence,
    candidate: c.meanWordsPerSentence,
  };
}

/** The seven checks, in their fixed order. */
export function voiceChecks(b: VoiceFeatures, c: VoiceFeatures): VoiceCheck[] {
  return [
    rateCheck(RATE_RULES.capitalStartRate, b, c),
    rateCheck(RATE_RULES.terminalPeriodRate, b, c),
    rateCheck(RATE_RULES.emojiRate, b, c),
    rateCheck(RATE_RULES.exclaimRate, b, c),
    contractionCheck(b, c),
    rateCheck(RATE_RULES.hedgeRate, b, c),
    sentenceLengthCheck(b, c),
  ];
}

const cleaned = (texts: readonly string[] | undefined) =>
  (texts ?? []).map((t) => t.trim()).filter((t) => t !== "");

/**
 * What replies are compared with: the "How you write" samples, or when there
 * are none the learned replies the request used. None when a tone is chosen,
 * since the reply is then meant to sound different.
 */
export function voiceBaseline(
  voiceSamples: readonly string[] | undefined,
  learnedSamples: readonly string[] | undefined,
  hasExplicitTone: boolean,
): VoiceBaseline | null {
  if (hasExplicitTone) return null;
  const manual = cleaned(voiceSamples);
  if (manual.length > 0) return { features: featuresOf(manual), sampleCount: manual.length, source: "manual" };
  const learned = cleaned(learnedSamples);
  if (learned.length > 0) return { features: featuresOf(learned), sampleCount: learned.length, source: "learned" };
  return null;
}

export const FULL_MATCH_LABEL = "Sounds like you";

/** The result for one finished reply, or null when fewer than two habits can be judged. */
export function voiceMatch(baseline: VoiceBaseline | null, replyText: string): VoiceMatchResult | null {
  if (baseline === null || replyText.trim() === "") return null;
  const decisive = voiceChecks(baseline.features, featuresOf([replyText])).filter((c) => c.decisive);
  if (decisive.length < 2) return null;
  const matched = decisive.filter((c) => c.pass).map((c) => c.feature);
  const differing = decisive.filter((c) => !c.pass).map((c) => c.feature);
  const full = differing.length === 0;
  return {
    decisiveCount: decisive.length,
    differing,
    label: full ? FULL_MATCH_LABEL : `Voice match ${matched.length}/${decisive.length}`,
    matched,
    matchedCount: matched.length,
    sampleCount: baseline.sampleCount,
    source: baseline.source,
    status: full ? "full" : "mixed",
  };
}
