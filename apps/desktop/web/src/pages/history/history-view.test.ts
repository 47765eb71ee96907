import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "@/lib/history";
import { copiedItemIndex, formatRelativeTime, moveSelection, reconcileSelection, rowTitle } from "./history-view";

const NOW = Date.parse("2026-03-10T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000;
const MIN = 60 * S;
const H = 60 * MIN;
const D = 24 * H;

function entry(id: string, extra: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id,
    createdAt: ago(0),
    source: "capture",
    task: "suggest",
    thumbnails: [],
    items: [{ text: "Sounds good" }, { text: "See you then" }],
    copiedText: null,
    copiedIndex: null,
    ...extra,
  };
}

describe("relative age", () => {
  it.each([
    [30 * S, "Just now"],
    [-5 * MIN, "Just now"],
    [5 * MIN, "5m ago"],
    [59 * MIN + 59 * S, "59m ago"],
    [90 * MIN, "1h ago"],
    [23 * H + 59 * MIN, "23h ago"],
    [30 * H, "Yesterday"],
    [3 * D, "3d ago"],
    [6 * D + 23 * H, "6d ago"],
    [8 * D, new Date(NOW - 8 * D).toLocaleDateString("en-US")],
  ])("%i ms ago reads %s", (age, text) => {
    expect(formatRelativeTime(ago(age), NOW, "en-US")).toBe(text);
  });

  it("reads nothing for a time it cannot parse", () => {
    expect(formatRelativeTime("yesterday-ish", NOW)).toBe("");
  });
});

describe("copied item", () => {
  it.each([
    ["nothing copied", { copiedText: null, copiedIndex: null }, null],
    ["the stored index still holds the text", { copiedText: "See you then", copiedIndex: 1 }, 1],
    ["the index points at another text, which another item holds", { copiedText: "Sounds good", copiedIndex: 1 }, 0],
    ["the text was edited before copying", { copiedText: "Sounds good!", copiedIndex: 0 }, null],
    ["the index is past the end", { copiedText: "See you then", copiedIndex: 7 }, 1],
  ])("%s", (_name, extra, index) => {
    expect(copiedItemIndex(entry("a", extra))).toBe(index);
  });
});

describe("row title", () => {
  it.each([
    ["the copied text first", { copiedText: "Copied one" }, "Copied one"],
    ["else the first reply", {}, "Sounds good"],
    ["else the draft", { items: [], draft: "rough draft" }, "rough draft"],
    ["else nothing", { items: [] }, ""],
  ])("%s", (_name, extra, title) => {
    expect(rowTitle(entry("a", extra))).toBe(title);
  });
});

describe("selection", () => {
  const list = [entry("a"), entry("b"), entry("c")];

  it.each([
    ["nothing selected", null, "a"],
    ["a kept entry", "b", "b"],
    ["a deleted entry", "gone", "a"],
  ])("after a change with %s selects %s", (_name, selected, expected) => {
    expect(reconcileSelection(list, selected)).toBe(expected);
  });

  it("selects nothing in an empty list", () => {
    expect(reconcileSelection([], "a")).toBeNull();
    expect(moveSelection([], null, 1)).toBeNull();
  });

  it.each([
    [null, 1, "a"],
    [null, -1, "a"],
    ["a", 1, "b"],
    ["c", 1, "c"],
    ["a", -1, "a"],
    ["c", -1, "b"],
  ] as const)("from %s moving %i selects %s", (selected, direction, expected) => {
    expect(moveSelection(list, selected, direction)).toBe(expected);
  });
});
