import { describe, expect, it } from "vitest";
import { composeStateOf, type HistoryEntry } from "@/lib/history";
import { ComposeSessions, DRAFT_GONE_NOTICE, DRAFT_UNREADABLE_NOTICE, type ComposeDeps } from "./compose";
import { SessionIdentity } from "./identity";
import { initialPopupState, popupReducer, type PopupState } from "./state";

function harness(stored: HistoryEntry[] = [], startQueued = true, load: () => Promise<HistoryEntry[]> = async () => stored) {
  let state: PopupState = { ...initialPopupState(), status: "idle" };
  const saved: HistoryEntry[] = [];
  const calls: string[] = [];
  let ids = 0;
  let queued = startQueued;
  // A save held here finishes only when the test lets it.
  let held: (() => void) | null = null;
  let holdSaves = false;
  const deps: ComposeDeps = {
    takeComposeStart: async () => {
      const taken = queued;
      queued = false;
      return taken;
    },
    setLayout: async (layout) => void calls.push(`layout:${layout}`),
    getMediumHint: async () => "email",
    announce: async (id) => void calls.push(`active:${id}`),
    saveHistoryEntry: async (entry) => {
      if (holdSaves) await new Promise<void>((resolve) => (held = resolve));
      saved.push(entry);
    },
    deleteHistoryEntry: async (id) => void calls.push(`delete:${id}`),
    loadHistory: load,
    composeStateOf,
    cancelGeneration: () => void calls.push("cancel"),
    tookLayout: (height) => void calls.push(`height:${height}`),
    focus: (target) => void calls.push(`focus:${target}`),
    remeasure: () => void calls.push("remeasure"),
    isoNow: () => "2026-05-01T10:00:00.000Z",
  };
  const dispatch = (action: Parameters<typeof popupReducer>[1]) => (state = popupReducer(state, action));
  const identity = new SessionIdentity({
    publish: (view) => dispatch({ type: "identityChanged", view }),
    cancelGeneration: () => void calls.push("cancel"),
    randomId: () => `s${++ids}`,
    isoNow: deps.isoNow,
  });
  const compose = new ComposeSessions(dispatch, () => state, identity, deps);
  return {
    compose,
    identity,
    saved,
    calls,
    state: () => state,
    dispatch,
    queueStart: () => (queued = true),
    holdSaves: () => (holdSaves = true),
    releaseSave: () => held?.(),
  };
}

const stored = (over: Partial<HistoryEntry>): HistoryEntry => ({
  id: "old",
  createdAt: "2026-04-01T00:00:00Z",
  updatedAt: "2026-04-02T00:00:00Z",
  source: "compose",
  task: "variations",
  thumbnails: [],
  draft: "rough text",
  items: [{ text: "Polished text" }],
  copiedText: null,
  copiedIndex: null,
  ...over,
});

