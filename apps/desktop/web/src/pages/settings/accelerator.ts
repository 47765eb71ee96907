// Turns a key press into a hot-key accelerator while a shortcut field records.

export interface KeyPress {
  readonly key: string;
  readonly code: string;
  readonly metaKey: boolean;
  readonly ctrlKey: boolean;
  readonly altKey: boolean;
  readonly shiftKey: boolean;
}

export type RecordedKey =
  /** Ignore the press and keep recording. */
  | { readonly action: "swallow" }
  /** Stop recording, change nothing. */
  | { readonly action: "cancel" }
  /** Let the browser handle it (Tab moves the focus). */
  | { readonly action: "pass" }
  | { readonly action: "commit"; readonly accelerator: string };

const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "AltGraph", "OS"]);

/** The accelerator's key name, from the physical key so that Shift or Option never change it. */
export function keyName(code: string): string {
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit?.[1] !== undefined) return digit[1];
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter?.[1] !== undefined) return letter[1].toLowerCase();
  return code.toLowerCase();
}

export function recordKey(press: KeyPress): RecordedKey {
  if (MODIFIER_KEYS.has(press.key)) return { action: "swallow" };
  const anyModifier = press.metaKey || press.ctrlKey || press.altKey || press.shiftKey;
  if (press.key === "Escape" && !anyModifier) return { action: "cancel" };
  if (!press.metaKey && !press.ctrlKey && !press.altKey) {
    return press.key === "Tab" ? { action: "pass" } : { action: "swallow" };
  }
  // A synthetic press without a physical key has nothing to bind to.
  const name = keyName(press.code);
  if (name === "") return { action: "swallow" };
  const parts = [
    press.metaKey && "cmd",
    press.ctrlKey && "ctrl",
    press.altKey && "alt",
    press.shiftKey && "shift",
    name,
  ].filter((part): part is string => typeof part === "string");
  return { action: "commit", accelerator: parts.join("+") };
}
