import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inject } from "vitest";
import { PAGES } from "../../config/pages.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";

const MAC_AGENT =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

describe.each(PAGES)("page $label", ({ label, title, darkFromStart }) => {
  it("renders under the shell's content policy with its title", async () => {
    const { page, problems } = await browser.open(label);
    await expect.poll(() => page.locator("#root > *").count()).toBeGreaterThan(0);
    expect(await page.title()).toBe(title);
    const root = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      classes: [...document.documentElement.classList],
    }));
    expect(root.lang).toBe("en");
    expect(root.classes).not.toContain("is-mac");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("has no inline script or style in its HTML", async () => {
    const html = await readFile(join(inject("pagesDir"), `${label}.html`), "utf8");
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/type="module"[^>]*src="\/assets\/[\w-]+\.js"/);
    expect(html).not.toMatch(/<style\b|\sstyle=|\son\w+=/i);
    expect(html).toMatch(/<div id="root"><\/div>/);
    // The first paint is dark except in the sidebar, before the theme is read.
    expect(html.includes('<html lang="en" class="dark">')).toBe(darkFromStart);
  });
});

it("marks the root is-mac when the user agent says Mac", async () => {
  const { page, problems } = await browser.open("settings", { userAgent: MAC_AGENT });
  await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("is-mac"))).toBe(true);
  expect(problems).toEqual([]);
  await page.close();
});
