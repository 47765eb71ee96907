// The History window in Chromium with the fake shell: the list and its
// detail, copying, deleting, clearing (with the learned voice) and keys.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { launchBrowser, type OpenedPage, type PageBrowser } from "./harness/browser.ts";
import { fakeShell, settled } from "./harness/fake.ts";
import { doubleClickAcrossChange, pointInside } from "./pointer.ts";
import { KEYS_AFTER_ASKING, LONG_DOUBLE_CLICK_MS, pressAfterAsking } from "./keys-after-asking.ts";
import { DEFAULT_DOUBLE_CLICK_MS } from "../../src/shell/pointer.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const MIN = 60_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
// A tiny real JPEG is not needed: the page only decides whether to show it.
const JPEG = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=";

const capture = {
  id: "c1",
  createdAt: ago(5 * MIN),
  source: "capture",
  task: "suggest",
  thumbnails: [
    { dataUrl: JPEG, width: 1, height: 1 },
    { dataUrl: "https://tracker.example/pixel.png", width: 1, height: 1 },
  ],
  hint: "warmer",
  items: [{ label: "Direct", text: "Friday works for me." }, { text: "Sure, Friday!" }],
  copiedText: "Sure, Friday!!",
  copiedIndex: 1,
};
const compose = {
  id: "d1",
  createdAt: ago(3 * 24 * 60 * MIN),
  source: "compose",
  task: "variations",
  thumbnails: [],
  draft: "can we push to next week",
  items: [{ text: "Could we push this to next week?" }],
  copiedText: null,
  copiedIndex: null,
};
const foreign = {
  id: "x1",
  createdAt: ago(90 * MIN),
  source: "capture",
  task: "suggest",
  thumbnails: [{ dataUrl: "data:text/html;base64,PHNjcmlwdD4=", width: 1, height: 1 }],
  items: [{ text: "Third one" }],
  copiedText: "Third one",
  copiedIndex: 5,
};

const learned = { entries: [{ text: "Sure, Friday!!", source: "capture", task: "suggest", createdAt: ago(MIN) }] };

function shellOf(page: Page) {
  type Control = FakeShellControl;
  return {
    callsOf: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).callsOf(c), cmd),
    clipboard: () => page.evaluate(() => [...(Reflect.get(window, "__QUILLORY_FAKE__") as Control).clipboard]),
    storeContents: (path: string) =>
      page.evaluate((p) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).storeContents(p), path),
    writeStore: (path: string, key: string, value: unknown) =>
      page.evaluate(
        ([p, k, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).writeStore(p, k, v),
        [path, key, value] as const,
      ),
    fail: (cmd: string, text: string) =>
      page.evaluate(([c, t]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).fail(c, t), [cmd, text] as const),
    answer: (cmd: string, value: unknown) =>
      page.evaluate(([c, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).answer(c, v), [cmd, value] as const),
  };
}

async function openHistory(entries: unknown[], seed: FakeSeed = {}, doubleClickMs?: number) {
  const opened: OpenedPage = await browser.open("history", {
    seed: { ...seed, stores: { "history.json": { entries }, "learned-voice.json": learned, ...seed.stores } },
    ...(doubleClickMs !== undefined ? { doubleClickMs } : {}),
  });
  const { page } = opened;
  return { ...opened, shell: shellOf(page) };
}

const rows = (page: Page) => page.locator('[data-slot="history-row"]');
const selectedRow = (page: Page) => page.locator('[data-slot="history-row"][aria-current="true"]');
const detail = (page: Page) => page.locator('[data-slot="history-detail"]');
const cards = (page: Page) => detail(page).locator('[data-slot="history-item"]');
const focusedButton = (page: Page) =>
  page.evaluate(() => (document.activeElement instanceof HTMLButtonElement ? document.activeElement.textContent : null));

