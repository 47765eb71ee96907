export {
  LEARNED_VOICE_FILE,
  LEARNED_VOICE_LIMIT,
  LEARNED_VOICE_LOOKUP_LIMIT,
  LEARNED_VOICE_MAX_LENGTH,
  clearLearnedVoice,
  countLearnedVoice,
  lookupLearnedVoice,
  recordLearnedVoice,
  type LearnedVoiceEntry,
  type LearnedVoiceRecord,
  type LearnedVoiceSource,
  type LearnedVoiceTask,
} from "./store";
