import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity, shellDispatch } from "@/testing/fake-fetch";
import { openStoreFile } from "@/lib/store-files";
import { installStoreShell, type FakeStoreShell } from "@/testing/fake-store";
import { composeStateOf, normalizeHistoryEntry, type HistoryEntry } from "./entry";
import {
  clearComposeHistory,
  clearHistory,
  deleteHistoryEntry,
  loadHistory,
  markHistoryCopied,
  onHistoryChange,
  saveHistoryEntry,
} from "./store";

beforeEach(() => installIdentity());

const T0 = "2026-03-01T09:00:00.000Z";
const NOW = "2026-03-02T10:30:00.000Z";

// Stored entries as another page (or an older build) may have written them:
// unusual key order and a key this build does not know.
const captureRaw = (id: string) => ({
  task: "suggest",
  id,
  source: "capture",
  createdAt: T0,
  thumbnails: [],
  items: [{ text: `reply of ${id}` }],
  copiedText: null,
  copiedIndex: null,
  futureKey: { kept: true },
});
const composeRaw = (id: string, extra: object = {}) => ({
  id,
  createdAt: T0,
  source: "compose",
  task: "variations",
  thumbnails: [],
  draft: `draft of ${id}`,
  items: [],
  copiedText: null,
  copiedIndex: null,
  ...extra,
});

function captureEntry(id: string, extra: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id,
    createdAt: NOW,
    source: "capture",
    task: "suggest",
    thumbnails: [],
    items: [{ text: "Sounds good, see you then" }],
    copiedText: null,
    copiedIndex: null,
    ...extra,
  };
}

function composeEntry(id: string, extra: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id,
    createdAt: T0,
    updatedAt: NOW,
    source: "compose",
    task: "variations",
    thumbnails: [],
    draft: "can we move it to friday",
    items: [{ label: "Direct", text: "Can we move it to Friday?" }],
    copiedText: null,
    copiedIndex: null,
    composeState: { view: "results" },
    ...extra,
  };
}

const ids = (shell: FakeStoreShell) =>
  (shell.value("history.json", "entries") as Array<{ id?: string }>).map((e) => (typeof e === "object" ? e.id : e));

/** The JSON text of each stored value, by position. */
const storedTexts = (shell: FakeStoreShell) =>
  (JSON.parse(shell.json("history.json", "entries") ?? "[]") as unknown[]).map((e) => JSON.stringify(e));

