import { describe, expect, it } from "vitest";
import { recordKey, type KeyPress } from "./accelerator";

const press = (key: string, code: string, mods: Partial<Omit<KeyPress, "key" | "code">> = {}): KeyPress => ({
  key,
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("recordKey", () => {
  it.each([
    ["Command-Control-R", press("r", "KeyR", { metaKey: true, ctrlKey: true }), "cmd+ctrl+r"],
    ["Option-Space", press(" ", "Space", { altKey: true }), "alt+space"],
    ["Command-Escape", press("Escape", "Escape", { metaKey: true }), "cmd+escape"],
    // The layout's character (Shift gives "!", Option gives "å") never leaks in.
    ["Control-Shift-1", press("!", "Digit1", { ctrlKey: true, shiftKey: true }), "ctrl+shift+1"],
    ["Control-Option-A (composed char)", press("å", "KeyA", { ctrlKey: true, altKey: true }), "ctrl+alt+a"],
    ["all modifiers in fixed order", press("R", "KeyR", { shiftKey: true, altKey: true, ctrlKey: true, metaKey: true }), "cmd+ctrl+alt+shift+r"],
    ["Control-ArrowUp", press("ArrowUp", "ArrowUp", { ctrlKey: true }), "ctrl+arrowup"],
    ["Control-F5", press("F5", "F5", { ctrlKey: true }), "ctrl+f5"],
    ["Control-Minus", press("-", "Minus", { ctrlKey: true }), "ctrl+minus"],
  ])("%s commits %s", (_name, keyPress, accelerator) => {
    expect(recordKey(keyPress)).toEqual({ action: "commit", accelerator });
  });

  it.each([
    ["a pure modifier", press("Control", "ControlLeft", { ctrlKey: true }), "swallow"],
    ["Shift-A alone", press("A", "KeyA", { shiftKey: true }), "swallow"],
    ["a plain letter", press("a", "KeyA"), "swallow"],
    ["Shift-Escape", press("Escape", "Escape", { shiftKey: true }), "swallow"],
    ["Escape alone", press("Escape", "Escape"), "cancel"],
    ["Tab", press("Tab", "Tab"), "pass"],
    ["Shift-Tab", press("Tab", "Tab", { shiftKey: true }), "pass"],
    ["a press without a physical key", press("x", "", { ctrlKey: true }), "swallow"],
  ])("%s → %s", (_name, keyPress, action) => {
    expect(recordKey(keyPress)).toEqual({ action });
  });
});
