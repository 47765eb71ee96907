// The recent-drafts sidebar in Chromium with the fake shell: listing and its
// row texts, the current session, opening, new, deleting, clearing, the empty
// states and its height requests.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { launchBrowser, type OpenOptions, type PageBrowser } from "./harness/browser.ts";
import { fakeShell, settled } from "./harness/fake.ts";
import { doubleClickAcrossChange, pointInside } from "./pointer.ts";
import { KEYS_AFTER_ASKING, LONG_DOUBLE_CLICK_MS, pressAfterAsking } from "./keys-after-asking.ts";
import { DEFAULT_DOUBLE_CLICK_MS } from "../../src/shell/pointer.ts";
import { hoverTooltip, leave } from "./tooltips.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const control = <T>(page: Page, run: (c: FakeShellControl) => T) =>
  page.evaluate(`(${run.toString()})(window.__QUILLORY_FAKE__)`) as Promise<T>;
const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd);

const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();
const compose = (id: string, draft: string, over: Record<string, unknown> = {}) => ({
  id,
  createdAt: minutesAgo(60 * 24 * 30),
  updatedAt: minutesAgo(5),
  source: "compose",
  task: "variations",
  thumbnails: [],
  draft,
  items: [],
  copiedText: null,
  copiedIndex: null,
  composeState: { view: "draft" },
  ...over,
});
const CAPTURE = { ...compose("cap", "not a draft"), source: "capture", task: "suggest", composeState: undefined };

function open(entries: unknown[], settings: Record<string, unknown> = {}, options: OpenOptions = {}, lateAnswers: string[] = []) {
  const seed: FakeSeed = {
    label: "compose-history",
    stores: { "history.json": { entries }, "settings.json": settings },
    lateAnswers,
  };
  return browser.open("compose-history", { ...options, seed });
}

const rows = (page: Page) => page.locator("[data-draft-id]");
const focusedButton = (page: Page) =>
  page.evaluate(() => (document.activeElement instanceof HTMLButtonElement ? document.activeElement.textContent : null));

