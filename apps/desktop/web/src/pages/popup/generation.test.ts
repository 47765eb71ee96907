import { describe, expect, it } from "vitest";
import type { AnalyticsEvent } from "@/lib/analytics";
import { normalizeErrorCode } from "@/lib/analytics";
import type { GenerationHandlers, GenerationTask } from "@/lib/api";
import { composeStateOf, type HistoryEntry } from "@/lib/history";
import { ComposeSessions } from "./compose";
import { COPY_FAILED_NOTICE, GenerationRunner, failureKindOf, type GenerationDeps } from "./generation";
import { SessionIdentity } from "./identity";
import { firstListenerKey, type PopupKeyActions } from "./keys";
import { initialPopupState, isBusy, isFinishedReply, popupReducer, type GenerationIntent, type PopupState } from "./state";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

type Script = (handlers: GenerationHandlers, signal: AbortSignal) => Promise<void> | void;

interface Harness {
  runner: GenerationRunner;
  dispatch: (action: Parameters<typeof popupReducer>[1]) => void;
  identity: SessionIdentity;
  state: () => PopupState;
  events: AnalyticsEvent[];
  saved: HistoryEntry[];
  calls: string[];
  bodies: Array<{ task: GenerationTask; body: Record<string, unknown> }>;
  clock: { now: number };
}

function harness(
  script: Script,
  overrides: Partial<GenerationDeps> = {},
  initial: PopupState = { ...initialPopupState(), status: "idle" },
): Harness {
  let state = initial;
  const events: AnalyticsEvent[] = [];
  const saved: HistoryEntry[] = [];
  const calls: string[] = [];
  const bodies: Harness["bodies"] = [];
  const clock = { now: 1000 };
  let ids = 0;
  const deps: GenerationDeps = {
    streamGeneration: async (task, body, handlers, signal) => {
      bodies.push({ task, body: body as unknown as Record<string, unknown> });
      await script(handlers, signal);
    },
    getSettings: async () => ({ voiceSamples: [], learnFromCopies: true, tone: "my-voice", customTones: [] }),
    lookupLearnedVoice: async () => [],
    recordLearnedVoice: async (record) => void calls.push(`learn:${record.text}`),
    saveHistoryEntry: async (entry) => void saved.push(entry),
    markHistoryCopied: async (id, text, index) => void calls.push(`mark:${id}:${text}:${index}`),
    makeThumbnail: async () => ({ dataUrl: "data:image/jpeg;base64,AA==", width: 1, height: 1 }),
    track: (event) => void events.push(event),
    normalizeErrorCode,
    copyText: async (text) => void calls.push(`copy:${text}`),
    hidePopup: async (paste) => void calls.push(`hide:${paste}`),
    sleep: async (ms) => {
      calls.push(`sleep:${ms}`);
      clock.now += ms;
    },
    reducedMotion: () => false,
    monotonicMs: () => clock.now,
    isoNow: () => "2026-05-01T10:00:00.000Z",
    focusComposer: () => void calls.push("focus"),
    announceCompose: (id) => void calls.push(`active:${id}`),
    logError: (message) => void calls.push(`log:${message}`),
    ...overrides,
  };
  const dispatch = (action: Parameters<typeof popupReducer>[1]) => (state = popupReducer(state, action));
  const identity = new SessionIdentity({
    publish: (view) => dispatch({ type: "identityChanged", view }),
    cancelGeneration: () => runner.cancel(),
    randomId: () => `id-${++ids}`,
    isoNow: deps.isoNow,
  });
  const runner = new GenerationRunner(dispatch, identity, deps);
  return { runner, identity, dispatch, state: () => state, events, saved, calls, bodies, clock };
}

const CROP = { base64: "iVBORw0KGgo=", width: 2, height: 2 };
const suggest = (id = 1, hint = ""): GenerationIntent => ({
  id,
  task: "suggest",
  captures: [CROP],
  hint,
  mediumHint: null,
});
const variations = (id = 1): GenerationIntent => ({
  id,
  task: "variations",
  captures: [],
  draft: "see you at noon",
  hint: "",
  mediumHint: null,
});

