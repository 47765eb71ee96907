// History tells the popup which sessions it deleted, so that a compose
// session still open there is not saved back into the file. Clearing names
// every entry it removed, never "everything": a draft the popup never stored
// (history off) was not History's to clear.
import { emitTo } from "@/shell";

export const HISTORY_DELETED_EVENT = "history-entries-deleted";

/** The ids deleted. */
export type DeletedEntries = readonly string[];

export function tellHistoryDeleted(deleted: DeletedEntries): Promise<void> {
  return emitTo("popup", HISTORY_DELETED_EVENT, { ids: [...deleted] });
}

/** The event's payload as the popup reads it; null when it names nothing. */
export function deletedEntriesOf(payload: unknown): DeletedEntries | null {
  if (typeof payload !== "object" || payload === null) return null;
  const ids: unknown = Reflect.get(payload, "ids");
  if (!Array.isArray(ids)) return null;
  const named = ids.filter((id): id is string => typeof id === "string");
  return named.length > 0 ? named : null;
}
