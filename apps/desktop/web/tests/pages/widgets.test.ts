import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, type OpenedPage, type PageBrowser } from "./harness/browser.ts";

let browser: PageBrowser;
let opened: OpenedPage;
let page: Page;
beforeAll(async () => {
  browser = await launchBrowser();
  opened = await browser.open("src/testing/gallery/widgets", { colorScheme: "dark" });
  page = opened.page;
  await page.getByText("Paste on copy").waitFor();
});
afterAll(async () => {
  await browser?.close();
});

const fadeOf = async (id: string) => {
  const list = page.getByTestId(id);
  return {
    top: await list.getAttribute("data-fade-top"),
    bottom: await list.getAttribute("data-fade-bottom"),
    mask: await list.evaluate((el) => getComputedStyle(el).maskImage),
  };
};

describe("scroll fade", () => {
  it("fades only the bottom of a long list at its top, only the top at its bottom", async () => {
    await expect.poll(() => fadeOf("long-list")).toMatchObject({ top: "false", bottom: "true" });
    expect((await fadeOf("long-list")).mask).toContain("linear-gradient");
    await page.getByTestId("long-list").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await expect.poll(() => fadeOf("long-list")).toMatchObject({ top: "true", bottom: "false" });
  });

  it("shows no fade on a list shorter than its box until children are added", async () => {
    expect(await fadeOf("short-list")).toEqual({ top: "false", bottom: "false", mask: "none" });
    await page.getByTestId("grow").click();
    await expect.poll(() => fadeOf("short-list")).toMatchObject({ top: "false", bottom: "true" });
  });
});

describe("label badge", () => {
  it("shows the whole label in a tooltip only when it is cut", async () => {
    await page.getByTestId("badge-row-wide").getByText("Casual").hover();
    await page.waitForTimeout(400);
    expect(await page.locator("[data-slot=tooltip-content]").count()).toBe(0);

    await page.getByTestId("badge-row-narrow").getByText("Warm and slightly apologetic").hover();
    const tip = page.locator("[data-slot=tooltip-content]");
    await expect.poll(() => tip.textContent()).toBe("Warm and slightly apologetic");
    const [badge, tipBox] = await Promise.all([
      page.getByTestId("badge-row-narrow").getByText("Warm and slightly apologetic").boundingBox(),
      tip.boundingBox(),
    ]);
    expect(tipBox!.y + tipBox!.height).toBeLessThanOrEqual(badge!.y);
    await page.mouse.move(0, 0);
  });
});

describe("checkbox", () => {
  it("toggles from a click beside the small box, within its pointer target", async () => {
    const box = (await page.getByTestId("checkbox").boundingBox())!;
    expect(Math.round(box.width)).toBe(13);
    await page.mouse.click(box.x - 8, box.y + box.height / 2);
    await expect.poll(() => page.getByTestId("checked").textContent()).toBe("true");
    await page.mouse.click(box.x + box.width / 2, box.y - 6);
    await expect.poll(() => page.getByTestId("checked").textContent()).toBe("false");
  });
});

describe("fonts and tokens", () => {
  it("loads the Geist font from our own assets and sizes the logo by its height", async () => {
    await page.evaluate(() => document.fonts.ready);
    expect(await page.evaluate(() => document.fonts.check('16px "Geist Variable"'))).toBe(true);
    const logos = await page.getByRole("img", { name: "Quillory" }).evaluateAll((imgs) =>
      imgs.filter((img): img is HTMLImageElement => img instanceof HTMLImageElement && img.offsetParent !== null)
        .map((img) => ({ w: img.width, h: img.height, src: img.getAttribute("src"), loaded: img.complete && img.naturalWidth > 0 })),
    );
    expect(logos).toHaveLength(1);
    expect(logos[0]).toMatchObject({ w: 90, h: 20, loaded: true });
    expect(logos[0]?.src).toMatch(/^\/assets\/logo-dark-[\w-]+\.svg$/);
    expect(opened.problems).toEqual([]);
  });
});

describe("reduced motion", () => {
  const MAC_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const shimmerDisplay = (p: Page) =>
    p.locator("main [aria-hidden] > span.animate-shimmer").evaluate((el) => getComputedStyle(el).display);

  it.each([
    ["macOS asking for reduced motion", MAC_AGENT, "reduce", "true", "none"],
    ["macOS without the request", MAC_AGENT, "no-preference", "false", "block"],
    ["Linux asking for reduced motion", undefined, "reduce", "false", "block"],
  ] as const)("%s", async (_name, userAgent, reducedMotion, reduced, display) => {
    // The motion library reads the preference once, so it is set before the page loads.
    const { page: p, problems } = await browser.open("src/testing/gallery/widgets", {
      reducedMotion,
      ...(userAgent ? { userAgent } : {}),
    });
    await expect.poll(() => p.locator("main").getAttribute("data-reduced-motion")).toBe(reduced);
    expect(await shimmerDisplay(p)).toBe(display);
    expect(problems).toEqual([]);
    await p.close();
  });
});
