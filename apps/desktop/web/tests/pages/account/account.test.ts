// The account pieces in Chromium against the local service and sign-in
// fixtures: a full sign-in through a real loopback listener and a real
// browser tab, the failure texts, sign-out, a stream rendered as it arrives,
// the error texts, the single refresh-and-resend, the tone menu and the
// external link.
import { createServer, type Server } from "node:http";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { PROJECT_REF, PUBLISHABLE_KEY, startAuthFixture, type AuthFixture } from "../../../../../../tests/fixtures/auth/server.mjs";
import { startServiceFixture, type ScriptedAnswer, type ServiceFixture } from "../../../../../../tests/fixtures/service/server.mjs";
import { buildAndServe } from "./build.ts";

const SESSION_KEY = `jx-auth-${PROJECT_REF}`;
const VERIFIER_KEY = `${SESSION_KEY}-code-verifier`;
const MARKER = /^keychain:v1:[0-9a-f-]{36}$/;

let auth: AuthFixture;
let service: ServiceFixture;
let site: Awaited<ReturnType<typeof buildAndServe>>;
let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  [auth, service] = await Promise.all([startAuthFixture(), startServiceFixture()]);
  site = await buildAndServe({
    apiOrigin: service.url,
    authOrigin: auth.url,
    projectRef: PROJECT_REF,
    publishableKey: PUBLISHABLE_KEY,
  });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([site?.close(), auth?.close(), service?.close()]);
});
beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 560, height: 528 } });
  service.reset();
  auth.requests.length = 0;
  auth.failRefresh(false);
});
afterEach(async () => {
  await context.close();
});

interface Lab {
  page: Page;
  /** Tabs the page opened in the "default browser". */
  tabs: Page[];
  /** URLs the page asked the shell to open. */
  opened: string[];
  listening(): number[];
  /** When false, the browser never follows the sign-in link (the user walked away). */
  followSignIn: boolean;
}

// Opens the test page with a loopback receiver that really listens on
// 127.0.0.1, as the shell's does, and a URL opener that opens sign-in links
// in a real tab of the same browser.
async function openLab(options: { clock?: boolean } = {}): Promise<Lab> {
  const page = await context.newPage();
  const receivers = new Map<number, Server>();
  const lab: Lab = { page, tabs: [], opened: [], listening: () => [...receivers.keys()], followSignIn: true };
  const stop = (port: number) =>
    new Promise<void>((resolve) => {
      const server = receivers.get(port);
      receivers.delete(port);
      if (server === undefined) return resolve();
      server.closeAllConnections();
      server.close(() => resolve());
    });

  await page.exposeFunction("__accountStartReceiver", async (ports: number[], html: string) => {
    const refusals: string[] = [];
    for (const port of ports) {
      const server = createServer((req, res) => {
        if (req.url === "/favicon.ico") return void res.writeHead(404).end();
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(html);
        void stop(port);
        const url = `http://127.0.0.1:${port}${req.url ?? "/"}`;
        void page.evaluate((u) => Reflect.get(window, "__QUILLORY_FAKE__").dispatch("oauth://url", u), url);
      });
      const bound = await new Promise<boolean>((resolve) => {
        server.once("error", (error) => {
          refusals.push(`port ${port}: ${error.message}`);
          resolve(false);
        });
        server.listen(port, "127.0.0.1", () => resolve(true));
      });
      if (!bound) continue;
      receivers.set(port, server);
      return port;
    }
    throw new Error(`no free port for the sign-in receiver (${refusals.join("; ")})`);
  });
  await page.exposeFunction("__accountStopReceiver", (port: number) => stop(port));
  await page.exposeFunction("__accountOpenUrl", async (url: string) => {
    lab.opened.push(url);
    if (!url.startsWith(auth.url) || !lab.followSignIn) return;
    const tab = await context.newPage();
    lab.tabs.push(tab);
    void tab.goto(url).catch(() => {});
  });
  if (options.clock) await page.clock.install();
  page.on("close", () => void Promise.all([...receivers.keys()].map(stop)));
  await page.goto(site.url);
  await page.waitForFunction(() => Reflect.get(window, "__account") !== undefined);
  return lab;
}

