// The popup's generation in Chromium with the fake shell and a scripted
// service: replies streaming into cards, copying one, the error cards and
// the sign-in prompt, and the reply keys.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { repliesStream, routeService, signedInSeed, type FakeAnswer, type FakeEvent } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";
import { crop } from "./images.ts";
import { hoverTooltip, leave } from "./tooltips.ts";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const RED = crop(40, 30, [200, 40, 40]);

const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd);
const historyEntries = async (page: Page) =>
  ((await page.evaluate(
    () => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).storeContents("history.json"),
  ))?.entries ?? []) as Array<Record<string, unknown>>;

/** A popup with one capture handed over, answering its requests with `answers`. */
async function capturedPopup(answers: FakeAnswer[], seed: FakeSeed = signedInSeed()) {
  const opened = await browser.open("popup", { seed: { ...seed, handOver: { captures: [RED] } } });
  const service = await routeService(opened.page, opened.problems, answers);
  return { ...opened, service };
}

const status = (page: Page) => page.locator('[data-slot="main"]').getAttribute("data-status");
const cards = (page: Page) => page.locator('[data-slot="reply-card"]');
const events = async (page: Page) =>
  ((await callsOf(page, "track_analytics")) as Array<{ event: { name: string } }>).map((c) => c.event);

