// What the History window shows of an entry: pure, so the rules are tested directly.
import type { HistoryEntry } from "@/lib/history";

const MINUTE = 60_000;

/**
 * "Just now", "5m ago", "3h ago", "Yesterday", "3d ago", then the date in
 * the user's locale. A time in the future reads as just now.
 */
export function formatRelativeTime(iso: string, now: number = Date.now(), locale?: string): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return "";
  const minutes = Math.floor((now - then) / MINUTE);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days === 1) return "Yesterday";
  if (days < 7) return `${days}d ago`;
  return new Date(then).toLocaleDateString(locale);
}

export function fullDateTime(iso: string, locale?: string): string {
  const then = Date.parse(iso);
  return Number.isNaN(then) ? "" : new Date(then).toLocaleString(locale);
}

/** When the entry last changed: compose entries carry their last save. */
export const entryTime = (entry: HistoryEntry) => entry.updatedAt ?? entry.createdAt;

/**
 * Which item is the copied one: the stored index when that item still has
 * exactly the copied text, else the first item with that text, else none
 * (the copied text was edited and is shown on its own card).
 */
export function copiedItemIndex(entry: HistoryEntry): number | null {
  const copied = entry.copiedText;
  if (copied === null) return null;
  const { copiedIndex, items } = entry;
  if (copiedIndex !== null && items[copiedIndex]?.text === copied) return copiedIndex;
  const found = items.findIndex((item) => item.text === copied);
  return found === -1 ? null : found;
}

/** The row's one line: what was copied, else the first reply, else the draft. */
export function rowTitle(entry: HistoryEntry): string {
  return entry.copiedText ?? entry.items[0]?.text ?? entry.draft ?? "";
}

/** The selection after the list changed: kept while its entry is still there, else the first entry. */
export function reconcileSelection(entries: readonly HistoryEntry[], selected: string | null): string | null {
  if (selected !== null && entries.some((e) => e.id === selected)) return selected;
  return entries[0]?.id ?? null;
}

/** One row down or up, stopping at either end; with nothing selected, the first row. */
export function moveSelection(
  entries: readonly HistoryEntry[],
  selected: string | null,
  direction: 1 | -1,
): string | null {
  if (entries.length === 0) return null;
  const at = entries.findIndex((e) => e.id === selected);
  if (at === -1) return entries[0]!.id;
  return entries[Math.min(entries.length - 1, Math.max(0, at + direction))]!.id;
}
