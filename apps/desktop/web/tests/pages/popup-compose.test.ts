// Compose sessions in the popup with the fake shell and a scripted service:
// a compose start, polishing a draft into cards, the autosave the sidebar
// reads, and reopening a stored draft.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { repliesStream, routeService, signedInSeed, type FakeAnswer } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd);
const storeContents = (page: Page, path: string) =>
  page.evaluate((p) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).storeContents(p), path);
const dispatch = (page: Page, event: string, payload?: unknown) =>
  page.evaluate(
    ([e, p]) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).dispatch(e as string, p),
    [event, payload] as const,
  );

/** A signed-in popup that was opened by the compose hot key. */
async function composePopup(answers: FakeAnswer[] = [], entries: unknown[] = []) {
  const opened = await browser.open("popup", {
    seed: signedInSeed({ composeStart: true, stores: { "history.json": { entries } } }),
  });
  const service = await routeService(opened.page, opened.problems, answers);
  return { ...opened, service };
}

const composer = (page: Page) => page.getByRole("textbox", { name: "Write your rough message…" });
const activeIds = async (page: Page) =>
  ((await callsOf(page, "event:emit_to")) as Array<{ event: string; payload: { id: string } }>)
    .filter((c) => c.event === "compose-session-active")
    .map((c) => c.payload.id);

