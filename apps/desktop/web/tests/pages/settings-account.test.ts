// The Settings window's Account and About tabs in Chromium with the fake
// shell: sign-in through the loopback redirect with the terms step, cancel,
// failures, sign-out, the popup's sign-in request, the version, the update
// check and install failures, and What's New.
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";
import { signedInSeed, TEST_API_ORIGIN, TEST_SESSION_KEY } from "../../src/testing/fake-service.ts";
import { launchBrowser, type PageBrowser } from "./harness/browser.ts";
import { fakeShell } from "./harness/fake.ts";

const AUTH_ORIGIN = "https://auth.quillory.app";
const PORT = 51737;

let browser: PageBrowser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const control = (page: Page) => ({
  ...fakeShell(page),
  dispatch: (event: string, payload?: unknown) =>
    page.evaluate(([e, p]) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).dispatch(e, p), [event, payload] as const),
  answer: (cmd: string, value: unknown) =>
    page.evaluate(([c, v]) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).answer(c, v), [cmd, value] as const),
  hold: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).hold(c), cmd),
  release: (cmd: string) => page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).release(c), cmd),
});

const SESSION = {
  access_token: "fresh-access-token",
  refresh_token: "fresh-refresh-token",
  token_type: "bearer",
  expires_in: 3600,
  expires_at: 4_102_444_800,
  user: {
    id: "00000000-0000-4000-8000-000000000002",
    aud: "authenticated",
    role: "authenticated",
    email: "new.user@example.com",
    app_metadata: {},
    user_metadata: {},
    created_at: "2026-01-01T00:00:00Z",
  },
};

interface Backend {
  /** Bodies of the code exchanges. */
  readonly exchanges: Array<Record<string, unknown>>;
  /** Surfaces posted to the service's terms record. */
  readonly terms: string[];
}

/**
 * Answers the sign-in backend's code exchange (with `token`) and the
 * service's terms record, and lets the page's policy reach both.
 */
interface TokenAnswer {
  readonly status: number;
  readonly body: unknown;
  /** The keychain loses the session as soon as it is stored (a sign-in that ends without one). */
  readonly keychainForgets?: boolean;
}

