// The user's recent sessions on this device, in "history.json", shared by
// the popup, the recent-drafts sidebar and the History window. Every write
// reads the whole list, changes it and writes it back; the last writer wins.
// Failures of the store are passed on to the caller.
import type { Store, Unlisten } from "@/shell";
import { followFromNow } from "../follow";
import { getSettings } from "../settings";
import { openStoreFile } from "../store-files";
import {
  idOf,
  normalizeHistoryEntry,
  pageIds,
  parseHistoryEntry,
  storedHistoryEntry,
  upsertHistoryEntry,
  type HistoryEntry,
} from "./entry";

export const HISTORY_FILE = "history.json";
const ENTRIES = "entries";

function openHistoryStore(): Promise<Store> {
  return openStoreFile(HISTORY_FILE, { [ENTRIES]: [] });
}

// A missing key, or one that is not a list, reads as no entries.
function asList(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** The entries that can be shown, normalised, each under its page id; values that are not entries are skipped. */
function readable(list: readonly unknown[]): HistoryEntry[] {
  const ids = pageIds(list);
  return list.flatMap((raw, i) => {
    const entry = parseHistoryEntry(raw);
    return entry === null ? [] : [normalizeHistoryEntry({ ...entry, id: ids[i] ?? entry.id })];
  });
}

async function readRaw(store: Store): Promise<unknown[]> {
  return asList(await store.get(ENTRIES));
}

async function write(store: Store, list: unknown[]): Promise<void> {
  await store.set(ENTRIES, list);
  await store.save();
}

async function historyEnabled(): Promise<boolean> {
  return (await getSettings()).historyEnabled;
}

export async function loadHistory(): Promise<HistoryEntry[]> {
  return readable(await readRaw(await openHistoryStore()));
}

/** Follows every change of the list, by any page; an empty list when the key was removed. */
export async function onHistoryChange(listener: (entries: HistoryEntry[]) => void): Promise<Unlisten> {
  const store = await openHistoryStore();
  return store.onKeyChange(ENTRIES, (value) => listener(readable(asList(value))));
}

/** Follows the list from now on: the list as read, then every change (see followFromNow). */
export function followHistory(listener: (entries: HistoryEntry[]) => void): Promise<Unlisten> {
  return followFromNow(onHistoryChange, loadHistory, listener);
}

/** Writes a session in; does nothing while saving history is switched off. */
export async function saveHistoryEntry(entry: HistoryEntry): Promise<void> {
  if (!(await historyEnabled())) return;
  const store = await openHistoryStore();
  await write(store, upsertHistoryEntry(await readRaw(store), entry));
}

/** Records what was copied from a session; does nothing while saving history is switched off. */
export async function markHistoryCopied(id: string, copiedText: string, copiedIndex: number | null): Promise<void> {
  if (!(await historyEnabled())) return;
  const store = await openHistoryStore();
  const list = await readRaw(store);
  const at = pageIds(list).indexOf(id);
  if (at === -1) return;
  const found = parseHistoryEntry(list[at]);
  // A value that is not an entry is left as it is rather than rewritten.
  if (found === null) return;
  // A repeated id is written back as the id the pages know the entry by.
  const entry: HistoryEntry = { ...normalizeHistoryEntry(found), id, copiedText, copiedIndex };
  if (entry.source === "compose") {
    entry.updatedAt = new Date().toISOString();
    await write(store, upsertHistoryEntry(list, entry));
  } else {
    await write(store, list.map((raw, i) => (i === at ? storedHistoryEntry(entry) : raw)));
  }
}

/** Removes a session; works whether or not saving is switched on. */
export async function deleteHistoryEntry(id: string): Promise<void> {
  const store = await openHistoryStore();
  const list = await readRaw(store);
  const ids = pageIds(list);
  await write(store, list.filter((_, i) => ids[i] !== id));
}

// The ids of the stored values, for telling the popup what a clear took away.
const storedIds = (list: readonly unknown[]): string[] => list.flatMap((raw) => idOf(raw) ?? []);

/**
 * Empties the list. Answers the ids of the entries it removed: only a
 * session held here is gone, a draft never saved (history off) is not.
 */
export async function clearHistory(): Promise<string[]> {
  const store = await openHistoryStore();
  const removed = storedIds(await readRaw(store));
  await write(store, []);
  return removed;
}

/** Removes the compose sessions and keeps every other value in order; answers the ids it removed. */
export async function clearComposeHistory(): Promise<string[]> {
  const store = await openHistoryStore();
  const isCompose = (raw: unknown) =>
    typeof raw === "object" && raw !== null && Reflect.get(raw, "source") === "compose";
  const list = await readRaw(store);
  await write(store, list.filter((raw) => !isCompose(raw)));
  return storedIds(list.filter(isCompose));
}
