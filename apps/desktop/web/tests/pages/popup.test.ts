// The popup's capture sessions in Chromium with the fake shell: the drain of
// hand-overs and its single reveal, the captured-context strip, the empty
// states, failures, the footer and the page error log.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeCall, FakeHandOver, FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { launchBrowser, type OpenedPage, type PageBrowser } from "./harness/browser.ts";
import { fakeShell, settled } from "./harness/fake.ts";
import { crop } from "./images.ts";
import { routeService, signedInSeed } from "../../src/testing/fake-service.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const CAPTURE_COMMANDS = new Set([
  "take_capture_ready",
  "get_captures",
  "get_medium_hint",
  "reveal_capture_popup",
  "add_context",
  "remove_capture",
  "hide_popup",
  "start_capture_cmd",
  "open_settings",
]);

const RED = crop(40, 30, [200, 40, 40]);
const BLUE = crop(64, 20, [40, 40, 200]);

/** The fake shell inside the page; each call runs there. */
function shellOf(page: Page) {
  type Control = FakeShellControl;
  const calls = () =>
    page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).calls.map((c) => ({ ...c })) as FakeCall[]);
  return {
    /** The capture-flow commands sent so far, in order. */
    captureCalls: async () => (await calls()).filter((c) => CAPTURE_COMMANDS.has(c.cmd)).map((c) => c.cmd),
    callsOf: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).callsOf(c), cmd),
    handOver: (handOver: FakeHandOver) =>
      page.evaluate((h) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).handOver(h), handOver),
    dispatch: (event: string) =>
      page.evaluate((e) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).dispatch(e), event),
    hold: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).hold(c), cmd),
    release: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).release(c), cmd),
    fail: (cmd: string, text: string) =>
      page.evaluate(([c, t]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).fail(c, t), [cmd, text] as const),
    storeContents: (path: string) =>
      page.evaluate((p) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).storeContents(p), path),
  };
}

/** A signed-in popup whose generation requests are held unanswered. */
async function openPopup(seed: FakeSeed = {}): Promise<OpenedPage & { shell: ReturnType<typeof shellOf> }> {
  const opened = await browser.open("popup", { seed: signedInSeed(seed) });
  await routeService(opened.page, opened.problems);
  return { ...opened, shell: shellOf(opened.page) };
}

const status = (page: Page) => page.locator('[data-slot="main"]').getAttribute("data-status");
const regions = (page: Page) => page.getByRole("img", { name: /^captured region \d$/ });
const composer = (page: Page) => page.locator('[data-slot="message-composer"] textarea');
const modeSwitch = (page: Page) => page.getByRole("switch");
/** Lets every task the page has queued run, so "nothing more happened" can be checked. */
const quiet = (page: Page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));

