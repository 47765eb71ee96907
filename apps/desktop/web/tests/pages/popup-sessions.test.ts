// Whose session the popup works for, in Chromium with the fake shell and a
// scripted service: copying from and polishing a reopened draft, a compose
// start racing a capture hand-over, what a hide cancels, the autosave, the
// dates history keeps, the height commands and the drag region.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeHandOver, FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { repliesStream, routeService, signedInSeed, type FakeAnswer } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";
import { crop } from "./images.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

type Entry = Record<string, unknown> & { id: string };

const RED = crop(40, 30, [200, 40, 40]);

/** The fake shell inside the page; each call runs there. */
const shell = (page: Page) => ({
  calls: () => page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).calls.map((c) => ({ ...c }))),
  storeContents: (path: string) =>
    page.evaluate((p) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).storeContents(p), path),
  dispatch: (event: string, payload?: unknown) =>
    page.evaluate(
      ([e, p]) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).dispatch(e as string, p),
      [event, payload] as const,
    ),
  composeStart: () => page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).composeStart()),
  handOver: (handOver: FakeHandOver) =>
    page.evaluate((h) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).handOver(h), handOver),
  hold: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).hold(c), cmd),
  release: (cmd: string) =>
    page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).release(c), cmd),
});
const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd);
const history = async (page: Page) =>
  (((await shell(page).storeContents("history.json"))?.entries ?? []) as Entry[]);
const entryOf = async (page: Page, id: string) => (await history(page)).find((e) => e.id === id);
/** The history writes so far (the learned-voice file has entries too, without thumbnails). */
const historyWrites = async (page: Page) =>
  ((await callsOf(page, "store:set")) as Array<{ key: string; value: Array<{ thumbnails?: unknown }> }>).filter(
    (c) => c.key === "entries" && c.value.every((e) => e.thumbnails !== undefined),
  );
const activeIds = async (page: Page) =>
  ((await callsOf(page, "event:emit_to")) as Array<{ event: string; payload: { id: string } }>)
    .filter((c) => c.event === "compose-session-active")
    .map((c) => c.payload.id);
const analytics = async (page: Page) =>
  ((await callsOf(page, "track_analytics")) as Array<{ event: { name: string } }>).map((c) => c.event);
/** Lets every task the page has queued run, so "nothing more happened" can be checked. */
const quiet = (page: Page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));

const cards = (page: Page) => page.locator('[data-slot="reply-card"]');
const composer = (page: Page) => page.getByRole("textbox", { name: "Write your rough message…" });
const heading = (page: Page) => page.getByRole("heading", { level: 2 });

async function popup(seed: FakeSeed, answers: FakeAnswer[] = []) {
  const opened = await browser.open("popup", { seed: signedInSeed(seed) });
  const service = await routeService(opened.page, opened.problems, answers);
  return { ...opened, service };
}

/** A gate the test opens by hand. */
function gate() {
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { opened, open };
}

const storedDraft = (id: string, draft: string, items: string[], over: Record<string, unknown> = {}) => ({
  id,
  createdAt: "2026-04-01T00:00:00.000Z",
  updatedAt: "2026-04-02T00:00:00.000Z",
  source: "compose",
  task: "variations",
  thumbnails: [],
  draft,
  items: items.map((text) => ({ text })),
  copiedText: null,
  copiedIndex: null,
  composeState: { view: "results" },
  ...over,
});
const A_ID = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const B_ID = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

