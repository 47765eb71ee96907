import { describe, expect, it } from "vitest";
import type { Platform } from "./platform";
import { formatShortcut, suggestedHotkeys } from "./shortcut";

describe("formatShortcut", () => {
  it.each<[Platform, string, string]>([
    ["mac", "cmd+ctrl+r", "⌃⌘R"],
    ["mac", "cmd+ctrl+alt+shift+r", "⌃⌥⇧⌘R"],
    ["mac", "shift+option+command+k", "⌥⇧⌘K"],
    ["mac", "ctrl+space", "⌃Space"],
    ["mac", "cmd+enter", "⌘↩"],
    ["mac", "escape", "⎋"],
    ["mac", "cmd+backspace", "⌘⌫"],
    ["mac", "super+up", "⌘↑"],
    ["mac", "hyper+k", "Hyper+K"],
    ["mac", "cmd+hyper+k", "Super+Hyper+K"],
    ["mac", " Cmd + Ctrl + R ", "⌃⌘R"],
    ["linux", "ctrl+alt+r", "Ctrl+Alt+R"],
    ["linux", "ctrl+space", "Ctrl+Space"],
    ["linux", "super+enter", "Super+Enter"],
    ["linux", "ctrl+shift+f5", "Ctrl+Shift+F5"],
    ["linux", "control+option+left", "Control+Option+←"],
    ["linux", "ctrl+pageup", "Ctrl+Pageup"],
    ["windows", "cmd+f12", "Win+F12"],
    ["windows", "ctrl+cmd+r", "Ctrl+Win+R"],
    ["linux", "r", "R"],
    // Keys named by what they type on the layout: capitals, unless the capital is two letters.
    ["linux", "ctrl+alt+ü", "Ctrl+Alt+Ü"],
    ["linux", "ctrl+alt+к", "Ctrl+Alt+К"],
    ["linux", "ctrl+alt+ß", "Ctrl+Alt+ß"],
    ["linux", "ctrl+alt+<", "Ctrl+Alt+<"],
    ["linux", "ctrl+alt+é", "Ctrl+Alt+É"],
    ["linux", "ctrl+alt+ÿ", "Ctrl+Alt+Ÿ"],
    ["linux", "ctrl+alt+ł", "Ctrl+Alt+Ł"],
    ["linux", "ctrl+alt+ğ", "Ctrl+Alt+Ğ"],
    ["linux", "ctrl+alt+ž", "Ctrl+Alt+Ž"],
    ["linux", "ctrl+alt+ς", "Ctrl+Alt+Σ"],
    ["linux", "ctrl+alt+ё", "Ctrl+Alt+Ё"],
    ["linux", "cmd+ctrl+r", "Super+Ctrl+R"],
    // Dead keys by the accent their key shows, as the shell names them in its messages.
    ["linux", "ctrl+alt+dead_acute", "Ctrl+Alt+´"],
    ["linux", "ctrl+alt+shift+dead_circumflex", "Ctrl+Alt+Shift+^"],
    ["linux", "ctrl+alt+dead_grave", "Ctrl+Alt+`"],
    ["linux", "ctrl+alt+dead_belowdot", "Ctrl+Alt+Dead belowdot"],
  ])("on %s shows %s as %s", (platform, accelerator, shown) => {
    expect(formatShortcut(accelerator, platform)).toBe(shown);
  });

  it.each<[string]>([[""], ["+"], [" + "]])("leaves %j with no parts unchanged", (accelerator) => {
    expect(formatShortcut(accelerator, "mac")).toBe(accelerator);
    expect(formatShortcut(accelerator, "linux")).toBe(accelerator);
  });
});

describe("suggested hot keys", () => {
  it.each<[Platform, string[]]>([
    ["mac", ["cmd+ctrl+r", "cmd+ctrl+e", "cmd+ctrl+g", "cmd+ctrl+v", "cmd+ctrl+alt+shift+r"]],
    ["windows", ["ctrl+cmd+r", "ctrl+cmd+e", "ctrl+cmd+g", "ctrl+cmd+v", "ctrl+cmd+shift+r"]],
    ["linux", ["ctrl+alt+r", "ctrl+alt+e", "ctrl+alt+g", "ctrl+alt+v", "ctrl+alt+shift+r"]],
  ])("offers the %s set in order", (platform, expected) => {
    expect(suggestedHotkeys(platform)).toEqual(expected);
  });
});
