import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fakeShell, isDark } from "./harness/fake.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const MAC_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

const withTheme = (theme: unknown) => ({ stores: { "settings.json": { theme } } });

describe("theme", () => {
  it("follows the stored theme as it changes, and the system scheme only while it is system", async () => {
    const { page, problems } = await browser.open("settings", { seed: withTheme("light"), colorScheme: "dark" });
    const shell = fakeShell(page);
    await expect.poll(() => isDark(page)).toBe(false);

    await shell.writeStore("settings.json", "theme", "dark");
    await expect.poll(() => isDark(page)).toBe(true);
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForTimeout(50);
    expect(await isDark(page)).toBe(true);

    await shell.writeStore("settings.json", "theme", "system");
    await expect.poll(() => isDark(page)).toBe(false);
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => isDark(page)).toBe(true);

    // A deleted key reads as the default, "system".
    await page.emulateMedia({ colorScheme: "light" });
    await shell.writeStore("settings.json", "theme", "dark");
    await expect.poll(() => isDark(page)).toBe(true);
    await shell.writeStore("settings.json", "theme", undefined);
    await expect.poll(() => isDark(page)).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["compose-history", "dark", false, true],
    ["history", "light", true, false],
    ["popup", "system", true, false],
  ])("%s starts with its HTML's class and then applies a stored %s", async (label, theme, darkFromStart, darkAfter) => {
    const { page, problems } = await browser.open(label, { seed: withTheme(theme), colorScheme: "light" });
    const html = await (await page.request.get(page.url())).text();
    expect(/<html lang="en" class="dark">/.test(html)).toBe(darkFromStart);
    await expect.poll(() => isDark(page)).toBe(darkAfter);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("sets the window's own theme on macOS only, and shrugs off its failure", async () => {
    const mac = await browser.open("settings", {
      seed: { ...withTheme("dark"), failures: { "window:set_theme": "window theme unsupported" } },
      userAgent: MAC_AGENT,
      colorScheme: "light",
    });
    await expect.poll(() => fakeShell(mac.page).callsOf("window:set_theme")).toEqual([{ theme: "dark" }]);
    expect(await isDark(mac.page)).toBe(true);
    await fakeShell(mac.page).writeStore("settings.json", "theme", "system");
    await expect.poll(() => fakeShell(mac.page).callsOf("window:set_theme")).toEqual([{ theme: "dark" }, { theme: null }]);
    expect(mac.problems).toEqual([]);
    await mac.page.close();

    const linux = await browser.open("settings", { seed: withTheme("dark"), colorScheme: "light" });
    await expect.poll(() => isDark(linux.page)).toBe(true);
    expect(await fakeShell(linux.page).callsOf("window:set_theme")).toEqual([]);
    await linux.page.close();
  });

  it("opens settings.json once, with the defaults and automatic saving", async () => {
    const { page } = await browser.open("settings");
    const shell = fakeShell(page);
    await expect.poll(async () => (await shell.callsOf("store:get")).length).toBeGreaterThan(0);
    const loads = (await shell.callsOf("store:load")).filter((load) => load.path === "settings.json");
    expect(loads).toHaveLength(1);
    expect(loads[0]).toMatchObject({
      path: "settings.json",
      autoSave: true,
      defaults: { hotkey: "ctrl+alt+r", composeHotkey: "ctrl+alt+e", theme: "system", pasteOnCopy: true },
    });
    await page.close();
  });

  it("leaves the overlay dark and never reads the settings there", async () => {
    const { page, problems } = await browser.open("overlay", { seed: withTheme("light"), colorScheme: "light" });
    await expect.poll(() => page.locator("h1").textContent()).toBe("Select region");
    await page.waitForTimeout(50);
    expect(await isDark(page)).toBe(true);
    // The overlay talks to the shell about its frame only: no store, no window theme.
    const calls = await fakeShell(page).calls();
    expect(calls.filter(({ cmd }) => cmd.startsWith("store:") || cmd.startsWith("window:"))).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("keeps the page usable with its starting theme when the store is unavailable", async () => {
    const { page, problems } = await browser.open("feedback", {
      seed: { failures: { "store:load": "store unavailable" } },
      colorScheme: "light",
    });
    await expect.poll(() => page.locator("h1").textContent()).toBe("Give Feedback");
    expect(await isDark(page)).toBe(true);
    await expect.poll(() => problems.some((p) => p.includes("theme: settings unavailable"))).toBe(true);
    await page.close();
  });
});
