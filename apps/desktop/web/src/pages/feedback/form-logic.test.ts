import { describe, expect, it } from "vitest";
import {
  base64OfDataUrl,
  feedbackBody,
  issueReportBody,
  platformValue,
  screenshotProblem,
  SCREENSHOT_TOO_LARGE,
  sizeLabel,
  stepRating,
  WRONG_SCREENSHOT_TYPE,
} from "./form-logic";

describe("platformValue", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    // "Win" alone is not enough, and the first match wins.
    ["Mozilla/5.0 (Win64)", "unknown"],
    ["Linux but also Windows", "linux"],
    ["", "unknown"],
  ])("%s → %s", (userAgent, expected) => {
    expect(platformValue(userAgent)).toBe(expected);
  });
});

describe("stepRating", () => {
  it.each([
    [null, 1, 1],
    [null, -1, 5],
    [3, 1, 4],
    [3, -1, 2],
    [5, 1, 5],
    [1, -1, 1],
  ] as const)("from %s by %s → %s", (current, step, expected) => {
    expect(stepRating(current, step)).toBe(expected);
  });
});

describe("screenshotProblem", () => {
  const MiB5 = 5 * 1024 * 1024;
  it.each([
    ["image/png", MiB5, null],
    ["image/jpeg", 10, null],
    ["image/webp", 10, null],
    ["image/png", MiB5 + 1, SCREENSHOT_TOO_LARGE],
    ["image/gif", 10, WRONG_SCREENSHOT_TYPE],
    // An unknown type is refused before its size is looked at.
    ["", MiB5 + 1, WRONG_SCREENSHOT_TYPE],
  ])("%s of %d bytes → %s", (type, size, expected) => {
    expect(screenshotProblem({ type, size })).toBe(expected);
  });
});

it.each([
  ["data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="],
  ["data:image/png;base64,a,b", "a,b"],
  ["data:image/png;base64,", null],
  ["not a data url", null],
])("base64OfDataUrl(%s) → %s", (url, expected) => {
  expect(base64OfDataUrl(url)).toBe(expected);
});

it.each([
  [0, "0 KB"],
  [511, "0 KB"],
  [512, "1 KB"],
  [1_500_000, "1465 KB"],
])("sizeLabel(%d) → %s", (bytes, expected) => {
  expect(sizeLabel(bytes)).toBe(expected);
});

describe("request bodies", () => {
  it("leaves out a blank message and an unknown version", () => {
    expect(feedbackBody(4, "  \n ", undefined, "linux")).toEqual({ rating: 4, platform: "linux" });
    expect(feedbackBody(2, "  slow  ", "0.1.4", "macos")).toEqual({
      rating: 2,
      message: "slow",
      appVersion: "0.1.4",
      platform: "macos",
    });
  });

  it("trims the report and leaves out empty logs and a missing screenshot", () => {
    const parts = {
      summary: " A ",
      details: " B\n",
      appVersion: undefined,
      platform: "linux",
      screenshot: undefined,
    } as const;
    expect(issueReportBody({ ...parts, logs: "" })).toEqual({ summary: "A", details: "B", platform: "linux" });
    const screenshot = { mimeType: "image/png", base64: "AAAA" } as const;
    expect(issueReportBody({ ...parts, appVersion: "1.0", logs: "--- x ---\n", screenshot })).toEqual({
      summary: "A",
      details: "B",
      appVersion: "1.0",
      platform: "linux",
      logs: "--- x ---\n",
      screenshot,
    });
  });
});
