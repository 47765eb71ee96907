// What follows the Return that opened a Clear question, in the page tests of
// History and Recent drafts: the cases, and pressing them.
import type { Page } from "playwright-core";

/** The double-click time the cases run under: long, so a quick key lands within it on a loaded machine. */
export const LONG_DOUBLE_CLICK_MS = 2_000;

export type Step = "wait" | "blur" | "Enter" | " " | "Tab";

/** Keys after the Return that opened the question, and whether the question is still open after them. */
export const KEYS_AFTER_ASKING: ReadonlyArray<readonly [name: string, steps: readonly Step[], question: "open" | "closed"]> = [
  ["Return twice, 60 ms apart", ["Enter"], "open"],
  ["Return then Space", [" "], "open"],
  ["Return, Tab to Clear, Return", ["Tab", "Enter"], "open"],
  ["Return, then Return after the double-click time", ["wait", "Enter"], "closed"],
  ["Return, then Return on the page after the double-click time", ["blur", "wait", "Enter"], "open"],
];

export async function pressAfterAsking(page: Page, steps: readonly Step[]): Promise<void> {
  for (const step of steps) {
    if (step === "wait") await page.waitForTimeout(LONG_DOUBLE_CLICK_MS + 100);
    else if (step === "blur") await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    else {
      // About as far behind the key before as a quick second press.
      await page.waitForTimeout(60);
      await page.keyboard.press(step);
    }
  }
}
