import { describe, expect, it, vi } from "vitest";
import { CaptureDrainLoop } from "./drain-loop";
import { SessionIdentity } from "./identity";
import { PopupSession } from "./session";
import type { PopupShell } from "./shell-commands";
import { initialPopupState, popupReducer, type CapturePayload, type PopupAction, type PopupState } from "./state";

/** A promise the test settles by hand. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const CROP: CapturePayload = { base64: "iVBORw0KGgo=", width: 2, height: 2 };

interface Harness {
  session: PopupSession;
  identity: SessionIdentity;
  shell: PopupShell;
  calls: string[];
  actions: PopupAction[];
  state: () => PopupState;
  logged: Array<[string, unknown]>;
}

/**
 * A session over a scripted shell. Like the page, it reveals once the reset
 * of a hand-over has been "drawn" (on a later task).
 */
function harness(
  overrides: Partial<Record<keyof PopupShell, (...args: never[]) => Promise<unknown>>> = {},
  initial: Partial<PopupState> = {},
  saveCompose?: () => Promise<void>,
): Harness {
  const calls: string[] = [];
  const actions: PopupAction[] = [];
  const logged: Array<[string, unknown]> = [];
  let state = { ...initialPopupState(), ...initial };
  const record =
    <T>(name: string, answer: () => Promise<T>) =>
    (...args: unknown[]) => {
      calls.push(args.length > 0 && args[0] !== undefined ? `${name}(${JSON.stringify(args[0])})` : name);
      return answer();
    };
  const base: Record<keyof PopupShell, (...args: never[]) => Promise<unknown>> = {
    takeCaptureReady: async () => null,
    getCaptures: async () => [CROP],
    getMediumHint: async () => "slack",
    revealCapturePopup: async () => undefined,
    addContext: async () => undefined,
    removeCapture: async () => undefined,
    hidePopup: async () => undefined,
    startCapture: async () => undefined,
  };
  const answers = { ...base, ...overrides };
  const shell = Object.fromEntries(
    Object.entries(answers).map(([name, answer]) => [name, record(name, answer as () => Promise<unknown>)]),
  ) as unknown as PopupShell;
  const dispatch = (action: PopupAction) => {
    actions.push(action);
    const before = state.revealToken;
    state = popupReducer(state, action);
    if (state.revealToken !== 0 && state.revealToken !== before) {
      const token = state.revealToken;
      setTimeout(() => void session.reveal(token), 0);
    }
  };
  const identity = new SessionIdentity({
    publish: (view) => dispatch({ type: "identityChanged", view }),
    cancelGeneration: () => {},
    randomId: () => "id",
    isoNow: () => "2026-05-01T10:00:00.000Z",
  });
  const session: PopupSession = new PopupSession(
    dispatch,
    shell,
    identity,
    {
      clock: () => "9:41",
      sleep: async (ms) => void calls.push(`sleep(${ms})`),
      logError: (message, error) => logged.push([message, error]),
      ...(saveCompose !== undefined ? { saveCompose } : {}),
    },
  );
  return { session, identity, shell, calls, actions, state: () => state, logged };
}

describe("drain loop", () => {
  it("folds requests made during a pass into exactly one more pass", async () => {
    const gates = [deferred<boolean>(), deferred<boolean>()];
    let passes = 0;
    const loop = new CaptureDrainLoop(() => gates[passes++]!.promise);
    const first = loop.request();
    const second = loop.request();
    const third = loop.request();
    expect(passes).toBe(1);
    gates[0]!.resolve(false);
    await settle();
    expect(passes).toBe(2);
    gates[1]!.resolve(false);
    expect(await Promise.all([first, second, third])).toEqual([false, false, false]);
    expect(passes).toBe(2);
  });

  it("reports true when any pass took something, and counts a throwing pass as taken", async () => {
    const outcomes = [false, true];
    const loop = new CaptureDrainLoop(async () => outcomes.shift() ?? false);
    const a = loop.request();
    loop.request();
    expect(await a).toBe(true);
    const failing = new CaptureDrainLoop(() => Promise.reject(new Error("boom")));
    expect(await failing.request()).toBe(true);
  });

  it("starts a fresh loop once the last one ended", async () => {
    let passes = 0;
    const loop = new CaptureDrainLoop(async () => (passes++, false));
    await loop.request();
    await loop.request();
    expect(passes).toBe(2);
  });
});

