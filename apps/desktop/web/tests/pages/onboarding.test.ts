// The Onboarding window in Chromium with the fake shell: the wizard from the
// terms to the finish on both platforms, the terms-only opening, the test
// capture and its failures, the permission states, sign-in and the keys.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { signedInSeed, TEST_API_ORIGIN } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";
import { fakeShell, settled } from "./harness/fake.ts";
import { solidPng } from "./images.ts";

const TERMS = "2026-07-24";
const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

type Control = FakeShellControl;
function shellOf(page: Page) {
  return {
    callsOf: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).callsOf(c), cmd),
    settings: () =>
      page.evaluate(() => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).storeContents("settings.json")),
    dispatch: (event: string, payload: unknown) =>
      page.evaluate(([e, p]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).dispatch(e, p), [event, payload] as const),
    answer: (cmd: string, value: unknown) =>
      page.evaluate(([c, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).answer(c, v), [cmd, value] as const),
    hold: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).hold(c), cmd),
    release: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as Control).release(c), cmd),
  };
}

interface OpenOptions {
  readonly settings?: Record<string, unknown>;
  readonly mac?: boolean;
  readonly seed?: FakeSeed;
}

async function openOnboarding({ settings = {}, mac = false, seed = {} }: OpenOptions = {}) {
  const opened = await browser.open("onboarding", {
    seed: { ...seed, stores: { ...seed.stores, "settings.json": settings } },
    ...(mac ? { userAgent: MAC_UA } : {}),
  });
  const { page } = opened;
  await page.getByTestId("primary").waitFor();
  return { ...opened, shell: shellOf(page) };
}

const primary = (page: Page) => page.getByTestId("primary");
// The visible box; the native input behind it carries the id "accept-terms".
const termsBox = (page: Page) => page.getByRole("checkbox", { name: "I agree to the Terms of Service" });
const back = (page: Page) => page.getByRole("button", { name: "Back", exact: true });
const heading = (page: Page) => page.locator("h2").innerText();
const text = (page: Page, value: string) => page.getByText(value, { exact: true });
const dots = (page: Page) => page.getByTestId("step-dots").locator("span");
const trackedEvents = async (shell: ReturnType<typeof shellOf>) =>
  (await shell.callsOf("track_analytics")).map((args) => args.event);

// The sign-in backend's token exchange and the service's terms record,
// answered in the test; the page is reloaded with both origins allowed.
const AUTH_ORIGIN = "https://auth.quillory.app";
// `renewal` "unreachable" makes every token request fail as a backend that
// cannot be reached does.
async function routeBackends(page: Page, serviceStatus = 200, renewal: "ok" | "unreachable" = "ok") {
  const terms: unknown[] = [];
  const cors = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "*",
    "access-control-allow-methods": "GET, POST, OPTIONS",
  };
  await page.route(`${AUTH_ORIGIN}/auth/v1/token**`, (route) =>
    route.request().method() === "OPTIONS"
      ? route.fulfill({ status: 204, headers: cors })
      : renewal === "unreachable"
        ? route.abort("connectionrefused")
        : route.fulfill({
          status: 200,
          headers: { ...cors, "content-type": "application/json" },
          body: JSON.stringify({
            access_token: "new-access-token",
            refresh_token: "new-refresh-token",
            token_type: "bearer",
            expires_in: 3600,
            expires_at: 4_102_444_800,
            user: { id: "00000000-0000-4000-8000-000000000002", aud: "authenticated", email: "new@example.com" },
          }),
        }),
  );
  await page.route(`${TEST_API_ORIGIN}/**`, (route) => {
    if (route.request().method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    terms.push({ path: new URL(route.request().url()).pathname, body: JSON.parse(route.request().postData() ?? "null") });
    return route.fulfill({ status: serviceStatus, headers: { ...cors, "content-type": "application/json" }, body: "{}" });
  });
  await page.route(
    (url) => url.pathname.endsWith(".html"),
    async (route) => {
      const response = await route.fetch();
      const headers = { ...response.headers() };
      const policy = headers["content-security-policy"];
      if (policy !== undefined) {
        headers["content-security-policy"] = policy.replace("connect-src 'self'", `connect-src 'self' ${AUTH_ORIGIN} ${TEST_API_ORIGIN}`);
      }
      await route.fulfill({ response, headers });
    },
  );
  await page.reload({ waitUntil: "load" });
  await page.getByTestId("primary").waitFor();
  return { terms };
}