describe("reopened compose sessions", () => {
  it("copying a reopened draft marks that draft's entry, learns from it and closes the session", async () => {
    const a = storedDraft(A_ID, "draft a", ["Reply A"]);
    const b = storedDraft(B_ID, "draft b", ["Reply B1", "Reply B2"]);
    const { page, service, problems } = await popup(
      { composeStart: true, stores: { "history.json": { entries: [a, b] } } },
      [{ events: repliesStream(["Fresh reply"]) }],
    );
    // A draft of this page's own is polished first, so a session ran before B is opened.
    await composer(page).fill("a new draft");
    await composer(page).press("Enter");
    await cards(page).getByText("Fresh reply").waitFor();
    const [fresh] = await activeIds(page);
    await expect.poll(() => entryOf(page, fresh!)).toMatchObject({ items: [{ text: "Fresh reply" }] });

    await shell(page).dispatch("compose-session-open", { id: B_ID });
    await cards(page).getByText("Reply B2").waitFor();
    await expect.poll(() => cards(page).nth(1).getAttribute("data-copyable")).toBe("true");
    await cards(page).nth(1).click();
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: true }]);

    await expect.poll(() => entryOf(page, B_ID)).toMatchObject({ copiedText: "Reply B2", copiedIndex: 1 });
    expect(await entryOf(page, A_ID)).toEqual(a);
    expect(await entryOf(page, fresh!)).toMatchObject({ copiedText: null, items: [{ text: "Fresh reply" }] });
    expect((await analytics(page)).at(-1)).toEqual({
      name: "reply_copied",
      task: "variations",
      source: "compose",
      result_kind: "generated",
      rank: 2,
    });
    await expect
      .poll(async () => (await shell(page).storeContents("learned-voice.json"))?.entries)
      .toMatchObject([{ text: "Reply B2", source: "compose", task: "variations" }]);

    // The copied session is closed: the next compose start begins a new one.
    await shell(page).composeStart();
    await expect.poll(async () => (await activeIds(page)).length).toBe(3);
    expect((await activeIds(page)).at(-1)).not.toBe(B_ID);
    expect(await composer(page).inputValue()).toBe("");
    expect(service.requests).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("polishing a reopened, copied draft again forgets the old copy", async () => {
    const b = storedDraft(B_ID, "draft b", ["Reply B1", "Reply B2"], { copiedText: "Reply B2", copiedIndex: 1 });
    const { page, service } = await popup({ composeStart: true, stores: { "history.json": { entries: [b] } } }, [
      { events: repliesStream(["Polished again"]) },
    ]);
    await composer(page).waitFor();
    await shell(page).dispatch("compose-session-open", { id: B_ID });
    await expect.poll(() => composer(page).inputValue()).toBe("draft b");
    await composer(page).press("Enter");
    await cards(page).getByText("Polished again").waitFor();

    expect(service.requests[0]).toMatchObject({ path: "/v1/variations", body: { draft: "draft b" } });
    await expect.poll(() => entryOf(page, B_ID)).toMatchObject({ items: [{ text: "Polished again" }] });
    // The autosave follows the history write; both must agree.
    await expect.poll(async () => (await historyWrites(page)).length).toBeGreaterThanOrEqual(2);
    await quiet(page);
    expect(await entryOf(page, B_ID)).toMatchObject({ copiedText: null, copiedIndex: null });
    await page.close();
  });
});