async function routeBackends(page: Page, token: TokenAnswer = { status: 200, body: SESSION }) {
  const backend: Backend = { exchanges: [], terms: [] };
  const cors = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "*",
    "access-control-allow-methods": "GET, POST, OPTIONS",
  };
  const answer = (route: Route, status: number, body: unknown) =>
    route.fulfill({ status, headers: { ...cors, "content-type": "application/json" }, body: JSON.stringify(body) });
  await page.route(`${AUTH_ORIGIN}/auth/v1/**`, async (route) => {
    const request = route.request();
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    if (new URL(request.url()).pathname.endsWith("/token")) {
      backend.exchanges.push(JSON.parse(request.postData() ?? "{}") as Record<string, unknown>);
      if (token.keychainForgets) await control(page).answer("auth_secret_get", null);
      return answer(route, token.status, token.body);
    }
    return answer(route, 200, {});
  });
  await page.route(`${TEST_API_ORIGIN}/v1/terms/**`, async (route) => {
    const request = route.request();
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    backend.terms.push(String((JSON.parse(request.postData() ?? "{}") as { surface?: unknown }).surface));
    return answer(route, 200, {});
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
  return backend;
}

/** Settings, opened with the given seed, on the given tab as a user picks it. */
async function openTab(tab: "General" | "Account" | "About", seed: FakeSeed = {}, token?: TokenAnswer) {
  const opened = await browser.open("settings", {
    seed: { ...seed, answers: { "oauth:start": PORT, "oauth:cancel": null, accept_terms_locally: null, resume_popup: null, ...seed.answers } },
  });
  const backend = await routeBackends(opened.page, token);
  await opened.page.reload({ waitUntil: "load" });
  opened.problems.splice(0);
  await opened.page.getByRole("tab", { name: tab, exact: true }).click();
  return { ...opened, backend, shell: control(opened.page) };
}

const google = (page: Page) => page.getByRole("button", { name: "Continue with Google" });

/** Plays the browser: the provider sends the user back to the loopback receiver. */
async function redirect(page: Page, query: string) {
  const shell = control(page);
  await expect.poll(() => shell.callsOf("opener:open_url").then((c) => c.length)).toBe(1);
  await shell.dispatch("oauth://url", `http://127.0.0.1:${PORT}/?${query}`);
}

describe("Account tab", () => {
  it("signs in: the browser step, the code exchange, the terms acceptance, then the address and the focus", async () => {
    const { page, problems, backend, shell } = await openTab("Account");
    await google(page).click();
    await expect.poll(() => page.getByText("Complete sign-in in your browser…").isVisible()).toBe(true);
    const [opened] = await shell.callsOf("opener:open_url");
    expect(String(opened?.url)).toMatch(new RegExp(`^${AUTH_ORIGIN}/auth/v1/authorize\\?`));

    await redirect(page, "code=the-code");
    await expect.poll(() => page.getByText("new.user@example.com").isVisible()).toBe(true);
    expect(backend.exchanges).toEqual([expect.objectContaining({ auth_code: "the-code" })]);
    // Never accepted before: recorded here, on this machine and with the service.
    expect(await shell.callsOf("accept_terms_locally")).toEqual([{ surface: "desktop_settings" }]);
    expect((await shell.storeContents("settings.json"))?.acceptedTermsSurface).toBe("desktop_settings");
    await expect.poll(() => backend.terms).toEqual(["desktop_settings"]);
    await expect.poll(() => shell.callsOf("window:set_focus").then((c) => c.length)).toBe(1);
    expect(await shell.callsOf("resume_popup")).toEqual([]);
    expect((await shell.storeContents("auth.json"))?.[TEST_SESSION_KEY]).toMatch(/^keychain:v1:/);
    expect(problems).toEqual([]);
  });

  it.each([
    ["completes", "complete"],
    ["can still be cancelled", "cancel"],
  ] as const)("a sign-in outlives a walk through the other tabs and %s", async (_name, ending) => {
    const { page, shell, problems } = await openTab("Account");
    await google(page).click();
    await page.getByText("Complete sign-in in your browser…").waitFor();
    for (const tab of ["General", "Writing", "Shortcuts", "About"]) {
      await page.getByRole("tab", { name: tab, exact: true }).click();
      await expect.poll(() => page.locator('[role="tab"][aria-selected="true"]').innerText()).toBe(tab);
    }
    await page.getByRole("tab", { name: "Account", exact: true }).click();
    // The same attempt is still waiting for the browser: nothing was cancelled or started again.
    await page.getByText("Complete sign-in in your browser…").waitFor();
    expect(await shell.callsOf("oauth:cancel")).toEqual([]);
    expect(await shell.callsOf("oauth:start")).toHaveLength(1);
    if (ending === "complete") {
      await redirect(page, "code=the-code");
      await expect.poll(() => page.getByText("new.user@example.com").isVisible()).toBe(true);
    } else {
      await page.getByRole("button", { name: "Cancel" }).click();
      await expect.poll(() => google(page).isVisible()).toBe(true);
      await expect.poll(() => shell.callsOf("oauth:cancel")).toEqual([{ port: PORT }]);
    }
    expect(problems).toEqual([]);
  });

  it("a sign-in finishes while another tab is shown; Account then shows the address", async () => {
    const { page, shell } = await openTab("Account");
    await google(page).click();
    await page.getByRole("tab", { name: "General", exact: true }).click();
    await page.getByRole("radio", { name: "Dark" }).waitFor();
    expect(await shell.callsOf("oauth:cancel")).toEqual([]);
    await redirect(page, "code=the-code");
    await expect.poll(() => shell.callsOf("window:set_focus").then((c) => c.length)).toBe(1);
    await page.getByRole("tab", { name: "Account", exact: true }).click();
    await expect.poll(() => page.getByText("new.user@example.com").isVisible()).toBe(true);
  });

  it("follows a sign-out made elsewhere while another tab is shown, so the popup's request signs in again", async () => {
    const { page, shell } = await openTab("Account");
    await google(page).click();
    await redirect(page, "code=the-code");
    await expect.poll(() => page.getByText("new.user@example.com").isVisible()).toBe(true);
    await page.getByRole("tab", { name: "General", exact: true }).click();
    await shell.writeStore("auth.json", TEST_SESSION_KEY, undefined);
    await shell.dispatch("settings-show", { tab: "account", aboutView: null, resumePopup: true, startSignIn: true });
    await page.getByText("Complete sign-in in your browser…").waitFor();
    expect(await shell.callsOf("resume_popup")).toEqual([]);
    await expect.poll(() => shell.callsOf("opener:open_url").then((c) => c.length)).toBe(2);
    await shell.dispatch("oauth://url", `http://127.0.0.1:${PORT}/?code=second-code`);
    await expect.poll(() => shell.callsOf("resume_popup").then((c) => c.length)).toBe(1);
  });

  it("posts an acceptance made earlier instead of recording a new one", async () => {
    const { page, backend, shell } = await openTab("Account", {
      stores: { "settings.json": { acceptedTermsVersion: "2026-07-24", acceptedTermsSurface: "desktop_onboarding" } },
    });
    await google(page).click();
    await redirect(page, "code=the-code");
    await expect.poll(() => page.getByText("new.user@example.com").isVisible()).toBe(true);
    await expect.poll(() => backend.terms).toEqual(["desktop_onboarding"]);
    expect(await shell.callsOf("accept_terms_locally")).toEqual([]);
  });

  it("cancels back to the Google button without a failure and frees the port", async () => {
    const { page, shell } = await openTab("Account");
    await google(page).click();
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => google(page).isVisible()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);
    await expect.poll(() => shell.callsOf("oauth:cancel")).toEqual([{ port: PORT }]);
  });

  it.each([
    {
      name: "the sign-in port is taken",
      seed: { failures: { "oauth:start": "address in use" } } satisfies FakeSeed,
      query: null,
      text: "Another app is using Quillory's sign-in port. Quit it, then try again.",
    },
    {
      name: "the provider refuses",
      seed: {},
      query: "error=server_error&error_description=Your+account+is+suspended",
      text: "Your account is suspended",
    },
    {
      name: "the code exchange is refused",
      seed: {},
      query: "code=stale",
      token: { status: 400, body: { error: "invalid_grant", error_description: "code expired" } },
      text: /^Sign-in failed: /,
    },
    {
      name: "no session is left after the exchange",
      seed: {},
      query: "code=the-code",
      token: { status: 200, body: SESSION, keychainForgets: true },
      text: "Sign-in failed: sign-in finished without a session",
    },
  ])("shows the failure when $name and can start again", async ({ seed, query, token, text }) => {
    const { page } = await openTab("Account", seed, token);
    await google(page).click();
    if (query !== null) await redirect(page, query);
    await expect.poll(() => page.locator("[data-slot=sign-in-failure]").textContent()).toMatch(text);
    expect(await google(page).isEnabled()).toBe(true);
  });

  it("shows the signed-in address, signs out, and follows a sign-out made elsewhere", async () => {
    const { page, shell } = await openTab("Account", signedInSeed());
    await expect.poll(() => page.getByText("tester@example.com").isVisible()).toBe(true);
    await page.getByRole("button", { name: "Sign out" }).click();
    await expect.poll(() => google(page).isVisible()).toBe(true);
    expect(await shell.callsOf("auth_secret_delete")).toContainEqual({ key: TEST_SESSION_KEY });
    expect((await shell.storeContents("auth.json"))?.[TEST_SESSION_KEY]).toBeUndefined();

    const other = await openTab("Account", signedInSeed());
    await expect.poll(() => other.page.getByText("tester@example.com").isVisible()).toBe(true);
    await other.shell.writeStore("auth.json", TEST_SESSION_KEY, undefined);
    await expect.poll(() => google(other.page).isVisible()).toBe(true);
  });

  it("acts on the popup's sign-in request: signs in and resumes the popup, or only resumes it when signed in", async () => {
    const request = { tab: "account", aboutView: null, resumePopup: true, startSignIn: true };

    const signedOut = await openTab("About");
    await signedOut.shell.dispatch("settings-show", request);
    await redirect(signedOut.page, "code=the-code");
    await expect.poll(() => signedOut.shell.callsOf("resume_popup").then((c) => c.length)).toBe(1);
    expect(await signedOut.shell.callsOf("window:set_focus")).toEqual([]);

    const signedIn = await openTab("General", signedInSeed());
    await signedIn.shell.dispatch("settings-show", request);
    await expect.poll(() => signedIn.page.getByText("tester@example.com").isVisible()).toBe(true);
    await expect.poll(() => signedIn.shell.callsOf("resume_popup").then((c) => c.length)).toBe(1);
    expect(await signedIn.shell.callsOf("opener:open_url")).toEqual([]);
  });

  it("stays on Settings and takes the focus when the popup cannot be resumed", async () => {
    const { page, shell } = await openTab("General", { failures: { resume_popup: "popup missing" } });
    await shell.dispatch("settings-show", { tab: "account", aboutView: null, resumePopup: true, startSignIn: true });
    await redirect(page, "code=the-code");
    await expect.poll(() => shell.callsOf("window:set_focus").then((c) => c.length)).toBe(1);
    expect(await page.getByText("new.user@example.com").isVisible()).toBe(true);
  });
});