/** Streams finished replies with the given texts, then done. */
const replies =
  (...texts: string[]): Script =>
  (h) => {
    texts.forEach((text, index) => {
      h.onItemStart?.({ index, label: `L${index}` });
      h.onItemDelta?.({ index, text: text.slice(0, 2) });
      h.onItemDelta?.({ index, text: text.slice(2) });
      h.onItemDone?.({ index });
    });
    h.onDone?.({ itemCount: texts.length });
  };

const names = (events: AnalyticsEvent[]) => events.map((e) => e.name);

const ctrlKey = (key: string) => ({ key, ctrlKey: true, shiftKey: false, metaKey: false, altKey: false }) as KeyboardEvent;
const enterKey = { key: "Enter", ctrlKey: false, shiftKey: false, metaKey: false, altKey: false, isComposing: false, target: null } as unknown as KeyboardEvent;
/** The popup's key actions, noting which card a key copied. */
const recorder = (() => {
  const copied: number[] = [];
  const none = () => {};
  const actions: PopupKeyActions = {
    addContext: none,
    toggleMode: none,
    back: none,
    hide: none,
    openSettings: none,
    copyCard: (index) => void copied.push(index),
    redo: none,
    edit: none,
    select: none,
    retry: none,
    newCompose: none,
    copyRefined: none,
  };
  return { copied, actions };
})();

describe("failureKindOf", () => {
  it.each([
    ["network", "network"],
    ["auth", "auth"],
    ["http_401", "auth"],
    ["rate_limited", "limit"],
    ["no_content", "no-text"],
    ["invalid_draft", "invalid-draft"],
    ["provider_http_502", "provider"],
    ["provider_error", "provider"],
    ["invalid_output", "provider"],
    ["timeout", "provider"],
    ["http_503", "provider"],
    ["http_404", "unknown"],
    ["terms_acceptance_required", "unknown"],
    ["unknown", "unknown"],
  ])("%s shows as %s", (code, kind) => {
    expect(failureKindOf(code)).toBe(kind);
  });
});

