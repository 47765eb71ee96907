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
  };
  const full: PopupState = { ...initialPopupState(), status: "idle", ...state, captures: [...(state.captures ?? [])] };
  const handled = firstListenerKey(event, full, actions) || secondListenerKey(event, full, actions);
  const called = Object.entries(actions).flatMap(([name, fn]) => ((fn as ReturnType<typeof vi.fn>).mock.calls.length > 0 ? [name] : []));
  return { handled, called };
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
