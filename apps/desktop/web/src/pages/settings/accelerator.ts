// Turns a key press into a hot-key accelerator while a shortcut field records.
import { PLATFORM, type Platform } from "@/lib/platform";

export interface KeyPress {
  readonly key: string;
  readonly code: string;
  readonly metaKey: boolean;
  readonly ctrlKey: boolean;
  readonly altKey: boolean;
  readonly shiftKey: boolean;
  /** AltGr held: the key types its third level, which no hot key can hold. */
  readonly altGraph?: boolean;
}

export type RecordedKey =
  /** Ignore the press and keep recording. */
  | { readonly action: "swallow" }
  /** Stop recording, change nothing. */
  | { readonly action: "cancel" }
  /** Let the browser handle it (Tab moves the focus). */
  | { readonly action: "pass" }
  | { readonly action: "commit"; readonly accelerator: string }
  /**
   * A key whose press does not say what it is called (a dead key: the web view reports "Dead" and its
   * position): the shell names the key in that position on the keyboard in use, and the accelerator is
   * `modifiers` followed by that name.
   */
  | { readonly action: "name"; readonly code: string; readonly modifiers: string };

const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "AltGraph", "OS"]);

/** Names of the characters the accelerator syntax spells out ("-" would read as a separator next to "+"). */
const SYMBOL_NAMES: Readonly<Record<string, string>> = {
  "-": "minus",
  "=": "equal",
  "+": "plus",
  "[": "bracketleft",
  "]": "bracketright",
  "\\": "backslash",
  ";": "semicolon",
  "'": "quote",
  ",": "comma",
  ".": "period",
  "/": "slash",
  "`": "backquote",
};

/** The name of the physical key (US positions): for keys that type nothing, and on macOS, where hot keys are key codes. */
function codeName(code: string): string {
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit?.[1] !== undefined) return digit[1];
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter?.[1] !== undefined) return letter[1].toLowerCase();
  return code.toLowerCase();
}

/** Codes of the keys that type characters and sit where a US keyboard has them (the shell knows them by position). */
const TYPING_POSITION = /^(Key[A-Z]|Minus|Equal|BracketLeft|BracketRight|Backslash|Semicolon|Quote|Backquote|Comma|Period|Slash|IntlBackslash|IntlRo|IntlYen)$/;

const typesOneCharacter = (key: string) => [...key].length === 1 && key.trim() !== "";

/**
 * The accelerator's key name. Off macOS it is what the key types on the current layout, so that the key
 * named is the key that works: on a German keyboard the key labelled Y records "y" (its code says "KeyZ").
 * Shift only changes a letter's case; the digit row records its digit, which every layout puts on those
 * keys (a French one shifted). Keys that type nothing (F5, arrows, Space) and the keypad keep the code's
 * name. A typing key whose press names no character (a dead key) is named by the shell: see `recordKey`.
 */
export function keyName(press: Pick<KeyPress, "key" | "code">, platform: Platform = PLATFORM): string {
  if (platform === "mac" || /^(Digit|Numpad)/.test(press.code)) return codeName(press.code);
  const typed = press.key.toLowerCase();
  if (typesOneCharacter(press.key) && [...typed].length === 1) {
    return SYMBOL_NAMES[typed] ?? typed;
  }
  return codeName(press.code);
}

/** A press that only the shell can name: a typing key that reports no character (off macOS). */
function namedByShell(press: Pick<KeyPress, "key" | "code">, platform: Platform): boolean {
  return platform !== "mac" && TYPING_POSITION.test(press.code) && !typesOneCharacter(press.key);
}

export function recordKey(press: KeyPress, platform: Platform = PLATFORM): RecordedKey {
  if (MODIFIER_KEYS.has(press.key)) return { action: "swallow" };
  const anyModifier = press.metaKey || press.ctrlKey || press.altKey || press.shiftKey;
  if (press.key === "Escape" && !anyModifier) return { action: "cancel" };
  if (!press.metaKey && !press.ctrlKey && !press.altKey) {
    return press.key === "Tab" ? { action: "pass" } : { action: "swallow" };
  }
  // A synthetic press without a physical key has nothing to bind to; an AltGr chord cannot be grabbed.
  if (press.code === "" || press.altGraph === true) return { action: "swallow" };
  const modifiers = [
    press.metaKey && "cmd",
    press.ctrlKey && "ctrl",
    press.altKey && "alt",
    press.shiftKey && "shift",
  ]
    .filter((part): part is string => typeof part === "string")
    .map((part) => `${part}+`)
    .join("");
  // Its US position's name would be another key's: a German dead acute sits where "=" does on a US keyboard.
  if (namedByShell(press, platform)) return { action: "name", code: press.code, modifiers };
  return { action: "commit", accelerator: modifiers + keyName(press, platform) };
}
