// Reaches the fake shell inside a page from the test. The functions passed to
// page.evaluate run in the page, so each looks the control object up itself.
import type { Page } from "playwright-core";
import type { FakeCall, FakeShellControl } from "../../../src/testing/fake-shell/control.ts";

export function fakeShell(page: Page) {
  return {
    calls: (): Promise<FakeCall[]> =>
      page.evaluate(() => [...(Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).calls]),
    callsOf: (cmd: string) =>
      page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd),
    writeStore: (path: string, key: string, value: unknown) =>
      page.evaluate(
        ([p, k, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).writeStore(p, k, v),
        [path, key, value] as const,
      ),
    release: (cmd: string) =>
      page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).release(c), cmd),
    storeContents: (path: string) =>
      page.evaluate((p) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).storeContents(p), path),
  };
}

export const isDark = (page: Page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

/** Resolves once the page has drawn twice: answers already delivered have been shown by then. */
export const settled = (page: Page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
