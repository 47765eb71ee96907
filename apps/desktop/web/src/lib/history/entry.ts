// The records of "history.json" and the pure rules for reading, normalising
// and writing them. The store functions in store.ts do the I/O.
import { z } from "zod";

export const HISTORY_LIMIT = 50;

export type HistorySource = "capture" | "compose";
export type HistoryTask = "suggest" | "variations";
export type ComposeView = "draft" | "results" | "refine";

export interface HistoryThumbnail {
  dataUrl: string;
  width: number;
  height: number;
}

export interface HistoryItem {
  label?: string;
  text: string;
}

/** Where a compose session stood; the refine fields belong to the "refine" view only. */
export interface ComposeState {
  view: ComposeView;
  medium?: string;
  refineText?: string;
  instruction?: string;
  undoStack?: string[];
}

export interface HistoryEntry {
  id: string;
  createdAt: string;
  /** Compose entries only. */
  updatedAt?: string;
  source: HistorySource;
  task: HistoryTask;
  thumbnails: HistoryThumbnail[];
  hint?: string;
  draft?: string;
  items: HistoryItem[];
  alternatives?: string[];
  copiedText: string | null;
  copiedIndex: number | null;
  /** Compose entries only. */
  composeState?: ComposeState;
}

/** What the popup restores a compose session from. */
export interface ComposeSnapshot {
  view: ComposeView;
  draft: string;
  items: HistoryItem[];
  alternatives: string[];
  medium?: string;
  refineText: string;
  instruction: string;
  undoStack: string[];
}

// Reading is lenient where a part can be dropped without misleading anyone
// (a broken thumbnail or item), strict where the entry would make no sense.
const ThumbnailSchema = z.object({
  dataUrl: z.string(),
  width: z.number().int().positive(),
  height: z.number().int().positive(),
});
const ItemSchema = z.object({ label: z.string().optional(), text: z.string() });
const ComposeStateSchema = z.object({
  view: z.enum(["draft", "results", "refine"]),
  medium: z.string().optional(),
  refineText: z.string().optional(),
  instruction: z.string().optional(),
  undoStack: z.array(z.string()).optional(),
});
const validOnly = <T>(schema: z.ZodType<T>) =>
  z
    .array(z.unknown())
    .catch([])
    .transform((list) => list.flatMap((value) => {
      const parsed = schema.safeParse(value);
      return parsed.success ? [parsed.data] : [];
    }));

const EntrySchema = z.object({
  id: z.string().min(1),
  createdAt: z.string(),
  updatedAt: z.string().optional().catch(undefined),
  source: z.enum(["capture", "compose"]),
  task: z.enum(["suggest", "variations"]),
  thumbnails: validOnly(ThumbnailSchema),
  hint: z.string().optional().catch(undefined),
  draft: z.string().optional().catch(undefined),
  items: validOnly(ItemSchema),
  alternatives: z.array(z.string()).optional().catch(undefined),
  copiedText: z.string().nullable().default(null).catch(null),
  copiedIndex: z.number().int().nonnegative().nullable().default(null).catch(null),
  composeState: ComposeStateSchema.optional().catch(undefined),
});

/** A stored entry as the pages may use it, or null when it is not one. */
export function parseHistoryEntry(raw: unknown): HistoryEntry | null {
  const parsed = EntrySchema.safeParse(raw);
  if (!parsed.success) return null;
  return stripUndefined(parsed.data) as HistoryEntry;
}

function stripUndefined<T extends object>(value: T): T {
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined)) as T;
}

/** The id of a stored value, if it has one; other values are kept but never matched. */
export function idOf(raw: unknown): string | undefined {
  if (typeof raw !== "object" || raw === null) return undefined;
  const id: unknown = Reflect.get(raw, "id");
  return typeof id === "string" ? id : undefined;
}

/**
 * The id each stored value goes by in the pages, by position. Ids are meant
 * to be unique, but a damaged or hand-edited file can repeat one; every
 * repeat after the first then goes by that id with "~2", "~3"… appended
 * (the first that no stored value uses), so each entry is shown, opened and
 * deleted on its own. Values without a text id go by none.
 */
export function pageIds(list: readonly unknown[]): Array<string | undefined> {
  const stored = list.map(idOf);
  const taken = new Set(stored.filter((id) => id !== undefined));
  const given = new Set<string>();
  return stored.map((id) => {
    if (id === undefined) return undefined;
    let name = id;
    for (let n = 2; given.has(name) || (name !== id && taken.has(name)); n++) name = `${id}~${n}`;
    given.add(name);
    return name;
  });
}

