import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity, installShell, shellDispatch, ShellRefusal, type SentRequest } from "@/testing/fake-fetch";
import type { Platform } from "./platform";

// Every test gets a fresh module graph: the store handle is kept per page.
async function load() {
  vi.resetModules();
  return import("./settings");
}

/** A shell whose "settings.json" holds exactly `file` (resource id 1). */
function settingsShell(file: Record<string, unknown>): { sent: SentRequest[]; file: Map<string, unknown> } {
  const contents = new Map(Object.entries(file));
  const sent = installShell({
    "store:load": () => 1,
    "store:get": (args) => [contents.get(String(args.key)) ?? null, contents.has(String(args.key))],
    "store:set": (args) => void contents.set(String(args.key), args.value),
    "store:save": () => null,
  });
  return { sent, file: contents };
}

beforeEach(() => installIdentity());

describe("defaults", () => {
  it.each<[Platform, string, string]>([
    ["mac", "cmd+ctrl+r", "cmd+ctrl+e"],
    ["windows", "ctrl+cmd+r", "ctrl+cmd+e"],
    ["linux", "ctrl+alt+r", "ctrl+alt+e"],
  ])("on %s the hot keys are %s and %s", async (platform, hotkey, composeHotkey) => {
    const { settingsDefaults } = await load();
    expect(settingsDefaults(platform)).toMatchObject({ hotkey, composeHotkey });
  });
});

describe("getSettings", () => {
  it("reads every default on a fresh install", async () => {
    const { getSettings } = await load();
    settingsShell({});
    expect(await getSettings()).toEqual({
      hotkey: "ctrl+alt+r",
      composeHotkey: "ctrl+alt+e",
      closeOnFocusLoss: false,
      pasteOnCopy: true,
      theme: "system",
      defaultMode: "steer",
      onboardingCompleted: false,
      onboardingStep: null,
      acceptedTermsVersion: null,
      acceptedTermsSurface: null,
      voiceSamples: [],
      voiceSamplesSynced: false,
      voiceSamplesInAccount: null,
      voiceSamplesForNextAccount: [],
      voiceSamplesOtherAccounts: [],
      learnFromCopies: true,
      historyEnabled: true,
      tone: "my-voice",
      customTones: [],
      customTonesSynced: false,
      customTonesInAccount: null,
      customTonesForNextAccount: [],
      customTonesOtherAccounts: [],
      lastSeenWhatsNewVersion: null,
    });
  });

  it.each([
    ["a stored value replaces the default", "theme", "dark", "dark"],
    ["a stored false replaces a true default", "pasteOnCopy", false, false],
    ["an empty text is a value", "hotkey", "", ""],
    ["null reads as the default", "hotkey", null, "ctrl+alt+r"],
    ["a step cleared to null reads as null", "onboardingStep", null, null],
    ["a value of the wrong type reads as the default", "historyEnabled", "no", true],
    ["a theme outside the choices reads as the default", "theme", "blue", "system"],
    ["a tone that is no ToneId reads as the default", "tone", "loud", "my-voice"],
    ["a preset tone is kept", "tone", "preset:friendly", "preset:friendly"],
  ])("%s", async (_name, key, stored, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { getSettings } = await load();
    settingsShell({ [key]: stored });
    const settings = await getSettings();
    expect(settings[key as keyof typeof settings]).toEqual(expected);
  });

  it("opens the store file once per page, however often it is used", async () => {
    const { getSettings, onSettingChange } = await load();
    const { sent } = settingsShell({});
    await Promise.all([getSettings(), getSettings(), onSettingChange("theme", () => {})]);
    const loads = sent.filter((r) => r.cmd === "store:load");
    expect(loads).toHaveLength(1);
    expect(loads[0]?.args).toMatchObject({ path: "settings.json", autoSave: true, defaults: { hotkey: "ctrl+alt+r" } });
  });

  it("passes a failed open on, and tries again on the next use", async () => {
    const { getSettings } = await load();
    installShell({
      "store:load": () => {
        throw new ShellRefusal("store unavailable");
      },
    });
    await expect(getSettings()).rejects.toBe("store unavailable");
    settingsShell({ theme: "light" });
    expect((await getSettings()).theme).toBe("light");
  });
});

describe("saveSettings", () => {
  it("writes each given key in turn, then saves at once", async () => {
    const { saveSettings } = await load();
    const { sent, file } = settingsShell({});
    await saveSettings({ onboardingCompleted: true, onboardingStep: null, theme: undefined });
    expect(sent.map((r) => [r.cmd, r.args])).toEqual([
      ["store:load", expect.anything()],
      ["store:set", { rid: 1, key: "onboardingCompleted", value: true }],
      ["store:set", { rid: 1, key: "onboardingStep", value: null }],
      ["store:save", { rid: 1 }],
    ]);
    expect(file.has("theme")).toBe(false);
  });
});

describe("onSettingChange", () => {
  const change = (resourceId: number, key: string, exists: boolean, value: unknown) =>
    shellDispatch({ event: "store://change", payload: { resourceId, key, exists, value } });

  it("reports changes of its key in this store only, with undefined for a default", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { onSettingChange } = await load();
    settingsShell({});
    const seen: unknown[] = [];
    const stop = await onSettingChange("theme", (value) => seen.push(value));
    change(1, "theme", true, "dark");
    change(2, "theme", true, "light"); // another store file
    change(1, "tone", true, "my-voice"); // another key
    change(1, "theme", false, null);
    change(1, "theme", true, null);
    change(1, "theme", true, 7);
    stop();
    change(1, "theme", true, "light");
    expect(seen).toEqual(["dark", undefined, undefined, undefined]);
  });
});
