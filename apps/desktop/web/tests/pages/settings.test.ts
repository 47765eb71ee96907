// The Settings window in Chromium with the fake shell: the tab frame, the
// General toggles, the hot-key recorders and the Writing sections.
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { signedInSeed } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
const AUTH_ORIGIN = "https://auth.quillory.app";
const CONFLICT = '"ctrl+alt+e" is already used by the compose hotkey';

// The shell commands the page calls answer like the real shell's when nothing goes wrong.
const SHELL_ANSWERS = {
  hide_settings: null,
  suspend_hotkey: null,
  resume_hotkey: null,
  set_hotkey: null,
  refresh_tray_menu: null,
  hotkey_status: { capture: null, compose: null },
  accessibility_status: true,
  request_accessibility: true,
  open_accessibility_settings: null,
};

function shellOf(page: Page) {
  type Control = FakeShellControl;
  const fake = () => Reflect.get(window, "__QUILLORY_FAKE__") as Control;
  return {
    callsOf: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).callsOf(c), cmd),
    commands: () =>
      page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).calls.map((call) => call.cmd)),
    settings: () =>
      page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).storeContents("settings.json") ?? {}),
    storeContents: (path: string) =>
      page.evaluate((p) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).storeContents(p), path),
    writeStore: (path: string, key: string, value: unknown) =>
      page.evaluate(
        ([p, k, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).writeStore(p, k, v),
        [path, key, value] as const,
      ),
    dispatch: (event: string, payload: unknown) =>
      page.evaluate(
        ([e, p]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).dispatch(e, p),
        [event, payload] as const,
      ),
    fail: (cmd: string, text: string) =>
      page.evaluate(([c, t]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).fail(c, t), [cmd, text] as const),
    answer: (cmd: string, value: unknown) =>
      page.evaluate(([c, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).answer(c, v), [cmd, value] as const),
    fake,
  };
}

async function openSettings(seed: FakeSeed = {}, options: { mac?: boolean } = {}) {
  const opened = await browser.open("settings", {
    seed: { ...seed, answers: { ...SHELL_ANSWERS, ...seed.answers } },
    ...(options.mac ? { userAgent: MAC_UA } : {}),
  });
  const { page } = opened;
  await page.getByRole("tablist").waitFor();
  return { ...opened, shell: shellOf(page) };
}

const show = (tab: string | null, extra: Record<string, unknown> = {}) => ({
  tab,
  aboutView: null,
  resumePopup: false,
  startSignIn: false,
  ...extra,
});
const selectedTab = (page: Page) => page.locator('[role="tab"][aria-selected="true"]').innerText();

