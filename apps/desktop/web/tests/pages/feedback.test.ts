// The Give Feedback and Report Issue windows in Chromium with the fake shell
// and a scripted service: what a filled form sends, what blocks sending, a
// failed send that keeps the form, the logs and screenshot attachments, and
// the show / hide life of the windows.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { routeService, signedInSeed, type FakeAnswer } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";
import { crop } from "./images.ts";

let browser: PageBrowser;
let scratch: string;
beforeAll(async () => {
  browser = await launchBrowser();
  scratch = await mkdtemp(join(tmpdir(), "quillory-feedback-"));
});
afterAll(async () => {
  await browser?.close();
  if (scratch !== undefined) await rm(scratch, { recursive: true, force: true });
});

/** A file of `size` zero bytes in the test's scratch directory; answers its path. */
async function scratchFile(name: string, size: number): Promise<string> {
  const path = join(scratch, name);
  await writeFile(path, Buffer.alloc(size));
  return path;
}

const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd);
const dispatch = (page: Page, event: string) =>
  page.evaluate((e) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).dispatch(e), event);
const hold = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).hold(c), cmd);
const release = (page: Page, cmd: string) =>
  page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).release(c), cmd);
const tracked = async (page: Page) =>
  ((await callsOf(page, "track_analytics")) as Array<{ event: { name: string } }>).map((c) => c.event.name);

const WINDOW_COMMANDS = { hide_feedback: null, hide_report_issue: null, open_report_issue: null };
const LOGS = "--- quillory.log ---\nINFO started\n";

async function openForm(label: "feedback" | "report-issue", answers: FakeAnswer[], seed: FakeSeed = signedInSeed()) {
  const opened = await browser.open(label, {
    seed: { ...seed, answers: { ...WINDOW_COMMANDS, collect_diagnostic_logs: LOGS, ...seed.answers } },
  });
  const service = await routeService(opened.page, opened.problems, answers);
  return { ...opened, service };
}

const sendFeedbackButton = (page: Page) => page.getByRole("button", { name: "Send Feedback" });
const sendReportButton = (page: Page) => page.getByRole("button", { name: "Send Report" });
const message = (page: Page) => page.getByRole("textbox", { name: "Message" });
const summary = (page: Page) => page.getByRole("textbox", { name: "Summary" });
const details = (page: Page) => page.getByRole("textbox", { name: "Details" });
const screenshotInput = (page: Page) => page.locator('[data-slot="screenshot-input"]');

const PNG = crop(30, 20, [10, 120, 200]);
const pngFile = (name = "shot.png", base64 = PNG.base64) => ({
  name,
  mimeType: "image/png",
  buffer: Buffer.from(base64, "base64"),
});

