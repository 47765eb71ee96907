export { featuresOf, type VoiceFeatures } from "./features";
export {
  FULL_MATCH_LABEL,
  voiceBaseline,
  voiceChecks,
  voiceMatch,
  type BaselineSource,
  type VoiceBaseline,
  type VoiceCheck,
  type VoiceFeatureName,
  type VoiceMatchResult,
} from "./match";
export { englishList, explainVoiceMatch, type VoiceMatchExplanation } from "./explain";
export { VoiceMatchChip, type VoiceMatchChipProps } from "./VoiceMatchChip";