describe("list and detail", () => {
  it("lists the sessions newest first and shows the first one", async () => {
    const { page, shell, problems } = await openHistory([capture, foreign, compose]);
    await expect.poll(() => rows(page).count()).toBe(3);
    expect(await rows(page).allInnerTexts()).toEqual([
      "Sure, Friday!!\nCapture · 5m ago",
      "Third one\nCapture · 1h ago",
      "Could we push this to next week?\nCompose · 3d ago",
    ]);
    expect(await selectedRow(page).innerText()).toContain("Sure, Friday!!");
    const titles = await shell.callsOf("window:set_title");
    expect(titles.length).toBeGreaterThan(0);
    expect(new Set(titles.map((t) => t.title))).toEqual(new Set(["History"]));

    // The edited copy gets its own card; the replies stay unmarked.
    expect(await cards(page).count()).toBe(3);
    expect(await cards(page).evaluateAll((list) => list.map((c) => c.getAttribute("data-copied")))).toEqual([
      "false",
      "false",
      "true",
    ]);
    expect(await cards(page).nth(2).textContent()).toBe("Copied (edited)Sure, Friday!!");
    expect(await detail(page).getByText("Steer:").count()).toBe(1);
    expect(await detail(page).getByText("Draft:").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows a thumbnail only from a data URL of an image type", async () => {
    const { page } = await openHistory([capture, foreign]);
    await expect.poll(() => rows(page).count()).toBe(2);
    const sources = await page.locator("img").evaluateAll((images) => images.map((i) => i.getAttribute("src")));
    // The row and the detail of the capture show its one image; nothing else reaches an <img>.
    expect(sources).toEqual([JPEG, JPEG]);
    await rows(page).nth(1).click();
    await expect.poll(() => detail(page).locator("img").count()).toBe(0);
    await page.close();
  });

  it("marks the item holding the copied text even when the stored index points elsewhere", async () => {
    const { page } = await openHistory([{ ...capture, copiedText: "Friday works for me.", copiedIndex: 1 }]);
    await expect.poll(() => cards(page).count()).toBe(2);
    expect(await cards(page).evaluateAll((list) => list.map((c) => c.getAttribute("data-copied")))).toEqual(["true", "false"]);
    expect(await cards(page).nth(0).getByText("Copied", { exact: true }).count()).toBe(1);
    await page.close();
  });

  it("follows changes of the file made by other pages", async () => {
    const { page, shell } = await openHistory([capture]);
    await expect.poll(() => rows(page).count()).toBe(1);
    await shell.writeStore("history.json", "entries", [compose, capture]);
    await expect.poll(() => rows(page).count()).toBe(2);
    // The selection stays on the entry that is still there.
    expect(await selectedRow(page).innerText()).toContain("Sure, Friday!!");
    await page.close();
  });

  it("keeps a session saved while its first read was answering: the older answer comes after the change", async () => {
    const { page, shell } = await openHistory([], { lateAnswers: ["store:get"] });
    await expect.poll(async () => (await shell.callsOf("store:get")).some((call) => call.key === "entries")).toBe(true);
    await shell.writeStore("history.json", "entries", [compose, capture]);
    await expect.poll(() => rows(page).count()).toBe(2);
    await fakeShell(page).release("store:get");
    await settled(page);
    expect(await rows(page).count()).toBe(2);
    await page.close();
  });

  // The window lives hidden from launch and keeps its page: whatever was
  // saved, selected, scrolled or deleted in between, each showing starts at
  // the newest session, at the top of the list.
  const numbered = (n: number) => ({ ...capture, id: `e${n}`, thumbnails: [], copiedText: null, items: [{ text: `Entry ${n}` }] });
  const newestFirst = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => numbered(to - i));
  it.each([
    ["the first entry ever saved was selected, then 30 more came", [], Array.from({ length: 31 }, (_, i) => newestFirst(1, i + 1)), null],
    ["the user left the last row selected, scrolled to the bottom", newestFirst(1, 30), [newestFirst(1, 31)], "e1"],
    ["the selected entry was deleted", newestFirst(1, 30), [newestFirst(1, 29).filter((e) => e.id !== "e5")], "e5"],
    ["nothing changed", newestFirst(1, 30), [], "e12"],
  ] as const)("shows the newest session whenever the window is shown: %s", async (_name, first, saves, picked) => {
    const { page, shell } = await openHistory([...first]);
    const setVisible = (visible: boolean) =>
      page.evaluate((state) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
        document.dispatchEvent(new Event("visibilitychange"));
      }, visible ? "visible" : "hidden");
    if (first.length > 0) await expect.poll(() => rows(page).count()).toBe(first.length);
    if (picked !== null) {
      await rows(page).nth(first.findIndex((e) => e.id === picked)).click();
      await expect.poll(() => cards(page).allInnerTexts()).toEqual([`Entry ${picked.slice(1)}`]);
      await page.locator('[data-slot="history-list"]').evaluate((list) => list.scrollTo({ top: list.scrollHeight }));
    }
    await setVisible(false);
    for (const list of saves) {
      await shell.writeStore("history.json", "entries", list);
      await expect.poll(() => rows(page).count()).toBe(list.length);
    }
    await setVisible(true);
    const newest = (saves.at(-1) ?? first)[0]!;
    await expect.poll(async () => (await selectedRow(page).innerText()).split("\n")[0]).toBe(newest.items[0]!.text);
    await expect.poll(() => cards(page).allInnerTexts()).toEqual([newest.items[0]!.text]);
    expect(await page.locator('[data-slot="history-list"]').evaluate((list) => list.scrollTop)).toBe(0);
    await page.close();
  });

  it("tells apart two entries of a damaged file that share one id", async () => {
    const twin = (text: string) => ({ ...capture, id: "same", copiedText: null, items: [{ text }] });
    const { page, shell } = await openHistory([twin("first twin"), twin("second twin"), foreign]);
    await expect.poll(() => rows(page).count()).toBe(3);
    await rows(page).nth(1).click();
    await expect.poll(() => cards(page).allInnerTexts()).toEqual(["second twin"]);
    expect(await page.locator('[data-slot="history-row"][aria-current="true"]').count()).toBe(1);
    await detail(page).getByRole("button", { name: "Delete entry" }).click();
    await expect.poll(() => rows(page).count()).toBe(2);
    const stored = (await shell.storeContents("history.json"))?.entries as Array<{ items: Array<{ text: string }> }>;
    expect(stored.map((e) => e.items[0]?.text)).toEqual(["first twin", "Third one"]);
    await page.close();
  });

  it("shows the empty state with the capture hot key", async () => {
    const { page } = await openHistory([], { stores: { "settings.json": { hotkey: "ctrl+shift+space" } } });
    const empty = page.locator('[data-slot="history-empty"]');
    await empty.waitFor();
    await expect.poll(() => empty.textContent()).toBe("No sessions yetPress Ctrl+Shift+Space to capture a reply. Sessions appear here.");
    expect(await empty.locator("kbd").textContent()).toBe("Ctrl+Shift+Space");
    await page.close();
  });

  it("stays on the loading placeholder when the list cannot be read", async () => {
    const { page } = await openHistory([capture], { failures: { "store:get": "store unavailable" } });
    await page.locator('[data-slot="history-loading"]').waitFor();
    expect(await rows(page).count()).toBe(0);
    await page.close();
  });
});

