import { describe, expect, it } from "vitest";
import { composeStateOf, type HistoryEntry } from "@/lib/history";
import { SessionIdentity, type IdentityView } from "./identity";
import type { CapturePayload, GenerationIntent } from "./state";

const CROP: CapturePayload = { base64: "iVBORw0KGgo=", width: 2, height: 2 };

const stored = (id: string, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  createdAt: "2026-04-01T00:00:00.000Z",
  updatedAt: "2026-04-02T00:00:00.000Z",
  source: "compose",
  task: "variations",
  thumbnails: [],
  draft: " rough ",
  items: [{ text: "Polished." }, { text: "Sent." }],
  copiedText: "Sent.",
  copiedIndex: 1,
  composeState: { view: "results", medium: "email" },
  ...over,
});

const suggest: GenerationIntent = { id: 1, task: "suggest", captures: [CROP], hint: "", mediumHint: null };
const polish: GenerationIntent = { id: 2, task: "variations", captures: [], draft: "again", hint: "", mediumHint: null };
const refine: GenerationIntent = {
  id: 3,
  task: "refine",
  captures: [],
  currentText: "Sent.",
  instruction: "shorter",
  hint: "",
  mediumHint: null,
};

/** An identity working on the stored compose session "E", opened from the sidebar. */
function openedE() {
  let ids = 0;
  let cancels = 0;
  let view: IdentityView | null = null;
  const identity = new SessionIdentity({
    publish: (next) => (view = next),
    cancelGeneration: () => void cancels++,
    randomId: () => `new-${++ids}`,
    isoNow: () => "2026-05-01T10:00:00.000Z",
  });
  const entry = stored("E");
  identity.composeOpened(identity.composeOpenBegan(), entry, composeStateOf(entry));
  cancels = 0;
  /** Every field of the identity, and what the screen was last told. */
  const fields = () => ({
    generation: identity.generation,
    revealToken: identity.revealToken,
    composeSession: identity.composeSession?.id ?? null,
    composeCopied: identity.composeCopied,
    composeItems: identity.composeItems.map((item) => item.text),
    historySession:
      identity.historySession === null
        ? null
        : { id: identity.historySession.id, source: identity.historySession.source, task: identity.historySession.task },
    historyEntryId: identity.historyEntryId,
    streamItems: identity.streamItems.map((item) => item?.text),
    baselineDraft: identity.baselineDraft,
    retryAction: identity.retryAction?.task ?? null,
    cancels,
    shown: view,
  });
  return { identity, fields };
}

interface Fields {
  generation: number;
  revealToken: number;
  composeSession: string | null;
  composeCopied: { text: string | null; index: number | null };
  composeItems: string[];
  historySession: { id: string; source: string; task: string } | null;
  historyEntryId: string | null;
  streamItems: Array<string | undefined>;
  baselineDraft: string | null;
  retryAction: string | null;
  cancels: number;
}

// Where "E" stands after it was opened; each row below lists what its transition changes.
const E: Fields = {
  generation: 1,
  revealToken: 0,
  composeSession: "E",
  composeCopied: { text: "Sent.", index: 1 },
  composeItems: ["Polished.", "Sent."],
  historySession: { id: "E", source: "compose", task: "variations" },
  historyEntryId: "E",
  streamItems: ["Polished.", "Sent."],
  baselineDraft: "rough",
  retryAction: null,
  cancels: 0,
};
const NO_COMPOSE: Partial<Fields> = { composeSession: null, composeCopied: { text: null, index: null }, composeItems: [] };
const NO_HISTORY: Partial<Fields> = { historySession: null, historyEntryId: null, streamItems: [] };

type Row = [name: string, transition: (identity: SessionIdentity) => unknown, changes: Partial<Fields>];

