// The page the browser shows after the sign-in redirect, as Chromium renders
// it when the loopback receiver answers with it.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SIGN_IN_LANDING_PAGE } from "../../src/components/sign-in-landing-page.ts";

let server: Server;
let origin: string;
let browser: Browser;

beforeAll(async () => {
  server = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(SIGN_IN_LANDING_PAGE);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});
afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

/** The text of the block that is shown, and the page's state. */
async function shown(query: string, colorScheme: "light" | "dark" = "light") {
  const page: Page = await browser.newPage({ colorScheme });
  const requests: string[] = [];
  page.on("request", (request) => requests.push(request.url()));
  await page.goto(`${origin}/${query}`);
  const visible = await page.locator("section").evaluateAll((sections) =>
    sections.filter((s) => getComputedStyle(s).display !== "none").map((s) => (s as HTMLElement).innerText.split("\n").filter((line) => line.trim() !== "").join("\n")),
  );
  const state = await page.evaluate(() => document.documentElement.dataset.state);
  const marks = await page.locator("svg.mark").evaluateAll((svgs) =>
    svgs.filter((svg) => getComputedStyle(svg).display !== "none").map((svg) => svg.getAttribute("class")),
  );
  const title = await page.title();
  await page.close();
  return { visible, state, marks, title, requests };
}

describe("sign-in landing page", () => {
  it.each([
    ["?code=abc", "ok", "Connected\nYou're signed in\nYou can close this tab and head back to Quillory."],
    ["", "idle", "You can close this tab\nHead back to Quillory to finish up."],
    ["?error=access_denied", "error", "Not signed in\nCouldn't sign you in\nSign-in was cancelled. Head back to Quillory to try again."],
    ["?error=server_error", "error", "Not signed in\nCouldn't sign you in\nHead back to Quillory and try again."],
    ["?code=abc&error=server_error&error_description=Blocked+by+your+admin", "error", "Not signed in\nCouldn't sign you in\nBlocked by your admin"],
  ])("shows the right block for %j", async (query, state, text) => {
    const page = await shown(query);
    expect(page.state).toBe(state);
    expect(page.visible).toEqual([text]);
    expect(page.title).toBe("Quillory");
    // Self-contained: the receiver answers exactly one request.
    expect(page.requests).toEqual([`${origin}/${query}`]);
  });

  it("sets the reason as text, never as markup", async () => {
    const page = await browser.newPage();
    await page.goto(`${origin}/?error_description=${encodeURIComponent('<img src=x onerror="document.title=1">bold')}`);
    expect(await page.locator("#reason").textContent()).toBe('<img src=x onerror="document.title=1">bold');
    expect(await page.locator("#reason img").count()).toBe(0);
    expect(await page.title()).toBe("Quillory");
    await page.close();
  });

  it.each([
    ["light", "mark mark-light"],
    ["dark", "mark mark-dark"],
  ] as const)("shows only the mark drawn for the %s scheme", async (scheme, mark) => {
    expect((await shown("?code=abc", scheme)).marks).toEqual([mark]);
  });
});