type Failure = { code: string; message: string } | null;
const call = <T>(page: Page, name: string, ...args: unknown[]) =>
  page.evaluate(
    ([n, a]) => (Reflect.get(window, "__account") as Record<string, (...x: unknown[]) => unknown>)[n as string]!(...(a as unknown[])),
    [name, args] as const,
  ) as Promise<T>;
const signIn = async (page: Page): Promise<Failure> => {
  await call(page, "startSignIn");
  return call<Failure>(page, "finishSignIn");
};
const keychain = (page: Page) =>
  page.evaluate(() => (Reflect.get(window, "__ACCOUNT_SHELL__") as { keychain(): Record<string, string> }).keychain());
const authFile = (page: Page) =>
  page.evaluate(() =>
    (Reflect.get(window, "__QUILLORY_FAKE__") as { storeContents(p: string): Record<string, unknown> | null }).storeContents("auth.json"),
  );
const failureText = (page: Page) => page.locator("[data-slot=sign-in-failure]");

describe("sign-in", () => {
  it("signs in through the browser and the loopback receiver, leaving the session in the keychain and a marker in auth.json", async () => {
    const lab = await openLab();
    expect(await signIn(lab.page)).toBeNull();

    // The browser tab was answered with the landing page.
    const [tab] = lab.tabs;
    await expect.poll(() => tab?.locator("h1:visible").textContent()).toBe("You're signed in");
    expect(tab?.url()).toMatch(/^http:\/\/127\.0\.0\.1:5173[789]\/\?code=/);

    const secrets = await keychain(lab.page);
    expect(Object.keys(secrets)).toEqual([SESSION_KEY]);
    const session = JSON.parse(secrets[SESSION_KEY]!) as { access_token: string };
    expect(await call(lab.page, "accessToken")).toBe(session.access_token);
    expect(await authFile(lab.page)).toEqual({ [SESSION_KEY]: expect.stringMatching(MARKER) });
    expect(lab.listening()).toEqual([]);
    expect(auth.requestsTo("/auth/v1/authorize")[0]?.query.code_challenge_method).toBe("s256");

    // Signing out removes both secrets.
    await call(lab.page, "signOut");
    expect(await keychain(lab.page)).toEqual({});
    expect(await authFile(lab.page)).toEqual({});
    expect(await call(lab.page, "accessToken")).toBeNull();
  });

  it.each([
    ["cancelled in the browser", { error: "access_denied" }, { code: "cancelled", message: "Sign-in was cancelled." }, null, "Sign-in was cancelled. Head back to Quillory to try again."],
    ["rejected with its text", { error: "server_error", error_description: "This account is not allowed" }, { code: "rejected", message: "This account is not allowed" }, "This account is not allowed", "This account is not allowed"],
  ])("shows a sign-in %s", async (_name, outcome, failure, shown, landing) => {
    auth.nextAuthorize(outcome);
    const lab = await openLab();
    expect(await signIn(lab.page)).toEqual(failure);
    if (shown === null) expect(await failureText(lab.page).count()).toBe(0);
    else await expect.poll(() => failureText(lab.page).textContent()).toBe(shown);
    await expect.poll(() => lab.tabs[0]?.locator("#reason").textContent()).toBe(landing);
    expect(Object.keys(await keychain(lab.page))).not.toContain(SESSION_KEY);
  });

  it("shows the port text when every sign-in port is taken, without opening the browser", async () => {
    const held = await Promise.all(
      [51737, 51738, 51739].map(
        (port) =>
          new Promise<Server>((resolve) => {
            const server = createServer();
            server.listen(port, "127.0.0.1", () => resolve(server));
          }),
      ),
    );
    try {
      const lab = await openLab();
      expect((await signIn(lab.page))?.code).toBe("port_unavailable");
      await expect
        .poll(() => failureText(lab.page).textContent())
        .toBe("Another app is using Quillory's sign-in port. Quit it, then try again.");
      expect(lab.opened).toEqual([]);
    } finally {
      await Promise.all(held.map((server) => new Promise((resolve) => server.close(resolve))));
    }
  });

  it("times out after five minutes without a redirect and frees the port", async () => {
    const lab = await openLab({ clock: true });
    lab.followSignIn = false;
    await call(lab.page, "startSignIn");
    await expect.poll(() => lab.opened.length).toBe(1);
    await lab.page.clock.fastForward(300_000);
    expect(await call(lab.page, "finishSignIn")).toEqual({ code: "timeout", message: "Sign-in timed out. Try again." });
    await expect.poll(() => failureText(lab.page).textContent()).toBe("Sign-in timed out. Try again.");
    await expect.poll(() => lab.listening()).toEqual([]);
  });

  it("shows nothing when the user cancels while the browser is open", async () => {
    const lab = await openLab();
    lab.followSignIn = false;
    await call(lab.page, "startSignIn");
    await expect.poll(() => lab.opened.length).toBe(1);
    await call(lab.page, "cancelSignIn");
    expect(await call(lab.page, "finishSignIn")).toEqual({ code: "cancelled", message: "Sign-in was cancelled." });
    expect(await failureText(lab.page).count()).toBe(0);
    await expect.poll(() => lab.listening()).toEqual([]);
  });
});