describe("running a request", () => {
  it("streams replies into cards, finishes, and saves the session once", async () => {
    const h = harness(replies("Sounds good", "On my way"));
    h.runner.follow(suggest(1, "  shorter "));
    await settle();
    expect(h.state().status).toBe("done");
    expect(h.state().items.map((i) => [i.label, i.text, i.done])).toEqual([
      ["L0", "Sounds good", true],
      ["L1", "On my way", true],
    ]);
    expect(h.bodies[0]).toEqual({
      task: "suggest",
      body: { images: [{ base64: CROP.base64, mediaType: "image/png" }], hint: "shorter" },
    });
    expect(names(h.events)).toEqual(["generation_requested", "generation_succeeded"]);
    expect(h.saved).toHaveLength(1);
    expect(h.saved[0]).toMatchObject({
      source: "capture",
      task: "suggest",
      hint: "shorter",
      items: [
        { label: "L0", text: "Sounds good" },
        { label: "L1", text: "On my way" },
      ],
      copiedText: null,
      copiedIndex: null,
    });
  });

  it("leaves optional fields out and adds tone and samples from the settings", async () => {
    const h = harness(replies("ok"), {
      getSettings: async () => ({
        voiceSamples: ["hey!"],
        learnFromCopies: true,
        tone: "preset:friendly",
        customTones: [],
      }),
      lookupLearnedVoice: async () => ["learned one"],
    });
    h.runner.follow(variations());
    await settle();
    expect(h.bodies[0]?.body).toEqual({
      draft: "see you at noon",
      voiceSamples: ["hey!"],
      learnedSamples: ["learned one"],
      tone: { preset: "friendly" },
    });
  });

  it("sends only the samples the account holds: those kept on this computer past five stay out", async () => {
    const samples = ["one", "two", "three", "four", "five", "kept here only"];
    const h = harness(replies("ok"), {
      getSettings: async () => ({ voiceSamples: samples, learnFromCopies: false, tone: "my-voice", customTones: [] }),
    });
    h.runner.follow(variations());
    await settle();
    expect(h.bodies[0]?.body).toMatchObject({ voiceSamples: samples.slice(0, 5) });
  });

  it.each([
    ["suggest", suggest(), "no-text", "no_content", false],
    ["variations", variations(), "provider", "provider_error", true],
  ] as const)("a %s done with no items fails as %s", async (_task, intent, kind, code, retryable) => {
    const h = harness((handlers) => handlers.onDone?.({ itemCount: 0 }));
    h.runner.follow(intent);
    await settle();
    expect(h.state().status).toBe("error");
    expect(h.state().failure).toMatchObject({ kind, code, retryable });
    expect(h.events.filter((e) => e.name === "generation_failed")).toHaveLength(1);
    expect(h.saved).toEqual([]);
  });

  it("keeps finished cards after an error, stops the rest, drops unfinished directions", async () => {
    const h = harness((handlers) => {
      replies("one", "two").call(null, { ...handlers, onDone: () => {} }, new AbortController().signal);
      handlers.onItemStart?.({ index: 2 });
      handlers.onItemDelta?.({ index: 2, text: "thr" });
      handlers.onAlternativeStart?.({ index: 0 });
      handlers.onAlternativeDelta?.({ index: 0, text: "half" });
      handlers.onError?.({ code: "provider_error", message: "boom", retryable: true });
      // A done after the failure must neither succeed nor clear the error.
      handlers.onDone?.({ itemCount: 3 });
    });
    h.runner.follow(suggest());
    await settle();
    expect(h.state().status).toBe("error");
    expect(h.state().failure?.kind).toBe("provider");
    expect(h.state().items.map((i) => [i.text, i.done, i.cut ?? false])).toEqual([
      ["one", true, false],
      ["two", true, false],
      ["thr", true, true],
    ]);
    expect(h.state().alternatives).toEqual([]);
    expect(names(h.events)).toEqual(["generation_requested", "generation_failed"]);
    expect(h.saved).toEqual([]);
  });

  it("a thrown stream shows its text without Retry; invalid_draft focuses the composer", async () => {
    const thrown = harness(() => {
      throw new Error('malformed "item_delta" event from the server');
    });
    thrown.runner.follow(suggest());
    await settle();
    expect(thrown.state().failure).toEqual({
      kind: "unknown",
      code: "unknown",
      message: 'malformed "item_delta" event from the server',
      retryable: false,
    });
    expect(thrown.events.at(-1)).toMatchObject({ name: "generation_failed", error_code: "unknown" });

    const invalid = harness((handlers) =>
      handlers.onError?.({ code: "invalid_draft", message: "too short", retryable: false }),
    );
    invalid.runner.follow(variations());
    await settle();
    expect(invalid.state().failure?.kind).toBe("invalid-draft");
    expect(invalid.calls).toContain("focus");
  });

  it.each([
    [
      "after a finished card and half of the next, keeps both, stopped, the half one cut off",
      (h: GenerationHandlers) => {
        h.onItemStart?.({ index: 0 });
        h.onItemDelta?.({ index: 0, text: "Sure thing" });
        h.onItemDone?.({ index: 0 });
        h.onItemStart?.({ index: 1 });
        h.onItemDelta?.({ index: 1, text: "On my w" });
        h.onAlternativeStart?.({ index: 0 });
      },
      [
        { text: "Sure thing", done: true },
        { text: "On my w", done: true, cut: true },
      ],
    ],
    ["before anything came", () => {}, []],
  ])("a stream cut off without its done event is an interrupted generation: %s", async (_name, script, items) => {
    const h = harness(script);
    h.runner.follow(suggest());
    await settle();
    expect(h.state()).toMatchObject({ status: "error", items, alternatives: [] });
    expect(h.state().failure).toMatchObject({ kind: "provider", retryable: true });
    expect(h.identity.retryAction).toMatchObject({ task: "suggest" });
    expect(names(h.events)).toEqual(["generation_requested", "generation_failed"]);
    expect(h.events[1]).toMatchObject({ error_code: "provider" });
    expect(h.saved).toEqual([]);
  });

  // The rule: a cut stream never turns into a wrong result. Wherever the
  // stream of two replies stops, and however (an error, an end without done,
  // a broken stream, the popup hidden), only the replies whose own done came
  // are finished: copy keys take only those, and history records only those.
  describe("a stream cut at any point", () => {
    const EVENTS: Array<(h: GenerationHandlers) => void> = [
      (h) => h.onItemStart?.({ index: 0, label: "Warm" }),
      (h) => h.onItemDelta?.({ index: 0, text: "Sounds g" }),
      (h) => h.onItemDelta?.({ index: 0, text: "ood, see" }),
      (h) => h.onItemDelta?.({ index: 0, text: " you at 5!" }),
      (h) => h.onItemDone?.({ index: 0 }),
      (h) => h.onItemStart?.({ index: 1, label: "Brief" }),
      (h) => h.onItemDelta?.({ index: 1, text: "Works" }),
      (h) => h.onItemDelta?.({ index: 1, text: " for me." }),
      (h) => h.onItemDone?.({ index: 1 }),
    ];
    const FULL = ["Sounds good, see you at 5!", "Works for me."];
    const ENDINGS = ["error", "end without done", "broken stream", "done with a reply unfinished", "hidden"] as const;
    const cases = (["suggest", "variations"] as const).flatMap((task) =>
      ENDINGS.flatMap((ending) =>
        Array.from({ length: EVENTS.length + 1 }, (_, cut) => [task, ending, cut] as const).filter(
          // Hiding leaves a compose request running; a done needs a reply left unfinished.
          ([, e, at]) => !(e === "hidden" && task === "variations") && !(e === "done with a reply unfinished" && [0, 5, 9].includes(at)),
        ),
      ),
    );

    it.each(cases)("%s, ending by %s after %i events", async (task, ending, cut) => {
      const finished = [cut >= 5, cut >= 9];
      let h!: Harness;
      h = harness(async (handlers) => {
        EVENTS.slice(0, cut).forEach((send) => send(handlers));
        if (ending === "error") handlers.onError?.({ code: "provider_error", message: "stopped", retryable: true });
        else if (ending === "broken stream") throw new Error("network error");
        else if (ending === "done with a reply unfinished") handlers.onDone?.({ itemCount: cut >= 5 ? 2 : 1 });
        else if (ending === "hidden") {
          h.dispatch({ type: "hidden" });
          h.runner.cancel();
        }
      }, {}, task === "variations" ? { ...initialPopupState(), status: "idle", view: "compose", draft: "see you at 5", resultsShown: true } : undefined);
      // As the page runs it: the screen asks for the request, the runner follows.
      h.dispatch({ type: "requestReplayed", request: task === "suggest" ? suggest() : variations() });
      h.runner.follow(h.state().request);
      await settle();

      const items = h.state().items;
      expect(isBusy(h.state())).toBe(false);
      items.forEach((item, i) => {
        // Every card has stopped; only a finished one is offered.
        expect(item.done).toBe(true);
        expect(isFinishedReply(item), `card ${i + 1}`).toBe(finished[i]);
        if (finished[i]) expect(item.text).toBe(FULL[i]);
        const keyed = firstListenerKey(ctrlKey(String(i + 1)), h.state(), recorder.actions);
        expect(keyed && recorder.copied.at(-1) === i, `Ctrl+${i + 1}`).toBe(finished[i]);
        const entered = { ...h.state(), selectedIndex: i };
        recorder.copied.length = 0;
        firstListenerKey(enterKey, entered, recorder.actions);
        expect(recorder.copied, `Enter on card ${i + 1}`).toEqual(finished[i] ? [i] : []);
      });

      const first = items.findIndex((item) => isFinishedReply(item));
      if (first >= 0) await h.runner.copyReply(items[first]!.text, first);
      await settle();
      const kept = FULL.filter((_, i) => finished[i] && i < items.length);
      if (kept.length === 0) expect(h.saved).toEqual([]);
      for (const entry of h.saved) {
        expect(entry.items.map((item) => item.text)).toEqual(kept);
        expect([null, FULL[first]]).toContain(entry.copiedText);
      }
      if (first >= 0) {
        const marked = h.calls.some((call) => call.startsWith("mark:") && call.endsWith(`:${FULL[first]}:${first}`));
        expect(marked || h.saved.at(-1)?.copiedText === FULL[first]).toBe(true);
      }
    });
  });

  it("a replaced request changes nothing after its cancellation and sends no outcome", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    const h = harness(async (handlers, signal) => {
      if (!first) return replies("second")(handlers, signal);
      first = false;
      await gate;
      handlers.onItemStart?.({ index: 0 });
      handlers.onItemDelta?.({ index: 0, text: "stale" });
      handlers.onError?.({ code: "network", message: "down", retryable: true });
    });
    h.runner.follow(suggest(1));
    await settle();
    h.runner.follow(suggest(2));
    await settle();
    release();
    await settle();
    expect(h.state().items.map((i) => i.text)).toEqual(["second"]);
    expect(h.state().status).toBe("done");
    expect(names(h.events)).toEqual(["generation_requested", "generation_requested", "generation_succeeded"]);
  });

  it("seeing the same request again does not run it twice; clearing it cancels", async () => {
    let aborted = false;
    const h = harness(async (_handlers, signal) => {
      await new Promise<void>((resolve) => signal.addEventListener("abort", () => resolve()));
      aborted = true;
    });
    const intent = suggest(7);
    h.runner.follow(intent);
    h.runner.follow(intent);
    await settle();
    expect(h.bodies).toHaveLength(1);
    h.runner.follow(null);
    await settle();
    expect(aborted).toBe(true);
    expect(h.identity.retryAction).toBe(intent);
  });
});

