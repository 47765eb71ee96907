// A double click whose first click changes the page before the second one
// lands, as a real double click does when the page answers quickly.
import type { Locator, Page } from "playwright-core";

export interface SecondClick {
  /** Where across the target both presses land, as a fraction of its width (the middle by default). */
  readonly across?: number;
  /**
   * The click count the second press carries: 2 for a double click, 1 for a
   * second click the system did not count as one (the pointer moved a little).
   */
  readonly count?: 1 | 2;
}

/** Clicks twice where the first click was; `between` sees the page the first click made. Answers the point. */
export async function doubleClickAcrossChange(
  page: Page,
  target: Locator,
  between: (point: { x: number; y: number }) => Promise<void>,
  { across = 0.5, count = 2 }: SecondClick = {},
): Promise<{ x: number; y: number }> {
  const box = await target.boundingBox();
  if (box === null) throw new Error("nothing to click");
  const point = { x: box.x + box.width * across, y: box.y + box.height / 2 };
  await page.mouse.move(point.x, point.y);
  await page.mouse.down({ clickCount: 1 });
  await page.mouse.up({ clickCount: 1 });
  await between(point);
  // The second press of the pair, where the first one was.
  await page.mouse.down({ clickCount: count });
  await page.mouse.up({ clickCount: count });
  return point;
}

/** Whether the point lies inside what `target` shows. */
export async function pointInside(target: Locator, { x, y }: { x: number; y: number }): Promise<boolean> {
  const box = await target.boundingBox();
  return box !== null && x >= box.x && x <= box.x + box.width && y >= box.y && y <= box.y + box.height;
}