describe("window frame", () => {
  it("switches tabs, titles the window after each and resets nothing it should keep", async () => {
    const { page, shell, problems } = await openSettings();
    expect(await page.getByRole("tab").allInnerTexts()).toEqual(["General", "Writing", "Shortcuts", "Account", "About"]);
    expect(await selectedTab(page)).toBe("General");
    expect(await page.title()).toBe("Quillory Settings");
    const lastTitle = async () => (await shell.callsOf("window:set_title")).at(-1)?.title;
    await expect.poll(lastTitle).toBe("General");
    for (const tab of ["Shortcuts", "Account", "About", "Writing"]) {
      await page.getByRole("tab", { name: tab }).click();
      await expect.poll(() => selectedTab(page)).toBe(tab);
      await expect.poll(lastTitle).toBe(tab);
    }
    await page.getByTestId("about-tab").waitFor({ state: "detached" });
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["a known tab is opened", show("shortcuts"), "Shortcuts"],
    ["a null tab keeps the current one", show(null), "Writing"],
    ["an unknown tab keeps the current one", show("billing"), "Writing"],
    ["the What's New item opens About", show("about", { aboutView: "whats-new" }), "About"],
  ])('"settings-show": %s', async (_name, payload, expected) => {
    const { page, shell } = await openSettings();
    await page.getByRole("tab", { name: "Writing" }).click();
    await shell.dispatch("settings-show", payload);
    await expect.poll(() => selectedTab(page)).toBe(expected);
    await page.close();
  });

  it("opens on the defaults, and logs why, when settings.json cannot be read", async () => {
    const { page, shell, problems } = await openSettings({ failures: { "store:get": "settings.json: unreadable" } });
    expect(await page.getByRole("radio", { name: "System" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("checkbox", { name: "Save recent sessions on this device" }).getAttribute("aria-checked")).toBe(
      "true",
    );
    await expect
      .poll(async () => (await shell.callsOf("log:log")).map((record) => record.message))
      .toContain("could not read the settings: settings.json: unreadable");
    // The Writing sections read the file too, and also show rather than stay blank.
    await page.getByRole("tab", { name: "Writing" }).click();
    await page.getByRole("heading", { name: "How you write" }).waitFor();
    await page.getByRole("heading", { name: "Learned voice" }).waitFor();
    expect(await page.getByRole("checkbox", { name: "Learn from copied replies" }).getAttribute("aria-checked")).toBe("true");
    expect(problems.filter((problem) => problem.startsWith("page error"))).toEqual([]);
    await page.close();
  });

  it("hides on Escape and Control-W, and survives a failing title and hide", async () => {
    const { page, shell, problems } = await openSettings({
      failures: { "window:set_title": "no window", hide_settings: "window error" },
    });
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+w");
    await expect.poll(async () => (await shell.callsOf("hide_settings")).length).toBe(2);
    expect(await selectedTab(page)).toBe("General");
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("General tab", () => {
  // Each control writes its own key; the defaults are the other way round.
  const cases = [
    { control: "radio:Dark", key: "theme", value: "dark" },
    { control: "radio:Light", key: "theme", value: "light" },
    { control: "radio:My Draft", key: "defaultMode", value: "draft" },
    { control: "checkbox:Close when it loses focus", key: "closeOnFocusLoss", value: true },
    { control: "checkbox:Save recent sessions on this device", key: "historyEnabled", value: false },
    // This build pastes, so the row is there off macOS too.
    { control: "checkbox:Paste the reply into the previous app after copying", key: "pasteOnCopy", value: false },
  ] as const;

  it("writes each setting to settings.json, and only that key", async () => {
    const { page, shell } = await openSettings({ stores: { "settings.json": { hotkey: "ctrl+shift+k" } } });
    for (const { control, key, value } of cases) {
      const [role, name] = control.split(":") as ["radio" | "checkbox", string];
      const before = await shell.settings();
      await page.getByRole(role, { name, exact: true }).click();
      await expect.poll(async () => (await shell.settings())[key], { message: control }).toEqual(value);
      expect(await page.getByRole(role, { name, exact: true }).getAttribute("aria-checked")).toBe(
        role === "checkbox" ? String(value) : "true",
      );
      const after = await shell.settings();
      expect({ ...after, [key]: before[key] }).toEqual(before);
    }
    // The theme is applied to the page at once.
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
    await page.getByRole("radio", { name: "Dark" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    // Turned back on: off macOS there is no permission to ask for, and no hint.
    await page.getByRole("checkbox", { name: "Paste the reply into the previous app after copying" }).click();
    await expect.poll(async () => (await shell.settings()).pasteOnCopy).toBe(true);
    expect(await shell.callsOf("request_accessibility")).toEqual([]);
    expect(await shell.callsOf("accessibility_status")).toEqual([]);
    expect(await page.locator('[data-slot="accessibility-hint"]').count()).toBe(0);
    await page.close();
  });

  it("turns launch at login on and off through the facility", async () => {
    const { page, shell } = await openSettings({ autostart: false });
    const box = page.getByRole("checkbox", { name: "Launch at login" });
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("false");
    await box.click();
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("true");
    await box.click();
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("false");
    await expect.poll(async () => (await shell.commands()).filter((c) => /^autostart:(en|dis)able$/.test(c))).toEqual([
      "autostart:enable",
      "autostart:disable",
    ]);
    expect(await shell.settings()).not.toHaveProperty("launchAtLogin");
    await page.close();
  });

  it("reverts launch at login and shows the facility's error when it fails", async () => {
    const { page, shell } = await openSettings({ autostart: true });
    const box = page.getByRole("checkbox", { name: "Launch at login" });
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("true");
    await shell.fail("autostart:disable", "could not remove the autostart entry: permission denied");
    await box.click();
    await page.getByText("could not remove the autostart entry: permission denied").waitFor();
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("true");
    // The next attempt clears the old error.
    await shell.answer("autostart:disable", null);
    await box.click();
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("false");
    expect(await page.getByText("permission denied").count()).toBe(0);
    await page.close();
  });

  it("shows launch at login as off when it cannot be read", async () => {
    const { page } = await openSettings({ failures: { "autostart:is_enabled": "no autostart directory" } });
    const box = page.getByRole("checkbox", { name: "Launch at login" });
    await expect.poll(() => box.getAttribute("data-disabled")).toBe(null);
    expect(await box.getAttribute("aria-checked")).toBe("false");
    await page.close();
  });

  it("on macOS asks for Accessibility with Paste back and drops the hint once it is granted", async () => {
    const { page, shell } = await openSettings(
      {
        stores: { "settings.json": { pasteOnCopy: false } },
        answers: { accessibility_status: false, request_accessibility: false },
      },
      { mac: true },
    );
    const box = page.getByRole("checkbox", { name: "Paste the reply into the previous app after copying" });
    await box.click();
    await expect.poll(async () => (await shell.settings()).pasteOnCopy).toBe(true);
    expect((await shell.callsOf("request_accessibility")).length).toBe(1);
    const hint = page.getByText("Needs the Accessibility permission to press ⌘V for you. Turn on Quillory, then come back.");
    await hint.waitFor();
    await page.getByRole("button", { name: "Open System Settings" }).click();
    await expect.poll(async () => (await shell.callsOf("open_accessibility_settings")).length).toBe(1);
    await shell.answer("accessibility_status", true);
    await hint.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("Shortcuts tab", () => {
  async function openShortcuts(seed: FakeSeed = {}) {
    const opened = await openSettings({
      ...seed,
      stores: { "settings.json": { hotkey: "ctrl+alt+r", composeHotkey: "ctrl+alt+e" }, ...seed.stores },
    });
    await opened.page.getByRole("tab", { name: "Shortcuts" }).click();
    return opened;
  }
  const capture = (page: Page) => page.getByRole("textbox", { name: "Capture shortcut" });
  const recorder = (page: Page, kind: string) => page.locator(`[data-slot="hotkey-recorder"][data-kind="${kind}"]`);

  it("records a combination: suspends the hot keys, sets, saves, refreshes, then resumes", async () => {
    const { page, shell } = await openShortcuts();
    await expect.poll(() => capture(page).inputValue()).toBe("Ctrl+Alt+R");
    await capture(page).click();
    await expect.poll(() => capture(page).inputValue()).toBe("");
    await page.getByText("Press a key combo · Esc cancels").waitFor();
    await page.keyboard.press("Shift+A"); // ignored: no Command, Control or Option
    const statusReads = (await shell.callsOf("hotkey_status")).length;
    expect(statusReads).toBeGreaterThan(0);
    await page.keyboard.press("Control+Alt+KeyK");
    await expect.poll(() => capture(page).inputValue()).toBe("Ctrl+Alt+K");
    await expect.poll(async () => (await shell.settings()).hotkey).toBe("ctrl+alt+k");
    expect(await shell.callsOf("set_hotkey")).toEqual([{ accelerator: "ctrl+alt+k", kind: "capture" }]);
    const order = (await shell.commands()).filter((c) =>
      ["suspend_hotkey", "set_hotkey", "store:save", "refresh_tray_menu", "resume_hotkey"].includes(c),
    );
    expect(order).toEqual(["suspend_hotkey", "set_hotkey", "store:save", "refresh_tray_menu", "resume_hotkey"]);
    // Asked on entering the tab and again after the change.
    expect((await shell.callsOf("hotkey_status")).length).toBe(statusReads + 1);
    expect(await page.evaluate(() => document.activeElement?.tagName)).not.toBe("INPUT");
    await page.close();
  });

  it.each([
    ["another tab is clicked", async (page: Page) => page.getByRole("tab", { name: "General" }).click()],
    [
      "the shell shows another tab",
      async (page: Page) => shellOf(page).dispatch("settings-show", show("about")),
    ],
    ["the window loses focus", async (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("blur")))],
  ])("resumes the hot keys when %s while recording", async (_name, leave) => {
    const { page, shell } = await openShortcuts();
    await capture(page).click();
    await expect.poll(() => capture(page).getAttribute("data-recording")).toBe("true");
    expect((await shell.callsOf("suspend_hotkey")).length).toBe(1);
    await leave(page);
    await expect.poll(async () => (await shell.callsOf("resume_hotkey")).length).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.tagName)).not.toBe("INPUT");
    // Nothing was recorded, and nothing suspends the keys again behind the user's back.
    expect(await shell.callsOf("set_hotkey")).toEqual([]);
    expect((await shell.callsOf("suspend_hotkey")).length).toBe(1);
    await page.close();
  });

  // The web view tells a dead key only by its position ("Dead" at code Equal on a German keyboard, where a US
  // one has "="): the shell names the key there, and that name is set, saved and shown.
  it("records a dead key by the name the shell gives the key in its position", async () => {
    const { page, shell } = await openShortcuts({ answers: { hotkey_key_name: "dead_acute" } });
    await capture(page).click();
    await expect.poll(() => capture(page).getAttribute("data-recording")).toBe("true");
    await capture(page).dispatchEvent("keydown", { key: "Dead", code: "Equal", ctrlKey: true, altKey: true });
    await expect.poll(async () => (await shell.settings()).hotkey).toBe("ctrl+alt+dead_acute");
    expect(await shell.callsOf("hotkey_key_name")).toEqual([{ code: "Equal" }]);
    expect(await shell.callsOf("set_hotkey")).toEqual([{ accelerator: "ctrl+alt+dead_acute", kind: "capture" }]);
    await expect.poll(() => capture(page).inputValue()).toBe("Ctrl+Alt+´");
    await expect.poll(async () => (await shell.callsOf("resume_hotkey")).length).toBe(1);
    await page.close();
  });

  it.each([
    ["has no name for it", { answers: { hotkey_key_name: null } }],
    ["cannot be asked", { failures: { hotkey_key_name: "global shortcuts are unavailable" } }],
  ])("records nothing and says so when the shell %s", async (_name, seed) => {
    const { page, shell } = await openShortcuts(seed);
    await capture(page).click();
    await capture(page).dispatchEvent("keydown", { key: "Dead", code: "BracketLeft", ctrlKey: true, altKey: true });
    await recorder(page, "capture")
      .getByText("this key has no name on the keyboard in use: type the shortcut manually")
      .waitFor();
    expect(await shell.callsOf("set_hotkey")).toEqual([]);
    expect((await shell.settings()).hotkey).toBe("ctrl+alt+r");
    await expect.poll(async () => (await shell.callsOf("resume_hotkey")).length).toBe(1);
    await page.close();
  });

  it("shows the shell's refusal, keeps the old key and saves nothing", async () => {
    const { page, shell } = await openShortcuts({ failures: { set_hotkey: CONFLICT } });
    await capture(page).click();
    await page.keyboard.press("Control+Alt+KeyE");
    await recorder(page, "capture").getByText(CONFLICT).waitFor();
    expect((await shell.settings()).hotkey).toBe("ctrl+alt+r");
    expect(await shell.callsOf("refresh_tray_menu")).toEqual([]);
    // The attempt is over: recording ends and the old key shows again.
    await expect.poll(() => capture(page).inputValue()).toBe("Ctrl+Alt+R");
    expect((await shell.callsOf("resume_hotkey")).length).toBe(1);
    await page.close();
  });

  it("Escape while recording only ends the recording; a failing suspend or resume changes nothing", async () => {
    const { page, shell, problems } = await openShortcuts({
      failures: { suspend_hotkey: "unregister failed", resume_hotkey: "failed to register \"ctrl+alt+r\": taken" },
    });
    await capture(page).click();
    await page.keyboard.press("Escape");
    await expect.poll(async () => (await shell.callsOf("resume_hotkey")).length).toBe(1);
    expect(await shell.callsOf("hide_settings")).toEqual([]);
    expect(await shell.callsOf("set_hotkey")).toEqual([]);
    expect(await capture(page).inputValue()).toBe("Ctrl+Alt+R");
    // Not recording any more: Escape now hides the window.
    await page.keyboard.press("Escape");
    await expect.poll(async () => (await shell.callsOf("hide_settings")).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows the registration error from the status and never suggests the keys in use", async () => {
    const failed = 'failed to register "ctrl+alt+r": already grabbed by another client';
    const { page } = await openShortcuts({ answers: { hotkey_status: { capture: failed, compose: null } } });
    await recorder(page, "capture").getByText(failed).waitFor();
    expect(await recorder(page, "compose").getByText(failed).count()).toBe(0);
    const suggested = await recorder(page, "capture")
      .locator("[data-accelerator]")
      .evaluateAll((buttons) => buttons.map((b) => b.getAttribute("data-accelerator")));
    expect(suggested).toEqual(["ctrl+alt+g", "ctrl+alt+v", "ctrl+alt+shift+r"]);
    await page.close();
  });

  it("follows the status the shell announces, and reads it again each time the window is shown", async () => {
    const taken = 'failed to register "ctrl+alt+r": the key combination is already taken by another program';
    const { page, shell } = await openShortcuts();
    await expect.poll(async () => (await shell.callsOf("hotkey_status")).length).toBeGreaterThan(0);
    // A keyboard change takes the capture hot key away while the tab is open, then gives it back.
    await shell.dispatch("hotkey-status-changed", { capture: taken, compose: null });
    await recorder(page, "capture").getByText(taken).waitFor();
    expect(await recorder(page, "compose").getByText(taken).count()).toBe(0);
    await shell.dispatch("hotkey-status-changed", { capture: null, compose: null });
    await recorder(page, "capture").getByText(taken).waitFor({ state: "detached" });

    // Changed while the page was not told: showing the window again reads the status.
    await shell.answer("hotkey_status", { capture: null, compose: taken });
    await shell.dispatch("settings-show", show(null));
    await recorder(page, "compose").getByText(taken).waitFor();
    await page.close();
  });

  it("drops a refusal when the window is shown again, keeping the status's own error", async () => {
    const refused = 'failed to register "Ctrl+Alt+K": the key combination is already taken by another program';
    const lost = 'failed to register "Ctrl+Alt+E": the key combination is already taken by another program';
    const { page } = await openShortcuts({ failures: { set_hotkey: refused } });
    await capture(page).click();
    await page.keyboard.press("Control+Alt+KeyK");
    await recorder(page, "capture").getByText(refused).waitFor();
    await recorder(page, "compose").getByText("Click, then press the keys").waitFor();
    // Closed and opened again from the tray, the old key still working: the refusal is history.
    await shellOf(page).answer("hotkey_status", { capture: null, compose: lost });
    await shellOf(page).dispatch("settings-show", show(null));
    await recorder(page, "capture").getByText(refused).waitFor({ state: "detached" });
    await recorder(page, "compose").getByText(lost).waitFor();
    await page.close();
  });

  it("says why when a combination another program holds ends the recording", async () => {
    const taken = 'failed to register "Ctrl+Alt+T": the key combination is already taken by another program';
    const { page, shell } = await openShortcuts();
    // The compose recorder recorded before; the capture recorder recorded last.
    await recorder(page, "compose").getByRole("textbox").click();
    await capture(page).click();
    await expect.poll(() => capture(page).getAttribute("data-recording")).toBe("true");
    await shell.dispatch("hotkey-taken", { accelerator: "ctrl+alt+t", error: taken });
    await recorder(page, "capture").getByText(taken).waitFor();
    expect(await recorder(page, "compose").getByText(taken).count()).toBe(0);
    await expect.poll(() => capture(page).getAttribute("data-recording")).toBe(null);
    await expect.poll(async () => (await shell.callsOf("resume_hotkey")).length).toBe(2);
    expect(await shell.callsOf("set_hotkey")).toEqual([]);
    // The press also took the window's keyboard away, which ended the recording first: still said.
    const takenToo = 'failed to register "Ctrl+Alt+Y": the key combination is already taken by another program';
    await shell.dispatch("hotkey-taken", { accelerator: "ctrl+alt+y", error: takenToo });
    await recorder(page, "capture").getByText(takenToo).waitFor();
    await page.close();
  });

  it("commits a suggestion with one click", async () => {
    const { page, shell } = await openShortcuts();
    await recorder(page, "compose").getByRole("button", { name: "Ctrl+Alt+G" }).click();
    await expect.poll(async () => (await shell.settings()).composeHotkey).toBe("ctrl+alt+g");
    expect(await shell.callsOf("set_hotkey")).toEqual([{ accelerator: "ctrl+alt+g", kind: "compose" }]);
    await page.close();
  });

  it("manual mode commits typed text unless it is empty or unchanged, without suspending", async () => {
    const { page, shell } = await openShortcuts();
    await recorder(page, "capture").getByRole("button", { name: "type manually" }).click();
    const field = capture(page);
    await expect.poll(() => field.inputValue()).toBe("ctrl+alt+r");
    await field.click();
    await page.keyboard.press("Enter"); // unchanged
    await field.fill("   ");
    await page.keyboard.press("Enter"); // empty
    expect(await shell.callsOf("set_hotkey")).toEqual([]);
    await field.fill("  ctrl+alt+space ");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await shell.settings()).hotkey).toBe("ctrl+alt+space");
    expect(await shell.callsOf("set_hotkey")).toEqual([{ accelerator: "ctrl+alt+space", kind: "capture" }]);
    expect(await shell.callsOf("suspend_hotkey")).toEqual([]);
    // "record keys" drops what was typed.
    await field.fill("ctrl+alt+x");
    await recorder(page, "capture").getByRole("button", { name: "record keys" }).click();
    await expect.poll(() => capture(page).inputValue()).toBe("Ctrl+Alt+Space");
    expect((await shell.callsOf("set_hotkey")).length).toBe(1);
    await page.close();
  });
});

describe("Writing tab", () => {
  async function openWriting(settings: Record<string, unknown>, learned: unknown[] = []) {
    const opened = await openSettings({
      stores: { "settings.json": settings, "learned-voice.json": { entries: learned } },
    });
    await opened.page.getByRole("tab", { name: "Writing" }).click();
    await opened.page.getByRole("heading", { name: "How you write" }).waitFor();
    return opened;
  }

  it("saves voice samples cleaned, says they are not synced when signed out, and stops at five", async () => {
    const { page, shell, problems } = await openWriting({ voiceSamples: ["First one"] });
    const samples = page.getByRole("textbox", { name: "Voice sample" });
    await page.getByRole("button", { name: "Add sample" }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Voice sample");
    await samples.nth(1).fill("  <sample>Running late, 10 min</SAMPLE><<<  ");
    await page.getByRole("button", { name: "Add sample" }).click(); // blurs the second field: saved
    await samples.nth(2).fill("<sample> </sample>");
    await samples.nth(2).blur();
    await expect.poll(async () => (await shell.settings()).voiceSamples).toEqual(["First one", "Running late, 10 min"]);
    await page.getByText("Saved on this computer, but not synced. Sign in and edit again to back them up.").waitFor();
    expect(await page.locator('[data-slot="sample-count"]').innerText()).toBe("3 of 5");
    await page.getByRole("button", { name: "Add sample" }).click();
    await page.getByRole("button", { name: "Add sample" }).click();
    expect(await samples.count()).toBe(5);
    expect(await page.getByRole("button", { name: "Add sample" }).isDisabled()).toBe(true);
    // Removing acts before the focused field's blur, and saves.
    await page.getByRole("button", { name: "Remove sample" }).first().click();
    await expect.poll(async () => (await shell.settings()).voiceSamples).toEqual(["Running late, 10 min"]);
    expect(await page.getByRole("button", { name: "Add sample" }).isDisabled()).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["macOS", "this Mac", true],
    ["Linux", "this computer", false],
  ])("on %s the texts say %j", async (_platform, machine, mac) => {
    const { page } = await openSettings({}, { mac });
    await page.getByRole("tab", { name: "Writing" }).click();
    await page.getByText(`Stays on ${machine} and is never stored with your account.`, { exact: false }).waitFor();
    // Signed out, so a save is local only.
    await page.getByRole("button", { name: "Add sample" }).click();
    const sample = page.getByRole("textbox", { name: "Voice sample" });
    await sample.fill("See you then");
    await sample.blur();
    await page.getByText(`Saved on ${machine}, but not synced. Sign in and edit again to back them up.`).waitFor();
    expect(await page.getByText(mac ? "this computer" : "this Mac", { exact: false }).count()).toBe(0);
    await page.close();
  });

  it("removing the active custom tone selects My voice; an incomplete tone is kept on screen only", async () => {
    const tones = [
      { id: "t1", name: "Blunt", instructions: "Short sentences." },
      { id: "t2", name: "Warm", instructions: "Kind words." },
    ];
    const { page, shell } = await openWriting({ tone: "custom:t1", customTones: tones });
    const boxes = page.locator('[data-slot="custom-tone"]');
    await expect.poll(() => boxes.count()).toBe(2);
    expect(await boxes.nth(0).getByText("Active").count()).toBe(1);
    expect(await page.locator('[data-slot="tone-count"]').innerText()).toBe("2 of 20");

    await page.getByRole("button", { name: "Add tone" }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Tone name");
    await page.keyboard.type("  Dry  ");
    await boxes.nth(0).getByRole("button", { name: "Remove tone" }).click();
    await expect.poll(async () => (await shell.settings()).tone).toBe("my-voice");
    expect((await shell.settings()).customTones).toEqual([tones[1]]);
    expect(await boxes.count()).toBe(2);
    expect(await page.locator('[data-slot="tone-trigger"]').innerText()).toContain("My voice");

    // The tone menu offers complete tones only.
    await page.locator('[data-slot="tone-trigger"]').click();
    const items = await page.locator('[data-slot="tone-item"]').allInnerTexts();
    expect(items.some((text) => text.includes("Warm"))).toBe(true);
    expect(items.some((text) => text.includes("Dry"))).toBe(false);
    await page.close();
  });

  it("Tab goes from a new tone's name to its instructions, and a tone removed with a key press comes back with Undo", async () => {
    const formal = { id: "t1", name: "Formal", instructions: "Full sentences." };
    const { page, shell, problems } = await openWriting({ tone: "custom:t1", customTones: [formal] });
    const boxes = page.locator('[data-slot="custom-tone"]');
    await expect.poll(() => boxes.count()).toBe(1);
    const focused = () =>
      page.evaluate(() => {
        const box = document.activeElement?.closest('[data-slot="custom-tone"]');
        const index = [...document.querySelectorAll('[data-slot="custom-tone"]')].indexOf(box as Element);
        return `${document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent} ${index}`;
      });

    await page.getByRole("button", { name: "Add tone" }).click();
    await expect.poll(focused).toBe("Tone name 1");
    await page.keyboard.type("Dry");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Tone instructions 1");
    await page.keyboard.type("Blunt and dry.");
    expect(await boxes.count()).toBe(2);
    const dry = { id: expect.any(String), name: "Dry", instructions: "Blunt and dry." };
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Remove tone 1");
    await expect.poll(async () => (await shell.settings()).customTones).toEqual([formal, dry]);

    // Space on the remove button removes the tone; the focus goes to Undo, and Enter brings the tone back where it was.
    await page.keyboard.press("Space");
    await expect.poll(() => boxes.count()).toBe(1);
    await expect.poll(async () => (await shell.settings()).customTones).toEqual([formal]);
    expect(await page.locator('[data-slot="tone-removed"]').innerText()).toContain("Removed “Dry”.");
    expect(await focused()).toBe("Undo -1");
    await page.keyboard.press("Enter");
    await expect.poll(() => boxes.count()).toBe(2);
    expect(await boxes.nth(1).getByRole("textbox", { name: "Tone instructions" }).inputValue()).toBe("Blunt and dry.");
    await expect.poll(async () => (await shell.settings()).customTones).toEqual([formal, dry]);
    expect(await page.locator('[data-slot="tone-removed"]').count()).toBe(0);
    expect(await focused()).toBe("Tone name 1");

    // The chosen tone, removed from the keyboard and brought back, is the chosen one again, in its place.
    await boxes.nth(0).getByRole("textbox", { name: "Tone instructions" }).focus();
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Remove tone 0");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await shell.settings()).tone).toBe("my-voice");
    await page.getByRole("button", { name: "Undo" }).click();
    await expect.poll(async () => (await shell.settings()).tone).toBe("custom:t1");
    expect((await shell.settings()).customTones).toEqual([formal, dry]);
    expect(await boxes.nth(0).getByText("Active").count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["name", "Tone name"],
    ["instructions", "Tone instructions"],
  ])("a tone whose %s is blanked while editing stays chosen, stored and offered; only its trash button deletes it", async (_field, label) => {
    const tones = [
      { id: "t1", name: "Formal", instructions: "Full sentences." },
      { id: "t2", name: "Warm", instructions: "Kind words." },
    ];
    const { page, shell } = await openWriting({ tone: "custom:t1", customTones: tones });
    const boxes = page.locator('[data-slot="custom-tone"]');
    await expect.poll(() => boxes.count()).toBe(2);
    const field = boxes.nth(0).getByRole("textbox", { name: label });
    await field.fill("");
    await field.blur();
    // The other tone's edit is saved; the blanked one stays as stored.
    await boxes.nth(1).getByRole("textbox", { name: "Tone name" }).fill("Warmer");
    await boxes.nth(1).getByRole("textbox", { name: "Tone name" }).blur();
    await expect.poll(async () => (await shell.settings()).customTones).toEqual([tones[0], { ...tones[1], name: "Warmer" }]);
    expect((await shell.settings()).tone).toBe("custom:t1");
    expect(await field.inputValue()).toBe("");
    expect(await boxes.nth(0).getByText("Active").count()).toBe(1);
    expect(await page.locator('[data-slot="tone-trigger"]').innerText()).toContain("Formal");

    // Typing it back keeps the choice on it.
    await field.fill(label === "Tone name" ? "Formal again" : "Fuller sentences.");
    await field.blur();
    await expect.poll(async () => ((await shell.settings()).customTones as Array<{ id: string }>)[0]?.id).toBe("t1");
    expect((await shell.settings()).tone).toBe("custom:t1");

    // Leaving the tab and coming back shows the tone, not a gap.
    await field.fill("");
    await field.blur();
    await page.getByRole("tab", { name: "General" }).click();
    await page.getByRole("tab", { name: "Writing" }).click();
    await expect.poll(() => page.locator('[data-slot="custom-tone"]').count()).toBe(2);
    expect(((await shell.settings()).customTones as Array<{ id: string }>).map((t) => t.id)).toEqual(["t1", "t2"]);
    await page.close();
  });

  it("reads the account again each time the window is shown, and an edit then keeps what another computer added", async () => {
    const FORMAL = { id: "t1", name: "Formal", instructions: "Full sentences." };
    const CASUAL = { id: "t2", name: "Casual", instructions: "Loose." };
    const opened = await openSettings(
      signedInSeed({ stores: { "settings.json": {}, "learned-voice.json": { entries: [] } } }),
    );
    const { page, shell } = opened;
    const rows = { voice_samples: [{ samples: ["Mine"] }] as unknown[], custom_tones: [{ tones: [FORMAL] }] as unknown[] };
    const backend = await accountTables(page, rows);
    await page.getByRole("tab", { name: "Writing" }).click();
    const names = page.getByRole("textbox", { name: "Tone name" });
    await expect.poll(() => names.count()).toBe(1);

    // Hidden and shown again from the tray (no tab named) after another computer added a tone and a sample.
    rows.custom_tones = [{ tones: [FORMAL, CASUAL] }];
    rows.voice_samples = [{ samples: ["Mine", "Theirs"] }];
    await shell.dispatch("settings-show", { tab: null, aboutView: null, resumePopup: false, startSignIn: false });
    await expect.poll(() => names.count()).toBe(2);
    await expect.poll(() => page.getByRole("textbox", { name: "Voice sample" }).count()).toBe(2);

    // Another computer adds one more while the window stays open; the edit's save reads the row again.
    rows.custom_tones = [{ tones: [FORMAL, CASUAL, { id: "t3", name: "Third", instructions: "Third." }] }];
    const instructions = page.getByRole("textbox", { name: "Tone instructions" });
    await instructions.first().fill("Stiffer.");
    await instructions.first().blur();
    await expect
      .poll(() => (backend.upserts.at(-1) as { tones?: Array<{ id: string }> } | undefined)?.tones?.map((t) => t.id))
      .toEqual(["t1", "t2", "t3"]);
    expect(((await shell.settings()).customTones as Array<{ id: string }>).map((t) => t.id)).toEqual(["t1", "t2", "t3"]);
    await page.close();
  });

  it("follows a tone change made by the popup", async () => {
    const { page, shell } = await openWriting({ tone: "my-voice" });
    const trigger = page.locator('[data-slot="tone-trigger"]');
    await expect.poll(() => trigger.innerText()).toContain("My voice");
    await shell.writeStore("settings.json", "tone", "preset:direct");
    await expect.poll(() => trigger.innerText()).toContain("Direct");
    await page.close();
  });

  it("counts learned replies, resets them and toggles learning", async () => {
    const entry = { text: "Sure, Friday!", source: "capture", task: "suggest", createdAt: new Date().toISOString() };
    const { page, shell } = await openWriting({}, [entry]);
    const count = page.locator('[data-slot="learned-count"]');
    await expect.poll(() => count.innerText()).toBe("1 learned reply");
    await page.getByRole("button", { name: "Reset learned voice" }).click();
    await expect.poll(() => count.innerText()).toBe("0 learned replies");
    expect(await page.getByRole("button", { name: "Reset learned voice" }).isDisabled()).toBe(true);
    await expect.poll(async () => (await shell.storeContents("learned-voice.json"))?.entries).toEqual([]);
    await page.getByRole("checkbox", { name: "Learn from copied replies" }).click();
    await expect.poll(async () => (await shell.settings()).learnFromCopies).toBe(false);
    await page.close();
  });

  /**
   * Stands in for the account's two tables: reads answer `rows` once `read`
   * settles; writes are noted and answered with `upsertStatus`, and the ones
   * taken become the table's row. As the backend, an update changes the row
   * only where its `updated_at` filter still matches, and an insert fails
   * when there is a row.
   */
  async function accountTables(
    page: Page,
    rows: { voice_samples: unknown[]; custom_tones: unknown[] },
    read: Promise<unknown> = Promise.resolve(),
  ) {
    const backend = { upserts: [] as unknown[], upsertStatus: 201, reads: 0 };
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "*",
      "access-control-allow-methods": "GET, POST, PATCH, OPTIONS",
    };
    const reply = (route: Route, status: number, body: unknown) =>
      route.fulfill({ status, headers: { ...cors, "content-type": "application/json" }, body: JSON.stringify(body) });
    let stamps = Date.parse("2026-01-01T00:00:00.000Z");
    const stamped = (row: unknown) => ({ updated_at: new Date(stamps++).toISOString(), ...(row as object) }) as Record<string, unknown>;
    for (const table of ["voice_samples", "custom_tones"] as const) {
      rows[table] = rows[table].map(stamped);
      await page.route(`${AUTH_ORIGIN}/rest/v1/${table}*`, async (route) => {
        const request = route.request();
        if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
        if (request.method() === "GET") {
          await read;
          await reply(route, 200, rows[table]);
          backend.reads++;
          return;
        }
        const values = request.postDataJSON() as Record<string, unknown>;
        backend.upserts.push(values);
        if (backend.upsertStatus !== 201) return reply(route, backend.upsertStatus, { message: "boom" });
        const current = rows[table][0] as Record<string, unknown> | undefined;
        if (request.method() === "POST") {
          if (current !== undefined) return reply(route, 409, { code: "23505", message: "duplicate key" });
          rows[table] = [values];
          return reply(route, 201, [values]);
        }
        const filter = new URL(request.url()).searchParams.get("updated_at") ?? "";
        const matches = current !== undefined && `eq.${String(current.updated_at)}` === filter;
        if (matches) rows[table] = [{ ...current, ...values }];
        return reply(route, 200, matches ? [rows[table][0]] : []);
      });
    }
    // The test server's policy names no backend; let this page reach the stand-in.
    await page.route(
      (url) => url.pathname.endsWith(".html"),
      async (route) => {
        const response = await route.fetch();
        const headers = { ...response.headers() };
        const policy = headers["content-security-policy"];
        if (policy !== undefined) headers["content-security-policy"] = policy.replace("connect-src 'self'", `connect-src 'self' ${AUTH_ORIGIN}`);
        await route.fulfill({ response, headers });
      },
    );
    await page.reload();
    await page.getByRole("tablist").waitFor();
    return backend;
  }

  it("signed in: shows the account's samples over local ones it already had and backs up each save", async () => {
    const opened = await openSettings(
      signedInSeed({
        stores: {
          "settings.json": { voiceSamples: ["Local one"], voiceSamplesSynced: true },
          "learned-voice.json": { entries: [] },
        },
      }),
    );
    const { page, shell } = opened;
    const backend = await accountTables(page, {
      voice_samples: [{ samples: ["<sample>From the account</sample>", 7] }],
      custom_tones: [],
    });
    const { upserts } = backend;
    await page.getByRole("tab", { name: "Writing" }).click();
    const samples = page.getByRole("textbox", { name: "Voice sample" });
    await expect.poll(() => samples.first().inputValue()).toBe("From the account");
    expect(await samples.count()).toBe(1);
    expect((await shell.settings()).voiceSamples).toEqual(["From the account"]);

    await samples.first().fill("Edited here");
    await samples.first().blur();
    await expect.poll(() => upserts.length).toBe(1);
    expect(upserts[0]).toMatchObject({ samples: ["Edited here"] });
    const note = page.getByText("Saved on this computer, but not synced. Sign in and edit again to back them up.");
    expect(await note.count()).toBe(0);

    backend.upsertStatus = 500;
    await samples.first().fill("Edited again");
    await samples.first().blur();
    await note.waitFor();
    expect((await shell.settings()).voiceSamples).toEqual(["Edited again"]);
    await page.close();
  });

  it("signed in to an account whose rows are empty: tones and samples never synced stay, in Settings, the account and the popup's tone menu", async () => {
    const TONE = { id: "t1", name: "Blunt", instructions: "Short sentences." };
    const { page, shell } = await openSettings(
      signedInSeed({
        stores: {
          "settings.json": { voiceSamples: ["Local one"], customTones: [TONE], tone: "custom:t1" },
          "learned-voice.json": { entries: [] },
        },
      }),
    );
    const backend = await accountTables(page, { voice_samples: [{ samples: [] }], custom_tones: [{ tones: [] }] });
    await page.getByRole("tab", { name: "Writing" }).click();
    await expect.poll(() => backend.reads).toBeGreaterThanOrEqual(2);
    // Time for a late save of the empty lists to land.
    await page.waitForTimeout(300);
    const stored = await shell.settings();
    expect([stored.customTones, stored.voiceSamples]).toEqual([[TONE], ["Local one"]]);
    expect(await page.getByRole("textbox", { name: "Tone name" }).inputValue()).toBe("Blunt");
    expect(await page.locator('[data-slot="custom-tone"]').getByText("Active").count()).toBe(1);
    expect(await page.getByRole("textbox", { name: "Voice sample" }).inputValue()).toBe("Local one");
    // The account is sent what it never had.
    expect(backend.upserts).toEqual(
      expect.arrayContaining([expect.objectContaining({ tones: [TONE] }), expect.objectContaining({ samples: ["Local one"] })]),
    );
    await page.close();

    const popup = await browser.open("popup", { seed: signedInSeed({ stores: { "settings.json": stored } }) });
    const trigger = popup.page.getByRole("combobox", { name: "Tone" });
    await expect.poll(() => trigger.innerText()).toContain("Blunt");
    await trigger.click();
    expect(await popup.page.locator('[data-slot="tone-item"]').allInnerTexts()).toContainEqual(expect.stringContaining("Blunt"));
    await popup.page.close();
  });

  it("signed in, with one tone and one sample damaged in the file: shows every entry, keeps the choice and sends no deletion", async () => {
    const user = "00000000-0000-4000-8000-000000000001";
    const FORMAL = { id: "t1", name: "Formal", instructions: "Full sentences." };
    const BLUNT = { id: "t2", name: "Blunt", instructions: "Short sentences." };
    const samples = ["Sounds good", "On my way"];
    const { page, shell } = await openSettings(
      signedInSeed({
        stores: {
          "settings.json": {
            tone: "custom:t2",
            customTones: [FORMAL, { name: BLUNT.name, instructions: BLUNT.instructions }],
            customTonesSynced: true,
            customTonesInAccount: { userId: user, list: [FORMAL, BLUNT] },
            voiceSamples: ["Sounds good", null],
            voiceSamplesSynced: true,
            voiceSamplesInAccount: { userId: user, list: samples },
          },
          "learned-voice.json": { entries: [] },
        },
      }),
    );
    const backend = await accountTables(page, { voice_samples: [{ samples }], custom_tones: [{ tones: [FORMAL, BLUNT] }] });
    await page.getByRole("tab", { name: "Writing" }).click();
    await expect.poll(() => backend.reads).toBeGreaterThanOrEqual(2);
    const names = page.getByRole("textbox", { name: "Tone name" });
    await expect.poll(() => names.count()).toBe(2);
    expect([await names.nth(0).inputValue(), await names.nth(1).inputValue()]).toEqual(["Formal", "Blunt"]);
    const active = page.locator('[data-slot="custom-tone"]').filter({ hasText: "Active" });
    expect(await active.count()).toBe(1);
    expect(await active.getByRole("textbox", { name: "Tone name" }).inputValue()).toBe("Blunt");
    const shown = page.getByRole("textbox", { name: "Voice sample" });
    await expect.poll(() => shown.count()).toBe(2);
    expect([await shown.nth(0).inputValue(), await shown.nth(1).inputValue()]).toEqual(samples);
    // Time for a late write to land.
    await page.waitForTimeout(300);
    expect(backend.upserts).toEqual([]);
    const stored = await shell.settings();
    expect([stored.customTones, stored.voiceSamples, stored.tone]).toEqual([[FORMAL, BLUNT], samples, "custom:t2"]);
    await page.close();
  });

  it("signed in to an account with entries: keeps the account's and this computer's, and keeps here and names what does not fit", async () => {
    const theirs = Array.from({ length: 19 }, (_, i) => ({ id: `a${i}`, name: `Theirs ${i}`, instructions: "Theirs." }));
    const mine = [
      { id: "m1", name: "Blunt", instructions: "Short sentences." },
      { id: "m2", name: "Snarky", instructions: "Dry." },
    ];
    const { page, shell } = await openSettings(
      signedInSeed({
        stores: {
          "settings.json": { voiceSamples: ["Mine one", "Mine two"], customTones: mine, tone: "custom:m2" },
          "learned-voice.json": { entries: [] },
        },
      }),
    );
    const backend = await accountTables(page, {
      voice_samples: [{ samples: ["Theirs one", "Theirs two", "Theirs three", "Theirs four"] }],
      custom_tones: [{ tones: theirs }],
    });
    await page.getByRole("tab", { name: "Writing" }).click();
    const sent = { samples: ["Theirs one", "Theirs two", "Theirs three", "Theirs four", "Mine one"], tones: [...theirs, mine[0]] };
    const kept = { samples: [...sent.samples, "Mine two"], tones: [...sent.tones, mine[1]] };
    await expect
      .poll(async () => {
        const stored = await shell.settings();
        return { samples: stored.voiceSamples, tones: stored.customTones };
      })
      .toEqual(kept);
    await expect
      .poll(() => backend.upserts)
      .toEqual(expect.arrayContaining([expect.objectContaining({ samples: sent.samples }), expect.objectContaining({ tones: sent.tones })]));
    const samplesNote = page.getByText(
      "Kept on this computer only, since 5 is the most samples your account can keep: “Mine two”. Remove a sample to make room.",
    );
    const tonesNote = page.getByText(
      "Kept on this computer only, since 20 is the most tones your account can keep: Snarky. Remove a tone to make room.",
    );
    await samplesNote.waitFor();
    await tonesNote.waitFor();
    // Nothing is dropped: every entry stays editable here, and the chosen tone stays chosen.
    expect(await page.getByRole("textbox", { name: "Voice sample" }).count()).toBe(6);
    expect(await page.getByRole("textbox", { name: "Tone name" }).count()).toBe(21);
    expect((await shell.settings()).tone).toBe("custom:m2");

    // An edit keeps them and the notes.
    const instructions = page.getByRole("textbox", { name: "Tone instructions" });
    await instructions.first().fill("Theirs, edited.");
    await instructions.first().blur();
    await expect.poll(() => backend.upserts.length).toBeGreaterThan(2);
    await expect.poll(async () => ((await shell.settings()).customTones as unknown[]).length).toBe(21);
    expect(await tonesNote.count()).toBe(1);
    expect(await samplesNote.count()).toBe(1);

    // Removing one of the account's makes room for the one kept here.
    await page.getByRole("button", { name: "Remove sample" }).first().click();
    await expect
      .poll(() => backend.upserts.at(-1))
      .toMatchObject({ samples: ["Theirs two", "Theirs three", "Theirs four", "Mine one", "Mine two"] });
    await expect.poll(() => samplesNote.count()).toBe(0);
    await page.close();
  });

  it("signed in: an edit made while the account's lists are on their way keeps the edit and the account's entries", async () => {
    const TONE = { id: "t1", name: "Blunt", instructions: "Short sentences." };
    const OLD = { id: "t9", name: "Old tone", instructions: "From before." };
    const { page, shell } = await openSettings(
      signedInSeed({
        stores: {
          "settings.json": { voiceSamples: ["Local one"], customTones: [TONE] },
          "learned-voice.json": { entries: [] },
        },
      }),
    );
    let answerReads!: () => void;
    const backend = await accountTables(
      page,
      { voice_samples: [{ samples: ["Old from the account"] }], custom_tones: [{ tones: [OLD] }] },
      new Promise<void>((resolve) => (answerReads = resolve)),
    );
    await page.getByRole("tab", { name: "Writing" }).click();
    const samples = page.getByRole("textbox", { name: "Voice sample" });
    await expect.poll(() => samples.first().inputValue()).toBe("Local one");
    await samples.first().fill("Edited here");
    await samples.first().blur();
    const names = page.getByRole("textbox", { name: "Tone name" });
    await names.first().fill("Blunter");
    await names.first().blur();
    await expect
      .poll(async () => [(await shell.settings()).voiceSamples, (await shell.settings()).customTones])
      .toEqual([["Edited here"], [{ ...TONE, name: "Blunter" }]]);

    answerReads();
    const merged = [["Old from the account", "Edited here"], [OLD, { ...TONE, name: "Blunter" }]];
    await expect
      .poll(async () => [(await shell.settings()).voiceSamples, (await shell.settings()).customTones])
      .toEqual(merged);
    // Settings are saved before the two writes reach the account.
    await expect
      .poll(() => backend.upserts.slice(-2).map((row) => (row as { samples?: unknown }).samples ?? (row as { tones?: unknown }).tones))
      .toEqual(expect.arrayContaining(merged));
    await expect.poll(() => samples.evaluateAll((fields) => fields.map((f) => (f as HTMLTextAreaElement).value))).toEqual(merged[0]);
    await expect.poll(() => names.evaluateAll((fields) => fields.map((f) => (f as HTMLInputElement).value))).toEqual(["Old tone", "Blunter"]);
    await page.close();
  });
});