describe("actions", () => {
  it("copies a reply to the clipboard only, and says so", async () => {
    const { page, shell } = await openHistory([capture]);
    await expect.poll(() => cards(page).count()).toBe(3);
    const button = cards(page).nth(0).getByRole("button", { name: "Copy" });
    await button.click();
    await expect.poll(() => shell.clipboard()).toEqual(["Friday works for me."]);
    await cards(page).nth(0).getByRole("button", { name: "Copied" }).waitFor();
    await cards(page).nth(0).getByRole("button", { name: "Copy" }).waitFor();
    // Neither marked as copied nor learned from.
    expect((await shell.storeContents("history.json"))?.entries).toEqual([capture]);
    expect(await shell.callsOf("store:set")).toEqual([]);
    await page.close();
  });

  it("deletes the shown entry at once, then shows the first remaining one, then the empty state", async () => {
    const { page, shell } = await openHistory([capture, foreign]);
    await expect.poll(() => rows(page).count()).toBe(2);
    await rows(page).nth(1).click();
    await detail(page).getByRole("button", { name: "Delete entry" }).click();
    await expect.poll(() => rows(page).count()).toBe(1);
    expect(await selectedRow(page).innerText()).toContain("Sure, Friday!!");
    await detail(page).getByRole("button", { name: "Delete entry" }).click();
    await page.locator('[data-slot="history-empty"]').waitFor();
    expect((await shell.storeContents("history.json"))?.entries).toEqual([]);
    // The popup hears of each, so that it does not save a deleted draft back.
    await expect.poll(() => shell.callsOf("event:emit_to")).toEqual(
      ["x1", "c1"].map((id) => ({ target: "popup", event: "history-entries-deleted", payload: { ids: [id] } })),
    );
    await page.close();
  });

  it("asks before clearing; Escape backs out without hiding the window, Enter clears history and learned voice", async () => {
    const { page, shell } = await openHistory([capture, foreign, compose]);
    await expect.poll(() => rows(page).count()).toBe(3);
    await page.getByRole("button", { name: "Clear History" }).click();
    const question = page.locator('[data-slot="clear-confirmation"]');
    expect(await question.getByText("Clear 3 sessions?").getAttribute("title")).toBe(
      "Clear 3 sessions? Learned voice will also be cleared.",
    );
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Clear History" }).waitFor();
    expect(await shell.callsOf("hide_history")).toEqual([]);

    // The question takes the focus on Cancel; after the double-click time, Tab to Clear and Enter clears.
    await page.getByRole("button", { name: "Clear History" }).click();
    await expect.poll(() => focusedButton(page)).toBe("Cancel");
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.keyboard.press("Tab");
    expect(await focusedButton(page)).toBe("Clear");
    await page.keyboard.press("Enter");
    await page.locator('[data-slot="history-empty"]').waitFor();
    expect((await shell.storeContents("history.json"))?.entries).toEqual([]);
    expect((await shell.storeContents("learned-voice.json"))?.entries).toEqual([]);
    // The popup hears which entries went, not "everything": a draft it never stored stays.
    await expect.poll(() => shell.callsOf("event:emit_to")).toEqual([
      { target: "popup", event: "history-entries-deleted", payload: { ids: ["c1", "x1", "d1"] } },
    ]);
    await page.close();
  });

  it.each([
    ["a double click", 2],
    ["a second click within the double-click time", 1],
  ] as const)("%s on Clear History only asks: the Clear that appears under the pointer is not answered", async (_name, count) => {
    const { page, shell } = await openHistory([capture, foreign, compose]);
    await expect.poll(() => rows(page).count()).toBe(3);
    const clear = page.getByRole("button", { name: "Clear", exact: true });
    // Near its right end, where the question puts its Clear button.
    await doubleClickAcrossChange(
      page,
      page.getByRole("button", { name: "Clear History" }),
      async (point) => {
        await clear.waitFor();
        expect(await pointInside(clear, point)).toBe(true);
      },
      { across: 0.95, count },
    );
    await page.waitForTimeout(300);
    expect(await shell.callsOf("store:set")).toEqual([]);
    expect(await rows(page).count()).toBe(3);
    // Answered later, it clears.
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await clear.click();
    await page.locator('[data-slot="history-empty"]').waitFor();
    await page.close();
  });

  it("clears only when Enter is meant for the question: Cancel cancels, and turning away closes it", async () => {
    const { page, shell } = await openHistory([capture, foreign, compose]);
    await expect.poll(() => rows(page).count()).toBe(3);
    const question = page.locator('[data-slot="clear-confirmation"]');
    const ask = () => page.getByRole("button", { name: "Clear History" }).click();

    // Enter on the focused Cancel button cancels.
    await ask();
    await page.getByRole("button", { name: "Cancel" }).focus();
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Clear History" }).waitFor();

    // Picking another entry closes the question; Enter then belongs to that entry's Copy button.
    await ask();
    await rows(page).nth(1).click();
    await expect.poll(() => question.count()).toBe(0);
    await cards(page).nth(0).getByRole("button", { name: "Copy" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => shell.clipboard()).toEqual(["Third one"]);

    // The arrows move the selection and close the question too.
    await ask();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => question.count()).toBe(0);
    await page.keyboard.press("Enter");

    // Enter on the focused Clear button clears, once the double-click time is over.
    await ask();
    await page.getByRole("button", { name: "Clear", exact: true }).focus();
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.keyboard.press("Enter");
    await page.locator('[data-slot="history-empty"]').waitFor();
    expect(await shell.callsOf("store:set")).toHaveLength(2);
    expect((await shell.storeContents("learned-voice.json"))?.entries).toEqual([]);
    await page.close();
  });

  // A key that opened the question is followed by others: none of them, and
  // no Enter on the page itself, may clear.
  it.each(KEYS_AFTER_ASKING)("%s on a focused Clear History clears nothing", async (_name, after, question) => {
    const { page, shell } = await openHistory([capture, foreign, compose], {}, LONG_DOUBLE_CLICK_MS);
    await expect.poll(() => rows(page).count()).toBe(3);
    await page.getByRole("button", { name: "Clear History" }).focus();
    await page.keyboard.press("Enter");
    await pressAfterAsking(page, after);
    await page.waitForTimeout(300);
    expect(await shell.callsOf("store:set")).toEqual([]);
    expect(await rows(page).count()).toBe(3);
    expect(await page.locator('[data-slot="clear-confirmation"]').count()).toBe(question === "open" ? 1 : 0);
    if (question === "open" && !(after as readonly string[]).includes("blur")) expect(await focusedButton(page)).toMatch(/^(Cancel|Clear)$/);
    await page.close();
  });

  it("deletes one entry on a double click of its trash button", async () => {
    const entries = ["c1", "c2", "c3", "c4"].map((id) => ({ ...capture, id, copiedText: null, items: [{ text: id }] }));
    const { page, shell } = await openHistory(entries);
    await expect.poll(() => rows(page).count()).toBe(4);
    await rows(page).nth(2).click();
    await detail(page).getByText("c3").waitFor();
    await doubleClickAcrossChange(page, detail(page).getByRole("button", { name: "Delete entry" }), async () => {
      // The first entry is shown now, its trash button right under the pointer.
      await expect.poll(() => rows(page).count()).toBe(3);
      await detail(page).getByText("c1").waitFor();
    });
    // Store writes run in the page's microtasks; one more task lets any second delete reach the store.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(await shell.callsOf("store:set")).toHaveLength(1);
    const stored = (await shell.storeContents("history.json"))?.entries as Array<{ id: string }>;
    expect(stored.map((e) => e.id)).toEqual(["c1", "c2", "c4"]);
    await page.close();
  });

  it("keeps the question open when clearing fails, with its buttons usable again", async () => {
    const { page, shell } = await openHistory([capture]);
    await expect.poll(() => rows(page).count()).toBe(1);
    await shell.fail("store:set", "disk full");
    await page.getByRole("button", { name: "Clear History" }).click();
    await page.getByText("Clear 1 session?").waitFor();
    // A click on Clear right after the question came would be part of a double click.
    await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await expect.poll(async () => (await shell.callsOf("store:set")).length).toBe(2);
    await expect.poll(() => page.getByRole("button", { name: "Clear", exact: true }).isEnabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Cancel" }).isEnabled()).toBe(true);
    expect(await rows(page).count()).toBe(1);
    await page.close();
  });
});

describe("keys", () => {
  it("moves the selection with the arrows, stopping at either end", async () => {
    const { page } = await openHistory([capture, foreign, compose]);
    await expect.poll(() => selectedRow(page).count()).toBe(1);
    const selected = async () => (await selectedRow(page).innerText()).split("\n")[0];
    await page.keyboard.press("ArrowUp");
    expect(await selected()).toBe("Sure, Friday!!");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await selected()).toBe("Could we push this to next week?");
    await page.keyboard.press("ArrowUp");
    expect(await selected()).toBe("Third one");
    await page.close();
  });

  it.each([["Escape"], ["Control+w"]])("hides the window on %s", async (key) => {
    const { page, shell } = await openHistory([capture]);
    await expect.poll(() => rows(page).count()).toBe(1);
    await page.keyboard.press(key);
    await expect.poll(() => shell.callsOf("hide_history")).toEqual([{}]);
    await page.close();
  });
});
