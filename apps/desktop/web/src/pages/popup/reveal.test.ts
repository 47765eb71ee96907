import { describe, expect, it } from "vitest";
import { revealStep } from "./reveal";
import { signInStateOf } from "./signin";
import type { Failure } from "./state";

describe("revealStep", () => {
  it.each([
    // shown, length, done, next
    [0, 100, false, 10],
    [0, 100, true, 34],
    [95, 100, false, 96],
    [99, 100, true, 100],
    [100, 100, false, 100],
    [0, 2, false, 1],
  ])("from %i of %i (done %s) shows %i", (shown, length, done, next) => {
    expect(revealStep(shown, length, done)).toBe(next);
  });

  it("a finished backlog is on screen within a few frames", () => {
    let shown = 0;
    let frames = 0;
    while (shown < 2000) {
      shown = revealStep(shown, 2000, true);
      frames += 1;
    }
    expect(frames).toBeLessThan(25);
  });
});

describe("signInStateOf", () => {
  const auth: Failure = { kind: "auth", code: "auth", message: "Not signed in.", retryable: false };
  const expired: Failure = { ...auth, code: "http_401" };
  const network: Failure = { kind: "network", code: "network", message: "down", retryable: true };
  it.each([
    ["no failure, signed in", null, { hasSession: true, count: 1, countAtFailure: 0 }, null],
    ["no failure, no session", null, { hasSession: false, count: 1, countAtFailure: 0 }, "signed-out"],
    ["no failure, not checked yet", null, { hasSession: null, count: 0, countAtFailure: 0 }, null],
    ["other failure, no session", network, { hasSession: false, count: 1, countAtFailure: 1 }, "signed-out"],
    ["missing sign-in", auth, { hasSession: false, count: 1, countAtFailure: 1 }, "signed-out"],
    ["401 after refresh", expired, { hasSession: true, count: 1, countAtFailure: 1 }, "expired"],
    ["signed in since the failure", expired, { hasSession: true, count: 2, countAtFailure: 1 }, "ready"],
    ["a check since found none", auth, { hasSession: false, count: 2, countAtFailure: 1 }, "signed-out"],
  ] as const)("%s", (_name, failure, checks, expected) => {
    expect(signInStateOf(failure, checks)).toBe(expected);
  });
});
