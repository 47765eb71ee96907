// A double click whose first click changes the page before the second one
// lands, as a real double click does when the page answers quickly.
import type { Locator, Page } from "playwright-core";

export async function doubleClickAcrossChange(page: Page, target: Locator, between: () => Promise<void>): Promise<void> {
  const box = await target.boundingBox();
  if (box === null) throw new Error("nothing to click");
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.move(x, y);
  await page.mouse.down({ clickCount: 1 });
  await page.mouse.up({ clickCount: 1 });
  await between();
  // The second press of the pair, where the first one was.
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
}
