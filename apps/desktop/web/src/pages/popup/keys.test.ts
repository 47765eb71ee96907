import { describe, expect, it, vi } from "vitest";
import { firstListenerKey, secondListenerKey, type PopupKeyActions } from "./keys";
import { initialPopupState, type PopupState } from "./state";

// Off macOS, "mod" is Control.
const key = (k: string, mods: { ctrl?: boolean; shift?: boolean; meta?: boolean } = {}) =>
  ({ key: k, ctrlKey: mods.ctrl ?? false, shiftKey: mods.shift ?? false, metaKey: mods.meta ?? false, altKey: false }) as KeyboardEvent;

const CROP = { base64: "AAAA", width: 1, height: 1 };

function run(state: Partial<Omit<PopupState, "captures">> & { captures?: readonly (typeof CROP)[] }, event: KeyboardEvent) {
  const actions: PopupKeyActions = {
    addContext: vi.fn(),
    toggleMode: vi.fn(),
    back: vi.fn(),
    hide: vi.fn(),
    openSettings: vi.fn(),
    copyCard: vi.fn(),
    redo: vi.fn(),
    edit: vi.fn(),
    select: vi.fn(),
    retry: vi.fn(),
    newCompose: vi.fn(),
    copyRefined: vi.fn(),
  };
  const full: PopupState = { ...initialPopupState(), status: "idle", ...state, captures: [...(state.captures ?? [])] };
  const handled = firstListenerKey(event, full, actions) || secondListenerKey(event, full, actions);
  const called = Object.entries(actions).flatMap(([name, fn]) => ((fn as ReturnType<typeof vi.fn>).mock.calls.length > 0 ? [name] : []));
  const args = Object.fromEntries(
    Object.entries(actions).flatMap(([name, fn]) => {
      const calls = (fn as ReturnType<typeof vi.fn>).mock.calls;
      return calls.length > 0 ? [[name, calls[0]]] : [];
    }),
  );
  return { handled, called, args };
}

describe("popup keys", () => {
  it.each([
    ["Ctrl+Shift+A adds context", {}, key("A", { ctrl: true, shift: true }), ["addContext"]],
    ["Ctrl+Shift+a matches either case", {}, key("a", { ctrl: true, shift: true }), ["addContext"]],
    ["Ctrl+Shift+A does nothing with 4 captures", { captures: [CROP, CROP, CROP, CROP] }, key("A", { ctrl: true, shift: true }), []],
    ["Ctrl+Shift+A does nothing while busy", { status: "streaming" }, key("A", { ctrl: true, shift: true }), []],
    ["Ctrl+Shift+A does nothing while removing", { removingIndex: 0 }, key("A", { ctrl: true, shift: true }), []],
    ["Ctrl+M switches the mode", {}, key("m", { ctrl: true }), ["toggleMode"]],
    ["Escape hides", {}, key("Escape"), ["hide"]],
    ["Escape in the refine view goes back", { view: "refine" }, key("Escape"), ["back"]],
    ["Ctrl+W hides", {}, key("w", { ctrl: true }), ["hide"]],
    ["Ctrl+, opens Settings", {}, key(",", { ctrl: true }), ["openSettings"]],
    ["a plain letter does nothing", {}, key("m"), []],
    ["Command is not mod off macOS", {}, key("w", { meta: true }), []],
  ] as const)("%s", (_name, state, event, called) => {
    expect(run(state, event).called).toEqual(called);
  });
});

describe("reply keys", () => {
  const done = (text: string) => ({ text, done: true });
  const items = [done("one"), done("two"), { text: "thr", done: false }];
  const cut = [{ text: "Sounds good, see", done: true, cut: true }, done("two")];
  const crops = [CROP];
  it.each([
    ["Ctrl+2 copies a done card", { items }, key("2", { ctrl: true }), ["copyCard"], [1]],
    ["Ctrl+3 skips an unfinished card", { items }, key("3", { ctrl: true }), [], undefined],
    ["Ctrl+1 skips a card cut off mid-stream", { items: cut, status: "error" }, key("1", { ctrl: true }), [], undefined],
    ["Ctrl+2 copies the finished card beside a cut one", { items: cut, status: "error" }, key("2", { ctrl: true }), ["copyCard"], [1]],
    ["Enter on a selected cut-off card copies nothing", { items: cut, status: "done", selectedIndex: 0 }, key("Enter"), [], undefined],
    ["Ctrl+E does not edit a cut-off card", { items: cut, status: "done" }, key("e", { ctrl: true }), [], undefined],
    ["Ctrl+R redoes the suggest with captures", { items, captures: crops, status: "done" }, key("r", { ctrl: true }), ["redo"], []],
    ["Ctrl+R redoes in the compose view", { view: "compose", status: "done" }, key("r", { ctrl: true }), ["redo"], []],
    ["Ctrl+R without captures does nothing", { items, status: "done" }, key("r", { ctrl: true }), [], undefined],
    ["Ctrl+R in the error state retries", { captures: crops, status: "error" }, key("r", { ctrl: true }), ["retry"], []],
    ["Ctrl+R in the refine view's error state retries", { view: "refine", status: "error" }, key("r", { ctrl: true }), ["retry"], []],
    ["Ctrl+E edits the first card", { items, status: "done" }, key("e", { ctrl: true }), ["edit"], ["one"]],
    ["Ctrl+E edits the selected card", { items, status: "done", selectedIndex: 1 }, key("e", { ctrl: true }), ["edit"], ["two"]],
    ["Ctrl+E does nothing while busy", { items, status: "streaming" }, key("e", { ctrl: true }), [], undefined],
    ["Ctrl+Down from none selects the first", { items, status: "done" }, key("ArrowDown", { ctrl: true }), ["select"], [0]],
    ["Ctrl+Up from none selects the last", { items, status: "done" }, key("ArrowUp", { ctrl: true }), ["select"], [2]],
    ["Ctrl+Up on the first clears", { items, status: "done", selectedIndex: 0 }, key("ArrowUp", { ctrl: true }), ["select"], [-1]],
    ["Ctrl+Down on the last stays", { items, status: "done", selectedIndex: 2 }, key("ArrowDown", { ctrl: true }), ["select"], [2]],
    ["Enter copies the selected card", { items, status: "done", selectedIndex: 1 }, key("Enter"), ["copyCard"], [1]],
    ["Enter without a selection does nothing", { items, status: "done" }, key("Enter"), [], undefined],
    ["Ctrl+N starts a new compose session", { composeSessionId: "s" }, key("N", { ctrl: true }), ["newCompose"], []],
    ["Ctrl+N without a compose session does nothing", {}, key("n", { ctrl: true }), [], undefined],
    ["Ctrl+Enter copies the refined text", { view: "refine", refineText: "x", status: "done" }, key("Enter", { ctrl: true }), ["copyRefined"], []],
    ["Ctrl+Enter while streaming does nothing", { view: "refine", refineText: "x", status: "streaming" }, key("Enter", { ctrl: true }), [], undefined],
  ] as const)("%s", (_name, state, event, called, args) => {
    const result = run(state as Partial<PopupState>, event);
    expect(result.called).toEqual(called);
    if (args !== undefined) expect(result.args[called[0] as string]).toEqual(args);
  });

  it("Enter on a selected card is taken even when the card is empty, so the composer does not submit", () => {
    const result = run({ items: [{ text: " ", done: true }], status: "done", selectedIndex: 0 }, key("Enter"));
    expect(result).toMatchObject({ handled: true, called: [] });
  });
});
