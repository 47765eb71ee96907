export {
  HISTORY_LIMIT,
  composeStateOf,
  isImageDataUrl,
  normalizeHistoryEntry,
  upsertHistoryEntry,
  type ComposeSnapshot,
  type ComposeState,
  type ComposeView,
  type HistoryEntry,
  type HistoryItem,
  type HistorySource,
  type HistoryTask,
  type HistoryThumbnail,
} from "./entry";
export {
  HISTORY_FILE,
  clearComposeHistory,
  clearHistory,
  deleteHistoryEntry,
  loadHistory,
  markHistoryCopied,
  followHistory,
  onHistoryChange,
  saveHistoryEntry,
} from "./store";
export { HISTORY_DELETED_EVENT, deletedEntriesOf, tellHistoryDeleted, type DeletedEntries } from "./deleted-event";
export { THUMBNAIL_LONGEST_SIDE, THUMBNAIL_QUALITY, makeThumbnail, thumbnailSize } from "./thumbnail";