describe("copyReply", () => {
  it("marks history, learns, copies, reports and hides with paste after the minimum wait", async () => {
    const h = harness(replies("Sounds good", "On my way"));
    h.runner.follow(suggest());
    await settle();
    await h.runner.copyReply("On my way", 1);
    await settle();
    expect(h.state().copiedMarker).toBe(1);
    // The clipboard first; neither the mark nor the learned voice is waited for.
    expect(h.calls).toEqual(["copy:On my way", "sleep:250", "mark:id-1:On my way:1", "learn:On my way", "hide:true"]);
    expect(h.events.at(-1)).toEqual({
      name: "reply_copied",
      task: "suggest",
      source: "capture",
      result_kind: "generated",
      rank: 2,
    });
  });

  it("writes the session with the copied text when it was not saved yet, and hides at once under reduced motion", async () => {
    const h = harness(
      (handlers) => {
        handlers.onItemStart?.({ index: 0 });
        handlers.onItemDelta?.({ index: 0, text: "draft" });
        handlers.onItemDone?.({ index: 0 });
      },
      { reducedMotion: () => true },
    );
    h.runner.follow(suggest());
    await settle();
    await h.runner.copyReply("draft", null);
    await settle();
    expect(h.saved[0]).toMatchObject({ copiedText: "draft", copiedIndex: 0 });
    expect(h.calls.filter((c) => c.startsWith("sleep"))).toEqual([]);
    expect(h.events.at(-1)).toMatchObject({ name: "reply_copied", result_kind: "refined_or_edited" });
    expect(h.events.at(-1)).not.toHaveProperty("rank");
  });

  it("keeps a copy made while the session's first write is still on its way", async () => {
    // A store like the real one: a mark finds only an entry already written.
    const store = new Map<string, HistoryEntry>();
    let thumbnailMade!: () => void;
    const thumbnail = new Promise<void>((resolve) => (thumbnailMade = resolve));
    const h = harness(replies("Sounds good", "On my way"), {
      makeThumbnail: async () => {
        await thumbnail;
        return { dataUrl: "data:image/jpeg;base64,AA==", width: 1, height: 1 };
      },
      saveHistoryEntry: async (entry) => void store.set(entry.id, entry),
      markHistoryCopied: async (id, text, index) => {
        const entry = store.get(id);
        if (entry !== undefined) store.set(id, { ...entry, copiedText: text, copiedIndex: index });
      },
    });
    h.runner.follow(suggest());
    await settle();
    expect(h.state().status).toBe("done");
    await h.runner.copyReply("On my way", 1);
    thumbnailMade();
    await settle();
    expect([...store.values()].map((e) => [e.items.length, e.copiedText, e.copiedIndex])).toEqual([[2, "On my way", 1]]);
  });

  it("keeps a compose copy made while another card streams, through the hide's save and the request's end", async () => {
    let rest!: () => void;
    const restOfStream = new Promise<void>((resolve) => (rest = resolve));
    const store = new Map<string, HistoryEntry>();
    const writes: HistoryEntry[] = [];
    const save = async (entry: HistoryEntry) => {
      writes.push(entry);
      store.set(entry.id, entry);
    };
    let compose!: ComposeSessions;
    const h = harness(
      async (handlers) => {
        handlers.onItemStart?.({ index: 0, label: "A" });
        handlers.onItemDelta?.({ index: 0, text: "See you at noon!" });
        handlers.onItemDone?.({ index: 0 });
        handlers.onItemStart?.({ index: 1, label: "B" });
        handlers.onItemDelta?.({ index: 1, text: "Noon" });
        await restOfStream;
        handlers.onItemDelta?.({ index: 1, text: " works." });
        handlers.onItemDone?.({ index: 1 });
        handlers.onDone?.({ itemCount: 2 });
      },
      {
        saveHistoryEntry: save,
        // As the page hides: the compose session is saved first.
        hidePopup: async () => {
          h.identity.hide();
          await compose.save();
        },
      },
      { ...initialPopupState(), status: "idle", view: "compose", draft: "see u at noon", resultsShown: true },
    );
    compose = new ComposeSessions(h.dispatch, h.state, h.identity, {
      takeComposeStart: async () => false,
      setLayout: async () => {},
      getMediumHint: async () => null,
      announce: async () => {},
      saveHistoryEntry: save,
      deleteHistoryEntry: async (id) => void store.delete(id),
      loadHistory: async () => [...store.values()],
      composeStateOf,
      cancelGeneration: () => h.runner.cancel(),
      tookLayout: () => {},
      focus: () => {},
      remeasure: () => {},
      isoNow: () => "2026-05-01T10:00:00.000Z",
    });
    h.runner.follow(variations());
    await settle();
    expect(h.state().status).toBe("streaming");
    await h.runner.copyReply("See you at noon!", 0);
    await settle();
    const id = writes[0]!.id;
    // Every write of the entry so far holds the copy, and of the replies only
    // the finished one: the other is still streaming.
    expect(writes.map((e) => [e.id, e.items.length, e.copiedText, e.copiedIndex])).toEqual([
      [id, 1, "See you at noon!", 0],
      [id, 1, "See you at noon!", 0],
    ]);
    rest();
    await settle();
    expect(store.get(id)).toMatchObject({
      items: [
        { label: "A", text: "See you at noon!" },
        { label: "B", text: "Noon works." },
      ],
      copiedText: "See you at noon!",
      copiedIndex: 0,
    });
  });

  it.each([
    ["a card", 0],
    ["the refine view's text", null],
  ] as const)("when the clipboard refuses %s: a notice, and nothing marked, recorded, learned or pasted", async (_name, index) => {
    const h = harness(replies("x"), {
      copyText: async () => {
        throw new Error("clipboard refused");
      },
    });
    h.runner.follow(suggest());
    await settle();
    expect(h.saved).toHaveLength(1);
    await h.runner.copyReply("x", index);
    await settle();
    expect(h.state()).toMatchObject({ copiedMarker: null, notice: COPY_FAILED_NOTICE });
    expect(h.saved).toHaveLength(1);
    expect(h.identity.historySession?.copiedText).toBeUndefined();
    expect(h.calls).toEqual(["log:Could not copy the reply"]);
    expect(h.events.some((e) => e.name === "reply_copied")).toBe(false);
  });

  it("copies once while a clipboard write is pending: a second copy is no second record, event or paste", async () => {
    let answer = () => {};
    const h = harness(replies("Sounds good", "On my way"), {
      copyText: (text) => {
        h.calls.push(`copy:${text}`);
        return new Promise<void>((resolve) => (answer = resolve));
      },
    });
    h.runner.follow(suggest());
    await settle();
    const first = h.runner.copyReply("On my way", 1);
    const second = h.runner.copyReply("Sounds good", 0);
    answer();
    await Promise.all([first, second]);
    await settle();
    expect(h.calls).toEqual(["copy:On my way", "sleep:250", "mark:id-1:On my way:1", "learn:On my way", "hide:true"]);
    expect(h.events.filter((e) => e.name === "reply_copied")).toHaveLength(1);
    // Once that copy is over, the next one is a copy again.
    const third = h.runner.copyReply("Sounds good", 0);
    answer();
    await third;
    expect(h.calls.filter((c) => c.startsWith("copy:"))).toEqual(["copy:On my way", "copy:Sounds good"]);
  });

  it("sends no usage event without a session", async () => {
    const h = harness(replies());
    await h.runner.copyReply("typed", null);
    expect(h.events).toEqual([]);
    expect(h.calls).toEqual(["copy:typed", "sleep:250", "hide:true"]);
  });
});

