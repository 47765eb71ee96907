// History tells the popup which sessions it deleted, so that a compose
// session still open there is not saved back into the file.
import { emitTo } from "@/shell";

export const HISTORY_DELETED_EVENT = "history-entries-deleted";

/** The ids deleted, or "all" when the whole history was cleared. */
export type DeletedEntries = readonly string[] | "all";

export function tellHistoryDeleted(deleted: DeletedEntries): Promise<void> {
  return emitTo("popup", HISTORY_DELETED_EVENT, deleted === "all" ? { all: true } : { ids: [...deleted] });
}

/** The event's payload as the popup reads it; null when it names nothing. */
export function deletedEntriesOf(payload: unknown): DeletedEntries | null {
  if (typeof payload !== "object" || payload === null) return null;
  if (Reflect.get(payload, "all") === true) return "all";
  const ids: unknown = Reflect.get(payload, "ids");
  if (!Array.isArray(ids)) return null;
  const named = ids.filter((id): id is string => typeof id === "string");
  return named.length > 0 ? named : null;
}
