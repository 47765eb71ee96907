import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "@/lib/history";
import {
  clearPrompt,
  draftStatus,
  draftTitle,
  formatShortAge,
  listedDrafts,
  movedDraftSelection,
  settledSelection,
} from "./drafts";

const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
  id: "a",
  createdAt: "2026-01-01T00:00:00Z",
  source: "compose",
  task: "variations",
  thumbnails: [],
  items: [],
  copiedText: null,
  copiedIndex: null,
  ...over,
});

describe("listed drafts", () => {
  it("lists compose entries with a draft, in order, and never capture entries", () => {
    const list = listedDrafts([
      entry({ id: "1", draft: "hello" }),
      entry({ id: "2", draft: "   " }),
      entry({ id: "3" }),
      entry({ id: "4", source: "capture", task: "suggest", draft: "x" }),
      entry({ id: "5", draft: "later" }),
    ]);
    expect(list.map((e) => e.id)).toEqual(["1", "5"]);
  });

  it.each([
    ["  Hi   there\r\nsecond line", "Hi there"],
    ["one\ttwo\n\nthree", "one two"],
    ["\n\n  solo  ", "solo"],
  ])("titles %j as %j", (draft, title) => {
    expect(draftTitle({ draft })).toBe(title);
  });

  it.each([
    [{ composeState: { view: "refine" as const }, items: [{ text: "x" }] }, "Editing"],
    [{ items: [] }, "Draft"],
    [{ composeState: { view: "results" as const }, items: [{ text: "x" }] }, "Generated"],
  ])("status of %j is %s", (over, status) => {
    expect(draftStatus(over)).toBe(status);
  });
});

describe("formatShortAge", () => {
  const now = Date.parse("2026-03-20T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [ago(30_000), "Now"],
    [ago(-60_000), "Now"],
    [ago(5 * 60_000), "5m"],
    [ago(3 * 3_600_000), "3h"],
    [ago(3 * 86_400_000), "3d"],
    ["not a date", ""],
  ])("%s reads %s", (iso, text) => {
    expect(formatShortAge(iso, now)).toBe(text);
  });

  it("a draft ten days old shows its month and day", () => {
    expect(formatShortAge(ago(10 * 86_400_000), now)).toMatch(/Mar\s?10|10\s?Mar/);
  });
});

describe("selection", () => {
  const ids = ["a", "b", "c"];
  it.each([
    ["keeps a listed selection", "b", "x", "b"],
    ["keeps the unsaved current session", "x", "x", "x"],
    ["falls back to the current session", "gone", "x", "x"],
    ["else the first row", null, null, "a"],
  ] as const)("%s", (_name, selected, current, expected) => {
    expect(settledSelection(selected, current, ids)).toBe(expected);
  });

  it("is nothing with nothing listed and no current session", () => {
    expect(settledSelection("gone", null, [])).toBeNull();
  });

  it.each([
    ["x", 1, "a"],
    ["x", -1, "a"],
    ["a", -1, "a"],
    ["b", 1, "c"],
    ["c", 1, "c"],
  ] as const)("from %s moving %i selects %s", (from, step, to) => {
    expect(movedDraftSelection(from, ids, step)).toBe(to);
  });

  it.each([
    [1, "Clear 1 draft?"],
    [3, "Clear 3 drafts?"],
  ])("asks to clear %i", (count, text) => {
    expect(clearPrompt(count)).toBe(text);
  });
});