describe("generation", () => {
  async function signedInLab(): Promise<Lab> {
    const lab = await openLab();
    expect(await signIn(lab.page)).toBeNull();
    return lab;
  }
  const replies = (page: Page) => page.getByTestId("replies").locator("li").allTextContents();

  it("renders the stream in order while it arrives", async () => {
    const lab = await signedInLab();
    service.script("/v1/suggest", {
      split: "mid-char",
      events: [
        { event: "meta", data: { requestId: "r", provider: "p", model: "m", task: "suggest" } },
        { event: "item_start", data: { index: 0, label: "Warm" } },
        { event: "item_delta", data: { index: 0, text: "Klingt gut, " } },
        { event: "item_start", data: { index: 1 } },
        { event: "item_delta", data: { index: 1, text: "Bis später" } },
        { hold: "rest" },
        { event: "item_delta", data: { index: 0, text: "bis dann 👋" } },
        { event: "item_done", data: { index: 0 } },
        { event: "item_delta", data: { index: 1, text: "!" } },
        { event: "item_done", data: { index: 1 } },
        { event: "done", data: { itemCount: 2 } },
      ],
    });
    void call(lab.page, "generate");
    // The rest of the stream is held back: what shows arrived first.
    await expect.poll(() => replies(lab.page)).toEqual(["Warm: Klingt gut, ", "Bis später"]);
    expect(await lab.page.getByTestId("finished").textContent()).toBe("");
    service.release("rest");
    await expect.poll(() => lab.page.getByTestId("finished").textContent()).toBe("ended");
    expect(await replies(lab.page)).toEqual(["Warm: Klingt gut, bis dann 👋", "Bis später!"]);
    expect(service.requestsTo("/v1/suggest")[0]?.json).toMatchObject({ userDisplayName: "Ada Lovelace" });
  });

  it("refreshes once after a 401 and renders the resent request's stream", async () => {
    const lab = await signedInLab();
    const first = JSON.parse((await keychain(lab.page))[SESSION_KEY]!) as { access_token: string };
    service.revoke(first.access_token);
    await call(lab.page, "generate");
    await expect.poll(() => lab.page.getByTestId("finished").textContent()).toBe("ended");
    expect(await replies(lab.page)).toEqual(["Warm: Sounds good, see you at 5!", "Brief: Works for me."]);
    expect(service.requestsTo("/v1/suggest")).toHaveLength(2);
    expect(auth.requestsTo("/auth/v1/token").filter((r) => r.query.grant_type === "refresh_token")).toHaveLength(1);
    expect(await lab.page.getByTestId("api-error").count()).toBe(0);
  });

  it("shows every error of the client's table as its exact text", async () => {
    const lab = await signedInLab();
    const rows: Array<[ScriptedAnswer | ScriptedAnswer[], string, string, boolean]> = [
      [{ status: 429, json: { error: "x", code: "rate_limited", retryAfterSeconds: 12 } }, "rate_limited", "Rate limit reached. Try again in 12s.", true],
      [{ status: 429, text: "slow down" }, "rate_limited", "Too many requests. Try again shortly.", true],
      [{ status: 403, json: { code: "terms_acceptance_required" } }, "terms_acceptance_required", "Review and accept the Terms of Service before generating a reply.", false],
      [{ status: 403, json: { code: "nope" } }, "http_403", "Server error (403)", false],
      [[{ status: 401 }, { status: 401 }], "http_401", "Session expired. Sign in again in Settings.", false],
      [{ status: 200 }, "http_200", "Server error (200)", false],
      [{ status: 503 }, "http_503", "Server error (503)", true],
      [{ events: [{ event: "error", data: { code: "no_content", message: "Nothing to reply to.", retryable: false } }] }, "no_content", "Nothing to reply to.", false],
      // The browser retries a request once when a reused connection breaks.
      [[{ drop: true }, { drop: true }], "network", `Can't reach the server at ${service.url}. Check your connection and try again. (`, true],
    ];
    for (const [answer, code, message, retryable] of rows) {
      service.script("/v1/suggest", ...(Array.isArray(answer) ? answer : [answer]));
      await call(lab.page, "generate");
      const error = lab.page.getByTestId("api-error");
      await expect.poll(() => error.getAttribute("data-code")).toBe(code);
      if (code === "network") expect(await error.textContent()).toMatch(new RegExp(`^${message.replace(/[.?()]/g, "\\$&")}.+\\)$`));
      else expect(await error.textContent()).toBe(message);
      expect(await error.getAttribute("data-retryable")).toBe(String(retryable));
    }
  });
});