describe("Give Feedback", () => {
  it("sends the chosen rating with the trimmed message, thanks, then hides and starts empty", async () => {
    const { page, service, problems } = await openForm("feedback", [{ status: 200 }]);
    expect(await callsOf(page, "window:set_title")).toEqual([{ title: "Give Feedback" }]);
    expect(await sendFeedbackButton(page).isDisabled()).toBe(true);

    // Right picks 1 with no choice yet, then moves by one; left never goes below 1.
    await page.getByRole("radio", { name: "Terrible" }).focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowLeft");
    expect(await page.getByRole("radio", { checked: true }).textContent()).toBe("Bad");
    await message(page).fill("  Replies are great  ");
    await sendFeedbackButton(page).click();

    await page.getByText("Thanks for the feedback!").waitFor();
    expect(service.requests).toEqual([
      {
        path: "/v1/feedback",
        body: { rating: 2, message: "Replies are great", appVersion: "0.1.4", platform: "linux" },
      },
    ]);
    expect(await tracked(page)).toEqual(["feedback_submitted"]);
    expect(await callsOf(page, "hide_feedback")).toEqual([]);
    await expect.poll(() => callsOf(page, "hide_feedback")).toEqual([{}]);
    await message(page).waitFor();
    expect(await message(page).inputValue()).toBe("");
    expect(await page.getByRole("radio", { checked: true }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("leaves out a blank message and an unknown version, and counts characters near the limit", async () => {
    const seed = signedInSeed({ failures: { "app:version": "no version" } });
    const { page, service } = await openForm("feedback", [{ status: 200 }], seed);
    await page.getByRole("radio", { name: "Amazing" }).click();

    await message(page).fill("x".repeat(1_800));
    expect(await page.locator('[data-slot="message-counter"]').count()).toBe(0);
    await message(page).fill("x".repeat(1_801));
    expect(await page.locator('[data-slot="message-counter"]').textContent()).toBe("1801/2000");
    await message(page).fill("x".repeat(2_100));
    expect((await message(page).inputValue()).length).toBe(2_000);
    expect(await page.locator('[data-slot="message-counter"]').textContent()).toBe("2000/2000");

    await message(page).fill(" \n  ");
    await sendFeedbackButton(page).click();
    await page.getByText("Thanks for the feedback!").waitFor();
    expect(service.requests[0]?.body).toEqual({ rating: 5, platform: "linux" });
    await page.close();
  });

  it.each([
    ["a server error", [{ status: 500 }], signedInSeed(), "Couldn't send feedback right now. Try again later.", 1],
    ["signed out", [{ status: 200 }], {}, "Not signed in. Open Settings to sign in with Google.", 0],
    ["an unreachable server", ["unreachable"], signedInSeed(), "Can't reach the server at", 1],
  ] as const)("keeps the form and shows the failure on %s, ready to send again", async (_name, answers, seed, text, sent) => {
    const { page, service } = await openForm("feedback", [...answers] as FakeAnswer[], seed);
    await page.getByRole("radio", { name: "Okay" }).click();
    await message(page).fill("Kept text");
    await sendFeedbackButton(page).click();
    await page.getByRole("alert").getByText(text, { exact: false }).waitFor();
    expect(service.requests).toHaveLength(sent);
    expect(await message(page).inputValue()).toBe("Kept text");
    expect(await page.getByRole("radio", { name: "Okay" }).getAttribute("aria-checked")).toBe("true");
    expect(await sendFeedbackButton(page).isEnabled()).toBe(true);
    expect(await tracked(page)).toEqual([]);

    service.answer({ status: 200 });
    await sendFeedbackButton(page).click();
    if (sent > 0) {
      await page.getByText("Thanks for the feedback!").waitFor();
    } else {
      // Still signed out: nothing goes out, and the message comes back after the retry.
      await page.getByRole("alert").waitFor();
      expect(service.requests).toHaveLength(0);
    }
    await page.close();
  });

  it("hides on Escape and Control+W, opens Report Issue, and keeps what was typed for the next show", async () => {
    const { page, service } = await openForm("feedback", [{ status: 200 }]);
    await page.getByRole("radio", { name: "Good" }).click();
    await message(page).fill("draft");
    await message(page).press("Escape");
    await page.keyboard.press("Control+w");
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(await callsOf(page, "hide_feedback")).toEqual([{}, {}, {}]);
    await page.getByRole("button", { name: "Report an issue" }).click();
    expect(await callsOf(page, "open_report_issue")).toEqual([{}]);

    // Shown again: the rating and the message are still there, ready to send.
    await dispatch(page, "feedback-show");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(await message(page).inputValue()).toBe("draft");
    expect(await page.getByRole("radio", { checked: true }).textContent()).toBe("Good");
    await sendFeedbackButton(page).click();
    await page.getByText("Thanks for the feedback!").waitFor();
    expect(service.requests.map((r) => r.body)).toEqual([
      { rating: 4, message: "draft", appVersion: "0.1.4", platform: "linux" },
    ]);
    // Shown again while it says thanks: the sent form is done, so it starts empty.
    await dispatch(page, "feedback-show");
    await expect.poll(() => message(page).inputValue()).toBe("");
    expect(await sendFeedbackButton(page).isDisabled()).toBe(true);
    await page.close();
  });
});

describe("Report Issue", () => {
  it("sends the trimmed report with logs and the screenshot, then hides and starts empty", async () => {
    const { page, service, problems } = await openForm("report-issue", [{ status: 201 }]);
    expect(await callsOf(page, "window:set_title")).toEqual([{ title: "Report Issue" }]);
    await expect.poll(() => summary(page).evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("  Paste went nowhere ");
    await details(page).fill("Copied a reply\nnothing pasted  ");
    await screenshotInput(page).setInputFiles(pngFile());
    const preview = page.getByRole("img", { name: "Selected screenshot preview" });
    await preview.waitFor();
    expect(await page.locator('[data-slot="screenshot"]').textContent()).toContain("shot.png");
    expect(await page.locator('[data-slot="screenshot"]').textContent()).toContain(
      `${Math.round(Buffer.from(PNG.base64, "base64").length / 1024)} KB`,
    );
    await sendReportButton(page).click();

    await page.getByText("Thanks for the report!").waitFor();
    expect(service.requests).toEqual([
      {
        path: "/v1/issue-reports",
        body: {
          summary: "Paste went nowhere",
          details: "Copied a reply\nnothing pasted",
          appVersion: "0.1.4",
          platform: "linux",
          logs: LOGS,
          screenshot: { mimeType: "image/png", base64: PNG.base64 },
        },
      },
    ]);
    expect(await tracked(page)).toEqual(["issue_report_submitted"]);
    await expect.poll(() => callsOf(page, "hide_report_issue")).toEqual([{}]);
    await summary(page).waitFor();
    expect([await summary(page).inputValue(), await details(page).inputValue()]).toEqual(["", ""]);
    await page.getByRole("button", { name: "Add Screenshot" }).waitFor();
    expect(await page.getByRole("checkbox", { name: "Include diagnostic logs" }).getAttribute("aria-checked")).toBe("true");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("stays disabled until summary and details both hold more than blanks", async () => {
    const { page } = await openForm("report-issue", []);
    const button = sendReportButton(page);
    for (const [s, d, enabled] of [
      ["", "", false],
      ["Crash", "   ", false],
      ["  ", "Steps", false],
      ["Crash", "Steps", true],
    ] as const) {
      await summary(page).fill(s);
      await details(page).fill(d);
      expect(await button.isEnabled(), `${JSON.stringify(s)} / ${JSON.stringify(d)}`).toBe(enabled);
    }
    await summary(page).fill("s".repeat(130));
    expect((await summary(page).inputValue()).length).toBe(120);
    await page.close();
  });

  it.each([
    ["include-logs off", {}, false, 0],
    ["no log files", { answers: { collect_diagnostic_logs: null } }, true, 1],
    ["a failed collection", { failures: { collect_diagnostic_logs: "read log directory: denied" } }, true, 1],
  ] as const)("sends no logs with %s", async (_name, shell, include, collections) => {
    const seed = signedInSeed(shell);
    const { page, service } = await openForm("report-issue", [{ status: 200 }], seed);
    await summary(page).fill("Crash");
    await details(page).fill("Steps");
    if (!include) await page.getByRole("checkbox", { name: "Include diagnostic logs" }).click();
    await sendReportButton(page).click();
    await page.getByText("Thanks for the report!").waitFor();
    expect(await callsOf(page, "collect_diagnostic_logs")).toHaveLength(collections);
    expect(service.requests[0]?.body).not.toHaveProperty("logs");
    expect(service.requests[0]?.body).not.toHaveProperty("screenshot");
    await page.close();
  });

  it("refuses the wrong files, removes a screenshot and takes the same file again", async () => {
    const { page } = await openForm("report-issue", []);
    await screenshotInput(page).setInputFiles({ name: "a.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") });
    await page.getByRole("alert").getByText("Choose a PNG, JPEG, or WebP image.").waitFor();
    // One byte past the limit. From a file on disk: the browser reads it
    // itself, where a buffer would be copied into the page as text.
    await screenshotInput(page).setInputFiles(await scratchFile("big.png", 5 * 1024 * 1024 + 1));
    await page.getByRole("alert").getByText("Screenshot must be 5 MB or smaller.").waitFor();
    expect(await page.locator('[data-slot="screenshot"]').count()).toBe(0);

    await screenshotInput(page).setInputFiles(pngFile("first.png"));
    await page.locator('[data-slot="screenshot"]').getByText("first.png").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    // The chooser is emptied after each choice, or picking the same file again would change nothing.
    expect(await screenshotInput(page).inputValue()).toBe("");
    await page.getByRole("button", { name: "Remove screenshot" }).click();
    await page.getByRole("button", { name: "Add Screenshot" }).waitFor();
    await screenshotInput(page).setInputFiles(pngFile("first.png"));
    await page.locator('[data-slot="screenshot"]').getByText("first.png").waitFor();
    await page.close();
  });

  it.each([
    ["too large", { status: 413 }, "That report is too large to send. Try a smaller screenshot."],
    ["rate limited", { status: 429 }, "Too many reports just now. Wait a minute and try again."],
    [
      "a bad screenshot",
      { status: 400, body: { error: "bad", code: "invalid_screenshot" } },
      "That screenshot couldn't be read. Try choosing a different image.",
    ],
  ] as const)("keeps the whole form when the service answers %s", async (_name, answer, text) => {
    const { page, service } = await openForm("report-issue", [answer]);
    await summary(page).fill("Crash");
    await details(page).fill("Steps");
    await page.getByRole("checkbox", { name: "Include diagnostic logs" }).click();
    await screenshotInput(page).setInputFiles(pngFile());
    await sendReportButton(page).click();
    await page.getByRole("alert").getByText(text).waitFor();
    expect(service.requests).toHaveLength(1);
    expect([await summary(page).inputValue(), await details(page).inputValue()]).toEqual(["Crash", "Steps"]);
    expect(await page.getByRole("checkbox", { name: "Include diagnostic logs" }).getAttribute("aria-checked")).toBe("false");
    await page.locator('[data-slot="screenshot"]').waitFor();
    expect(await sendReportButton(page).isEnabled()).toBe(true);
    await page.close();
  });

  it("sends nothing when the screenshot can't be prepared", async () => {
    const { page, service } = await openForm("report-issue", [{ status: 200 }]);
    await summary(page).fill("Crash");
    await details(page).fill("Steps");
    await screenshotInput(page).setInputFiles(pngFile("empty.png", ""));
    await page.locator('[data-slot="screenshot"]').waitFor();
    await sendReportButton(page).click();
    await page.getByRole("alert").getByText("Couldn't prepare the screenshot. Try choosing it again.").waitFor();
    expect(service.requests).toEqual([]);
    expect(await summary(page).inputValue()).toBe("Crash");
    await page.close();
  });

  it("keeps the whole report across a hide and a show, and a show during its send", async () => {
    const { page, service } = await openForm("report-issue", [{ status: 200 }]);
    await summary(page).fill("Crash on paste");
    await details(page).fill("Steps: a long story");
    await page.getByRole("checkbox", { name: "Include diagnostic logs" }).click();
    await screenshotInput(page).setInputFiles(pngFile());
    await page.getByRole("img", { name: "Selected screenshot preview" }).waitFor();
    await details(page).press("Escape");
    expect(await callsOf(page, "hide_report_issue")).toEqual([{}]);

    await dispatch(page, "report-issue-show");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect([await summary(page).inputValue(), await details(page).inputValue()]).toEqual(["Crash on paste", "Steps: a long story"]);
    expect(await page.getByRole("checkbox", { name: "Include diagnostic logs" }).getAttribute("aria-checked")).toBe("false");
    expect(await page.getByRole("img", { name: "Selected screenshot preview" }).count()).toBe(1);

    // A show while it is being sent leaves it to its send, which thanks, hides and starts empty.
    await hold(page, "app:version");
    await sendReportButton(page).click();
    await expect.poll(() => page.locator('[data-slot="report-form"]').getAttribute("data-status")).toBe("submitting");
    await dispatch(page, "report-issue-show");
    await release(page, "app:version");
    await page.getByText("Thanks for the report!").waitFor();
    expect(service.requests).toEqual([
      {
        path: "/v1/issue-reports",
        body: expect.objectContaining({ summary: "Crash on paste", details: "Steps: a long story", screenshot: expect.anything() }),
      },
    ]);
    expect(service.requests[0]?.body).not.toHaveProperty("logs");
    await expect.poll(() => callsOf(page, "hide_report_issue")).toHaveLength(2);
    await expect.poll(() => summary(page).inputValue()).toBe("");
    expect(await tracked(page)).toEqual(["issue_report_submitted"]);
    await page.close();
  });

  it("hides on Escape from a field and on Control+W", async () => {
    const { page } = await openForm("report-issue", []);
    await details(page).fill("typing");
    await details(page).press("Escape");
    await page.keyboard.press("Control+w");
    expect(await callsOf(page, "hide_report_issue")).toEqual([{}, {}]);
    expect(await details(page).inputValue()).toBe("typing");
    await page.close();
  });
});

describe("a send in flight", () => {
  it.each([
    [
      "Give Feedback",
      "feedback" as const,
      async (page: Page) => {
        await page.getByRole("radio", { name: "Good" }).click();
        await message(page).fill("Sent text");
        await sendFeedbackButton(page).click();
      },
      [message],
      '[data-slot="feedback-form"]',
    ],
    [
      "Report Issue",
      "report-issue" as const,
      async (page: Page) => {
        await summary(page).fill("Sent summary");
        await details(page).fill("Sent details");
        await sendReportButton(page).click();
      },
      [summary, details],
      '[data-slot="report-form"]',
    ],
  ])("%s keeps its fields as sent: nothing typed meanwhile is taken and then emptied with the form", async (_name, label, fillAndSend, fields, form) => {
    const { page, service } = await openForm(label, [{ status: 200 }]);
    await hold(page, "app:version");
    await fillAndSend(page);
    await expect.poll(() => page.locator(form).getAttribute("data-status")).toBe("submitting");
    for (const field of fields) {
      const before = await field(page).inputValue();
      await field(page).click();
      await page.keyboard.type(" and more");
      expect(await field(page).inputValue()).toBe(before);
    }
    if (label === "feedback") {
      await page.getByRole("radio", { name: "Amazing" }).click();
      expect(await page.getByRole("radio", { checked: true }).textContent()).toBe("Good");
    }
    await release(page, "app:version");
    await expect.poll(() => service.requests.length).toBe(1);
    await page.getByText(label === "feedback" ? "Thanks for the feedback!" : "Thanks for the report!").waitFor();
    await page.close();
  });
});