describe("recent drafts", () => {
  it("lists compose drafts with their title, status and age, and marks the current session", async () => {
    const { page, problems } = await open([
      compose("a", "  Lunch   plan\nsecond line", { composeState: { view: "refine", refineText: "x" }, items: [{ text: "x" }] }),
      compose("b", "   "),
      CAPTURE,
      compose("c", "Quarterly note", { items: [{ text: "done" }], composeState: { view: "results" }, updatedAt: minutesAgo(3 * 60 * 24) }),
      compose("d", "Just a thought"),
    ]);
    await expect.poll(() => rows(page).count()).toBe(3);
    expect(await rows(page).evaluateAll((els) => els.map((el) => el.textContent))).toEqual([
      "Lunch planEditing·5m",
      "Quarterly noteGenerated·3d",
      "Just a thoughtDraft·5m",
    ]);
    // The first row is selected until the popup names its session.
    expect(await rows(page).first().getAttribute("data-selected")).toBe("true");
    await control(page, (c) => c.dispatch("compose-session-active", { id: "c" }));
    await page.locator('[data-draft-id="c"]').getByRole("img", { name: "Current session" }).waitFor();
    expect(await page.locator('[data-draft-id="c"]').getAttribute("data-selected")).toBe("true");
    await expect.poll(async () => (await callsOf(page, "set_compose_history_height")).length).toBeGreaterThan(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("opens a clicked row and starts a new session from the plus button and the keys", async () => {
    const { page } = await open([compose("a", "One"), compose("b", "Two")]);
    await rows(page).nth(1).click();
    await expect.poll(() => callsOf(page, "focus_compose_popup")).toHaveLength(1);
    expect(await callsOf(page, "event:emit_to")).toEqual([
      { target: "popup", event: "compose-session-open", payload: { id: "b" } },
    ]);
    await page.getByRole("button", { name: "New compose" }).click();
    await page.keyboard.press("Control+N");
    await expect.poll(() => callsOf(page, "focus_compose_popup")).toHaveLength(3);
    expect((await callsOf(page, "event:emit_to")).slice(1)).toEqual([
      { target: "popup", event: "compose-session-new", payload: { discardCurrent: false } },
      { target: "popup", event: "compose-session-new", payload: { discardCurrent: false } },
    ]);
    // Up from the second row, then Enter opens the first.
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "event:emit_to")).at(-1)).toEqual({
      target: "popup",
      event: "compose-session-open",
      payload: { id: "a" },
    });
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "hide_popup")).toHaveLength(1);
    await page.close();
  });

  it("deleting the current session's row starts a new one without saving it; other rows leave the popup alone", async () => {
    const { page } = await open([compose("a", "One"), compose("b", "Two")]);
    await expect.poll(() => rows(page).count()).toBe(2);
    await control(page, (c) => c.dispatch("compose-session-active", { id: "a" }));
    await page.getByRole("button", { name: "Delete Two" }).click({ force: true });
    await expect.poll(() => rows(page).count()).toBe(1);
    expect(await callsOf(page, "event:emit_to")).toEqual([]);
    await page.getByRole("button", { name: "Delete One" }).click({ force: true });
    await expect.poll(() => callsOf(page, "event:emit_to")).toEqual([
      { target: "popup", event: "compose-session-new", payload: { discardCurrent: true } },
    ]);
    await page.getByText("No previous drafts").waitFor();
    await page.close();
  });

  it("clears drafts after confirmation, keeps capture entries, and Escape only closes the question", async () => {
    const { page } = await open([compose("a", "One"), CAPTURE, compose("b", "Two"), compose("c", "Three")]);
    await control(page, (c) => c.dispatch("compose-session-active", { id: "a" }));
    await page.getByRole("button", { name: "Clear Draft History" }).click();
    await page.getByText("Clear 3 drafts?").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Clear Draft History" }).waitFor();
    expect(await callsOf(page, "hide_popup")).toEqual([]);

    await page.getByRole("button", { name: "Clear Draft History" }).click();
    // A click on Clear right after the question came would be part of a double click.
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByText("No previous drafts").waitFor();
    const stored = await control(page, (c) => c.storeContents("history.json"));
    expect((stored?.entries as Array<{ id: string }>).map((e) => e.id)).toEqual(["cap"]);
    expect(await callsOf(page, "event:emit_to")).toEqual([
      { target: "popup", event: "compose-session-new", payload: { discardCurrent: true } },
    ]);
    await page.close();
  });

  it("clearing leaves the popup's draft alone when it was never stored (history off)", async () => {
    const { page } = await open([compose("a", "One"), compose("b", "Two")], { historyEnabled: false });
    await control(page, (c) => c.dispatch("compose-session-active", { id: "unsaved" }));
    await page.getByRole("button", { name: "Clear Draft History" }).click();
    await page.getByRole("button", { name: "Clear", exact: true }).focus();
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.keyboard.press("Enter");
    await page.getByText("History is off").waitFor();
    expect(await callsOf(page, "event:emit_to")).toEqual([]);
    expect(await callsOf(page, "focus_compose_popup")).toEqual([]);
    await page.close();
  });

  it.each([
    ["a double click", 2],
    ["a second click within the double-click time", 1],
  ] as const)("%s on Clear Draft History only asks: the Clear under the pointer is not answered", async (_name, count) => {
    const { page } = await open([compose("a", "One"), compose("b", "Two")]);
    await control(page, (c) => c.dispatch("compose-session-active", { id: "a" }));
    await expect.poll(() => rows(page).count()).toBe(2);
    const clear = page.getByRole("button", { name: "Clear", exact: true });
    await doubleClickAcrossChange(
      page,
      page.getByRole("button", { name: "Clear Draft History" }),
      async (point) => {
        await clear.waitFor();
        expect(await pointInside(clear, point)).toBe(true);
      },
      { across: 0.95, count },
    );
    await page.waitForTimeout(300);
    expect(await callsOf(page, "store:set")).toEqual([]);
    expect(await callsOf(page, "event:emit_to")).toEqual([]);
    expect(await rows(page).count()).toBe(2);
    await page.close();
  });

  // A key that opened the question is followed by others: none of them, and
  // no Enter on the page itself, may clear, nor open a draft instead.
  it.each(KEYS_AFTER_ASKING)("%s on a focused Clear Draft History clears nothing", async (_name, after, question) => {
    const { page } = await open([compose("a", "One"), CAPTURE, compose("b", "Two")], {}, { doubleClickMs: LONG_DOUBLE_CLICK_MS });
    await control(page, (c) => c.dispatch("compose-session-active", { id: "a" }));
    await expect.poll(() => rows(page).count()).toBe(2);
    await page.getByRole("button", { name: "Clear Draft History" }).focus();
    await page.keyboard.press("Enter");
    await pressAfterAsking(page, after);
    await page.waitForTimeout(300);
    expect(await callsOf(page, "store:set")).toEqual([]);
    expect(await callsOf(page, "event:emit_to")).toEqual([]);
    expect(await rows(page).count()).toBe(2);
    expect(await page.getByText("Clear 2 drafts?").count()).toBe(question === "open" ? 1 : 0);
    await page.close();
  });

  it("asks before clearing, but Enter clears only when it is meant for the question", async () => {
    const { page } = await open([compose("a", "One"), CAPTURE, compose("b", "Two")]);
    await expect.poll(() => rows(page).count()).toBe(2);
    const question = page.getByText("Clear 2 drafts?");
    const ask = async () => {
      await page.getByRole("button", { name: "Clear Draft History" }).click();
      await question.waitFor();
    };

    // The question takes the focus on Cancel, and Enter there cancels once the double-click time is over.
    await ask();
    await expect.poll(() => focusedButton(page)).toBe("Cancel");
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Clear Draft History" }).waitFor();

    // Moving through the list closes the question, and Enter then opens the draft.
    await ask();
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => question.count()).toBe(0);
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "event:emit_to")).toEqual([
      { target: "popup", event: "compose-session-open", payload: { id: "b" } },
    ]);

    // Enter on the focused Clear button clears.
    await ask();
    await page.getByRole("button", { name: "Clear", exact: true }).focus();
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.keyboard.press("Enter");
    await page.getByText("No previous drafts").waitFor();
    const stored = await control(page, (c) => c.storeContents("history.json"));
    expect((stored?.entries as Array<{ id: string }>).map((e) => e.id)).toEqual(["cap"]);
    await page.close();
  });

  it("Enter on a focused row opens that row, and on a focused button does what the button does", async () => {
    const { page } = await open([compose("a", "One"), compose("b", "Two"), compose("c", "Three")]);
    await expect.poll(() => rows(page).count()).toBe(3);
    const emitted = () => callsOf(page, "event:emit_to");

    await page.locator('[data-draft-id="c"]').focus();
    await page.keyboard.press("Enter");
    await expect.poll(emitted).toEqual([{ target: "popup", event: "compose-session-open", payload: { id: "c" } }]);
    // The focus follows the arrows, so Enter opens the row shown selected.
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await emitted()).at(-1)).toEqual({
      target: "popup",
      event: "compose-session-open",
      payload: { id: "b" },
    });

    await page.getByRole("button", { name: "Delete One" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => rows(page).count()).toBe(2);
    await page.getByRole("button", { name: "New compose" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await emitted()).at(-1)).toEqual({
      target: "popup",
      event: "compose-session-new",
      payload: { discardCurrent: false },
    });
    expect(await emitted()).toHaveLength(3);
    await page.getByRole("button", { name: "Clear Draft History" }).focus();
    await page.keyboard.press("Enter");
    await page.getByText("Clear 2 drafts?").waitFor();
    expect(await emitted()).toHaveLength(3);
    await page.close();
  });

  it("deletes one draft on a double click, though the next row's trash slides under the pointer", async () => {
    const { page } = await open([compose("a", "One"), compose("b", "Two"), compose("c", "Three")]);
    await expect.poll(() => rows(page).count()).toBe(3);
    await page.locator('[data-draft-id="b"]').hover();
    await doubleClickAcrossChange(page, page.getByRole("button", { name: "Delete Two" }), async () => {
      await expect.poll(() => rows(page).count()).toBe(2);
    });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const stored = await control(page, (c) => c.storeContents("history.json"));
    expect((stored?.entries as Array<{ id: string }>).map((e) => e.id)).toEqual(["a", "c"]);
    await page.close();
  });

  it("reads the ages afresh whenever the panel comes up", async () => {
    const { page } = await open([compose("a", "One", { updatedAt: new Date().toISOString() })]);
    const age = () => rows(page).first().evaluate((row) => row.textContent);
    await control(page, (c) => c.dispatch("compose-session-active", { id: "a" }));
    await page.locator('[data-draft-id="a"]').getByRole("img", { name: "Current session" }).waitFor();
    expect(await age()).toBe("OneDraft·Now");
    const later = (minutes: number) =>
      page.evaluate((ms) => {
        const real = Date.now.bind(Date);
        Date.now = () => real() + ms;
      }, minutes * 60_000);

    // A compose start announces the same session again as the panel comes up with the popup.
    await later(5);
    await control(page, (c) => c.dispatch("compose-session-active", { id: "a" }));
    await expect.poll(age).toBe("OneDraft·5m");
    // Ordered out and in again.
    await later(10);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await expect.poll(age).toBe("OneDraft·15m");
    await page.close();
  });

  it("keeps a draft saved while its first read was answering: the older answer comes after the change", async () => {
    const { page } = await open([], {}, {}, ["store:get"]);
    await expect.poll(async () => (await callsOf(page, "store:get")).some((call) => call.key === "entries")).toBe(true);
    await fakeShell(page).writeStore("history.json", "entries", [compose("a", "Saved meanwhile")]);
    await expect.poll(() => rows(page).count()).toBe(1);
    await fakeShell(page).release("store:get");
    await settled(page);
    expect(await rows(page).count()).toBe(1);
    await page.getByRole("button", { name: "Clear Draft History" }).waitFor();
    await page.close();
  });

  it("says history is off when it is and nothing is stored", async () => {
    const { page } = await open([], { historyEnabled: false });
    await page.getByText("History is off").waitFor();
    await page.getByText("Turn History on in Settings to save new drafts.").waitFor();
    expect(await page.getByRole("button", { name: "Clear Draft History" }).count()).toBe(0);
    await page.close();
  });
});

