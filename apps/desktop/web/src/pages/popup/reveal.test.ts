import { describe, expect, it } from "vitest";
import { Typewriter, revealStep } from "./reveal";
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

describe("Typewriter", () => {
  /** Steps until the whole text is shown, recording what each frame shows. */
  const frames = (typewriter: Typewriter) => {
    const shown: string[] = [];
    while (!typewriter.complete) {
      typewriter.step();
      shown.push(typewriter.shown);
    }
    return shown;
  };

  it("reveals whole code points, a tenth of the backlog per frame while streaming", () => {
    const text = "👋🏽 é😀".repeat(4); // 16 code points, 28 UTF-16 units
    const typewriter = new Typewriter();
    typewriter.update(text, false);
    const points = Array.from(text);
    const shown = frames(typewriter);
    let count = 0;
    for (const frame of shown) {
      count = revealStep(count, points.length, false);
      expect(frame).toBe(points.slice(0, count).join(""));
    }
    expect(shown.at(-1)).toBe(text);
  });

  it("keeps its place when the text grows and catches up by a third once done", () => {
    const typewriter = new Typewriter();
    typewriter.update("a".repeat(20), false);
    typewriter.step();
    typewriter.step(); // 2, then 4 of 20
    typewriter.update("a".repeat(40), true);
    expect(typewriter.shown).toHaveLength(4);
    typewriter.step();
    expect(typewriter.shown).toHaveLength(4 + 12);
  });

  it("starts over when the text becomes shorter than what is shown", () => {
    const typewriter = new Typewriter();
    typewriter.update("Sounds good, see you then", true);
    frames(typewriter);
    typewriter.update("Noon", false);
    expect(typewriter.shown).toBe("");
    expect(typewriter.complete).toBe(false);
    expect(frames(typewriter)).toEqual(["N", "No", "Noo", "Noon"]);
  });

  it("keeps its count in whole code points when the text is replaced by another as long", () => {
    const typewriter = new Typewriter();
    typewriter.update("abcdef", true);
    typewriter.step(); // 2 of 6
    typewriter.update("😀😀😀😀😀😀", true);
    expect(typewriter.shown).toBe("😀😀");
  });

  it("shows everything at once when asked, and an empty text is complete", () => {
    const typewriter = new Typewriter();
    typewriter.update("", false);
    expect(typewriter.complete).toBe(true);
    typewriter.update("Noon works 👍", false);
    typewriter.showAll();
    expect(typewriter.shown).toBe("Noon works 👍");
    expect(typewriter.complete).toBe(true);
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