describe("refine", () => {
  /** Runs a refine of "old text" from the refine view, as the page does. */
  async function refineWith(script: Script) {
    let state = popupReducer({ ...initialPopupState(), status: "done" }, { type: "editStarted", text: "old text" });
    state = popupReducer(state, { type: "refineRequested", id: 5, text: "old text", instruction: "shorter" });
    const h = harness(script, {}, state);
    h.runner.follow(state.request);
    await settle();
    return { state: h.state(), h, body: h.bodies[0] };
  }

  it("streams into the refine text, writes no history, and empties the instruction", async () => {
    const { state, h, body } = await refineWith((handlers) => {
      handlers.onItemStart?.({ index: 0 });
      handlers.onItemDelta?.({ index: 0, text: "new " });
      handlers.onItemDelta?.({ index: 1, text: "text" });
      handlers.onDone?.({ itemCount: 1 });
    });
    expect(body).toEqual({ task: "refine", body: { currentText: "old text", instruction: "shorter" } });
    expect(state).toMatchObject({ refineText: "new text", undoStack: ["old text"], instruction: "", status: "done" });
    expect(h.saved).toEqual([]);
  });

  it.each([
    ["before any text: the previous text comes back", [], "old text", []],
    ["after some text: the partial text stays and can be undone", ["partial"], "partial", ["old text"]],
  ])("a failure %s", async (_name, deltas, refineText, undoStack) => {
    for (const ending of ["error", "cut off"] as const) {
      const { state } = await refineWith((handlers) => {
        for (const text of deltas) handlers.onItemDelta?.({ index: 0, text });
        if (ending === "error") handlers.onError?.({ code: "timeout", message: "slow", retryable: true });
      });
      expect(state, ending).toMatchObject({ refineText, undoStack, status: "error" });
      expect(state.failure?.kind, ending).toBe("provider");
    }
  });

  it("a done with nothing ends quietly", async () => {
    const { state, h } = await refineWith((handlers) => handlers.onDone?.({ itemCount: 0 }));
    expect(state.status).toBe("done");
    expect(state.failure).toBeNull();
    expect(h.events.filter((e) => e.name === "generation_failed")).toHaveLength(1);
  });
});