describe("writing the list", () => {
  const fifty = Array.from({ length: 50 }, (_, i) => captureRaw(`c${i}`));

  it.each([
    {
      rule: "a 51st entry pushes the oldest off the end",
      stored: fifty,
      act: () => saveHistoryEntry(captureEntry("new")),
      order: ["new", ...fifty.slice(0, 49).map((e) => e.id)],
      written: "new",
    },
    {
      rule: "a stored compose entry moves to the front",
      stored: [captureRaw("a"), composeRaw("d"), captureRaw("b")],
      act: () => saveHistoryEntry(composeEntry("d")),
      order: ["d", "a", "b"],
      written: "d",
    },
    {
      rule: "a stored capture entry is replaced where it stands",
      stored: [captureRaw("a"), captureRaw("b"), captureRaw("c")],
      act: () => saveHistoryEntry(captureEntry("b")),
      order: ["a", "b", "c"],
      written: "b",
    },
    {
      rule: "a new capture entry goes to the front",
      stored: [captureRaw("a")],
      act: () => saveHistoryEntry(captureEntry("b")),
      order: ["b", "a"],
      written: "b",
    },
    {
      rule: "copying from a compose entry moves it to the front",
      stored: [captureRaw("a"), composeRaw("d")],
      act: () => markHistoryCopied("d", "Friday works", null),
      order: ["d", "a"],
      written: "d",
    },
    {
      rule: "copying from a capture entry leaves it in place",
      stored: [captureRaw("a"), captureRaw("b")],
      act: () => markHistoryCopied("b", "reply of b", 0),
      order: ["a", "b"],
      written: "b",
    },
    {
      rule: "deleting removes only that entry",
      stored: [captureRaw("a"), composeRaw("d"), captureRaw("b")],
      act: () => deleteHistoryEntry("d"),
      order: ["a", "b"],
      written: null,
    },
    {
      rule: "clearing compose history keeps the capture entries in order",
      stored: [composeRaw("d1"), captureRaw("a"), composeRaw("d2"), captureRaw("b")],
      act: () => clearComposeHistory(),
      order: ["a", "b"],
      written: null,
    },
  ])("$rule, and stores every other entry exactly as it was read", async ({ stored, act, order, written }) => {
    const shell = installStoreShell({ "history.json": { entries: stored } });
    const before = new Map(stored.map((e) => [e.id, JSON.stringify(e)]));
    await act();
    expect(ids(shell)).toEqual(order);
    const texts = storedTexts(shell);
    const others = order.flatMap((id, i) => (id === written ? [] : [[id, texts[i]]]));
    expect(others).toEqual(others.map(([id]) => [id, before.get(id!)]));
    if (written !== null) expect(texts[order.indexOf(written)]).not.toBe(before.get(written));
    expect(shell.writes().at(-1)).toEqual(["store:set", "history.json", "entries"]);
    expect(shell.sent.at(-1)?.cmd).toBe("store:save");
  });

  it("keeps values that are not entries in place instead of dropping them", async () => {
    const odd = ["not an entry", { source: "capture" }, 7];
    const shell = installStoreShell({ "history.json": { entries: [captureRaw("a"), ...odd] } });
    await saveHistoryEntry(captureEntry("a", { items: [{ text: "new text" }] }));
    expect((shell.value("history.json", "entries") as unknown[]).slice(1)).toEqual(odd);
  });

  it("writes optional keys only when they carry something, and the copied keys always", async () => {
    const shell = installStoreShell();
    await saveHistoryEntry(
      captureEntry("a", {
        hint: "",
        draft: undefined,
        alternatives: [],
        items: [{ label: "", text: "See you at 5" }, { label: "Warm", text: "Can't wait!" }],
        // Compose-only keys never land on a capture entry.
        updatedAt: NOW,
        composeState: { view: "results" },
      }),
    );
    expect(shell.json("history.json", "entries")).toBe(
      JSON.stringify([
        {
          id: "a",
          createdAt: NOW,
          source: "capture",
          task: "suggest",
          thumbnails: [],
          items: [{ text: "See you at 5" }, { label: "Warm", text: "Can't wait!" }],
          copiedText: null,
          copiedIndex: null,
        },
      ]),
    );
  });

  it("writes a compose entry with its state, refine fields only in the refine view", async () => {
    const shell = installStoreShell();
    await saveHistoryEntry(
      composeEntry("d", {
        hint: "shorter",
        alternatives: ["Friday?"],
        composeState: { view: "results", medium: "slack", refineText: "stale", undoStack: ["x"] },
      }),
    );
    await saveHistoryEntry(
      composeEntry("r", { composeState: { view: "refine", refineText: "Can we do Friday?", instruction: "warmer" } }),
    );
    const [refine, results] = shell.value("history.json", "entries") as Array<Record<string, unknown>>;
    expect(results).toMatchObject({ hint: "shorter", alternatives: ["Friday?"], updatedAt: NOW });
    expect(results?.composeState).toEqual({ view: "results", medium: "slack" });
    expect(refine?.composeState).toEqual({
      view: "refine",
      refineText: "Can we do Friday?",
      instruction: "warmer",
      undoStack: [],
    });
  });

  it("sets the copied text and index, and refreshes a compose entry's time", async () => {
    vi.useFakeTimers({ now: new Date(NOW), toFake: ["Date"] });
    const shell = installStoreShell({ "history.json": { entries: [composeRaw("d", { updatedAt: T0 }), captureRaw("a")] } });
    await markHistoryCopied("d", "Friday works", null);
    await markHistoryCopied("a", "reply of a", 0);
    const [compose, capture] = shell.value("history.json", "entries") as Array<Record<string, unknown>>;
    expect(compose).toMatchObject({ copiedText: "Friday works", copiedIndex: null, updatedAt: NOW });
    expect(capture).toMatchObject({ copiedText: "reply of a", copiedIndex: 0 });
    expect(capture).not.toHaveProperty("updatedAt");
    vi.useRealTimers();
  });

  it("changes nothing when copying from an unknown id", async () => {
    const shell = installStoreShell({ "history.json": { entries: [captureRaw("a")] } });
    await markHistoryCopied("missing", "text", null);
    expect(shell.writes()).toEqual([]);
  });

  it("clears the whole list, and answers the ids of what it removed", async () => {
    const shell = installStoreShell({ "history.json": { entries: [captureRaw("a"), composeRaw("d"), "not an entry"] } });
    expect(await clearHistory()).toEqual(["a", "d"]);
    expect(shell.value("history.json", "entries")).toEqual([]);
  });

  it("clears the drafts, and answers the ids of the drafts only", async () => {
    const shell = installStoreShell({
      "history.json": { entries: [composeRaw("d1"), captureRaw("a"), composeRaw("d2")] },
    });
    expect(await clearComposeHistory()).toEqual(["d1", "d2"]);
    expect(ids(shell)).toEqual(["a"]);
  });
});

describe("with history switched off", () => {
  const off = { historyEnabled: false };

  it.each([
    ["saving", false, () => saveHistoryEntry(captureEntry("b"))],
    ["marking a copy", false, () => markHistoryCopied("a", "reply of a", 0)],
    ["deleting", true, () => deleteHistoryEntry("a")],
    ["clearing", true, () => clearHistory()],
    ["clearing compose history", true, () => clearComposeHistory()],
  ] as const)("%s writes: %s", async (_name, writes, act) => {
    const shell = installStoreShell({
      "settings.json": off,
      "history.json": { entries: [captureRaw("a"), composeRaw("d")] },
    });
    await act();
    expect(shell.writes().length > 0).toBe(writes);
  });
});

