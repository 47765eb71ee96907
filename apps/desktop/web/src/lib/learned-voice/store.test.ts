import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity } from "@/testing/fake-fetch";
import { installStoreShell } from "@/testing/fake-store";
import { clearLearnedVoice, countLearnedVoice, lookupLearnedVoice, recordLearnedVoice } from "./store";

beforeEach(() => installIdentity());

const FILE = "learned-voice.json";
const entry = (text: string, source: string, medium?: string) => ({
  text,
  source,
  task: "suggest",
  ...(medium === undefined ? {} : { medium }),
  createdAt: "2026-03-01T09:00:00.000Z",
});

describe("recording", () => {
  it("stores the trimmed text at the front with its details and the time", async () => {
    vi.useFakeTimers({ now: new Date("2026-03-02T10:30:00.000Z"), toFake: ["Date"] });
    const shell = installStoreShell({ [FILE]: { entries: [entry("older", "compose")] } });
    await recordLearnedVoice({ text: "  sounds good, see you then \n", source: "capture", task: "suggest", medium: "slack" });
    expect(shell.json(FILE, "entries")).toBe(
      JSON.stringify([
        { text: "sounds good, see you then", source: "capture", task: "suggest", medium: "slack", createdAt: "2026-03-02T10:30:00.000Z" },
        entry("older", "compose"),
      ]),
    );
    expect(shell.sent.at(-1)?.cmd).toBe("store:save");
    vi.useRealTimers();
  });

  it.each([
    ["only spaces", "   \n "],
    ["1,001 characters after trimming", ` ${"a".repeat(1001)} `],
  ])("ignores a text of %s", async (_name, text) => {
    const shell = installStoreShell({ [FILE]: { entries: [entry("kept", "capture")] } });
    await recordLearnedVoice({ text, source: "capture", task: "suggest" });
    expect(shell.writes()).toEqual([]);
  });

  it("keeps a text of exactly 1,000 characters", async () => {
    const shell = installStoreShell();
    await recordLearnedVoice({ text: "a".repeat(1000), source: "compose", task: "variations" });
    expect(shell.value(FILE, "entries")).toHaveLength(1);
  });

  it("moves a known text to the front with the new details instead of keeping two", async () => {
    const shell = installStoreShell({ [FILE]: { entries: [entry("a", "capture"), entry("b", "capture", "email")] } });
    await recordLearnedVoice({ text: "b", source: "compose", task: "variations" });
    const stored = shell.value(FILE, "entries") as Array<Record<string, unknown>>;
    expect(stored.map((e) => e.text)).toEqual(["b", "a"]);
    expect(stored[0]).toMatchObject({ source: "compose", task: "variations" });
    expect(stored[0]).not.toHaveProperty("medium");
  });

  it("keeps the 20 newest texts", async () => {
    const shell = installStoreShell();
    for (let i = 1; i <= 21; i++) await recordLearnedVoice({ text: `reply ${i}`, source: "capture", task: "suggest" });
    const texts = (shell.value(FILE, "entries") as Array<{ text: string }>).map((e) => e.text);
    expect(texts).toHaveLength(20);
    expect(texts[0]).toBe("reply 21");
    expect(texts).not.toContain("reply 1");
  });
});

describe("lookup", () => {
  // Newest first: A {capture, slack}, B {compose, none}, C {capture, none}, D {capture, email}.
  const stored = [entry("A", "capture", "slack"), entry("B", "compose"), entry("C", "capture"), entry("D", "capture", "email")];

  it.each([
    ["capture", "slack", ["A", "C"]],
    ["capture", undefined, ["A", "C", "D"]],
    ["compose", "email", ["D", "B"]],
    ["compose", undefined, ["B"]],
    ["compose", "dm", ["B"]],
  ] as const)("(%s, %s) gives %j", async (source, medium, expected) => {
    installStoreShell({ [FILE]: { entries: stored } });
    expect(await lookupLearnedVoice(source, medium)).toEqual(expected);
  });

  it("answers at most five texts, best first", async () => {
    const many = Array.from({ length: 8 }, (_, i) => entry(`t${i}`, "capture"));
    installStoreShell({ [FILE]: { entries: many } });
    expect(await lookupLearnedVoice("capture")).toEqual(["t0", "t1", "t2", "t3", "t4"]);
  });

  it("never treats an unreadable medium as none, and skips values that are not entries", async () => {
    installStoreShell({ [FILE]: { entries: [entry("odd", "capture", "pager"), "junk", { source: "capture" }, entry("C", "capture")] } });
    expect(await lookupLearnedVoice("capture", "slack")).toEqual(["C"]);
    expect(await lookupLearnedVoice("capture")).toEqual(["odd", "C"]);
  });
});

describe("count and clear", () => {
  it.each([
    ["a missing file", undefined, 0],
    ["an empty list", { entries: [] }, 0],
    ["a value that is not a list", { entries: "broken" }, 0],
    ["two entries", { entries: [entry("a", "capture"), entry("b", "compose")] }, 2],
  ])("counts %s as %i", async (_name, file, count) => {
    installStoreShell(file === undefined ? {} : { [FILE]: file });
    expect(await countLearnedVoice()).toBe(count);
    expect(await lookupLearnedVoice("capture")).toHaveLength(Math.min(count, 1));
  });

  it("clears to an empty list and saves", async () => {
    const shell = installStoreShell({ [FILE]: { entries: [entry("a", "capture")] } });
    await clearLearnedVoice();
    expect(shell.value(FILE, "entries")).toEqual([]);
    expect(shell.sent.at(-1)?.cmd).toBe("store:save");
  });
});