describe("session identity transitions", () => {
  it.each<Row>([
    [
      "capture hand-over",
      (i) => i.captureHandOver(false),
      { generation: 2, revealToken: 2, ...NO_COMPOSE, ...NO_HISTORY, baselineDraft: null, cancels: 1 },
    ],
    [
      "additive capture hand-over",
      (i) => i.captureHandOver(true),
      { generation: 2, revealToken: 2, ...NO_COMPOSE, ...NO_HISTORY, cancels: 1 },
    ],
    [
      "reveal of an older hand-over ends",
      (i) => (i.captureHandOver(false), i.revealEnded(1)),
      { generation: 2, revealToken: 2, ...NO_COMPOSE, ...NO_HISTORY, baselineDraft: null, cancels: 1 },
    ],
    [
      "compose new",
      (i) => i.composeNew(),
      { generation: 2, composeSession: "new-1", composeCopied: { text: null, index: null }, composeItems: [], ...NO_HISTORY, baselineDraft: null, cancels: 1 },
    ],
    [
      "compose open",
      (i) => {
        const entry = stored("F", { draft: "   ", items: [], copiedText: null, copiedIndex: null, composeState: { view: "draft" } });
        i.composeOpened(i.composeOpenBegan(), entry, composeStateOf(entry));
      },
      {
        generation: 2,
        composeSession: "F",
        composeCopied: { text: null, index: null },
        composeItems: [],
        historySession: { id: "F", source: "compose", task: "variations" },
        // Nothing was written for a session without replies yet.
        historyEntryId: null,
        streamItems: [],
        baselineDraft: null,
        cancels: 1,
      },
    ],
    [
      "compose open overtaken by a capture hand-over",
      (i) => {
        const g = i.composeOpenBegan();
        i.captureHandOver(false);
        i.composeOpened(g, stored("F"), composeStateOf(stored("F")));
      },
      { generation: 3, revealToken: 3, ...NO_COMPOSE, ...NO_HISTORY, baselineDraft: null, cancels: 1 },
    ],
    [
      "request start: variations in the open compose session",
      (i) => i.requestStarted(polish),
      {
        composeCopied: { text: null, index: null },
        historySession: { id: "E", source: "compose", task: "variations" },
        historyEntryId: null,
        streamItems: [],
        baselineDraft: "again",
        retryAction: "variations",
      },
    ],
    [
      "request start: variations with no compose session open",
      (i) => (i.copyDelivered(i.historySession), i.requestStarted(polish)),
      {
        composeSession: "new-1",
        composeCopied: { text: null, index: null },
        composeItems: [],
        historySession: { id: "new-1", source: "compose", task: "variations" },
        historyEntryId: null,
        streamItems: [],
        baselineDraft: "again",
        retryAction: "variations",
      },
    ],
    [
      "request start: suggest after a hand-over",
      (i) => (i.captureHandOver(true), i.requestStarted(suggest)),
      {
        generation: 2,
        revealToken: 2,
        ...NO_COMPOSE,
        historySession: { id: "new-1", source: "capture", task: "suggest" },
        historyEntryId: null,
        streamItems: [],
        baselineDraft: null,
        retryAction: "suggest",
        cancels: 1,
      },
    ],
    ["request start: refine", (i) => i.requestStarted(refine), { retryAction: "refine" }],
    ["copy", (i) => i.copyStarted("Polished.", 0), { composeCopied: { text: "Polished.", index: 0 } }],
    ["copy delivered", (i) => i.copyDelivered(i.historySession), { ...NO_COMPOSE }],
    [
      "capture removed",
      (i) => (i.requestStarted(refine), i.captureRemoved()),
      { ...NO_HISTORY, baselineDraft: null, retryAction: null, cancels: 1 },
    ],
    ["hide", (i) => i.hide(), { generation: 2 }],
    ["teardown", (i) => i.teardown(), { generation: 2, cancels: 1 }],
  ])("%s", (_name, transition, changes) => {
    const { identity, fields } = openedE();
    transition(identity);
    const expected = { ...E, ...changes };
    expect(fields()).toEqual({
      ...expected,
      shown: { revealToken: expected.revealToken, composeSessionId: expected.composeSession, baselineDraft: expected.baselineDraft },
    });
  });

  it("a copy is recorded under the session on screen, and a write marks only that session's entry", () => {
    const { identity } = openedE();
    expect(identity.copyStarted("Sent.", 1)).toMatchObject({ session: { id: "E" }, entryId: "E" });
    const started = identity.requestStarted(polish)!;
    const stale = identity.historySession!;
    identity.composeNew();
    stale.copiedText = "x";
    identity.historyWriting(stale, [{ text: "x", done: true }], []);
    identity.historyWritten(stale);
    expect(identity).toMatchObject({ historyEntryId: null, composeCopied: { text: null, index: null } });
    expect(started.session.id).toBe("E");
  });

  it("keeps a reopened draft's stored medium when it is polished again", () => {
    const { identity } = openedE();
    expect(identity.requestStarted(polish)!.session.medium).toBe("email");
    expect(identity.composeMedium).toBe("email");
    // A new compose session starts without one.
    identity.composeNew();
    expect(identity.requestStarted({ ...polish, id: 4 })!.session.medium).toBeUndefined();
  });

  it("keeps the medium the service found only for the very same crops", () => {
    const { identity } = openedE();
    identity.captureHandOver(false);
    const first = identity.requestStarted(suggest)!;
    identity.mediumFound(first.session, "slack");
    expect(identity.requestStarted({ ...suggest, id: 4 })!.session.medium).toBe("slack");
    expect(identity.requestStarted({ ...suggest, id: 5, captures: [CROP] })!.session.medium).toBeUndefined();
  });
});