describe("tooltips", () => {
  const MAC_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

  it.each([
    ["Linux", undefined, "Ctrl+N", { text: ["Clear drafts"], keys: ["Enter"] }],
    ["macOS", MAC_AGENT, "⌘N", { text: ["Clear drafts", "or"], keys: ["Enter", "⌘⌫"] }],
  ] as const)("names the keys of new, cancel and clear on %s", async (_name, userAgent, newKeys, clearTip) => {
    const { page, problems } = await open([compose("a", "One")], {}, userAgent ? { userAgent } : {});
    expect(await hoverTooltip(page, page.getByRole("button", { name: "New compose" }))).toEqual({
      text: ["New compose"],
      keys: [newKeys],
    });
    await page.getByRole("button", { name: "Clear Draft History" }).click();
    await leave(page);
    expect(await hoverTooltip(page, page.getByRole("button", { name: "Cancel" }))).toEqual({
      text: ["Cancel"],
      keys: ["Esc"],
    });
    expect(await hoverTooltip(page, page.getByRole("button", { name: "Clear", exact: true }))).toEqual(clearTip);
    // Titles stay only where they are the text itself: the delete button and the question.
    expect(await page.locator("[title]").evaluateAll((els) => els.map((el) => el.getAttribute("title")))).toEqual([
      expect.any(String),
      "Delete draft",
      "Clear 1 draft?",
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
