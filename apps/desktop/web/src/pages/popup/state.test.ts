import { describe, expect, it } from "vitest";
import { combinedSteerHint } from "./steer";
import {
  emptyStateOf,
  initialPopupState,
  popupReducer,
  retryIn,
  type CapturePayload,
  type PopupState,
} from "./state";

const CROP: CapturePayload = { base64: "AAAA", width: 4, height: 4 };

/** A popup in the middle of a capture session, with the user's own input in it. */
function working(extra: Partial<PopupState> = {}): PopupState {
  return {
    ...initialPopupState(),
    status: "done",
    mode: "draft",
    captures: [CROP],
    capturedAt: "9:41",
    items: [{ text: "Sure, Friday works", done: true }],
    steerText: "mention Friday",
    presets: ["warmer"],
    draft: "friday ok?",
    instruction: "shorter",
    undoStack: ["older"],
    baselineDraft: "friday ok?",
    selectedIndex: 0,
    copiedMarker: 0,
    composeSessionId: "d1",
    view: "refine",
    resultsShown: true,
    ...extra,
  };
}

describe("hand-over reset", () => {
  const cleared = {
    status: "preparing",
    items: [],
    alternatives: [],
    failure: null,
    selectedIndex: -1,
    copiedMarker: null,
    view: "suggest",
    resultsShown: false,
    request: null,
  };

  it("starts afresh for a new capture, mode back to the saved default", () => {
    expect(popupReducer(working(), { type: "handOverReset", additive: false, defaultMode: "steer" })).toMatchObject({
      ...cleared,
      mode: "steer",
      steerText: "",
      presets: [],
      draft: "",
      instruction: "",
      undoStack: [],
      captures: [],
      capturedAt: null,
    });
  });

  it("keeps the user's input and the crops for an added region", () => {
    expect(popupReducer(working(), { type: "handOverReset", additive: true, defaultMode: "steer" })).toMatchObject({
      ...cleared,
      mode: "draft",
      steerText: "mention Friday",
      presets: ["warmer"],
      draft: "friday ok?",
      instruction: "shorter",
      undoStack: ["older"],
      captures: [CROP],
    });
  });

  it.each([
    [true, "warmer and mention Friday"],
    [false, ""],
  ])("asks for suggestions with the steer hint only for an added region (additive %s)", (additive, hint) => {
    const state = popupReducer(working(), {
      type: "capturesArrived",
      requestId: 3,
      additive,
      captures: [CROP, CROP],
      capturedAt: "9:42",
      mediumHint: "email",
    });
    expect(state.request).toEqual({ id: 3, task: "suggest", captures: [CROP, CROP], hint, mediumHint: "email" });
    expect(state).toMatchObject({ captures: [CROP, CROP], capturedAt: "9:42", view: "suggest" });
  });
});

describe("hiding", () => {
  const suggestRequest = { id: 1, task: "suggest", captures: [CROP], hint: "", mediumHint: null } as const;
  const refineRequest = {
    id: 2,
    task: "refine",
    captures: [],
    currentText: "older",
    instruction: "shorter",
    hint: "",
    mediumHint: null,
  } as const;

  it.each([
    [
      "a streaming suggest ends its cards and stops being busy",
      working({ view: "suggest", status: "streaming", request: suggestRequest, items: [{ text: "Half", done: false }], alternatives: [{ text: "x", done: false }] }),
      { request: null, status: "done", items: [{ text: "Half", done: true }], alternatives: [] },
    ],
    [
      "a suggest hidden before its first card goes idle",
      working({ view: "suggest", status: "preparing", request: suggestRequest, items: [] }),
      { request: null, status: "idle" },
    ],
    [
      "a refine cut short before any text gives the previous text back",
      working({ status: "streaming", request: refineRequest, refineText: "", undoStack: ["first", "older"] }),
      { request: null, status: "done", refineText: "older", undoStack: ["first"], instruction: "shorter" },
    ],
    [
      "a refine cut short mid-text keeps what came",
      working({ status: "streaming", request: refineRequest, refineText: "Short", undoStack: ["older"] }),
      { request: null, status: "done", refineText: "Short", undoStack: ["older"] },
    ],
    [
      "a streaming compose request goes on",
      working({ view: "compose", status: "streaming", request: { ...suggestRequest, id: 3 } }),
      { request: { ...suggestRequest, id: 3 }, status: "streaming" },
    ],
    [
      "crops still being fetched leave the page preparing",
      working({ view: "suggest", status: "preparing", request: null }),
      { request: null, status: "preparing" },
    ],
  ] as const)("%s", (_name, before, after) => {
    expect(popupReducer(before as PopupState, { type: "hidden" })).toMatchObject(after);
  });
});