describe("compose and capture", () => {
  it("a compose start while a hand-over's crops are fetched wins: no suggest view, no suggest request", async () => {
    const { page, service, problems } = await popup({});
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("idle");
    await shell(page).hold("get_captures");
    await shell(page).handOver({ captures: [RED] });
    await expect.poll(async () => (await callsOf(page, "get_captures")).length).toBe(1);
    await shell(page).composeStart();
    await composer(page).waitFor();
    await shell(page).release("get_captures");
    await quiet(page);
    await quiet(page);

    expect(await composer(page).isVisible()).toBe(true);
    expect(await heading(page).count()).toBe(0);
    expect(service.requests).toEqual([]);
    expect((await callsOf(page, "set_popup_layout")).at(-1)).toEqual({ layout: "compact", animated: false });
    // The session the sidebar was told about is the one open.
    await composer(page).fill("still composing");
    await page.keyboard.press("Escape");
    await expect.poll(() => history(page)).toMatchObject([{ id: (await activeIds(page))[0], draft: "still composing" }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("Improve draft without captures gets a compose session that the sidebar hears of and the autosave keeps", async () => {
    const { page, service } = await popup({}, [{ events: repliesStream(["Noon works."]) }]);
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("idle");
    await page.keyboard.press("Control+m");
    const footer = page.locator('[data-slot="message-composer"] textarea');
    await footer.fill("noon ok?");
    await footer.press("Enter");
    await cards(page).getByText("Noon works.").waitFor();

    expect(service.requests[0]?.path).toBe("/v1/variations");
    await expect.poll(() => activeIds(page)).toHaveLength(1);
    const [id] = await activeIds(page);
    await expect
      .poll(() => entryOf(page, id!))
      .toMatchObject({ source: "compose", draft: "noon ok?", items: [{ text: "Noon works." }], composeState: {} });
    await page.close();
  });

  it("a suggest reply equal to an earlier draft is not marked already clean", async () => {
    const { page } = await popup({ handOver: { captures: [RED] } }, [
      { events: repliesStream(["First"]) },
      { events: repliesStream(["Works for me."]) },
      { events: repliesStream(["Works for me."]) },
    ]);
    await cards(page).getByText("First").waitFor();
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("done");
    await page.keyboard.press("Control+m");
    const footer = page.locator('[data-slot="message-composer"] textarea');
    await footer.fill("Works for me.");
    await footer.press("Enter");
    await page.getByText("Already clean").waitFor();

    // An added region asks for suggestions again: their replies are no polish of that draft.
    await shell(page).handOver({ captures: [RED], additive: true });
    await expect.poll(() => page.getByRole("img", { name: /^captured region/ }).count()).toBe(2);
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("done");
    await cards(page).getByText("Works for me.").waitFor();
    expect(await page.getByText("Already clean").count()).toBe(0);
    await page.close();
  });
});

describe("hiding", () => {
  it("lets a compose request finish behind a hide and saves its results", async () => {
    const late = gate();
    const { page } = await popup({ composeStart: true }, [{ events: repliesStream(["Late but here"]), after: late.opened }]);
    await composer(page).fill("rough");
    await composer(page).press("Enter");
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("streaming");
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: false }]);
    late.open();
    const [id] = await activeIds(page);
    await expect.poll(() => entryOf(page, id!)).toMatchObject({ draft: "rough", items: [{ text: "Late but here" }] });
    await page.close();
  });

  it("cancels a suggest request on hide", async () => {
    const late = gate();
    const { page } = await popup({ handOver: { captures: [RED] } }, [{ events: repliesStream(["Too late"]), after: late.opened }]);
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("streaming");
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: false }]);
    late.open();
    await quiet(page);
    await quiet(page);
    expect(await cards(page).count()).toBe(0);
    expect(await history(page)).toEqual([]);
    expect((await analytics(page)).map((e) => e.name)).toEqual(["generation_requested"]);
    await page.close();
  });
});