describe("capture hand-over", () => {
  it("starts idle with nothing queued, showing the no-context state", async () => {
    const { page, shell, problems } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await page.getByText("No captured context").waitFor();
    expect(await page.getByRole("heading", { level: 2 }).textContent()).toBe("Suggested replies");
    expect(await composer(page).getAttribute("aria-label")).toBe("Tell Quillory how to steer the replies…");
    expect(await shell.captureCalls()).toEqual(["take_capture_ready"]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("takes it, fetches crops and hint together, reveals once, and shows skeleton slots while the request is out", async () => {
    const { page, shell, problems } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await shell.handOver({ captures: [RED, BLUE], medium: "slack" });

    await expect.poll(() => regions(page).count()).toBe(2);
    expect(await shell.captureCalls()).toEqual([
      "take_capture_ready",
      "take_capture_ready",
      "get_captures",
      "get_medium_hint",
      "reveal_capture_popup",
    ]);
    expect(await regions(page).nth(0).getAttribute("src")).toBe(`data:image/png;base64,${RED.base64}`);
    await page.getByText("Captured context · 2 regions").waitFor();
    expect(["preparing", "streaming"]).toContain(await status(page));
    expect(await page.locator('[data-slot="skeleton-card"]').count()).toBe(3);
    // The composer takes the focus once the crops are on screen.
    await expect.poll(() => composer(page).evaluate((el) => el === document.activeElement)).toBe(true);

    await quiet(page);
    expect(await shell.callsOf("reveal_capture_popup")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("folds notifications that arrive during a pass into exactly one more pass", async () => {
    const { page, shell } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await shell.hold("get_captures");
    await shell.handOver({ captures: [RED] });
    await expect.poll(async () => (await shell.callsOf("get_captures")).length).toBe(1);
    await shell.dispatch("capture-ready");
    await shell.dispatch("capture-ready");
    await quiet(page);
    await shell.release("get_captures");

    await expect.poll(async () => (await shell.callsOf("take_capture_ready")).length).toBe(3);
    await quiet(page);
    expect(await shell.captureCalls()).toEqual([
      "take_capture_ready",
      "take_capture_ready",
      "get_captures",
      "get_medium_hint",
      "reveal_capture_popup",
      "take_capture_ready",
    ]);
    expect(await regions(page).count()).toBe(1);
    await page.close();
  });

  it("drains a hand-over queued before the page started", async () => {
    const { page, shell } = await openPopup({ handOver: { captures: [BLUE] } });
    await expect.poll(() => regions(page).count()).toBe(1);
    await page.getByText("Captured context", { exact: true }).waitFor();
    expect(await shell.captureCalls()).toEqual(["take_capture_ready", "get_captures", "get_medium_hint", "reveal_capture_popup"]);
    await page.close();
  });

  it("keeps the user's input for an added region and resets it for a new capture", async () => {
    const { page, shell } = await openPopup({
      stores: { "settings.json": { defaultMode: "steer" } },
      handOver: { captures: [RED, BLUE] },
    });
    await expect.poll(() => regions(page).count()).toBe(2);
    // Idle again, so the presets can be used.
    await page.getByRole("button", { name: "Remove captured region 2" }).click();
    await expect.poll(() => status(page)).toBe("idle");

    await page.getByRole("switch", { name: "Switch to My Draft mode" }).click();
    await composer(page).fill("see you at noon");
    await page.getByRole("button", { name: "Warmer" }).click();

    await shell.handOver({ captures: [BLUE], additive: true });
    await expect.poll(() => regions(page).count()).toBe(2);
    expect(await modeSwitch(page).getAttribute("aria-checked")).toBe("true");
    expect(await composer(page).inputValue()).toBe("see you at noon");
    expect(await page.getByRole("button", { name: "Warmer" }).getAttribute("aria-pressed")).toBe("true");

    await shell.handOver({ captures: [BLUE] });
    await expect.poll(() => regions(page).count()).toBe(1);
    expect(await modeSwitch(page).getAttribute("aria-checked")).toBe("false");
    expect(await composer(page).inputValue()).toBe("");
    expect(await page.getByRole("group", { name: "Steer presets" }).count()).toBe(0);
    await page.close();
  });

  it("drops the crops of a hand-over hidden while they were fetched, and stays preparing", async () => {
    const { page, shell } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await shell.hold("get_captures");
    await shell.handOver({ captures: [RED] });
    await expect.poll(async () => (await shell.callsOf("get_captures")).length).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => shell.callsOf("hide_popup")).toEqual([{ paste: false }]);
    await shell.release("get_captures");
    await quiet(page);
    expect(await regions(page).count()).toBe(0);
    expect(await status(page)).toBe("preparing");
    await page.close();
  });

  it.each([
    ["fetching the crops", "get_captures", "no captures"],
    ["the reveal", "reveal_capture_popup", "window error: the popup window is gone"],
  ])("shows a failure of %s in the general error card, without Retry", async (_name, cmd, text) => {
    const { page, shell, problems } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await shell.fail(cmd, text);
    await shell.handOver({ captures: [RED] });
    const card = page.getByRole("alert");
    await card.waitFor();
    expect(await card.getByRole("heading").textContent()).toBe("Something went wrong");
    expect(await card.getByText(text).count()).toBe(1);
    expect(await card.getByRole("button").count()).toBe(0);
    expect(await status(page)).toBe("error");
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("captured context", () => {
  it("removes one crop at a time, then shows the empty states without a new request", async () => {
    const { page, shell } = await openPopup({ handOver: { captures: [RED, BLUE] } });
    await expect.poll(() => regions(page).count()).toBe(2);

    await shell.hold("remove_capture");
    await page.getByRole("button", { name: "Remove captured region 1" }).click();
    await expect.poll(() => page.getByRole("button", { name: /^Remove captured region/ }).first().isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Remove captured region 2" }).isDisabled()).toBe(true);
    await shell.release("remove_capture");

    await expect.poll(() => regions(page).count()).toBe(1);
    expect(await regions(page).getAttribute("src")).toBe(`data:image/png;base64,${BLUE.base64}`);
    expect(await status(page)).toBe("idle");
    await page.getByText("Nothing to suggest yet").waitFor();

    await page.getByRole("button", { name: "Remove captured region 1" }).click();
    await page.getByText("No captured context").waitFor();
    expect(await shell.callsOf("remove_capture")).toEqual([{ index: 0 }, { index: 0 }]);
    expect(await shell.callsOf("get_captures")).toHaveLength(1);
    expect(await status(page)).toBe("idle");
    await page.close();
  });

  it("logs a failed removal and keeps the crops", async () => {
    const { page, shell, problems } = await openPopup({ handOver: { captures: [RED, BLUE] } });
    await expect.poll(() => regions(page).count()).toBe(2);
    await shell.fail("remove_capture", "capture index out of range");
    await page.getByRole("button", { name: "Remove captured region 2" }).click();
    await expect.poll(() => shell.callsOf("log:log")).toHaveLength(1);
    const [record] = await shell.callsOf("log:log");
    expect(record).toMatchObject({ level: 5, message: "Could not remove captured context: capture index out of range" });
    expect(String(record?.location)).toMatch(/^popup:/);
    expect(await regions(page).count()).toBe(2);
    expect(await page.getByRole("button", { name: "Remove captured region 2" }).isEnabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("adds context from the empty state and logs a refusal without what it carried", async () => {
    const { page, shell } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await shell.fail("add_context", "screen capture: http://127.0.0.1:51737/callback?code=s3cr3t-c0de");
    await page.getByRole("button", { name: "Add context" }).click();
    await expect.poll(() => shell.callsOf("log:log")).toHaveLength(1);
    const [record] = await shell.callsOf("log:log");
    expect(record?.message).toBe("Could not start additive capture: screen capture: <url>");
    expect(JSON.stringify(await shell.callsOf("log:log"))).not.toContain("s3cr3t");
    expect(await shell.callsOf("add_context")).toEqual([{}]);
    await page.close();
  });

  it("captures again: hides without arguments, then starts a new capture", async () => {
    const { page, shell } = await openPopup({ handOver: { captures: [RED, BLUE] } });
    await expect.poll(() => regions(page).count()).toBe(2);
    await page.getByRole("button", { name: "Remove captured region 1" }).click();
    await page.getByRole("button", { name: "Capture again" }).click();
    await expect.poll(() => shell.callsOf("start_capture_cmd")).toHaveLength(1);
    const calls = await shell.captureCalls();
    expect(calls.slice(-2)).toEqual(["hide_popup", "start_capture_cmd"]);
    expect(await shell.callsOf("hide_popup")).toEqual([{}]);
    // The screen waits for the new hand-over.
    expect(await regions(page).count()).toBe(1);
    await page.close();
  });
});

describe("footer", () => {
  it("carries steer text into My Draft, breaks lines with Shift+Enter and submits with Enter", async () => {
    const { page, shell } = await openPopup({ handOver: { captures: [RED, BLUE] } });
    await expect.poll(() => regions(page).count()).toBe(2);
    await page.getByRole("button", { name: "Remove captured region 2" }).click();
    await expect.poll(() => status(page)).toBe("idle");

    await composer(page).fill("mention friday");
    await page.keyboard.press("Control+m");
    expect(await modeSwitch(page).getAttribute("aria-label")).toBe("Switch to Steer mode");
    expect(await modeSwitch(page).textContent()).toBe("My Draft");
    expect(await composer(page).inputValue()).toBe("mention friday");
    expect(await composer(page).getAttribute("aria-label")).toBe("Write your rough reply…");

    await modeSwitch(page).click();
    await composer(page).fill("be brief");
    await composer(page).press("Shift+Enter");
    expect(await composer(page).inputValue()).toBe("be brief\n");
    await composer(page).press("Enter");
    // The request is out: busy, with skeleton slots, and the steer text is spent.
    await expect.poll(() => page.locator('[data-slot="cards"]').getAttribute("aria-busy")).toBe("true");
    expect(await page.locator('[data-slot="skeleton-card"]').count()).toBe(3);
    expect(await composer(page).inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Regenerate replies" }).isDisabled()).toBe(true);
    expect(await shell.callsOf("get_captures")).toHaveLength(1);
    await page.close();
  });

  it("keeps the default mode and tone changed while its first read was answering: the older answer comes after the change", async () => {
    const { page, shell } = await openPopup({ lateAnswers: ["store:get"] });
    await expect.poll(async () => (await shell.callsOf("store:get")).some((call) => call.key === "tone")).toBe(true);
    await fakeShell(page).writeStore("settings.json", "defaultMode", "draft");
    await fakeShell(page).writeStore("settings.json", "tone", "preset:direct");
    await shell.release("store:get");
    await settled(page);
    expect(await page.getByRole("combobox", { name: "Tone" }).textContent()).toContain("Direct");
    await shell.handOver({ captures: [BLUE] });
    await expect.poll(() => regions(page).count()).toBe(1);
    expect(await modeSwitch(page).getAttribute("aria-checked")).toBe("true");
    await page.close();
  });

  it("saves a tone chosen in the tone menu", async () => {
    const { page, shell } = await openPopup();
    await expect.poll(() => status(page)).toBe("idle");
    await page.getByRole("combobox", { name: "Tone" }).click();
    await page.getByRole("option", { name: /Direct/ }).click();
    await expect.poll(async () => (await shell.storeContents("settings.json"))?.tone).toBe("preset:direct");
    await page.close();
  });

  it("adds context with Ctrl+Shift+A and hides with Escape and Ctrl+W", async () => {
    const { page, shell } = await openPopup({ handOver: { captures: [RED, BLUE] } });
    await expect.poll(() => regions(page).count()).toBe(2);
    // Busy while the request is out: the shortcut waits.
    await page.keyboard.press("Control+Shift+A");
    await page.getByRole("button", { name: "Remove captured region 2" }).click();
    await expect.poll(() => status(page)).toBe("idle");
    await page.keyboard.press("Control+Shift+A");
    await expect.poll(() => shell.callsOf("add_context")).toHaveLength(1);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+w");
    await expect.poll(() => shell.callsOf("hide_popup")).toEqual([{ paste: false }, { paste: false }]);
    await page.close();
  });
});