/**
 * A compose entry always has `updatedAt` and `composeState` once read: older
 * entries take their creation time and a view that fits their items.
 */
export function normalizeHistoryEntry(entry: HistoryEntry): HistoryEntry {
  if (entry.source !== "compose") return entry;
  return {
    ...entry,
    updatedAt: entry.updatedAt ?? entry.createdAt,
    composeState: entry.composeState ?? { view: entry.items.length > 0 ? "results" : "draft" },
  };
}

const nonEmpty = (text: string | undefined): text is string => text !== undefined && text !== "";

/**
 * The entry as it is written: a fixed key order, optional keys left out
 * instead of written as null (only the two copied keys are always present),
 * and the compose-only keys only on compose entries.
 */
export function storedHistoryEntry(entry: HistoryEntry): Record<string, unknown> {
  const compose = entry.source === "compose";
  const out: Record<string, unknown> = { id: entry.id, createdAt: entry.createdAt };
  if (compose && nonEmpty(entry.updatedAt)) out.updatedAt = entry.updatedAt;
  out.source = entry.source;
  out.task = entry.task;
  out.thumbnails = entry.thumbnails.map(({ dataUrl, width, height }) => ({ dataUrl, width, height }));
  if (nonEmpty(entry.hint)) out.hint = entry.hint;
  if (nonEmpty(entry.draft)) out.draft = entry.draft;
  out.items = entry.items.map(({ label, text }) => (nonEmpty(label) ? { label, text } : { text }));
  if (entry.alternatives !== undefined && entry.alternatives.length > 0) out.alternatives = [...entry.alternatives];
  out.copiedText = entry.copiedText ?? null;
  out.copiedIndex = entry.copiedIndex ?? null;
  if (compose && entry.composeState !== undefined) {
    const { view, medium, refineText, instruction, undoStack } = entry.composeState;
    const state: Record<string, unknown> = { view };
    if (nonEmpty(medium)) state.medium = medium;
    if (view === "refine") {
      state.refineText = refineText ?? "";
      state.instruction = instruction ?? "";
      state.undoStack = [...(undoStack ?? [])];
    }
    out.composeState = state;
  }
  return out;
}

/**
 * The stored list with `entry` written in: a compose entry moves to the
 * front, any other entry keeps its place (or goes to the front when new).
 * Every other value is passed through untouched, so it is written back
 * exactly as it was read. At most 50 entries remain; the oldest fall off.
 */
export function upsertHistoryEntry(list: readonly unknown[], entry: HistoryEntry): unknown[] {
  const stored = storedHistoryEntry(normalizeHistoryEntry(entry));
  const ids = pageIds(list);
  let next: unknown[];
  if (entry.source === "compose") {
    next = [stored, ...list.filter((_, i) => ids[i] !== entry.id)];
  } else {
    const at = ids.indexOf(entry.id);
    next = at === -1 ? [stored, ...list] : list.map((raw, i) => (i === at ? stored : raw));
  }
  return next.slice(0, HISTORY_LIMIT);
}

/** The snapshot from which the popup reopens a compose session. */
export function composeStateOf(entry: HistoryEntry): ComposeSnapshot {
  const normalized = normalizeHistoryEntry(entry);
  const state = normalized.composeState ?? { view: "draft" };
  const snapshot: ComposeSnapshot = {
    view: state.view === "results" && normalized.items.length === 0 ? "draft" : state.view,
    draft: normalized.draft ?? "",
    items: normalized.items,
    alternatives: normalized.alternatives ?? [],
    refineText: state.refineText ?? "",
    instruction: state.instruction ?? "",
    undoStack: state.undoStack ?? [],
  };
  if (state.medium !== undefined) snapshot.medium = state.medium;
  return snapshot;
}

// A hand-edited or foreign file must not get anything but an image into an
// <img>: only base64 data URLs of an image type are shown.
const IMAGE_DATA_URL = /^data:image\/[a-z0-9.+-]+(;[a-z0-9=.+-]+)*;base64,[a-z0-9+/]+=*$/i;

export function isImageDataUrl(url: unknown): url is string {
  return typeof url === "string" && IMAGE_DATA_URL.test(url);
}
