// The rules of the recent-drafts list: which history entries it shows, the
// texts of a row, and how the keyboard selection moves.
import type { HistoryEntry } from "@/lib/history";

/** Compose entries with a draft worth reopening, in the store's order. */
export function listedDrafts(entries: readonly HistoryEntry[]): HistoryEntry[] {
  return entries.filter((entry) => entry.source === "compose" && (entry.draft ?? "").trim() !== "");
}

/** The trimmed draft's first line with whitespace runs folded. */
export function draftTitle(entry: Pick<HistoryEntry, "draft">): string {
  const first = (entry.draft ?? "").trim().split(/\r?\n/)[0] ?? "";
  return first.replace(/\s+/g, " ");
}

export function draftStatus(entry: Pick<HistoryEntry, "composeState" | "items">): "Editing" | "Draft" | "Generated" {
  if (entry.composeState?.view === "refine") return "Editing";
  return entry.items.length === 0 ? "Draft" : "Generated";
}

const MONTH_DAY = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });

/** "Now", "5m", "3h", "2d", or the month and day for anything a week old or more. */
export function formatShortAge(iso: string, now: number): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return "";
  const minutes = Math.max(0, Math.floor((now - then) / 60_000));
  if (minutes < 1) return "Now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d`;
  return MONTH_DAY.format(new Date(then));
}

/** The selection after a change of the list, the current id or the selection itself. */
export function settledSelection(selected: string | null, current: string | null, ids: readonly string[]): string | null {
  if (selected !== null && (selected === current || ids.includes(selected))) return selected;
  if (current !== null) return current;
  return ids[0] ?? null;
}

/** Down and Up within the listed ids; an unlisted selection moves to the first row either way. */
export function movedDraftSelection(selected: string | null, ids: readonly string[], step: 1 | -1): string | null {
  if (ids.length === 0) return selected;
  const at = selected === null ? -1 : ids.indexOf(selected);
  if (at < 0) return ids[0]!;
  return ids[Math.min(ids.length - 1, Math.max(0, at + step))]!;
}

export const clearPrompt = (count: number) => `Clear ${count} draft${count === 1 ? "" : "s"}?`;
