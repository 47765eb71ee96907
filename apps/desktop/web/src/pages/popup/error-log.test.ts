import { beforeEach, describe, expect, it, vi } from "vitest";
import { installIdentity, installShell } from "@/testing/fake-fetch";
import { callerLocation, logPageError, scrubForLog } from "./error-log";

beforeEach(() => installIdentity());

describe("what reaches the log", () => {
  it.each([
    ["a plain shell error", "capture index out of range", "capture index out of range"],
    ["an Error", new Error("maximum captures reached"), "maximum captures reached"],
    [
      "a sign-in redirect",
      "open failed: http://127.0.0.1:51737/callback?code=4f1d2a9b&state=xyz",
      "open failed: <url>",
    ],
    ["a bearer token", "refused: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "refused: Bearer <redacted>"],
    ["a key in a text", "bad request refresh_token=v1.MjQ4NzU1 rest", "bad request refresh_token=<redacted> rest"],
    ["a long token-like run", `stored ${"A1b2".repeat(10)} failed`, "stored <redacted> failed"],
    ["line breaks", "first\nsecond", "first second"],
  ])("scrubs %s", (_name, error, expected) => {
    expect(scrubForLog(error)).toBe(expected);
  });

  it("cuts a long text", () => {
    expect(scrubForLog("word ".repeat(100))).toHaveLength(201);
  });
});

describe("caller location", () => {
  it.each([
    [
      "Chromium",
      "Error\n    at logPageError (http://127.0.0.1:4173/assets/popup-Bx1.js:12:30)\n    at PopupSession.addContext (http://127.0.0.1:4173/assets/popup-Bx1.js:40:7)",
      "popup-Bx1.js:40:7",
    ],
    [
      "WebKit",
      "logPageError@quillory://localhost/assets/popup-Bx1.js:12:30\naddContext@quillory://localhost/assets/popup-Bx1.js?v=2:40:7\n@quillory://localhost/assets/popup-Bx1.js:1:1",
      "popup-Bx1.js:40:7",
    ],
  ])("reads the caller's frame from a %s stack", (_name, stack, location) => {
    expect(callerLocation(stack, 1)).toBe(location);
  });

  it("has none without a stack", () => {
    expect(callerLocation(undefined, 1)).toBeUndefined();
    expect(callerLocation("Error", 1)).toBeUndefined();
  });
});

describe("logPageError", () => {
  it("writes an Error-level page message with the fixed text, the scrubbed error and where it came from", async () => {
    const sent = installShell({ "log:log": () => null });
    await logPageError("Could not start additive capture", "window error: https://x.example/?token=abc");
    expect(sent).toHaveLength(1);
    expect(sent[0]?.args).toMatchObject({
      level: 5,
      message: "Could not start additive capture: window error: <url>",
    });
    expect(String(sent[0]?.args.location)).toMatch(/^popup:[\w.-]+:\d+:\d+$/);
  });

  it("ignores a failure to log", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installShell({});
    await expect(logPageError("Could not remove captured context")).resolves.toBeUndefined();
  });
});