describe("a capture hand-over", () => {
  it("takes it, fetches crops and hint together, reveals once while they are under way", async () => {
    const crops = deferred<CapturePayload[]>();
    let handed = false;
    const h = harness({
      takeCaptureReady: async () => (handed ? null : ((handed = true), { additive: false })),
      getCaptures: () => crops.promise,
    });
    const drained = h.session.requestDrain();
    await settle();
    await settle();
    expect(h.calls).toEqual(["takeCaptureReady", "getCaptures", "getMediumHint", "revealCapturePopup"]);
    expect(h.state()).toMatchObject({ status: "preparing", revealToken: 0, captures: [] });
    crops.resolve([CROP, CROP]);
    expect(await drained).toBe(true);
    expect(h.state()).toMatchObject({ status: "preparing", captures: [CROP, CROP], capturedAt: "9:41" });
    expect(h.state().request).toMatchObject({ task: "suggest", hint: "", mediumHint: "slack" });
    expect(h.identity.mediumHint).toBe("slack");
    expect(h.calls.filter((c) => c === "revealCapturePopup")).toHaveLength(1);
  });

  it("marks the start-up drain that found nothing as idle", async () => {
    const h = harness();
    await h.session.start();
    expect(h.state().status).toBe("idle");
    expect(h.calls).toEqual(["takeCaptureReady"]);
  });

  it("drops the crops fetched for a hand-over that a hide replaced, and stays preparing", async () => {
    const crops = deferred<CapturePayload[]>();
    const h = harness({ takeCaptureReady: async () => ({ additive: false }), getCaptures: () => crops.promise });
    const drained = h.session.requestDrain();
    await settle();
    await h.session.hidePopup(false);
    crops.resolve([CROP]);
    await drained;
    expect(h.state()).toMatchObject({ status: "preparing", captures: [], request: null });
    expect(h.calls).toContain("hidePopup(false)");
  });

  it("replaces the subject before it waits for the compose session's save, so crops arriving meanwhile are dropped", async () => {
    const crops = deferred<CapturePayload[]>();
    const saved = deferred<void>();
    const h = harness(
      { takeCaptureReady: async () => ({ additive: false }), getCaptures: () => crops.promise },
      {},
      () => saved.promise,
    );
    const drained = h.session.requestDrain();
    await settle();
    const hidden = h.session.hidePopup(false);
    crops.resolve([CROP]);
    await drained;
    expect(h.state()).toMatchObject({ captures: [], request: null });
    expect(h.calls).not.toContain("hidePopup(false)");
    saved.resolve();
    await hidden;
    expect(h.calls.at(-1)).toBe("hidePopup(false)");
  });

  it.each([
    ["take_capture_ready", { takeCaptureReady: () => Promise.reject("store lock poisoned") }, "store lock poisoned"],
    ["get_captures", { getCaptures: () => Promise.reject("no captures") }, "no captures"],
    ["get_medium_hint", { getMediumHint: () => Promise.reject("bad hint") }, "bad hint"],
  ])("shows a failing %s as a plain failure", async (_name, override, message) => {
    const h = harness({ takeCaptureReady: async () => ({ additive: false }), ...override });
    await h.session.requestDrain();
    expect(h.state()).toMatchObject({
      status: "error",
      failure: { kind: "unknown", message, retryable: false, code: "unknown" },
    });
  });

  it("says nothing of a failed fetch once a newer flow raised the generation", async () => {
    const crops = deferred<CapturePayload[]>();
    const h = harness({ takeCaptureReady: async () => ({ additive: false }), getCaptures: () => crops.promise });
    const drained = h.session.requestDrain();
    await settle();
    await h.session.hidePopup();
    crops.reject("no captures");
    await drained;
    expect(h.state().failure).toBeNull();
  });
});