describe("tone menu and external link", () => {
  const menuShape = (page: Page) =>
    page.locator("[data-slot=tone-menu]").evaluate((menu) => ({
      groups: menu.querySelectorAll("[data-slot=tone-group]").length,
      separators: menu.querySelectorAll("[data-slot=tone-separator]").length,
      items: [...menu.querySelectorAll("[data-slot=tone-item]")].map((item) => (item as HTMLElement).innerText.replace(/\n+/g, " | ")),
    }));

  it("lists my voice and the presets, adds the custom tones as a third group, and reports the choice", async () => {
    const { page } = await openLab();
    const trigger = page.getByRole("combobox", { name: "Tone" });
    expect(Math.round((await trigger.boundingBox())!.height)).toBe(28);
    expect(await trigger.textContent()).toBe("My voice");

    await trigger.click();
    expect(await menuShape(page)).toEqual({
      groups: 2,
      separators: 1,
      items: [
        "My voice | No tone, just how you write",
        "Direct | Point first, no cushioning",
        "Friendly | Warm, a notch more casual",
        "Professional | Polished, still human",
        "Diplomatic | Softens pushback",
        "Playful | Light, a bit of wit",
      ],
    });
    await page.getByRole("option", { name: /Diplomatic/ }).click();
    await expect.poll(() => page.getByTestId("tone").textContent()).toBe("preset:diplomatic");
    expect(await trigger.textContent()).toBe("Diplomatic");

    await call(page, "setCustomTones", [{ id: "t1", name: "Dry wit", instructions: "Deadpan." }]);
    await trigger.click();
    await expect.poll(() => menuShape(page).then((shape) => [shape.groups, shape.separators, shape.items.at(-1)])).toEqual([3, 2, "Dry wit"]);
    await page.getByRole("option", { name: "Dry wit" }).click();
    await expect.poll(() => page.getByTestId("tone").textContent()).toBe("custom:t1");
  });

  it("opens the terms in the default browser and stays on the page", async () => {
    const lab = await openLab();
    const link = lab.page.getByRole("button", { name: "Terms of Service" });
    await link.click();
    await expect.poll(() => lab.opened).toEqual(["https://quillory.app/terms"]);
    expect(lab.page.url()).toBe(site.url);
  });
});