describe("compose", () => {
  it("polishes a draft into cards in the expanded layout and saves the session for the sidebar", async () => {
    const { page, service, problems } = await composePopup([{ events: repliesStream(["See you at noon!", "Noon works."]) }]);
    await composer(page).waitFor();
    await expect.poll(() => callsOf(page, "set_popup_layout")).toEqual([{ layout: "compact", animated: false }]);
    await expect.poll(() => activeIds(page)).toHaveLength(1);

    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await expect.poll(() => page.locator('[data-slot="reply-card"]').count()).toBe(2);
    expect(service.requests[0]).toMatchObject({ path: "/v1/variations", body: { draft: "see u at noon" } });
    expect(service.requests[0]?.body).not.toHaveProperty("images");
    expect((await callsOf(page, "set_popup_layout")).at(-1)).toMatchObject({ layout: "composeExpanded" });

    const [id] = await activeIds(page);
    await expect
      .poll(async () => ((await storeContents(page, "history.json"))?.entries as Array<Record<string, unknown>>)?.[0])
      .toMatchObject({
        id,
        source: "compose",
        task: "variations",
        draft: "see u at noon",
        items: [
          { label: "Option 1", text: "See you at noon!" },
          { label: "Option 2", text: "Noon works." },
        ],
        composeState: { view: "results" },
      });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("saves a typed draft before hiding, and never saves an empty one", async () => {
    const { page } = await composePopup();
    await composer(page).waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "hide_popup")).toHaveLength(1);
    expect((await storeContents(page, "history.json"))?.entries ?? []).toEqual([]);

    await page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).composeStart());
    await composer(page).fill("half a thought");
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "hide_popup")).toHaveLength(2);
    const entries = (await storeContents(page, "history.json"))?.entries as Array<Record<string, unknown>>;
    expect(entries.map((e) => [e.draft, (e.composeState as { view: string }).view])).toEqual([["half a thought", "draft"]]);
    await page.close();
  });

  it("drops a draft History deleted, so that neither a hide nor opening another draft saves it back", async () => {
    const other = {
      id: "other",
      createdAt: "2026-04-01T00:00:00.000Z",
      updatedAt: "2026-04-01T00:00:00.000Z",
      source: "compose",
      task: "variations",
      thumbnails: [],
      draft: "another draft",
      items: [],
      copiedText: null,
      copiedIndex: null,
      composeState: { view: "draft" },
    };
    const { page } = await composePopup([], [other]);
    await composer(page).waitFor();
    await expect.poll(() => activeIds(page)).toHaveLength(1);
    const [id] = await activeIds(page);
    await composer(page).fill("a private note");
    const stored = async () =>
      (((await storeContents(page, "history.json"))?.entries ?? []) as Array<{ id: string; draft?: string }>).map((e) => e.draft);
    await expect.poll(stored).toEqual(["a private note", "another draft"]);

    // History deletes it, as its window does: the file first, then word to the popup.
    await page.evaluate(
      ([e]) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).writeStore("history.json", "entries", [e]),
      [other] as const,
    );
    await dispatch(page, "history-entries-deleted", { ids: [id] });
    await expect.poll(() => composer(page).inputValue()).toBe("");
    await expect.poll(() => activeIds(page)).toHaveLength(2);
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "hide_popup")).toHaveLength(1);
    await dispatch(page, "compose-session-open", { id: "other" });
    await expect.poll(() => composer(page).inputValue()).toBe("another draft");
    expect(await stored()).toEqual(["another draft"]);
    await page.close();
  });

  it("a compose start while refining resumes the refine view with the focus in its instruction", async () => {
    const { page, problems } = await composePopup([{ events: repliesStream(["See you at noon!"]) }]);
    await composer(page).waitFor();
    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await page.locator('[data-slot="reply-card"]').getByText("See you at noon!").waitFor();
    await page.getByRole("button", { name: "Edit" }).click();
    const instruction = page.getByRole("textbox", { name: "Describe a change…" });
    await expect.poll(() => instruction.evaluate((e) => e === document.activeElement)).toBe(true);

    // The focus wanders off, then the compose hot key comes again.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).composeStart());
    await dispatch(page, "compose-start");
    await expect.poll(() => instruction.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.getByRole("textbox", { name: "Reply text" }).inputValue()).toBe("See you at noon!");
    expect((await callsOf(page, "set_popup_layout")).at(-1)).toEqual({ layout: "composeExpanded", animated: false });
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["the close button", (page: Page) => page.locator("header").getByRole("button", { name: "Close" }).click()],
    ["Ctrl+W", (page: Page) => page.keyboard.press("Control+w")],
  ] as const)("a refine cut short by %s leaves the refine view usable at the next compose start", async (_name, close) => {
    const { page, service, problems } = await composePopup([{ events: repliesStream(["See you at noon!"]) }, "hold"]);
    await composer(page).waitFor();
    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await page.locator('[data-slot="reply-card"]').getByText("See you at noon!").waitFor();
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByRole("button", { name: "Shorter" }).click();
    await expect.poll(() => page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("streaming");
    expect(service.requests.map((r) => r.path)).toEqual(["/v1/variations", "/v1/refine"]);

    await close(page);
    await expect.poll(() => callsOf(page, "hide_popup")).toHaveLength(1);
    await page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).composeStart());
    await dispatch(page, "compose-start");
    const instruction = page.getByRole("textbox", { name: "Describe a change…" });
    await expect.poll(() => instruction.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.locator('[data-slot="main"]').getAttribute("data-status")).toBe("done");
    // The refine that never answered gave its text back.
    expect(await page.getByRole("textbox", { name: "Reply text" }).inputValue()).toBe("See you at noon!");
    expect(await instruction.isEnabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Shorter" }).isEnabled()).toBe(true);
    expect(await page.getByRole("button", { name: /Copy & close/ }).isEnabled()).toBe(true);
    // The autosave runs again: an edit of the instruction reaches the sidebar's entry.
    await instruction.fill("more upbeat");
    await expect
      .poll(async () => ((await storeContents(page, "history.json"))?.entries as Array<Record<string, unknown>>)?.[0]?.composeState)
      .toMatchObject({ view: "refine", refineText: "See you at noon!", instruction: "more upbeat" });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("sends the medium hint read at compose start with every request of the session, an alternative's too", async () => {
    const { page, problems } = await browser.open("popup", {
      seed: signedInSeed({ handOver: { captures: [{ base64: "iVBORw0KGgo=", width: 2, height: 2 }], medium: "slack" } }),
    });
    const service = await routeService(page, problems, [
      { events: repliesStream(["Sure"]) },
      { events: repliesStream(["See you at noon!"], ["Suggest Friday instead"]) },
      "hold",
    ]);
    await expect.poll(() => service.requests.map((r) => r.body.mediumHint)).toEqual(["slack"]);
    // The compose hot key is pressed over a mail client.
    await page.evaluate(() => {
      const fake = Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl;
      fake.answer("get_medium_hint", "email");
      fake.composeStart();
    });
    await dispatch(page, "compose-start");
    await expect.poll(() => callsOf(page, "get_medium_hint")).toHaveLength(2);
    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await page.getByRole("button", { name: "Suggest Friday instead" }).click();
    await expect.poll(() => service.requests).toHaveLength(3);
    expect(service.requests.map((r) => [r.path, r.body.mediumHint])).toEqual([
      ["/v1/suggest", "slack"],
      ["/v1/variations", "email"],
      ["/v1/variations", "email"],
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("reopens a stored draft from the sidebar with its results", async () => {
    const stored = {
      id: "11111111-1111-4111-8111-111111111111",
      createdAt: "2026-04-01T00:00:00Z",
      updatedAt: "2026-04-02T00:00:00Z",
      source: "compose",
      task: "variations",
      thumbnails: [],
      draft: "old rough text",
      items: [{ text: "Old polished text" }],
      copiedText: null,
      copiedIndex: null,
      composeState: { view: "results" },
    };
    const { page } = await composePopup([], [stored]);
    await composer(page).waitFor();
    await dispatch(page, "compose-session-open", { id: stored.id });
    await expect.poll(() => composer(page).inputValue()).toBe("old rough text");
    await page.locator('[data-slot="reply-card"]').getByText("Old polished text").waitFor();
    await expect.poll(() => activeIds(page)).toContain(stored.id);
    expect((await callsOf(page, "set_popup_layout")).at(-1)).toEqual({ layout: "composeExpanded", animated: false });
    await page.close();
  });
});

describe("results area motion", () => {
  const MAC_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

  it.each([
    ["fades in from above", undefined, "no-preference", true],
    ["stays still under reduced motion on macOS", MAC_AGENT, "reduce", false],
  ] as const)("%s", async (_name, userAgent, reducedMotion, animates) => {
    const { page, problems } = await browser.open("popup", {
      seed: signedInSeed({ composeStart: true }),
      reducedMotion,
      ...(userAgent ? { userAgent } : {}),
    });
    await routeService(page, problems, [{ events: repliesStream(["Noon works."]) }]);
    await composer(page).waitFor();
    // Every CSS animation that starts, with what its running effect does.
    await page.evaluate(() => {
      const started: unknown[] = [];
      Reflect.set(window, "__started", started);
      document.addEventListener("animationstart", (event) => {
        const target = event.target as HTMLElement;
        const running = target.getAnimations().find((a) => (a as CSSAnimation).animationName === event.animationName);
        const [from] = (running?.effect as KeyframeEffect | undefined)?.getKeyframes() ?? [];
        started.push({
          slot: target.dataset.slot,
          name: event.animationName,
          duration: running?.effect?.getTiming().duration,
          from: from === undefined ? undefined : { opacity: from.opacity, transform: from.transform },
        });
      });
    });

    await composer(page).fill("see u at noon");
    await composer(page).press("Enter");
    await page.locator('[data-slot="reply-card"]').getByText("Noon works.").waitFor();
    const started = (await page.evaluate(() => Reflect.get(window, "__started"))) as Array<{ slot?: string; name: string }>;
    const entering = started.filter((a) => a.name === "results-in" || a.name === "card-in");
    if (animates) {
      expect(entering).toContainEqual({
        slot: "main",
        name: "results-in",
        duration: 220,
        from: { opacity: "0", transform: "translateY(-12px)" },
      });
    } else {
      expect(entering).toEqual([]);
    }
    expect((await callsOf(page, "set_popup_layout")).at(-1)).toEqual({ layout: "composeExpanded", animated: animates });
    expect(problems).toEqual([]);
    await page.close();
  });
});
