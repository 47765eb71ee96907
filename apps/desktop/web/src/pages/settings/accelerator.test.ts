import { describe, expect, it } from "vitest";
import { keyName, recordKey, type KeyPress } from "./accelerator";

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
    // Shift's character on the digit row never leaks in.
    ["Control-Shift-1", press("!", "Digit1", { ctrlKey: true, shiftKey: true }), "ctrl+shift+1"],
    ["all modifiers in fixed order", press("R", "KeyR", { shiftKey: true, altKey: true, ctrlKey: true, metaKey: true }), "cmd+ctrl+alt+shift+r"],
    ["Control-ArrowUp", press("ArrowUp", "ArrowUp", { ctrlKey: true }), "ctrl+arrowup"],
    ["Control-F5", press("F5", "F5", { ctrlKey: true }), "ctrl+f5"],
    ["Control-Minus", press("-", "Minus", { ctrlKey: true }), "ctrl+minus"],
  ])("%s commits %s", (_name, keyPress, accelerator) => {
    expect(recordKey(keyPress, "linux")).toEqual({ action: "commit", accelerator });
  });

  it("names the physical key on macOS, where Option composes characters and hot keys are key codes", () => {
    expect(recordKey(press("å", "KeyA", { ctrlKey: true, altKey: true }), "mac")).toEqual({
      action: "commit",
      accelerator: "ctrl+alt+a",
    });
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
    // Its third level needs AltGr, which a hot key cannot hold.
    ["Control-AltGr-Q on a German keyboard", press("@", "KeyQ", { ctrlKey: true, altGraph: true }), "swallow"],
  ])("%s → %s", (_name, keyPress, action) => {
    expect(recordKey(keyPress, "linux")).toEqual({ action });
  });
});

// What a key types on three layouts, unshifted and shifted (as the web view reports it), by its code, and
// the names the recorder must give it then: what the user sees on the key, whatever its position. The
// shell's keyboard tests use the same layouts and names.
type Key = [code: string, plain: string, shifted: string, name: string, shiftedName: string];
const LAYOUTS: Record<string, Key[]> = {
  us: [
    ["KeyZ", "z", "Z", "z", "z"],
    ["KeyY", "y", "Y", "y", "y"],
    ["KeyQ", "q", "Q", "q", "q"],
    ["KeyR", "r", "R", "r", "r"],
    ["Digit1", "1", "!", "1", "1"],
    ["Minus", "-", "_", "minus", "_"],
    ["Equal", "=", "+", "equal", "plus"],
    ["BracketLeft", "[", "{", "bracketleft", "{"],
    ["Semicolon", ";", ":", "semicolon", ":"],
    ["Quote", "'", '"', "quote", '"'],
    ["Backquote", "`", "~", "backquote", "~"],
    ["Comma", ",", "<", "comma", "<"],
    ["Slash", "/", "?", "slash", "?"],
    ["IntlBackslash", "<", ">", "<", ">"],
  ],
  de: [
    ["KeyZ", "y", "Y", "y", "y"],
    ["KeyY", "z", "Z", "z", "z"],
    ["KeyR", "r", "R", "r", "r"],
    ["Digit1", "1", "!", "1", "1"],
    ["Digit0", "0", "=", "0", "0"],
    ["Minus", "ß", "?", "ß", "?"],
    ["BracketLeft", "ü", "Ü", "ü", "ü"],
    ["BracketRight", "+", "*", "plus", "*"],
    ["Semicolon", "ö", "Ö", "ö", "ö"],
    ["Quote", "ä", "Ä", "ä", "ä"],
    ["Backslash", "#", "'", "#", "quote"],
    ["Slash", "-", "_", "minus", "_"],
    ["Comma", ",", ";", "comma", "semicolon"],
    ["IntlBackslash", "<", ">", "<", ">"],
  ],
  fr: [
    ["KeyQ", "a", "A", "a", "a"],
    ["KeyA", "q", "Q", "q", "q"],
    ["KeyZ", "w", "W", "w", "w"],
    ["KeyW", "z", "Z", "z", "z"],
    ["Semicolon", "m", "M", "m", "m"],
    ["KeyM", ",", "?", "comma", "?"],
    ["KeyR", "r", "R", "r", "r"],
    ["Digit1", "&", "1", "1", "1"],
    ["Digit2", "é", "2", "2", "2"],
    ["Minus", ")", "°", ")", "°"],
    ["BracketRight", "$", "£", "$", "£"],
    ["Quote", "ù", "%", "ù", "%"],
    ["Backquote", "²", "~", "²", "~"],
  ],
};

describe.each(Object.entries(LAYOUTS))("recording on a %s keyboard", (_layout, keys) => {
  it.each(keys)("names the key with code %s (typing %j) by what it types", (code, plain, shifted, name, shiftedName) => {
    expect(recordKey(press(plain, code, { ctrlKey: true, altKey: true }), "linux")).toEqual({
      action: "commit",
      accelerator: `ctrl+alt+${name}`,
    });
    expect(recordKey(press(shifted, code, { ctrlKey: true, shiftKey: true }), "linux")).toEqual({
      action: "commit",
      accelerator: `ctrl+shift+${shiftedName}`,
    });
  });
});

// A dead key types nothing by itself, and its code names its US position, where another layout's key types
// another character: the shell, which knows the keyboard in use, names it.
describe("a key whose press names no character", () => {
  it.each([
    ["a German dead acute", press("Dead", "Equal", { ctrlKey: true, altKey: true }), "Equal", "ctrl+alt+"],
    ["a German dead circumflex", press("Dead", "Backquote", { ctrlKey: true, altKey: true }), "Backquote", "ctrl+alt+"],
    ["a French dead circumflex", press("Dead", "BracketLeft", { ctrlKey: true, altKey: true }), "BracketLeft", "ctrl+alt+"],
    ["a US-international dead acute", press("Dead", "Quote", { ctrlKey: true, altKey: true }), "Quote", "ctrl+alt+"],
    ["a dead key shifted", press("Dead", "Equal", { ctrlKey: true, altKey: true, shiftKey: true }), "Equal", "ctrl+alt+shift+"],
    ["a letter key in the middle of a composition", press("Process", "KeyQ", { ctrlKey: true }), "KeyQ", "ctrl+"],
  ])("%s is named by the shell", (_name, keyPress, code, modifiers) => {
    expect(recordKey(keyPress, "linux")).toEqual({ action: "name", code, modifiers });
  });

  it.each([
    // Keys that type nothing keep their own names.
    ["F5", press("F5", "F5", { ctrlKey: true }), "ctrl+f5"],
    ["Space", press(" ", "Space", { ctrlKey: true, altKey: true }), "ctrl+alt+space"],
    ["a digit", press("Dead", "Digit6", { ctrlKey: true, altKey: true }), "ctrl+alt+6"],
  ])("%s keeps its own name", (_name, keyPress, accelerator) => {
    expect(recordKey(keyPress, "linux")).toEqual({ action: "commit", accelerator });
  });

  it("names the physical key on macOS", () => {
    expect(recordKey(press("Dead", "Equal", { metaKey: true, ctrlKey: true }), "mac")).toEqual({
      action: "commit",
      accelerator: "cmd+ctrl+equal",
    });
  });
});
