import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity, installShell, shellDispatch } from "@/testing/fake-fetch";
import { emit, emitTo, listen, once, type ShellEvent } from "./events";

beforeEach(() => installIdentity());

describe("dispatch from the shell", () => {
  it("hands each event to every listener of its name and to no other", () => {
    const seen: string[] = [];
    const stops = [
      listen<{ tab: string }>("settings-show", ({ payload }) => seen.push(`a:${payload.tab}`)),
      listen<{ tab: string }>("settings-show", ({ payload }) => seen.push(`b:${payload.tab}`)),
      listen("capture-ready", () => seen.push("capture")),
    ];
    shellDispatch({ event: "settings-show", payload: { tab: "general" } });
    expect(seen).toEqual(["a:general", "b:general"]);
    stops.forEach((stop) => stop());
  });

  it("delivers the event name with the payload, and null for a missing payload", () => {
    const seen: ShellEvent[] = [];
    const stop = listen("compose-start", (e) => seen.push(e));
    shellDispatch({ event: "compose-start" });
    shellDispatch({ event: "compose-start", payload: 0 });
    expect(seen).toEqual([
      { event: "compose-start", payload: null },
      { event: "compose-start", payload: 0 },
    ]);
    stop();
  });

  it("stops delivering after unlisten, and a second unlisten is harmless", () => {
    const handler = vi.fn();
    const stop = listen("feedback-show", handler);
    shellDispatch({ event: "feedback-show", payload: null });
    stop();
    stop();
    shellDispatch({ event: "feedback-show", payload: null });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("counts the same function registered twice as two listeners", () => {
    const handler = vi.fn();
    const first = listen("x", handler);
    const second = listen("x", handler);
    shellDispatch({ event: "x", payload: 1 });
    first();
    shellDispatch({ event: "x", payload: 2 });
    expect(handler.mock.calls.map(([e]) => (e as ShellEvent).payload)).toEqual([1, 1, 2]);
    second();
  });

  it("keeps delivering to the others when one listener throws", () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    const stops = [
      listen("x", () => {
        throw new Error("broken page code");
      }),
      listen("x", after),
    ];
    shellDispatch({ event: "x", payload: null });
    expect(after).toHaveBeenCalledOnce();
    expect(consoleError).toHaveBeenCalled();
    stops.forEach((stop) => stop());
  });

  it("skips a listener that an earlier one removed during the same delivery", () => {
    const removed = vi.fn();
    let stopRemoved = () => {};
    const stopFirst = listen("x", () => stopRemoved());
    stopRemoved = listen("x", removed);
    shellDispatch({ event: "x", payload: null });
    expect(removed).not.toHaveBeenCalled();
    stopFirst();
  });

  it("fires a once-listener a single time", () => {
    const handler = vi.fn();
    once("onboarding-show", handler);
    shellDispatch({ event: "onboarding-show", payload: "terms" });
    shellDispatch({ event: "onboarding-show", payload: "permission" });
    expect(handler).toHaveBeenCalledExactlyOnceWith({ event: "onboarding-show", payload: "terms" });
  });

  it.each([[null], ["capture-ready"], [{ payload: 1 }], [{ event: 5 }]])(
    "drops a malformed message %j without throwing",
    (message) => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      const handler = vi.fn();
      const stop = listen("capture-ready", handler);
      expect(() => shellDispatch(message)).not.toThrow();
      expect(handler).not.toHaveBeenCalled();
      stop();
    },
  );
});

describe("events kept by the shell until the page listens", () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("hands a new listener what the shell kept for it, and asks only for the first listener of a name", async () => {
    const sent = installShell({
      "event:listen": ({ event }) => (event === "settings-show" ? { payload: { tab: "account" }, seq: 4 } : null),
    });
    const seen: unknown[] = [];
    const stops = [
      listen("settings-show", ({ payload }) => seen.push(payload)),
      listen("settings-show", () => {}),
      listen("feedback-show", ({ payload }) => seen.push(["feedback", payload])),
    ];
    await flush();
    expect(seen).toEqual([{ tab: "account" }]);
    expect(sent.map((r) => [r.cmd, r.args])).toEqual([
      ["event:listen", { event: "settings-show" }],
      ["event:listen", { event: "feedback-show" }],
    ]);
    stops.forEach((stop) => stop());
  });

  it.each([
    ["delivered before the hand-over", "before-show"],
    ["delivered after the hand-over", "after-show"],
  ])("gives a kept event once when it is also %s", async (_name, event) => {
    installShell({ "event:listen": () => ({ payload: "x", seq: 7 }) });
    const seen: unknown[] = [];
    const stop = listen(event, ({ payload }) => seen.push(payload));
    // The shell's answer to the listen call is still on its way here.
    if (event === "before-show") shellDispatch({ event, payload: "x", seq: 7 });
    await flush();
    if (event === "after-show") shellDispatch({ event, payload: "x", seq: 7 });
    // A later request is a new one; an event without a number always passes.
    shellDispatch({ event, payload: "y", seq: 8 });
    shellDispatch({ event, payload: "z" });
    expect(seen).toEqual(["x", "y", "z"]);
    stop();
  });

  it("keeps listening when the shell cannot say what it kept", async () => {
    installShell({});
    const handler = vi.fn();
    const stop = listen("onboarding-show", handler);
    await flush();
    shellDispatch({ event: "onboarding-show", payload: "terms", seq: 1 });
    expect(handler).toHaveBeenCalledExactlyOnceWith({ event: "onboarding-show", payload: "terms" });
    stop();
  });
});

describe("sending events", () => {
  it.each([
    ["to one window", () => emitTo("popup", "compose-session-open", { id: "d1" }), "event:emit_to", { target: "popup", event: "compose-session-open", payload: { id: "d1" } }],
    ["to one window without payload", () => emitTo("overlay", "capture-start"), "event:emit_to", { target: "overlay", event: "capture-start", payload: null }],
    ["to every window", () => emit("history-changed", [1]), "event:emit", { event: "history-changed", payload: [1] }],
  ])("sends %s", async (_name, send, cmd, args) => {
    const sent = installShell({ [cmd]: () => null });
    await send();
    expect(sent.map((r) => [r.cmd, r.args])).toEqual([[cmd, args]]);
  });
});