describe("About tab", () => {
  const CHECK_FAILED = "Couldn’t check for updates. Check your connection and try again.";

  it("shows the version, and a failed check (this build has no updater) as a message with Try Again", async () => {
    const { page, problems, shell } = await openTab("About");
    await expect.poll(() => page.locator("[data-slot=app-version]").textContent()).toBe("Version 0.1.4");
    await page.getByRole("button", { name: "Check for Updates" }).click();
    expect(await page.getByRole("button", { name: "Checking…" }).isDisabled()).toBe(true);
    await expect.poll(() => page.getByRole("alert").textContent()).toBe(CHECK_FAILED);
    expect(await page.getByText("command check_for_updates not found").count()).toBe(0);

    await shell.answer("check_for_updates", { status: "upToDate" });
    await page.getByRole("button", { name: "Try Again" }).click();
    await expect.poll(() => page.getByText("Quillory is up to date.").isVisible()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it.each([
    { answer: { status: "disabled" }, text: "Updates aren’t available in this development build." },
    { answer: { status: "available", version: "0.2.0" }, text: "Version 0.2.0 is available" },
    { answer: { status: "sideways" }, text: CHECK_FAILED },
  ])("shows the check's answer $answer.status", async ({ answer, text }) => {
    const { page } = await openTab("About", { answers: { check_for_updates: answer } });
    await page.getByRole("button", { name: "Check for Updates" }).click();
    await expect.poll(() => page.getByText(text).isVisible()).toBe(true);
  });

  it("offers an available update with its notes, and reports a failed install with the shell's reason under it", async () => {
    const answer = { status: "available", version: "0.2.0", notes: "Faster replies.\nFewer clicks.", date: "2026-12-01" };
    const reason =
      "/home/u/Apps also holds my-notes.txt, which is not part of Quillory; move Quillory to a folder of its own; nothing was changed";
    const { page } = await openTab("About", {
      answers: { check_for_updates: answer },
      failures: { install_available_update: reason },
    });
    await page.getByRole("button", { name: "Check for Updates" }).click();
    const box = page.locator("[data-slot=update-available]");
    await expect.poll(() => box.locator("p").allInnerTexts()).toEqual(["Version 0.2.0 is available", "Faster replies.\nFewer clicks."]);
    await page.getByRole("button", { name: "Update and Restart" }).click();
    await expect
      .poll(() => page.getByRole("alert").locator("p").allInnerTexts())
      .toEqual(["Couldn’t install the update. Try checking again.", reason]);
    expect(await page.getByRole("button", { name: "Try Again" }).isEnabled()).toBe(true);
  });

  it("says when a newer version is already installed and restarts into it without a download", async () => {
    const answer = { status: "installed", currentVersion: "0.1.4", version: "0.1.5" };
    const { page, shell } = await openTab("About", { answers: { check_for_updates: answer } });
    await page.getByRole("button", { name: "Check for Updates" }).click();
    const box = page.locator("[data-slot=update-installed]");
    await expect.poll(() => box.locator("p").allInnerTexts()).toEqual(["Version 0.1.5 is installed", "Restart Quillory to start using it."]);
    await page.getByRole("button", { name: "Restart Now" }).click();
    await expect.poll(() => shell.callsOf("install_available_update").then((c) => c.length)).toBe(1);
  });

  it("shows only \"Version\" when the version cannot be read", async () => {
    const { page } = await openTab("About", { failures: { "app:version": "no version" } });
    await expect.poll(() => page.locator("[data-slot=app-version]").textContent()).toBe("Version");
  });

  it("opens What's New from the tray, records the running version and rebuilds the tray menu, also when seen before", async () => {
    const { page, shell } = await openTab("General", {
      stores: { "settings.json": { lastSeenWhatsNewVersion: "0.1.4" } },
    });
    await shell.dispatch("settings-show", { tab: "about", aboutView: "whats-new", resumePopup: false, startSignIn: false });
    await expect.poll(() => page.getByRole("heading", { name: "Meet Quillory" }).isVisible()).toBe(true);
    expect(await page.getByRole("listitem").allTextContents()).toHaveLength(3);
    await expect.poll(() => shell.callsOf("refresh_tray_menu").then((c) => c.length)).toBe(1);
    expect((await shell.storeContents("settings.json"))?.lastSeenWhatsNewVersion).toBe("0.1.4");

    await page.getByTestId("about-tab").getByRole("button", { name: "About", exact: true }).click();
    await expect.poll(() => page.locator("[data-slot=app-version]").isVisible()).toBe(true);
  });
});
