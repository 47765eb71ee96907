// Headless Debian Chromium for the page tests: one fresh profile per test
// file, one page per test, with the fake shell seeded before the page runs.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import type { FakeSeed } from "../../../src/testing/fake-shell/control.ts";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

export interface PageBrowser {
  open(label: string, options?: OpenOptions): Promise<OpenedPage>;
  close(): Promise<void>;
}

export interface OpenOptions {
  readonly seed?: FakeSeed;
  readonly userAgent?: string;
  readonly colorScheme?: "light" | "dark";
  readonly reducedMotion?: "reduce" | "no-preference";
  /** The desktop's double-click time, as the shell hands it to the page with its identity. */
  readonly doubleClickMs?: number;
}

export interface OpenedPage {
  readonly page: Page;
  /** Uncaught errors, console errors and policy violations seen so far. */
  readonly problems: string[];
}

export async function launchBrowser(): Promise<PageBrowser> {
  const profile = await mkdtemp(join(tmpdir(), "quillory-pages-"));
  const context: BrowserContext = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 560, height: 528 },
  });
  const origin = inject("pagesOrigin");

  return {
    async open(label, options = {}) {
      const page = await context.newPage();
      const problems: string[] = [];
      page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
      page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console: ${message.text()}`);
      });
      if (options.userAgent !== undefined) {
        const cdp = await context.newCDPSession(page);
        await cdp.send("Emulation.setUserAgentOverride", { userAgent: options.userAgent });
      }
      if (options.colorScheme !== undefined) await page.emulateMedia({ colorScheme: options.colorScheme });
      if (options.reducedMotion !== undefined) await page.emulateMedia({ reducedMotion: options.reducedMotion });
      await page.addInitScript((seed) => {
        Reflect.set(window, "__QUILLORY_FAKE_SEED__", seed);
      }, options.seed ?? {});
      if (options.doubleClickMs !== undefined) {
        // Only the pointer facts: the fake shell carries the commands itself.
        await page.addInitScript((ms) => {
          Reflect.set(window, "__QUILLORY_IPC__", Object.freeze({ doubleClickMs: ms }));
        }, options.doubleClickMs);
      }
      const response = await page.goto(`${origin}/${label}.html`, { waitUntil: "load" });
      if (response?.status() !== 200) throw new Error(`${label}.html answered ${response?.status()}`);
      return { page, problems };
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