describe("generation", () => {
  it("streams replies into cards, then copies a clicked one and hides with paste", async () => {
    const { page, service, problems } = await capturedPopup([
      { events: repliesStream(["Sounds good, see you then", "<b>On my way</b>"], ["Ask about Friday"]) },
    ]);
    await expect.poll(() => status(page)).toBe("done");
    await expect.poll(() => cards(page).count()).toBe(2);
    expect(service.requests[0]).toMatchObject({
      path: "/v1/suggest",
      body: { images: [{ base64: RED.base64, mediaType: "image/png" }] },
    });
    expect(service.requests[0]?.body).not.toHaveProperty("hint");
    // Service text is shown as text, never as markup.
    await expect.poll(() => cards(page).nth(1).locator('[data-slot="reply-text"]').textContent()).toBe("<b>On my way</b>");
    expect(await page.locator("main b").count()).toBe(0);
    await page.getByRole("button", { name: "Ask about Friday" }).waitFor();

    await expect.poll(() => cards(page).nth(1).getAttribute("data-copyable")).toBe("true");
    await cards(page).nth(1).click();
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: true }]);
    expect(await callsOf(page, "clipboard:write_text")).toEqual([{ text: "<b>On my way</b>" }]);
    expect((await events(page)).map((e) => e.name)).toEqual([
      "generation_requested",
      "generation_succeeded",
      "reply_copied",
    ]);
    expect((await events(page)).at(-1)).toMatchObject({ result_kind: "generated", rank: 2 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("copies a finished card with Ctrl+1 and retries a failure with Ctrl+R", async () => {
    const { page, service } = await capturedPopup([
      { status: 503 },
      { events: repliesStream(["Thanks!"]) },
    ]);
    await page.getByRole("alert").getByText("Generation failed").waitFor();
    await page.keyboard.press("Control+r");
    await expect.poll(() => cards(page).count()).toBe(1);
    expect(service.requests).toHaveLength(2);
    await expect.poll(() => status(page)).toBe("done");
    await page.keyboard.press("Control+1");
    await expect.poll(() => callsOf(page, "clipboard:write_text")).toEqual([{ text: "Thanks!" }]);
    await page.close();
  });

  it("edits a card, refines it with a chip, undoes, and copies the text with Ctrl+Enter", async () => {
    const refined: FakeAnswer = { events: [["item_delta", { index: 0, text: "Short." }], ["done", { itemCount: 1 }]] };
    const { page, service } = await capturedPopup([{ events: repliesStream(["A long reply"]) }, refined]);
    await expect.poll(() => status(page)).toBe("done");
    await page.keyboard.press("Control+e");
    const text = page.getByRole("textbox", { name: "Reply text" });
    await expect.poll(() => text.inputValue()).toBe("A long reply");
    expect(await page.getByRole("heading", { level: 2 }).textContent()).toBe("Refine reply");

    await page.getByRole("button", { name: "Shorter" }).click();
    await expect.poll(() => text.inputValue()).toBe("Short.");
    expect(service.requests[1]).toMatchObject({
      path: "/v1/refine",
      body: { currentText: "A long reply", instruction: "Make it shorter and tighter without losing the point." },
    });
    await page.getByRole("button", { name: "Undo last refine" }).click();
    await expect.poll(() => text.inputValue()).toBe("A long reply");

    // Escape goes back rather than hiding; Ctrl+Enter in the refine view copies.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("heading", { level: 2 }).textContent()).toBe("Suggested replies");
    expect(await callsOf(page, "hide_popup")).toEqual([]);
    await page.keyboard.press("Control+e");
    await expect.poll(() => text.inputValue()).toBe("A long reply");
    await page.keyboard.press("Control+Enter");
    await expect.poll(() => callsOf(page, "clipboard:write_text")).toEqual([{ text: "A long reply" }]);
    expect((await events(page)).at(-1)).toMatchObject({ name: "reply_copied", result_kind: "refined_or_edited" });
    await page.close();
  });

  it.each([
    // This build's server address is built in: the advice is what a user can do.
    ["unreachable", "unreachable", "Check your internet connection, or try again in a moment.", ["Retry", "Open Settings"]],
    ["rate limited", { status: 429, body: { error: "slow down", code: "rate_limited", retryAfterSeconds: 12 } }, "Rate limit reached. Try again in 12s.", ["Retry"]],
    ["a server error", { status: 500 }, "Generation failed", ["Retry"]],
    ["a client error", { status: 404 }, "Server error (404)", []],
    ["terms not accepted", { status: 403, body: { code: "terms_acceptance_required" } }, "Review and accept the Terms", []],
    ["an empty suggest", { events: [["done", { itemCount: 0 }]] }, "No message to reply to", ["Capture again", "Close"]],
    ["a malformed event", { events: [["item_delta", { index: "x" }]] }, 'malformed "item_delta" event', []],
    [
      "an interruption after a reply",
      { events: [...repliesStream(["kept"]).slice(0, 3), ["error", { code: "provider_error", message: "x", retryable: true }]] },
      "Generation was interrupted",
      ["Retry"],
    ],
  ] as const)("shows %s in its error card", async (_name, answer, text, buttons) => {
    const { page } = await capturedPopup([answer as FakeAnswer]);
    const card = page.getByRole("alert");
    await card.waitFor();
    await card.getByText(text, { exact: false }).first().waitFor();
    expect(await card.getByRole("button").allTextContents()).toEqual(buttons);
    expect(await status(page)).toBe("error");
    expect((await events(page)).filter((e) => e.name === "generation_failed")).toHaveLength(1);
    await page.close();
  });

  it.each([
    ["not signed in", {}, undefined, "Sign in to generate replies"],
    ["a 401 after the refresh", signedInSeed(), { status: 401 }, "Session expired"],
  ] as const)("shows the sign-in prompt when %s, and signing in opens Settings", async (_name, seed, answer, title) => {
    const { page } = await capturedPopup(answer === undefined ? [] : [answer], seed);
    const prompt = page.locator('[data-slot="sign-in-prompt"]');
    await prompt.getByText(title).waitFor();
    // The prompt takes the footer's place until the user signs in.
    expect(await page.locator("footer").count()).toBe(0);
    await prompt.getByRole("button", { name: "Continue with Google" }).click();
    await expect
      .poll(() => callsOf(page, "open_settings"))
      .toEqual([{ tab: "account", resumePopup: true, startSignIn: true }]);
    await page.close();
  });
});

// The rule: a cut stream never turns into a wrong result. A reply whose
// stream stopped before its own done event shows as cut off, and no click,
// number key or Enter copies or pastes it; the finished ones stay copyable,
// history records only those, and Retry replaces all.
describe("a stream cut off mid-reply", () => {
  const CUT: FakeEvent[] = [
    ["item_start", { index: 0, label: "Option 1" }],
    ["item_delta", { index: 0, text: "Sounds g" }],
    ["item_delta", { index: 0, text: "ood, see" }],
  ];
  const FINISHED_THEN_CUT: FakeEvent[] = [
    ["item_start", { index: 0, label: "Option 1" }],
    ["item_delta", { index: 0, text: "Sounds good" }],
    ["item_done", { index: 0 }],
    ["item_start", { index: 1, label: "Option 2" }],
    ["item_delta", { index: 1, text: "On my w" }],
  ];
  const ERROR: FakeEvent = ["error", { code: "provider_error", message: "stopped", retryable: true }];

  /** A popup in `flow` whose first request gets `events`, and a full answer after. */
  async function cutPopup(flow: "suggest" | "compose", events: FakeEvent[]) {
    const answers: FakeAnswer[] = [{ events }, { events: repliesStream(["Fresh"]) }];
    if (flow === "suggest") return capturedPopup(answers);
    const opened = await browser.open("popup", { seed: signedInSeed({ composeStart: true }) });
    const service = await routeService(opened.page, opened.problems, answers);
    const composer = opened.page.getByRole("textbox", { name: "Write your rough message…" });
    await composer.fill("sounds good see you");
    await composer.press("Enter");
    return { ...opened, service };
  }

  it.each([
    ["suggest", "the stream ends", CUT, 0, "Generation failed"],
    ["suggest", "an error event", [...CUT, ERROR], 0, "Generation failed"],
    ["suggest", "the stream ends after a finished reply", FINISHED_THEN_CUT, 1, "Generation was interrupted"],
    ["compose", "the stream ends", CUT, 0, "Generation failed"],
    ["compose", "an error event after a finished reply", [...FINISHED_THEN_CUT, ERROR], 1, "Generation was interrupted"],
  ] as const)("%s, cut by %s: the cut card is shown cut off and is never copied", async (flow, _how, events, finished, title) => {
    const { page, service, problems } = await cutPopup(flow, [...events]);
    const card = page.getByRole("alert");
    await card.getByText(title).waitFor();
    expect(await card.getByRole("button").allTextContents()).toEqual(["Retry"]);
    const cut = cards(page).nth(finished);
    await expect.poll(() => cut.getAttribute("data-cut")).toBe("true");
    expect(await cut.getAttribute("data-copyable")).toBe("false");
    expect(await cut.locator('[data-slot="cut-off"]').textContent()).toBe("Cut off");
    expect(await cut.locator('[data-slot="copy-shortcut"]').count()).toBe(0);
    // The typewriter still reveals what arrived before it takes its cursor away.
    await expect.poll(() => page.locator('[data-slot="cursor"]').count()).toBe(0);

    // Neither its number key, nor a click, nor Enter on it takes it.
    await page.keyboard.press(`Control+${finished + 1}`);
    await cut.click();
    await page.keyboard.press("Control+ArrowDown");
    if (finished > 0) await page.keyboard.press("Control+ArrowDown");
    await expect.poll(() => cut.getAttribute("data-selected")).toBe("true");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(400);
    expect(await callsOf(page, "clipboard:write_text")).toEqual([]);
    expect(await callsOf(page, "hide_popup")).toEqual([]);
    // Nothing cut off reaches history: no capture entry, and a compose draft without replies.
    const stored = await historyEntries(page);
    if (flow === "suggest") expect(stored).toEqual([]);
    for (const entry of stored) expect(entry.items).toEqual([]);

    if (finished > 0) {
      // The finished one is copied; history keeps it alone, as the copied reply.
      await expect.poll(() => cards(page).nth(0).getAttribute("data-copyable")).toBe("true");
      expect(await cards(page).nth(0).locator('[data-slot="copy-shortcut"]').textContent()).toBe("Ctrl+1");
      await page.keyboard.press("Control+1");
      await expect.poll(() => callsOf(page, "clipboard:write_text")).toEqual([{ text: "Sounds good" }]);
      await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: true }]);
      await expect
        .poll(async () => (await historyEntries(page)).map((e) => [e.items, e.copiedText]))
        .toEqual([[[{ label: "Option 1", text: "Sounds good" }], "Sounds good"]]);
    } else {
      // Retry replaces everything with a whole answer.
      await card.getByRole("button", { name: "Retry" }).click();
      await cards(page).getByText("Fresh").waitFor();
      await expect.poll(() => cards(page).count()).toBe(1);
      expect(await cards(page).nth(0).getAttribute("data-cut")).toBe("false");
      expect(service.requests).toHaveLength(2);
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  it("with nothing shown yet offers Retry, which asks again", async () => {
    const { page, service } = await capturedPopup([{ events: [["meta", { requestId: "r", provider: "p", model: "m", task: "suggest" }]] }, { events: repliesStream(["Fresh"]) }]);
    const card = page.getByRole("alert");
    await card.getByText("Generation failed").waitFor();
    await card.getByRole("button", { name: "Retry" }).click();
    await cards(page).getByText("Fresh").waitFor();
    expect(service.requests.map((r) => r.path)).toEqual(["/v1/suggest", "/v1/suggest"]);
    await page.close();
  });
});

describe("leaving a failed refine", () => {
  it("takes its failure along: the replies show no Retry, and the redo key asks for replies", async () => {
    const { page, service, problems } = await capturedPopup([
      { events: repliesStream(["A long reply"]) },
      { status: 503 },
      { events: repliesStream(["Another reply"]) },
    ]);
    await expect.poll(() => status(page)).toBe("done");
    await page.keyboard.press("Control+e");
    await page.getByRole("button", { name: "Shorter" }).click();
    await page.getByRole("alert").getByText("Generation failed").waitFor();
    await page.getByRole("button", { name: "Suggestions" }).click();
    await expect.poll(() => page.getByRole("heading", { level: 2 }).textContent()).toBe("Suggested replies");
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(await status(page)).toBe("done");
    await page.keyboard.press("Control+r");
    await cards(page).getByText("Another reply").waitFor();
    expect(service.requests.map((r) => r.path)).toEqual(["/v1/suggest", "/v1/refine", "/v1/suggest"]);
    expect(problems.filter((p) => !p.includes("status of 503"))).toEqual([]);
    await page.close();
  });
});

describe("a clipboard that refuses the copy", () => {
  it.each([
    ["a clicked card", async (page: Page) => cards(page).first().click()],
    ["Ctrl+1", async (page: Page) => page.keyboard.press("Control+1")],
  ] as const)("%s: an error shows, and nothing is marked, recorded, learned or pasted", async (_name, copy) => {
    const { page, problems } = await capturedPopup([{ events: repliesStream(["Sounds good"]) }]);
    await expect.poll(() => cards(page).first().getAttribute("data-copyable")).toBe("true");
    await expect.poll(async () => (await historyEntries(page)).length).toBe(1);
    await page.evaluate(() =>
      (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).fail("clipboard:write_text", "no display to hold the clipboard"),
    );
    await copy(page);
    await page.getByRole("alert").getByText("Couldn't copy to the clipboard.", { exact: false }).waitFor();
    await expect.poll(() => callsOf(page, "clipboard:write_text")).toHaveLength(1);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(await cards(page).first().textContent()).not.toContain("Copied");
    expect(await callsOf(page, "hide_popup")).toEqual([]);
    expect((await events(page)).map((e) => e.name)).not.toContain("reply_copied");
    expect((await historyEntries(page)).map((e) => e.copiedText)).toEqual([null]);
    const learned = await page.evaluate(() =>
      (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).storeContents("learned-voice.json"),
    );
    expect((learned?.entries as unknown[] | undefined) ?? []).toEqual([]);
    // The page log has the shell's reason; the screen says it in its own words.
    expect(problems.filter((p) => !p.includes("no display to hold the clipboard"))).toEqual([]);
    await page.close();
  });
});

describe("a clipboard write still pending", () => {
  const control = (page: Page, run: "hold" | "release") =>
    page.evaluate((r) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl)[r]("clipboard:write_text"), run);

  it.each([
    ["a second click on the card", async (page: Page) => {
      await cards(page).first().click();
      await cards(page).first().click();
    }],
    ["Enter on the selected card after Ctrl+1", async (page: Page) => {
      await page.keyboard.press("Control+ArrowDown");
      await page.keyboard.press("Control+ArrowDown");
      await page.keyboard.press("Control+1");
      await page.keyboard.press("Enter");
    }],
  ] as const)("%s makes no second copy: one mark, one event, one paste", async (_name, copyTwice) => {
    const { page, problems } = await capturedPopup([{ events: repliesStream(["Sounds good", "On my way"]) }]);
    await expect.poll(() => cards(page).nth(1).getAttribute("data-copyable")).toBe("true");
    await expect.poll(async () => (await historyEntries(page)).length).toBe(1);
    await control(page, "hold");
    await copyTwice(page);
    await expect.poll(() => callsOf(page, "clipboard:write_text")).toHaveLength(1);
    await control(page, "release");
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: true }]);
    // Time for a second copy to have gone through the same steps.
    await page.waitForTimeout(500);
    expect(await callsOf(page, "clipboard:write_text")).toEqual([{ text: "Sounds good" }]);
    expect((await events(page)).filter((e) => e.name === "reply_copied")).toHaveLength(1);
    expect(await callsOf(page, "hide_popup")).toEqual([{ paste: true }]);
    expect((await historyEntries(page)).map((e) => [e.copiedText, e.copiedIndex])).toEqual([["Sounds good", 0]]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("a write that never answers ends in the copy-failed notice, and nothing is marked or pasted", async () => {
    const { page } = await capturedPopup([{ events: repliesStream(["Sounds good"]) }]);
    await expect.poll(() => cards(page).first().getAttribute("data-copyable")).toBe("true");
    await control(page, "hold");
    await cards(page).first().click();
    await page.getByRole("alert").getByText("Couldn't copy to the clipboard.", { exact: false }).waitFor({ timeout: 20_000 });
    expect(await cards(page).first().textContent()).not.toContain("Copied");
    expect(await callsOf(page, "hide_popup")).toEqual([]);
    expect((await events(page)).map((e) => e.name)).not.toContain("reply_copied");
    // The copy is over: the next one is tried again.
    await control(page, "release");
    await cards(page).first().click();
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: true }]);
    await page.close();
  });
});