describe("hiding", () => {
  it("saves the compose session as the cancelled refine left it: its previous text back", async () => {
    const seen: Array<Partial<PopupState>> = [];
    const refining: Partial<PopupState> = {
      view: "refine",
      status: "streaming",
      composeSessionId: "s1",
      refineText: "",
      undoStack: ["See you at noon!"],
      request: { id: 4, task: "refine", captures: [], currentText: "See you at noon!", instruction: "shorter", hint: "", mediumHint: null },
    };
    const h: Harness = harness({}, refining, async () => {
      const { view, refineText, undoStack, request } = h.state();
      seen.push({ view, refineText, undoStack, request });
    });
    await h.session.hidePopup(false);
    expect(seen).toEqual([{ view: "refine", refineText: "See you at noon!", undoStack: [], request: null }]);
    expect(h.calls).toEqual(["hidePopup(false)"]);
  });
});

describe("reveal", () => {
  it("reports its failure while its hand-over is current", async () => {
    const h = harness({
      takeCaptureReady: async () => ({ additive: false }),
      revealCapturePopup: () => Promise.reject("window error: popup gone"),
    });
    await h.session.requestDrain();
    await settle();
    await settle();
    expect(h.state()).toMatchObject({ status: "error", failure: { message: "window error: popup gone" }, revealToken: 0 });
  });

  it("says nothing when it fails after a newer hand-over began, and leaves the newer token alone", async () => {
    const reveals = [deferred<void>(), deferred<void>()];
    let n = 0;
    const h = harness({
      takeCaptureReady: async () => ({ additive: false }),
      revealCapturePopup: () => reveals[n++]!.promise,
    });
    await h.session.requestDrain();
    await settle();
    expect(n).toBe(1);
    await h.session.requestDrain();
    await settle();
    expect(n).toBe(2);
    expect(h.state().revealToken).toBe(2);
    reveals[0]!.reject("no capture popup awaiting reveal");
    await settle();
    expect(h.state()).toMatchObject({ failure: null, revealToken: 2 });
    reveals[1]!.resolve();
    await settle();
    expect(h.state()).toMatchObject({ failure: null, revealToken: 0, status: "preparing" });
  });

  it("is called once per token however often it is asked", async () => {
    const h = harness();
    for (let i = 0; i < 3; i++) h.identity.captureHandOver(false);
    await Promise.all([h.session.reveal(3), h.session.reveal(3), h.session.reveal(0)]);
    expect(h.calls).toEqual(["revealCapturePopup"]);
  });
});

describe("captured-context actions", () => {
  it("removes a capture once at a time and clears what the replies showed", async () => {
    const removal = deferred<void>();
    const h = harness(
      { removeCapture: () => removal.promise },
      {
        captures: [CROP, { ...CROP, width: 3 }],
        capturedAt: "9:41",
        status: "error",
        failure: { kind: "unknown", message: "x", retryable: false, code: "unknown" },
      },
    );
    const first = h.session.removeCapture(0);
    const second = h.session.removeCapture(1);
    expect(h.state().removingIndex).toBe(0);
    removal.resolve();
    await Promise.all([first, second]);
    expect(h.calls).toEqual(["removeCapture(0)"]);
    expect(h.state()).toMatchObject({
      captures: [{ ...CROP, width: 3 }],
      capturedAt: "9:41",
      status: "idle",
      failure: null,
      request: null,
      removingIndex: null,
    });
  });

  it("logs a failed removal or additive capture and changes nothing else", async () => {
    const h = harness({
      removeCapture: () => Promise.reject("capture index out of range"),
      addContext: () => Promise.reject("maximum captures reached"),
    });
    await h.session.removeCapture(5);
    await h.session.addContext();
    expect(h.logged).toEqual([
      ["Could not remove captured context", "capture index out of range"],
      ["Could not start additive capture", "maximum captures reached"],
    ]);
    expect(h.actions.map((a) => a.type)).toEqual(["removeStarted", "removeFailed"]);
  });

  it("captures again: hides without arguments, pauses 150 ms, then starts a capture", async () => {
    const h = harness();
    await h.session.captureAgain();
    expect(h.calls).toEqual(["hidePopup", "sleep(150)", "startCapture"]);
    expect(h.actions).toEqual([]);
  });
});