describe("reading", () => {
  it("normalises compose entries and skips values that are not entries", async () => {
    installStoreShell({
      "history.json": {
        entries: [
          composeRaw("d1", { items: [{ text: "Friday works" }] }),
          composeRaw("d2"),
          "garbage",
          { id: "no-source", createdAt: T0 },
          captureRaw("a"),
        ],
      },
    });
    const entries = await loadHistory();
    expect(entries.map((e) => e.id)).toEqual(["d1", "d2", "a"]);
    expect(entries[0]).toMatchObject({ updatedAt: T0, composeState: { view: "results" } });
    expect(entries[1]).toMatchObject({ updatedAt: T0, composeState: { view: "draft" } });
    expect(entries[2]).not.toHaveProperty("updatedAt");
  });

  it.each([
    ["a missing key", {}],
    ["a value that is not a list", { entries: { broken: true } }],
  ])("reads %s as no entries", async (_name, file) => {
    installStoreShell({ "history.json": file });
    expect(await loadHistory()).toEqual([]);
  });

  it("tells listeners of every change, normalised, and of a removed key as an empty list", async () => {
    installStoreShell();
    const { rid } = await openStoreFile("history.json");
    const lists: HistoryEntry[][] = [];
    const stop = await onHistoryChange((entries) => lists.push(entries));
    const change = (resourceId: number, exists: boolean, value: unknown) =>
      shellDispatch({ event: "store://change", payload: { resourceId, key: "entries", exists, value } });
    change(rid, true, [composeRaw("d")]);
    change(rid, false, null);
    change(rid + 100, true, []);
    stop();
    change(rid, true, []);
    expect(lists).toHaveLength(2);
    expect(lists[0]?.[0]).toMatchObject({ id: "d", updatedAt: T0, composeState: { view: "draft" } });
    expect(lists[1]).toEqual([]);
  });
});

describe("a file that repeats an id", () => {
  // Two different sessions under one id, and a third value that already uses the name a repeat would get.
  const first = { ...captureRaw("x"), items: [{ text: "first" }] };
  const second = { ...captureRaw("x"), items: [{ text: "second" }] };
  const third = { ...captureRaw("x"), items: [{ text: "third" }] };
  const taken = { ...captureRaw("x~2"), items: [{ text: "taken" }] };
  const stored = [first, second, taken, third];

  it("gives every repeat its own id to be known by", async () => {
    installStoreShell({ "history.json": { entries: stored } });
    const entries = await loadHistory();
    expect(entries.map((e) => [e.id, e.items[0]?.text])).toEqual([
      ["x", "first"],
      ["x~3", "second"],
      ["x~2", "taken"],
      ["x~4", "third"],
    ]);
  });

  it.each([
    ["deleting the first", () => deleteHistoryEntry("x"), [second, taken, third]],
    ["deleting a repeat", () => deleteHistoryEntry("x~3"), [first, taken, third]],
    [
      "marking a copy of a repeat, which keeps the id it is known by",
      () => markHistoryCopied("x~4", "third", 0),
      [first, second, taken, expect.objectContaining({ id: "x~4", items: [{ text: "third" }], copiedText: "third" })],
    ],
    [
      "saving a repeated compose session",
      () => saveHistoryEntry(composeEntry("x~3")),
      [expect.objectContaining({ id: "x~3", source: "compose" }), first, taken, third],
    ],
  ])("touches that one entry only: %s", async (_name, act, after) => {
    const shell = installStoreShell({ "history.json": { entries: stored } });
    await act();
    expect(shell.value("history.json", "entries")).toEqual(after);
  });
});

describe("compose state of an entry", () => {
  const base = composeEntry("d");

  it.each([
    ["a stored results view without items reads as draft", { items: [], composeState: { view: "results" as const } }, "draft"],
    ["a stored results view with items stays", {}, "results"],
    ["an entry without a state and without items reads as draft", { items: [], composeState: undefined }, "draft"],
    ["a refine view stays", { composeState: { view: "refine" as const, refineText: "x" } }, "refine"],
  ])("%s", (_name, extra, view) => {
    expect(composeStateOf({ ...base, ...extra }).view).toBe(view);
  });

  it("fills what is missing with empty values and keeps the medium only when known", () => {
    const snapshot = composeStateOf({ ...base, draft: undefined, alternatives: undefined, composeState: { view: "results" } });
    expect(snapshot).toEqual({
      view: "results",
      draft: "",
      items: base.items,
      alternatives: [],
      refineText: "",
      instruction: "",
      undoStack: [],
    });
    expect(composeStateOf({ ...base, composeState: { view: "draft", medium: "email" } }).medium).toBe("email");
  });

  it("leaves capture entries untouched when normalising", () => {
    const entry = captureEntry("a");
    expect(normalizeHistoryEntry(entry)).toBe(entry);
  });
});