describe("Enter on a selected card", () => {
  it.each([
    ["suggest", "footer textarea"],
    ["compose", 'textarea[aria-label="Write your rough message…"]'],
  ] as const)("in the %s view copies it once: no second request, and history keeps the copy", async (view, field) => {
    const answers: FakeAnswer[] = [{ events: repliesStream(["Sounds good", "On my way"]) }];
    const { page, service, problems } =
      view === "suggest"
        ? await capturedPopup(answers)
        : await browser.open("popup", { seed: signedInSeed({ composeStart: true }) }).then(async (opened) => ({
            ...opened,
            service: await routeService(opened.page, opened.problems, answers),
          }));
    if (view === "compose") {
      await page.locator(field).fill("see u soon");
      await page.locator(field).press("Enter");
    }
    await expect.poll(() => cards(page).nth(1).getAttribute("data-copyable")).toBe("true");
    await expect.poll(async () => (await historyEntries(page)).length).toBe(1);

    // With the composer focused, as the hint line "Ctrl+↑↓ ↩ select" invites.
    await page.locator(field).focus();
    await page.keyboard.press("Control+ArrowDown");
    await page.keyboard.press("Control+ArrowDown");
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "hide_popup")).toEqual([{ paste: true }]);
    expect(await callsOf(page, "clipboard:write_text")).toEqual([{ text: "On my way" }]);
    // Give a wrongly submitted composer time to have sent its request.
    await page.waitForTimeout(300);
    expect(service.requests).toHaveLength(1);
    expect(await cards(page).nth(1).textContent()).toContain("Copied");
    await expect
      .poll(async () => (await historyEntries(page)).map((e) => [e.copiedText, e.copiedIndex]))
      .toEqual([["On my way", 1]]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("Enter on a focused control", () => {
  it.each([
    [
      "an alternative direction chooses it",
      async (page: Page) => page.getByRole("button", { name: "Ask about Friday" }).focus(),
      async (page: Page, service: { requests: unknown[] }) => expect.poll(() => service.requests.length).toBe(2),
    ],
    [
      "the mode switch switches the mode",
      async (page: Page) => page.getByRole("switch").focus(),
      async (page: Page) => page.getByRole("textbox", { name: "Write your rough reply…" }).waitFor(),
    ],
    [
      "an open tone menu chooses the tone",
      async (page: Page) => {
        await page.getByRole("combobox", { name: "Tone" }).click();
        await page.getByRole("option", { name: /Direct/ }).focus();
      },
      async (page: Page) =>
        expect
          .poll(async () =>
            (
              await page.evaluate(() =>
                (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).storeContents("settings.json"),
              )
            )?.tone,
          )
          .toBe("preset:direct"),
    ],
  ] as const)("with a card selected, Enter on %s and copies nothing", async (_name, focus, done) => {
    const { page, service, problems } = await capturedPopup([
      { events: repliesStream(["Sounds good", "On my way"], ["Ask about Friday"]) },
      "hold",
    ]);
    await expect.poll(() => cards(page).nth(1).getAttribute("data-copyable")).toBe("true");
    await page.locator("footer textarea").focus();
    await page.keyboard.press("Control+ArrowDown");
    expect(await cards(page).first().getAttribute("data-selected")).toBe("true");
    await focus(page);
    await page.keyboard.press("Enter");
    await done(page, service);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(await callsOf(page, "clipboard:write_text")).toEqual([]);
    expect(await callsOf(page, "hide_popup")).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("right-to-left text", () => {
  it("lays an Arabic reply out right to left, and the composer follows what is typed", async () => {
    const ARABIC = "نعم، أراك غدًا!";
    const { page } = await capturedPopup([{ events: repliesStream([ARABIC, "See you tomorrow!"]) }]);
    await expect.poll(() => cards(page).first().getAttribute("data-copyable")).toBe("true");
    const direction = (selector: string, nth = 0) =>
      page.locator(selector).nth(nth).evaluate((element) => getComputedStyle(element).direction);
    expect(await direction('[data-slot="reply-text"]')).toBe("rtl");
    expect(await direction('[data-slot="reply-text"]', 1)).toBe("ltr");
    await page.locator("footer textarea").fill("أقصر من فضلك");
    expect(await direction("footer textarea")).toBe("rtl");
    await page.close();
  });
});

describe("tooltips", () => {
  it("names each control of the suggest view, with the keys that do the same", async () => {
    const { page, problems } = await capturedPopup([{ events: repliesStream(["Sounds good"]) }]);
    await expect.poll(() => cards(page).first().getAttribute("data-copyable")).toBe("true");
    const strip = page.locator('[data-slot="captured-context"]');
    const footer = page.locator("footer");
    const card = cards(page).first();
    const rows = [
      [strip.getByRole("button", { name: "Add more captured context" }), "Add more context", ["Ctrl+Shift+A"]],
      [strip.getByRole("button", { name: "Remove captured region 1" }), "Remove context", []],
      [footer.getByRole("switch", { name: "Switch to My Draft mode" }), "Switch to My Draft mode", ["Ctrl+M"]],
      [footer.getByRole("button", { name: "Add more captured context" }), "Add more context", ["Ctrl+Shift+A"]],
      [footer.getByRole("button", { name: "Regenerate replies" }), "Regenerate replies", ["Ctrl+R"]],
      [card.getByRole("button", { name: "Edit" }), "Edit", ["Ctrl+E"]],
      [card.locator('[data-slot="reply-text"]'), "Click to copy", []],
    ] as const;
    for (const [control, text, keys] of rows) {
      expect(await hoverTooltip(page, control), text).toEqual({ text: [text], keys });
    }
    // The tooltips replaced the browser's own hover titles.
    expect(await page.locator("main [title], footer [title]").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("opens a refine chip's instruction only after a longer rest, and names back and undo", async () => {
    const refined: FakeAnswer = { events: [["item_delta", { index: 0, text: "Short." }], ["done", { itemCount: 1 }]] };
    const { page } = await capturedPopup([{ events: repliesStream(["A long reply"]) }, refined]);
    await expect.poll(() => status(page)).toBe("done");
    await page.keyboard.press("Control+e");
    const text = page.getByRole("textbox", { name: "Reply text" });
    await expect.poll(() => text.inputValue()).toBe("A long reply");

    // Measured in the page, from the pointer's arrival to the tooltip's, so a
    // slow machine can only make it later.
    const chip = page.getByRole("button", { name: "Shorter" });
    const waited = chip.evaluate(
      (el) =>
        new Promise<number>((resolve) => {
          let entered = 0;
          el.addEventListener("pointerenter", () => (entered = performance.now()), { once: true });
          new MutationObserver((_, observer) => {
            if (document.querySelector('[data-slot="tooltip-content"]') === null) return;
            observer.disconnect();
            resolve(performance.now() - entered);
          }).observe(document.body, { childList: true, subtree: true });
        }),
    );
    await chip.hover();
    expect(await waited).toBeGreaterThanOrEqual(650);
    expect(await page.locator('[data-slot="tooltip-content"]').textContent()).toBe(
      "Make it shorter and tighter without losing the point.",
    );
    await leave(page);

    await chip.click();
    await expect.poll(() => text.inputValue()).toBe("Short.");
    const undo = page.getByRole("button", { name: "Undo last refine" });
    expect(await hoverTooltip(page, undo)).toEqual({ text: ["Undo last refine"], keys: [] });
    const back = page.getByRole("button", { name: "Suggestions" });
    expect(await hoverTooltip(page, back)).toEqual({ text: ["Back"], keys: ["Esc"] });
    await back.click();
    await expect.poll(() => page.getByRole("heading", { level: 2 }).textContent()).toBe("Suggested replies");
    await page.close();
  });
});