describe("the wizard", () => {
  it("walks a first run on Linux from the terms to a skipped sign-in, then hides and stays completed", async () => {
    const { page, shell, problems } = await openOnboarding();
    expect(await heading(page)).toBe("Before you get started");
    expect(await primary(page).innerText()).toBe("Continue");
    expect(await primary(page).isDisabled()).toBe(true);
    expect(await back(page).count()).toBe(0);
    expect(await dots(page).count()).toBe(3);
    await expect.poll(async () => (await shell.settings())?.onboardingStep).toBe("terms");

    await termsBox(page).click();
    await primary(page).click();
    await text(page, "Compose from scratch").waitFor();
    const settings = await shell.settings();
    expect(settings).toMatchObject({ acceptedTermsVersion: TERMS, acceptedTermsSurface: "desktop_onboarding" });
    expect(await shell.callsOf("accept_terms_locally")).toEqual([{ surface: "desktop_onboarding" }]);
    await expect.poll(async () => (await shell.settings())?.onboardingStep).toBe("welcome");
    expect(await page.getByTestId("welcome-shortcuts").innerText()).toBe(
      "Capture and reply\nCtrl+Alt+R\nCompose from scratch\nCtrl+Alt+E",
    );

    // No permission step here: welcome leads straight to sign-in, and Back returns.
    await primary(page).click();
    expect(await heading(page)).toBe("Connect your account");
    expect(await primary(page).innerText()).toBe("Skip");
    await back(page).click();
    await text(page, "Compose from scratch").waitFor();
    await primary(page).click();
    await primary(page).click();

    await expect.poll(() => shell.callsOf("hide_onboarding")).toHaveLength(1);
    await expect.poll(() => shell.settings()).toMatchObject({ onboardingCompleted: true, onboardingStep: null });
    expect(await trackedEvents(shell)).toEqual([{ name: "onboarding_completed" }]);
    expect(await primary(page).innerText()).toBe("Done");
    expect(await page.getByTestId("step-dots").count()).toBe(0);
    expect(await back(page).count()).toBe(0);

    // Finishing again only hides: nothing saved, no second event.
    await shell.dispatch("onboarding-show", "bogus");
    await primary(page).click();
    await expect.poll(() => shell.callsOf("hide_onboarding")).toHaveLength(2);
    expect(await trackedEvents(shell)).toHaveLength(1);
    expect((await shell.settings())?.onboardingStep).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });

  it("walks macOS from welcome through a confirmed test capture, and a new show asks for a new test", async () => {
    const { page, shell, problems } = await openOnboarding({ mac: true, settings: { acceptedTermsVersion: TERMS } });
    expect(await dots(page).count()).toBe(4);
    expect(await page.getByTestId("welcome-shortcuts").innerText()).toBe(
      "Capture and reply\n⌃⌘R\nCompose from scratch\n⌃⌘E",
    );
    await primary(page).click();
    expect(await heading(page)).toBe("Allow permissions");
    await expect.poll(() => page.getByTestId("screen-card").getByText("Allowed").count()).toBe(1);
    await expect.poll(() => page.getByTestId("accessibility-card").getByText("Allowed").count()).toBe(1);
    await text(page, "Run this once to continue.").waitFor();
    expect(await primary(page).isDisabled()).toBe(true);

    const confirm = async () => {
      await page.getByRole("button", { name: "Test capture", exact: true }).click();
      await page.getByRole("button", { name: "Yes, windows are visible" }).click();
      await text(page, "Capture works. You can continue.").waitFor();
    };
    await confirm();
    expect(await page.getByAltText("Test capture of your screen").getAttribute("src")).toMatch(/^data:image\/png;base64,iVBOR/);
    expect(await primary(page).isDisabled()).toBe(false);
    await primary(page).click();
    expect(await heading(page)).toBe("Connect your account");

    // The shell sends the user back (a capture found no permission): the old test proves nothing now.
    await shell.dispatch("onboarding-show", "permission");
    await text(page, "Run this once to continue.").waitFor();
    expect(await primary(page).isDisabled()).toBe(true);
    await confirm();
    await primary(page).click();

    // Back keeps the confirmed test for this page's life.
    await back(page).click();
    expect(await page.getByRole("button", { name: "Test capture again" }).count()).toBe(1);
    expect(await primary(page).isDisabled()).toBe(false);
    await primary(page).click();
    await primary(page).click();
    await expect.poll(() => shell.callsOf("hide_onboarding")).toHaveLength(1);
    await expect.poll(() => shell.settings()).toMatchObject({ onboardingCompleted: true, onboardingStep: null });
    expect(await shell.callsOf("test_capture")).toHaveLength(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["the stored step", { onboardingStep: "signin" }, false, "Connect your account"],
    ["welcome for a step this platform lacks", { onboardingStep: "permission" }, false, null],
    ["the permission step on macOS", { onboardingStep: "permission" }, true, "Allow permissions"],
  ])("resumes an unfinished run at %s", async (_name, stored, mac, expected) => {
    const { page } = await openOnboarding({ mac, settings: { acceptedTermsVersion: TERMS, ...stored } });
    if (expected === null) await text(page, "Compose from scratch").waitFor();
    else expect(await heading(page)).toBe(expected);
    await page.close();
  });
});

describe("the terms", () => {
  it("opens at the terms when they changed after completion, and only hides once they are accepted", async () => {
    const { page, shell } = await openOnboarding({
      settings: { acceptedTermsVersion: "2025-01-01", onboardingCompleted: true, onboardingStep: null },
    });
    expect(await heading(page)).toBe("Before you get started");
    expect(await primary(page).innerText()).toBe("Done");
    expect(await primary(page).isDisabled()).toBe(true);
    await termsBox(page).click();
    await primary(page).click();
    await expect.poll(() => shell.callsOf("hide_onboarding")).toHaveLength(1);
    expect(await heading(page)).toBe("Before you get started");
    expect(await trackedEvents(shell)).toEqual([]);
    expect(await shell.settings()).toMatchObject({ acceptedTermsVersion: TERMS, onboardingStep: null });
    await page.close();
  });

  it("goes to the terms on request with the box unticked and the error cleared", async () => {
    const { page, shell } = await openOnboarding({ settings: { acceptedTermsVersion: TERMS, onboardingStep: "signin" } });
    expect(await heading(page)).toBe("Connect your account");
    await shell.dispatch("onboarding-show", "terms");
    await expect.poll(() => heading(page)).toBe("Before you get started");
    expect(await termsBox(page).getAttribute("aria-checked")).toBe("false");
    expect(await back(page).count()).toBe(0);
    await page.close();
  });

  it("keeps the user on the terms with the error text when the acceptance cannot be recorded, then retries", async () => {
    const { page, shell } = await openOnboarding({ seed: { failures: { accept_terms_locally: "store: disk full" } } });
    await termsBox(page).click();
    await primary(page).click();
    await expect
      .poll(() => page.locator("[data-slot=terms-error]").innerText())
      .toBe("Couldn't record your acceptance. Check your connection and try again.");
    expect(await heading(page)).toBe("Before you get started");
    // The page's own record was written before the shell failed; it stays.
    expect((await shell.settings())?.acceptedTermsVersion).toBe(TERMS);

    await shell.answer("accept_terms_locally", null);
    await primary(page).click();
    await text(page, "Compose from scratch").waitFor();
    expect(await page.locator("[data-slot=terms-error]").count()).toBe(0);
    await page.close();
  });
});

describe("a signed-in first run while the service is down", () => {
  it("moves on from the terms once they are accepted here, and resumes past them", async () => {
    const { page, shell, problems } = await openOnboarding({ seed: signedInSeed() });
    const service = await routeBackends(page, 503);
    await termsBox(page).click();
    await primary(page).click();
    await text(page, "Compose from scratch").waitFor();
    expect(await page.locator("[data-slot=terms-error]").count()).toBe(0);
    expect(await shell.callsOf("accept_terms_locally")).toEqual([{ surface: "desktop_onboarding" }]);
    await expect.poll(async () => (await shell.settings())?.onboardingStep).toBe("welcome");
    expect(await shell.settings()).toMatchObject({ acceptedTermsVersion: TERMS, acceptedTermsSurface: "desktop_onboarding" });
    expect(service.terms).toEqual([{ path: "/v1/terms/acceptance", body: { surface: "desktop_onboarding", appVersion: "0.1.4" } }]);
    expect(problems.filter((p) => !p.includes("503"))).toEqual([]);
    await page.close();
  });
});

describe("a first run whose session has expired and cannot be renewed", () => {
  it("moves on from the terms once they are accepted here, as when the service refuses", async () => {
    const expired = {
      access_token: "expired-access-token",
      refresh_token: "unknown-refresh-token",
      token_type: "bearer",
      expires_in: 3600,
      expires_at: 1_700_000_000,
      user: { id: "00000000-0000-4000-8000-000000000001", aud: "authenticated", email: "tester@example.com" },
    };
    const { page, shell } = await openOnboarding({
      seed: signedInSeed({ answers: { auth_secret_get: JSON.stringify(expired) } }),
    });
    // The auth library retries an unreachable backend with growing pauses for
    // half a minute before it gives up: the page's clock lets that time pass.
    await page.clock.install();
    const service = await routeBackends(page, 200, "unreachable");
    await termsBox(page).click();
    await primary(page).click();
    const welcome = text(page, "Compose from scratch");
    const terms = page.locator("[data-slot=terms-error]");
    await expect
      .poll(async () => {
        if ((await welcome.count()) > 0 || (await terms.count()) > 0) return true;
        await page.clock.fastForward(5_000);
        return false;
      })
      .toBe(true);
    await welcome.waitFor();
    expect(await page.locator("[data-slot=terms-error]").count()).toBe(0);
    expect(await shell.settings()).toMatchObject({ acceptedTermsVersion: TERMS, acceptedTermsSurface: "desktop_onboarding" });
    await expect.poll(async () => (await shell.settings())?.onboardingStep).toBe("welcome");
    expect(service.terms).toEqual([]);
    await page.close();
  });
});

describe("the test capture", () => {
  const black = { base64: solidPng(8, 6, [0, 0, 0]), width: 8, height: 6, allBlack: true };
  it.each([
    ["fails", { failures: { test_capture: "screen capture: XGetImage failed" } }, null, "screen capture: XGetImage failed"],
    ["comes back black", { answers: { test_capture: black } }, null, "The capture came back black."],
    ["shows only the wallpaper", {}, "No, only wallpaper", "Window contents are still hidden."],
  ])("offers a relaunch when the capture %s", async (_name, seed, answer, reason) => {
    const { page, shell, problems } = await openOnboarding({
      mac: true,
      settings: { acceptedTermsVersion: TERMS, onboardingStep: "permission" },
      seed,
    });
    await page.getByRole("button", { name: "Test capture", exact: true }).click();
    if (answer !== null) await page.getByRole("button", { name: answer }).click();
    await expect.poll(() => page.getByRole("alert").innerText()).toContain(reason);
    expect(await page.getByText("Can you see open app windows", { exact: false }).count()).toBe(0);
    expect(await primary(page).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Relaunch Quillory" }).click();
    await expect.poll(() => shell.callsOf("relaunch_app")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows Capturing… and a disabled button while the shell captures", async () => {
    const { page, shell } = await openOnboarding({ mac: true, settings: { acceptedTermsVersion: TERMS, onboardingStep: "permission" } });
    await shell.hold("test_capture");
    await page.getByRole("button", { name: "Test capture", exact: true }).click();
    const busy = page.getByRole("button", { name: "Capturing…" });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    await shell.release("test_capture");
    await page.getByRole("button", { name: "Yes, windows are visible" }).waitFor();
    await page.close();
  });
});

describe("the permissions", () => {
  it("asks for a missing permission and keeps re-checking a failed status until it answers", async () => {
    const { page, shell } = await openOnboarding({
      mac: true,
      settings: { acceptedTermsVersion: TERMS, onboardingStep: "permission" },
      seed: {
        answers: { screen_recording_status: false, request_screen_recording: false },
        failures: { accessibility_status: "no answer" },
      },
    });
    const screen = page.getByTestId("screen-card");
    const accessibility = page.getByTestId("accessibility-card");
    await expect.poll(() => screen.getByText("Not allowed").count()).toBe(1);
    expect(await screen.getByRole("button", { name: "Test capture" }).count()).toBe(0);
    await screen.getByRole("button", { name: "Allow Screen Recording" }).click();
    await screen.getByRole("button", { name: "Relaunch Quillory" }).waitFor();
    expect(await shell.callsOf("request_screen_recording")).toHaveLength(1);

    await expect.poll(() => accessibility.getByText("Check failed").count()).toBe(1);
    expect(await accessibility.innerText()).toContain("Quillory couldn’t check Accessibility permission.");

    // Granted later (in System Settings): the once-a-second checks notice.
    await shell.answer("screen_recording_status", true);
    await shell.answer("accessibility_status", true);
    await expect.poll(() => screen.getByText("Allowed").count()).toBe(1);
    await expect.poll(() => accessibility.getByText("Allowed").count()).toBe(1);
    await screen.getByRole("button", { name: "Test capture", exact: true }).waitFor();
    await page.close();
  });
});

describe("the account", () => {
  it("shows the signed-in account with the shortcuts and finishes", async () => {
    const { page, shell } = await openOnboarding({
      settings: { acceptedTermsVersion: TERMS, onboardingStep: "signin", hotkey: "ctrl+shift+space" },
      seed: signedInSeed(),
    });
    await expect.poll(() => heading(page)).toBe("You’re connected!");
    expect(await page.getByTestId("signed-in-as").innerText()).toBe("Signed in as tester@example.com");
    expect(await page.getByText("Capture a conversation").locator("..").innerText()).toBe("Capture a conversation\nCtrl+Shift+Space");
    expect(await primary(page).innerText()).toBe("Finish");
    await primary(page).click();
    await expect.poll(() => shell.callsOf("hide_onboarding")).toHaveLength(1);
    await page.close();
  });

  it("shows the hot key changed while its first read was answering: the older answer comes after the change", async () => {
    const seed = signedInSeed();
    const { page } = await browser.open("onboarding", {
      seed: {
        ...seed,
        lateAnswers: ["store:get"],
        stores: { ...seed.stores, "settings.json": { acceptedTermsVersion: TERMS, onboardingStep: "signin", hotkey: "ctrl+shift+space" } },
      },
    });
    await expect.poll(async () => (await fakeShell(page).callsOf("store:get")).some((call) => call.key === "hotkey")).toBe(true);
    await fakeShell(page).writeStore("settings.json", "hotkey", "ctrl+alt+j");
    await fakeShell(page).release("store:get");
    await expect.poll(() => heading(page)).toBe("You’re connected!");
    await settled(page);
    expect(await page.getByText("Capture a conversation").locator("..").innerText()).toBe("Capture a conversation\nCtrl+Alt+J");
    await page.close();
  });

  it("signs in through the loopback redirect, posts the accepted terms and brings the window to the front", async () => {
    const { page, shell } = await openOnboarding({
      settings: { acceptedTermsVersion: TERMS, acceptedTermsSurface: "desktop_onboarding", onboardingStep: "signin" },
      seed: { answers: { "oauth:start": 51737 } },
    });
    const service = await routeBackends(page);
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await expect.poll(() => shell.callsOf("opener:open_url")).toHaveLength(1);
    expect(await primary(page).innerText()).toBe("Skip");
    await shell.dispatch("oauth://url", "http://127.0.0.1:51737/?code=test-code");

    await expect.poll(() => heading(page)).toBe("You’re connected!");
    expect(await page.getByTestId("signed-in-as").innerText()).toBe("Signed in as new@example.com");
    expect(await primary(page).innerText()).toBe("Finish");
    expect(service.terms).toEqual([{ path: "/v1/terms/acceptance", body: { surface: "desktop_onboarding", appVersion: "0.1.4" } }]);
    await expect.poll(() => shell.callsOf("window:set_focus")).toHaveLength(1);
    await page.close();
  });

  it("keeps the previous account when switching fails, with the failure under it", async () => {
    // No loopback receiver in the fake shell: the sign-in cannot get a port.
    const { page } = await openOnboarding({
      settings: { acceptedTermsVersion: TERMS, onboardingStep: "signin" },
      seed: signedInSeed(),
    });
    await page.getByRole("button", { name: "Switch account" }).click();
    await expect
      .poll(() => page.locator("[data-slot=sign-in-failure]").innerText())
      .toBe("Another app is using Quillory's sign-in port. Quit it, then try again.");
    expect(await page.getByTestId("signed-in-as").innerText()).toBe("Signed in as tester@example.com");
    await page.close();
  });

  it("cancels a running sign-in back to signed out without a failure text", async () => {
    const { page, shell } = await openOnboarding({ settings: { acceptedTermsVersion: TERMS, onboardingStep: "signin" } });
    await shell.hold("oauth:start");
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await text(page, "Complete sign-in in your browser…").waitFor();
    expect(await primary(page).innerText()).toBe("Skip");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await shell.release("oauth:start");
    // The cancelled attempt ends after the shell answers; it must leave no text behind.
    await expect.poll(() => shell.callsOf("oauth:start")).toHaveLength(1);
    await page.waitForTimeout(100);
    expect(await page.locator("[data-slot=sign-in-failure]").count()).toBe(0);
    await page.close();
  });
});

describe("keys", () => {
  it.each([
    ["Escape", "Escape"],
    ["Control-W", "Control+w"],
  ])("%s hides the window without finishing, and the step stays", async (_name, key) => {
    const { page, shell } = await openOnboarding({ settings: { acceptedTermsVersion: TERMS } });
    await primary(page).click();
    expect(await heading(page)).toBe("Connect your account");
    await page.keyboard.press(key);
    await expect.poll(() => shell.callsOf("hide_onboarding")).toHaveLength(1);
    expect(await trackedEvents(shell)).toEqual([]);
    expect(await shell.settings()).toMatchObject({ onboardingCompleted: false, onboardingStep: "signin" });
    expect(await heading(page)).toBe("Connect your account");
    await page.close();
  });
});
