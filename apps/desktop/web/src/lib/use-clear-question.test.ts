import { describe, expect, it } from "vitest";
import { answerToKey, isOpeningClick, type QuestionFocus, type QuestionKey } from "./use-clear-question";

const DOUBLE_CLICK_MS = 500;
const FOCUSES: QuestionFocus[] = ["confirm", "cancel", "question", "page", "control"];
const key = (name: string, extra: Partial<QuestionKey> = {}): QuestionKey => ({ key: name, repeat: false, metaKey: false, ...extra });

// The rule: a clear is only ever the user's answer. No key within the
// double-click time of the question opening clears, a held key never does,
// and after that only a key on the Clear button (or the desktop's own
// clear chord, on macOS) does. Checked over every focus, key and timing.
describe("the Clear question's keys", () => {
  const keys: Array<[string, QuestionKey, boolean]> = [
    ["Enter", key("Enter"), false],
    ["Space", key(" "), false],
    ["a repeating Enter", key("Enter", { repeat: true }), false],
    ["Cmd+Backspace off macOS", key("Backspace", { metaKey: true }), false],
    ["Cmd+Backspace on macOS", key("Backspace", { metaKey: true }), true],
  ];
  const timings = [0, 1, 60, 250, DOUBLE_CLICK_MS - 1, DOUBLE_CLICK_MS, DOUBLE_CLICK_MS + 60, 5_000];
  const cases = keys.flatMap(([name, k, mac]) =>
    FOCUSES.flatMap((focus) => timings.map((since) => [name, focus, since, k, mac] as const)),
  );

  it("never clears on a key that comes too soon, repeats, or is not on Clear", () => {
    for (const [name, focus, since, k, mac] of cases) {
      const at = `${name} on ${focus}, ${since} ms after the question opened`;
      const answer = answerToKey(k, focus, since, DOUBLE_CLICK_MS, mac);
      const chord = mac && k.metaKey && k.key === "Backspace";
      const onButton = focus === "confirm" || focus === "cancel";
      const answering = k.key === "Enter" || chord || (k.key === " " && onButton);
      const mayClear =
        answering && !k.repeat && since >= DOUBLE_CLICK_MS && (focus === "confirm" || (chord && focus !== "control"));
      expect(answer === "confirm", at).toBe(mayClear);
      // What comes too soon for the question is swallowed, so no other handler takes it either.
      if (since < DOUBLE_CLICK_MS && focus !== "control" && answering) expect(answer, at).toBe("hold");
    }
  });

  it.each([
    ["Enter on Cancel cancels", key("Enter"), "cancel", "cancel"],
    ["Space on Cancel cancels", key(" "), "cancel", "cancel"],
    ["Enter on Clear clears", key("Enter"), "confirm", "confirm"],
    ["Enter on the page does nothing", key("Enter"), "page", "hold"],
    ["Enter on the question's text does nothing", key("Enter"), "question", "hold"],
    ["Enter on another control goes to it and closes the question", key("Enter"), "control", "leave"],
    ["Escape cancels wherever the focus is", key("Escape"), "control", "cancel"],
    ["an arrow closes the question", key("ArrowDown"), "cancel", "leave"],
    ["Tab only moves the focus", key("Tab"), "cancel", "pass"],
    ["Space on the page is not an answer", key(" "), "page", "leave"],
  ] as const)("after the double-click time: %s", (_name, k, focus, expected) => {
    expect(answerToKey(k, focus, DOUBLE_CLICK_MS + 100, DOUBLE_CLICK_MS, false)).toBe(expected);
  });

  it("cancels on Escape at once: backing out needs no wait", () => {
    for (const focus of FOCUSES) expect(answerToKey(key("Escape"), focus, 0, DOUBLE_CLICK_MS, false)).toBe("cancel");
  });
});

describe("a click on Clear", () => {
  it.each([
    // [click count, ms since the question opened, answers]
    [1, 0, false],
    [1, 60, false],
    [1, DOUBLE_CLICK_MS - 1, false],
    [2, DOUBLE_CLICK_MS + 100, false],
    [3, 5_000, false],
    // A key-made click (count 0) right behind the key that asked is no answer either.
    [0, 60, false],
    [0, DOUBLE_CLICK_MS + 100, true],
    [1, DOUBLE_CLICK_MS, true],
    [1, 5_000, true],
  ] as const)("with count %i, %i ms after the question: answers %s", (count, since, answers) => {
    expect(!isOpeningClick(count, since, DOUBLE_CLICK_MS)).toBe(answers);
  });
});