describe("compose sessions", () => {
  it("a compose start begins a new session in the compact layout and announces it", async () => {
    const h = harness();
    await h.compose.start();
    expect(h.state()).toMatchObject({ view: "compose", composeSessionId: "s1", status: "idle", resultsShown: false });
    expect(h.calls).toEqual(["cancel", "height:160", "layout:compact", "active:s1", "focus:composer"]);
    expect(h.saved).toEqual([]);
  });

  it("a compose start while the session is shown resumes it in its layout, without a new session or a save", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "hello" });
    h.dispatch({ type: "composeResultsOpened" });
    h.calls.length = 0;
    h.queueStart();
    await h.compose.start();
    expect(h.state().composeSessionId).toBe("s1");
    expect(h.calls).toEqual(["height:480", "layout:composeExpanded", "remeasure", "active:s1", "focus:composer"]);
    expect(h.saved).toEqual([]);
  });

  it("a compose start from the suggest view saves the open session and begins a fresh one", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "keep me" });
    // The suggest view is showing (an additive hand-over keeps the typed draft).
    h.dispatch({ type: "handOverReset", additive: true, defaultMode: "steer" });
    h.queueStart();
    await h.compose.start();
    expect(h.saved.map((e) => [e.id, e.draft, e.composeState?.view])).toEqual([["s1", "keep me", "draft"]]);
    expect(h.state().composeSessionId).toBe("s2");
  });

  it("never writes an empty session; a discarded one is not saved", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "   " });
    await h.compose.save();
    expect(h.saved).toEqual([]);
    h.dispatch({ type: "draftChanged", text: "deleted in the sidebar" });
    await h.compose.startNew(false);
    expect(h.saved).toEqual([]);
    expect(h.state().draft).toBe("");
  });

  it("saves results, copies and the refine view as the sidebar will read them back", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "rough" });
    h.dispatch({ type: "composeResultsOpened" });
    const request = h.identity.requestStarted({ id: 1, task: "variations", captures: [], draft: "rough", hint: "", mediumHint: null })!;
    h.identity.mediumFound(request.session, "email");
    h.identity.historyWriting(request.session, [{ label: "Short", text: "Done.", done: true }], [" other way "]);
    const copy = h.identity.copyStarted("Done.", 0);
    await h.compose.save();
    expect(h.saved.at(-1)).toEqual({
      id: "s1",
      createdAt: "2026-05-01T10:00:00.000Z",
      updatedAt: "2026-05-01T10:00:00.000Z",
      source: "compose",
      task: "variations",
      thumbnails: [],
      draft: "rough",
      items: [{ label: "Short", text: "Done." }],
      alternatives: ["other way"],
      copiedText: "Done.",
      copiedIndex: 0,
      composeState: { view: "results", medium: "email" },
    });
    // Once the copy hid the popup the session is closed: the next start is a new one.
    h.identity.copyDelivered(copy.session);
    expect(h.state().composeSessionId).toBeNull();
    expect(h.identity.composeSession).toBeNull();
  });

  it.each([
    ["draft", { composeState: { view: "draft" as const }, items: [] }, "compose", "idle", false, "layout:compact"],
    ["results", { composeState: { view: "results" as const } }, "compose", "done", true, "layout:composeExpanded"],
    ["results without items", { composeState: { view: "results" as const }, items: [] }, "compose", "idle", false, "layout:compact"],
    [
      "refine",
      { composeState: { view: "refine" as const, refineText: "R", instruction: "I", undoStack: ["u"] } },
      "refine",
      "done",
      true,
      "layout:composeExpanded",
    ],
  ] as const)("opens a session saved in the %s view", async (_name, over, view, status, resultsShown, layout) => {
    const h = harness([stored(over as Partial<HistoryEntry>)], false);
    await h.compose.open("old");
    expect(h.state()).toMatchObject({ view, status, resultsShown, composeSessionId: "old", draft: "rough text" });
    expect(h.calls).toContain(layout);
    expect(h.calls).toContain("active:old");
  });

  it("a session History deleted is dropped for a new one and never saved again", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "private note" });
    await h.compose.forget(["x", "s1"]);
    expect(h.state()).toMatchObject({ composeSessionId: "s2", draft: "" });
    expect(h.calls.at(-2)).toBe("active:s2");
    await h.compose.save();
    await h.compose.open("old");
    expect(h.saved).toEqual([]);
    expect(h.calls).not.toContain("delete:s1");
  });

  it("deletes the session again when a save of it was under way as History deleted it", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "private note" });
    h.holdSaves();
    const saving = h.compose.save();
    const forgetting = h.compose.forget(["s1"]);
    h.releaseSave();
    await Promise.all([saving, forgetting]);
    expect(h.saved.map((e) => e.id)).toEqual(["s1"]);
    expect(h.calls.at(-1)).toBe("delete:s1");
  });

  it("a delete of other entries leaves the open session alone", async () => {
    const h = harness();
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "keep me" });
    await h.compose.forget(["old"]);
    expect(h.state()).toMatchObject({ composeSessionId: "s1", draft: "keep me" });
    await h.compose.save();
    expect(h.saved.map((e) => e.draft)).toEqual(["keep me"]);
  });

  /** A compose session on screen whose polish is still running. */
  async function polishing(h: ReturnType<typeof harness>) {
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "mine" });
    h.dispatch({ type: "variationsRequested", id: 7, mediumHint: null });
    h.dispatch({ type: "generationStarted", replace: true });
    h.calls.length = 0;
  }

  it("opening the session on screen keeps it as it is, its polish running", async () => {
    const h = harness([stored({ id: "s1", draft: "older save" })], true);
    await polishing(h);
    await h.compose.open("s1");
    expect(h.calls).toEqual(["active:s1", "focus:composer"]);
    expect(h.saved).toEqual([]);
    expect(h.state()).toMatchObject({ status: "streaming", request: { id: 7 }, draft: "mine", notice: null });
  });

  it.each([
    ["deleted", async () => [], DRAFT_GONE_NOTICE],
    ["unreadable", () => Promise.reject(new Error("store gone")), DRAFT_UNREADABLE_NOTICE],
  ] as const)("a draft that is %s leaves the session on screen and its polish running, and says so", async (_name, load, notice) => {
    const h = harness([], true, load);
    await polishing(h);
    await h.compose.open("gone");
    expect(h.calls).not.toContain("cancel");
    expect(h.state()).toMatchObject({ status: "streaming", request: { id: 7 }, composeSessionId: "s1", draft: "mine", notice });
    // The sidebar marked the clicked row as current: it hears which one still is.
    expect(h.calls).toContain("active:s1");
  });

  it("an id without a compose entry leaves the screen as it was, after saving the open session", async () => {
    const h = harness([stored({ id: "cap", source: "capture", task: "suggest" })]);
    await h.compose.start();
    h.dispatch({ type: "draftChanged", text: "mine" });
    await h.compose.open("cap");
    expect(h.saved).toHaveLength(1);
    expect(h.state()).toMatchObject({ composeSessionId: "s1", draft: "mine" });
  });
});
