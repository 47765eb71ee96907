import { PLATFORM, type Platform } from "./platform";

const MAC_MODIFIER_SYMBOLS: Readonly<Record<string, string>> = {
  ctrl: "⌃",
  control: "⌃",
  alt: "⌥",
  option: "⌥",
  shift: "⇧",
  cmd: "⌘",
  command: "⌘",
  super: "⌘",
};
const MAC_SYMBOL_ORDER = ["⌃", "⌥", "⇧", "⌘"];
const MAC_KEYS: Readonly<Record<string, string>> = {
  enter: "↩",
  tab: "⇥",
  escape: "⎋",
  backspace: "⌫",
  delete: "⌦",
};
const KEYS: Readonly<Record<string, string>> = {
  space: "Space",
  up: "↑",
  down: "↓",
  left: "←",
  right: "→",
  arrowup: "↑",
  arrowdown: "↓",
  arrowleft: "←",
  arrowright: "→",
};
const COMMAND_NAMES = new Set(["cmd", "command", "super"]);
/** A dead key ("dead_acute") shows the accent it puts on the next letter, as its key does; the shell shows the same. */
const DEAD_KEY_MARKS: Readonly<Record<string, string>> = {
  grave: "`",
  acute: "´",
  circumflex: "^",
  tilde: "~",
  macron: "¯",
  breve: "˘",
  abovedot: "˙",
  diaeresis: "¨",
  abovering: "˚",
  doubleacute: "˝",
  caron: "ˇ",
  cedilla: "¸",
  ogonek: "˛",
};

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

function keyDisplay(key: string, platform: Platform): string {
  if (platform === "mac" && MAC_KEYS[key] !== undefined) return MAC_KEYS[key];
  if (KEYS[key] !== undefined) return KEYS[key];
  const dead = /^dead_(.+)$/.exec(key)?.[1];
  if (dead !== undefined) return DEAD_KEY_MARKS[dead] ?? `Dead ${dead.replaceAll("_", " ")}`;
  // A capital that is two letters ("ß" → "SS") would name two keys.
  if ([...key].length === 1) return [...key.toUpperCase()].length === 1 ? key.toUpperCase() : key;
  if (/^f\d+$/.test(key)) return key.toUpperCase();
  return capitalise(key);
}

/** How an accelerator such as "cmd+ctrl+r" is shown to the user on this platform. */
export function formatShortcut(accelerator: string, platform: Platform = PLATFORM): string {
  const parts = accelerator
    .split("+")
    .map((part) => part.trim().toLowerCase())
    .filter((part) => part !== "");
  const key = parts.pop();
  if (key === undefined) return accelerator;
  const modifiers = parts;
  const display = keyDisplay(key, platform);

  if (platform === "mac") {
    const symbols = modifiers.map((modifier) => MAC_MODIFIER_SYMBOLS[modifier]);
    if (symbols.every((symbol) => symbol !== undefined)) {
      const ordered = [...symbols].sort((a, b) => MAC_SYMBOL_ORDER.indexOf(a) - MAC_SYMBOL_ORDER.indexOf(b));
      return ordered.join("") + display;
    }
  }
  const names = modifiers.map((modifier) =>
    COMMAND_NAMES.has(modifier) ? (platform === "windows" ? "Win" : "Super") : capitalise(modifier),
  );
  return [...names, display].join("+");
}

const SUGGESTED: Readonly<Record<Platform, readonly string[]>> = {
  mac: ["cmd+ctrl+r", "cmd+ctrl+e", "cmd+ctrl+g", "cmd+ctrl+v", "cmd+ctrl+alt+shift+r"],
  windows: ["ctrl+cmd+r", "ctrl+cmd+e", "ctrl+cmd+g", "ctrl+cmd+v", "ctrl+cmd+shift+r"],
  linux: ["ctrl+alt+r", "ctrl+alt+e", "ctrl+alt+g", "ctrl+alt+v", "ctrl+alt+shift+r"],
};

export function suggestedHotkeys(platform: Platform): readonly string[] {
  return SUGGESTED[platform];
}

/** One-click hot-key choices offered by Settings, in display order. */
export const SUGGESTED_HOTKEYS: readonly string[] = SUGGESTED[PLATFORM];