describe("retry and the refine view", () => {
  const failure = { kind: "provider", code: "http_503", message: "", retryable: true } as const;
  const suggestIntent = { id: 1, task: "suggest", captures: [CROP], hint: "", mediumHint: null } as const;
  const refineIntent = {
    id: 2,
    task: "refine",
    captures: [CROP],
    currentText: "older",
    instruction: "shorter",
    hint: "",
    mediumHint: null,
  } as const;

  it.each([
    ["a failed refine", working({ status: "error", failure, refineText: "Sure, Friday" }), { status: "done", refineText: "Sure, Friday" }],
    [
      "a refine still running, cut short before any text",
      working({ status: "streaming", refineText: "", undoStack: ["older"], request: refineIntent }),
      { status: "done", refineText: "older", undoStack: [] },
    ],
    [
      "a failed refine over no replies",
      working({ status: "error", failure, items: [], captures: [] }),
      { status: "idle", view: "compose" },
    ],
  ] as const)("going back from %s leaves its failure and its request behind", (_name, before, after) => {
    const state = popupReducer(before as PopupState, { type: "back" });
    expect(state).toMatchObject({ view: "suggest", failure: null, request: null, ...after });
  });

  it("editing a reply after a failed request leaves that failure behind", () => {
    const state = popupReducer(working({ view: "suggest", status: "error", failure }), { type: "editStarted", text: "Sure" });
    expect(state).toMatchObject({ view: "refine", failure: null, status: "done" });
  });

  const variationsIntent = { ...suggestIntent, task: "variations", draft: "d" } as const;
  const intents = { suggest: suggestIntent, variations: variationsIntent, refine: refineIntent, none: null };
  it.each([
    ["suggest", "suggest", true],
    ["compose", "variations", true],
    ["refine", "refine", true],
    ["suggest", "refine", false],
    ["compose", "refine", false],
    ["refine", "suggest", false],
    ["suggest", "none", false],
  ] as const)("Retry in the %s view after a %s request: runs it %s", (view, last, runs) => {
    const intent = intents[last];
    expect(retryIn(view, intent)).toBe(runs ? intent : null);
  });
});

describe("removing a capture", () => {
  it("leaves the no-context state, idle and without a request, after the last one", () => {
    const state = popupReducer(working({ view: "suggest", status: "streaming" }), { type: "captureRemoved", index: 0 });
    expect(state).toMatchObject({ captures: [], capturedAt: null, status: "idle", request: null, items: [] });
    expect(emptyStateOf(state)).toBe("no-context");
  });
});

describe("empty states", () => {
  const none: PopupState["items"] = [];
  it.each<[string, Partial<PopupState>, string | null]>([
    ["no captures, idle", { status: "idle", captures: [], items: none }, "no-context"],
    ["captures, idle", { status: "idle", captures: [CROP], items: none }, "no-suggestions"],
    ["busy", { status: "preparing", captures: [], items: none }, null],
    ["an error", { status: "error", captures: [], items: none }, null],
    ["replies shown", { status: "done", captures: [CROP] }, null],
  ])("%s: %s", (_name, extra, expected) => {
    expect(emptyStateOf(working({ failure: null, ...extra }))).toBe(expected);
  });
});

describe("footer", () => {
  it("switching to My Draft carries the steer text over; back to Steer keeps the draft", () => {
    const steer = working({ mode: "steer", draft: "old draft" });
    const draft = popupReducer(steer, { type: "modeChanged", mode: "draft" });
    expect(draft).toMatchObject({ mode: "draft", draft: "mention Friday", selectedIndex: -1 });
    expect(popupReducer({ ...draft, draft: "edited" }, { type: "modeChanged", mode: "steer" })).toMatchObject({
      mode: "steer",
      draft: "edited",
    });
  });

  it("a steer submit asks for suggestions with the combined hint and empties the steer text", () => {
    const state = popupReducer(working({ mode: "steer", view: "suggest" }), { type: "suggestRequested", id: 9, mediumHint: null });
    expect(state.request).toMatchObject({ id: 9, task: "suggest", hint: "warmer and mention Friday" });
    expect(state).toMatchObject({ steerText: "", status: "preparing", items: [] });
  });

  it("a draft submit asks for variations of the trimmed draft with the presets as hint", () => {
    const state = popupReducer(working({ draft: "  friday ok? " }), { type: "variationsRequested", id: 4, mediumHint: "dm" });
    expect(state.request).toEqual({ id: 4, task: "variations", captures: [CROP], draft: "friday ok?", hint: "warmer", mediumHint: "dm" });
  });

  it.each([
    ["a steer submit without captures", working({ captures: [] }), { type: "suggestRequested", id: 1, mediumHint: null }],
    ["a steer submit while busy", working({ status: "streaming" }), { type: "suggestRequested", id: 1, mediumHint: null }],
    ["a draft submit with a blank draft", working({ draft: "  " }), { type: "variationsRequested", id: 1, mediumHint: null }],
  ] as const)("ignores %s", (_name, state, action) => {
    expect(popupReducer(state, action)).toBe(state);
  });
});

describe("combined steer hint", () => {
  it.each([
    [[], "  ", ""],
    [[], " mention Friday ", "mention Friday"],
    [["warmer", "shorter"], "mention Friday", "shorter, warmer, and mention Friday"],
    [["more casual", "warmer"], "see you at noon", "warmer, more casual, and see you at noon"],
    [["more formal"], "", "more formal"],
  ])("presets %j with %j give %j", (presets, text, hint) => {
    expect(combinedSteerHint(text, presets)).toBe(hint);
  });
});