describe("a hide during a refine", () => {
  it("saves the text the refine started from, so a capture at once loses nothing and the draft reopens with it", async () => {
    const { page, service, problems } = await popup({ composeStart: true }, [
      { events: repliesStream(["See you at noon!"]) },
      "hold",
    ]);
    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await cards(page).getByText("See you at noon!").waitFor();
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByRole("button", { name: "Shorter" }).click();
    await expect.poll(() => service.requests.map((r) => r.path)).toEqual(["/v1/variations", "/v1/refine"]);
    const [id] = await activeIds(page);

    await page.keyboard.press("Control+w");
    // A capture comes at once, long before the autosave would run.
    await shell(page).handOver({ captures: [RED] });
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: false }]);
    await expect.poll(() => heading(page).textContent()).toBe("Suggested replies");
    // The save made by the hide itself, before the window went.
    const calls = await shell(page).calls();
    const saves = calls
      .slice(0, calls.findIndex((c) => c.cmd === "hide_popup"))
      .filter((c) => c.cmd === "store:set" && c.args.key === "entries");
    expect((saves.at(-1)?.args.value as Entry[] | undefined)?.find((e) => e.id === id)).toMatchObject({
      composeState: { view: "refine", refineText: "See you at noon!", undoStack: [] },
    });

    // Reopened from Recent drafts.
    await shell(page).dispatch("compose-session-open", { id });
    const text = page.getByRole("textbox", { name: "Reply text" });
    await expect.poll(() => text.inputValue()).toBe("See you at noon!");
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("opening a recent draft", () => {
  it.each([
    ["the session's own row", "own", null],
    ["a draft deleted meanwhile", "gone", "That draft is gone: it was deleted from Recent drafts."],
  ] as const)("with a polish running, %s keeps it running", async (_name, which, notice) => {
    const late = gate();
    const { page, service, problems } = await popup({ composeStart: true }, [
      { events: repliesStream(["Noon works."]), after: late.opened },
    ]);
    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("streaming");
    const [id] = await activeIds(page);
    await shell(page).dispatch("compose-session-open", { id: which === "own" ? id : A_ID });
    if (notice !== null) await page.getByRole("alert").getByText(notice).waitFor();
    await quiet(page);
    expect(await page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("streaming");

    late.open();
    await cards(page).getByText("Noon works.").waitFor();
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("done");
    expect(service.requests).toHaveLength(1);
    expect(await composer(page).inputValue()).toBe("see u at noon");
    // The sidebar hears that the session on screen is still the current one.
    expect((await activeIds(page)).at(-1)).toBe(id);
    await expect.poll(async () => (await entryOf(page, id!))?.items).toEqual([{ label: "Option 1", text: "Noon works." }]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("autosave", () => {
  it("saves once, no sooner than 400 ms after the last change, and not while a request streams", async () => {
    const late = gate();
    const { page } = await popup({ composeStart: true }, [{ events: repliesStream(["Done."]), after: late.opened }]);
    await composer(page).waitFor();
    // Three changes in one go, then the time from the last one to the first write, measured in the page.
    const waited = await page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const area = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Write your rough message…"]')!;
          const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
          for (const text of ["r", "ro", "rough"]) {
            setValue.call(area, text);
            area.dispatchEvent(new Event("input", { bubbles: true }));
          }
          const changed = performance.now();
          const fakeShell = Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl;
          const poll = () => {
            if (fakeShell.calls.some((c) => c.cmd === "store:set" && c.args.key === "entries")) resolve(performance.now() - changed);
            else requestAnimationFrame(poll);
          };
          poll();
        }),
    );
    expect(waited).toBeGreaterThanOrEqual(400);
    expect((await historyWrites(page)).map((w) => w.value.length)).toEqual([1]);

    await composer(page).press("Enter");
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("streaming");
    // Changes while streaming wait for the end of the request.
    await composer(page).fill("rough, edited");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 800)));
    expect(await historyWrites(page)).toHaveLength(1);
    late.open();
    const [id] = await activeIds(page);
    await expect
      .poll(() => entryOf(page, id!))
      .toMatchObject({ draft: "rough, edited", items: [{ text: "Done." }], composeState: { view: "results" } });
    await page.close();
  });
});

describe("history dates", () => {
  it.each<[string, FakeSeed]>([
    ["a capture", { handOver: { captures: [RED] } }],
    ["a compose session", { composeStart: true }],
  ])("dates the entry of %s by the wall clock", async (_name, seed) => {
    const { page } = await popup(seed, [{ events: repliesStream(["Dated."]) }]);
    if (seed.composeStart === true) {
      await composer(page).fill("date me");
      await composer(page).press("Enter");
    }
    await cards(page).getByText("Dated.").waitFor();
    const before = Date.now() - 10 * 60_000;
    const [entry] = await (async () => {
      await expect.poll(async () => (await history(page)).length).toBe(1);
      return history(page);
    })();
    for (const key of ["createdAt", "updatedAt"] as const) {
      if (entry![key] === undefined) continue;
      expect(Date.parse(entry![key] as string), key).toBeGreaterThan(before);
    }
    await page.close();
  });
});

describe("height commands", () => {
  const sizingCalls = async (page: Page) =>
    (await shell(page).calls())
      .filter((c) => c.cmd.startsWith("set_popup_"))
      .map((c) => [c.cmd, c.args.layout ?? c.args.height]);

  it("asks for the suggest floor once at page start, since it starts from the compact height", async () => {
    const { page } = await popup({});
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("idle");
    await expect.poll(() => sizingCalls(page)).toEqual([["set_popup_content_height", 560]]);
    await page.waitForTimeout(500);
    expect(await sizingCalls(page)).toEqual([["set_popup_content_height", 560]]);
    await page.close();
  });

  it("for a capture sends no layout, and ends at the suggest floor for a reply that fits it", async () => {
    const { page } = await popup({ handOver: { captures: [RED] } }, [{ events: repliesStream(["Short one"]) }]);
    await cards(page).getByText("Short one").waitFor();
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("done");
    await page.waitForTimeout(500);
    // The reveal puts the popup in its expanded layout; the skeleton slots may
    // have asked for more meanwhile, but one short reply ends at the floor.
    const sent = await sizingCalls(page);
    expect(sent.filter(([cmd]) => cmd === "set_popup_layout")).toEqual([]);
    expect(sent.at(-1) ?? ["set_popup_content_height", 560]).toEqual(["set_popup_content_height", 560]);
    expect(await callsOf(page, "reveal_capture_popup")).toHaveLength(1);
    await page.close();
  });

  it("in compose sends the layout, then only compose heights while the results are closed", async () => {
    const { page } = await popup({ composeStart: true });
    await composer(page).waitFor();
    await expect.poll(() => sizingCalls(page)).toEqual([["set_popup_layout", "compact"]]);
    await composer(page).fill(Array.from({ length: 8 }, (_, i) => `line ${i}`).join("\n"));
    await expect.poll(async () => (await sizingCalls(page)).length).toBeGreaterThan(1);
    await page.waitForTimeout(500);
    const [, ...heights] = await sizingCalls(page);
    expect(heights.every(([cmd]) => cmd === "set_popup_compose_height")).toBe(true);
    expect(heights.at(-1)![1]).toBeGreaterThan(160);
    expect(heights.at(-1)![1]).toBeLessThanOrEqual(352);
    await page.close();
  });
});

describe("drag region", () => {
  const drags = (page: Page) => callsOf(page, "window:start_dragging");

  it("moves the window from the block around the compose field, never from the field itself", async () => {
    const { page } = await popup({ composeStart: true });
    const field = composer(page);
    await field.fill("select these words");
    const box = (await field.boundingBox())!;
    // Pressing in the text and dragging across it selects, as in any text field.
    await page.mouse.move(box.x + 14, box.y + 14);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 20, box.y + 14, { steps: 5 });
    await page.mouse.up();
    const selected = await field.evaluate((e: HTMLTextAreaElement) => e.value.slice(e.selectionStart, e.selectionEnd));
    expect(selected.length).toBeGreaterThan(3);
    expect(await drags(page)).toEqual([]);

    // The padding of the block around the composer is the handle.
    const block = (await page.locator('[data-slot="drag-region"]').boundingBox())!;
    await page.mouse.click(block.x + block.width / 2, block.y + 4);
    await expect.poll(() => drags(page)).toHaveLength(1);
    await page.close();
  });

  it("moves the window from the header of the suggest view, not from its buttons", async () => {
    const { page } = await popup({});
    await heading(page).waitFor();
    await page.getByRole("button", { name: "Close" }).click();
    expect(await drags(page)).toEqual([]);
    await heading(page).click();
    await expect.poll(() => drags(page)).toHaveLength(1);
    await page.close();
  });
});
