// Reads the tooltip a control shows on hover: its words and its key chips.
import type { Locator, Page } from "playwright-core";

export interface ShownTooltip {
  /** The words outside the key chips, in order ("Clear drafts", "or"). */
  readonly text: string[];
  /** The key chips, in order. */
  readonly keys: string[];
}

const TIP = '[data-slot="tooltip-content"]';

/** Hovers `control`, reads its tooltip, then moves away until the tooltip is gone. */
export async function hoverTooltip(page: Page, control: Locator): Promise<ShownTooltip> {
  await control.hover();
  const tip = page.locator(TIP);
  await tip.waitFor({ state: "visible" });
  const shown = await tip.evaluate((el) => {
    const text: string[] = [];
    const keys: string[] = [];
    const walk = (node: Node) => {
      if (node instanceof HTMLElement && node.dataset.slot === "kbd") keys.push(node.textContent ?? "");
      else if (node.nodeType === Node.TEXT_NODE) {
        const words = node.textContent?.trim() ?? "";
        if (words !== "") text.push(words);
      } else node.childNodes.forEach(walk);
    };
    walk(el);
    return { text, keys };
  });
  await leave(page);
  return shown;
}

/** Moves the pointer off every control and waits until no tooltip is left. */
export async function leave(page: Page): Promise<void> {
  await page.mouse.move(1, 1);
  await page.locator(TIP).waitFor({ state: "detached" });
}
