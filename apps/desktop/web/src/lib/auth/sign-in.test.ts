// Sign-in, the keychain storage and sign-out against the local sign-in
// backend, with a stand-in shell whose loopback receiver really listens.
/// <reference types="node" />
import { createServer, type Server } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { PROJECT_REF, PUBLISHABLE_KEY, s256, startAuthFixture, type AuthFixture } from "../../../../../../tests/fixtures/auth/server.mjs";
import { signInFailureText } from "@/components/sign-in-failure-message";
import { SIGN_IN_LANDING_PAGE } from "@/components/sign-in-landing-page";
import { loadAccountModules, storeSession, type AccountModules } from "./load-for-tests";
import { completeInBrowser, createTestShell } from "./test-support";

let auth: AuthFixture;
let m: AccountModules;
const shell = createTestShell("settings");
let sessionKey: string;
let verifierKey: string;

beforeAll(async () => {
  auth = await startAuthFixture();
  m = await loadAccountModules({ authUrl: auth.url, projectRef: PROJECT_REF, publishableKey: PUBLISHABLE_KEY });
  sessionKey = m.config.SESSION_STORAGE_KEY;
  verifierKey = m.config.CODE_VERIFIER_STORAGE_KEY;
});
afterAll(async () => {
  await shell.close();
  await auth?.close();
});
beforeEach(async () => {
  await shell.reset();
  shell.install();
  auth.requests.length = 0;
});
afterEach(() => shell.reset());

const MARKER = /^keychain:v1:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const authFile = () => Object.fromEntries(shell.file("auth.json"));
const failureOf = async (attempt: { done: Promise<void> }) => {
  try {
    await attempt.done;
  } catch (error) {
    return m.signIn.toSignInFailure(error);
  }
  throw new Error("the sign-in succeeded");
};

describe("the storage key", () => {
  it("is the project reference after the fixed prefix, for the session and its verifier", () => {
    expect(sessionKey).toBe(`jx-auth-${PROJECT_REF}`);
    expect(verifierKey).toBe(`jx-auth-${PROJECT_REF}-code-verifier`);
  });

  it.each([
    ["an http origin off this machine", { VITE_AUTH_ORIGIN: "http://auth.example.org" }, /VITE_AUTH_ORIGIN must be a valid hosted backend URL/],
    ["an origin with a path", { VITE_AUTH_ORIGIN: "https://abcdefghijklmnopqrst.example.co/auth" }, /VITE_AUTH_ORIGIN/],
    ["a custom domain without a reference", { VITE_AUTH_ORIGIN: "https://login.example.org" }, /VITE_AUTH_PROJECT_REF/],
    ["a reference of 19 letters", { VITE_AUTH_ORIGIN: "https://login.example.org", VITE_AUTH_PROJECT_REF: "abcdefghijklmnopqrs" }, /VITE_AUTH_PROJECT_REF/],
    ["a key of the wrong form", { VITE_AUTH_ORIGIN: "https://abcdefghijklmnopqrst.example.co", VITE_AUTH_PUBLISHABLE_KEY: "secret" }, /VITE_AUTH_PUBLISHABLE_KEY/],
  ])("refuses %s", (_name, env, message) => {
    expect(() => m.config.readAuthSettings(env)).toThrow(message);
  });

  it("takes the reference from a hosted origin, and refuses loopback http in a release build", () => {
    expect(m.config.readAuthSettings({ VITE_AUTH_ORIGIN: "https://abcdefghijklmnopqrst.example.co/" })).toMatchObject({
      origin: "https://abcdefghijklmnopqrst.example.co",
      projectRef: "abcdefghijklmnopqrst",
    });
    expect(m.config.readAuthSettings({})).toEqual({
      origin: m.config.AUTH_DEFAULTS.origin,
      projectRef: m.config.AUTH_DEFAULTS.projectRef,
      publishableKey: m.config.AUTH_DEFAULTS.publishableKey,
    });
    expect(() =>
      m.config.readAuthSettings({ VITE_AUTH_ORIGIN: auth.url, VITE_AUTH_PROJECT_REF: PROJECT_REF }, false),
    ).toThrow(/VITE_AUTH_ORIGIN/);
  });
});

describe("KeychainSessionStorage", () => {
  const storage = () => new m.storage.KeychainSessionStorage(sessionKey);

  it("moves a plain value from auth.json into the keychain on its first read", async () => {
    shell.file("auth.json").set(sessionKey, '{"access_token":"plain"}');
    expect(await storage().getItem(sessionKey)).toBe('{"access_token":"plain"}');
    expect(shell.keychain.get(sessionKey)).toBe('{"access_token":"plain"}');
    expect(authFile()[sessionKey]).toMatch(MARKER);
    const setsBefore = shell.callsOf("store:set").length;

    expect(await storage().getItem(sessionKey)).toBe('{"access_token":"plain"}');
    expect(shell.callsOf("auth_secret_get")).toEqual([{ key: sessionKey }]);
    expect(shell.callsOf("store:set")).toHaveLength(setsBefore);
  });

  it("reads a marker whose keychain item has gone as signed out, and keeps the marker", async () => {
    shell.file("auth.json").set(sessionKey, "keychain:v1:0b7c6a5e-1f34-4d1e-9a4f-2c3d4e5f6a7b");
    expect(await storage().getItem(sessionKey)).toBeNull();
    expect(await m.client.getAccessToken()).toBeNull();
    expect(authFile()[sessionKey]).toBe("keychain:v1:0b7c6a5e-1f34-4d1e-9a4f-2c3d4e5f6a7b");
  });

  it("writes the keychain before the marker, and leaves auth.json alone when that write fails", async () => {
    await storage().setItem(verifierKey, "verifier-1");
    expect(shell.calls.map((c) => c.cmd).filter((cmd) => cmd !== "store:load")).toEqual([
      "auth_secret_set",
      "store:set",
      "store:save",
    ]);
    expect(authFile()).toEqual({ [verifierKey]: expect.stringMatching(MARKER) });
    const before = authFile();

    shell.fail("auth_secret_set", "could not save credential: locked");
    await expect(storage().setItem(verifierKey, "verifier-2")).rejects.toBe("could not save credential: locked");
    expect(authFile()).toEqual(before);
    expect(shell.keychain.get(verifierKey)).toBe("verifier-1");
  });

  it("keeps the marker when the keychain refuses a delete", async () => {
    await storage().setItem(sessionKey, "s");
    shell.fail("auth_secret_delete", "could not delete credential: locked");
    await expect(storage().removeItem(sessionKey)).rejects.toBe("could not delete credential: locked");
    expect(authFile()[sessionKey]).toMatch(MARKER);
  });

  it("never stores or touches a key of another form", async () => {
    await storage().removeItem(`${sessionKey}-user`);
    expect(await storage().getItem(`${sessionKey}-user`)).toBeNull();
    await expect(storage().setItem(`${sessionKey}-user`, "{}")).rejects.toThrow(/no entry/);
    expect(shell.calls).toEqual([]);
  });
});

describe("parseRedirect", () => {
  it.each([
    ["http://127.0.0.1:51737/?code=abc", { code: "abc" }],
    ["http://127.0.0.1:51737/?error=access_denied", { failure: { code: "cancelled", message: "Sign-in was cancelled." } }],
    ["http://127.0.0.1:51737/?error=server_error&error_description=Email+not+verified", { failure: { code: "rejected", message: "Email not verified" } }],
    ["http://127.0.0.1:51737/?error=access_denied&error_description=Denied+by+admin", { failure: { code: "rejected", message: "Denied by admin" } }],
    ["http://127.0.0.1:51737/?error=temporarily_unavailable", { failure: { code: "unknown", message: "temporarily_unavailable" } }],
    ["http://127.0.0.1:51737/?code=abc&error=invalid_request", { failure: { code: "unknown", message: "invalid_request" } }],
    ["http://127.0.0.1:51737/?code=", { failure: { code: "unknown", message: "No authorization code in the redirect." } }],
    ["http://127.0.0.1:51737/", { failure: { code: "unknown", message: "No authorization code in the redirect." } }],
    ["/?code=abc", { failure: { code: "unknown", message: "The sign-in redirect was malformed." } }],
  ])("reads %s", (url, expected) => {
    if ("code" in expected) {
      expect(m.signIn.parseRedirect(url)).toBe(expected.code);
      return;
    }
    let thrown: unknown;
    try {
      m.signIn.parseRedirect(url);
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(m.signIn.SignInError);
    expect((thrown as Error).name).toBe("SignInError");
    expect(m.signIn.toSignInFailure(thrown)).toEqual(expected.failure);
  });

  it("turns anything else thrown into an unknown failure", () => {
    expect(m.signIn.toSignInFailure(new Error("boom"))).toEqual({ code: "unknown", message: "boom" });
    expect(m.signIn.toSignInFailure("text")).toEqual({ code: "unknown", message: "text" });
  });
});

describe("signing in", () => {
  it("runs the whole flow: S256 challenge, loopback redirect, session in the keychain, a marker in auth.json", async () => {
    let landing = "";
    shell.onOpen = (url) => void completeInBrowser(url).then((html) => (landing = html));
    const changes: unknown[] = [];
    const stop = m.client.onSessionChange((marker) => changes.push(marker));

    await m.signIn.signIn().done;

    const [authorize] = auth.requestsTo("/auth/v1/authorize");
    expect(authorize?.query).toMatchObject({ provider: "google", code_challenge_method: "s256" });
    expect(authorize?.query.redirect_to).toMatch(/^http:\/\/127\.0\.0\.1:5173[789]$/);
    expect(authorize?.query.prompt).toBeUndefined();
    const exchange = auth.requestsTo("/auth/v1/token")[0]?.json as { code_verifier: string };
    expect(s256(exchange.code_verifier)).toBe(authorize?.query.code_challenge);

    const stored = JSON.parse(shell.keychain.get(sessionKey) ?? "null") as { access_token: string; user: { id: string } };
    expect(stored.user.id).toBe(auth.user.id);
    expect(await m.client.getAccessToken()).toBe(stored.access_token);
    // Only markers in the file; the verifier is gone from both places.
    expect(authFile()).toEqual({ [sessionKey]: expect.stringMatching(MARKER) });
    expect(JSON.stringify(authFile())).not.toContain(stored.access_token);
    expect(shell.keychain.has(verifierKey)).toBe(false);
    // The browser was answered with the landing page.
    await vi.waitFor(() => expect(landing).toBe(SIGN_IN_LANDING_PAGE));
    expect(shell.listeningPorts()).toEqual([]);
    await vi.waitFor(() => expect(changes.length).toBeGreaterThan(0));
    stop();
  });

  it("asks the provider to show the account chooser when switching accounts", async () => {
    shell.onOpen = (url) => void completeInBrowser(url);
    await m.signIn.signIn({ selectAccount: true }).done;
    expect(auth.requestsTo("/auth/v1/authorize")[0]?.query.prompt).toBe("select_account");
  });

  it.each([
    [{ error: "access_denied", error_description: "" }, { code: "cancelled", message: "Sign-in was cancelled." }, null],
    [{ error: "server_error", error_description: "Your organisation blocks this app" }, { code: "rejected", message: "Your organisation blocks this app" }, "Your organisation blocks this app"],
    [{ error: "temporarily_unavailable" }, { code: "unknown", message: "temporarily_unavailable" }, "Sign-in failed: temporarily_unavailable"],
  ])("fails on a redirect with %j and stores no session", async (outcome, failure, text) => {
    auth.nextAuthorize(outcome);
    shell.onOpen = (url) => void completeInBrowser(url);
    const result = await failureOf(m.signIn.signIn());
    expect(result).toEqual(failure);
    expect(signInFailureText(result)).toBe(text);
    expect(shell.keychain.has(sessionKey)).toBe(false);
    expect(shell.listeningPorts()).toEqual([]);
  });

  it("fails at once with port_unavailable when every sign-in port is taken, without opening the browser", async () => {
    const held: Server[] = await Promise.all(
      m.signIn.SIGN_IN_PORTS.map(
        (port) => new Promise<Server>((resolve) => {
          const server = createServer();
          server.listen(port, "127.0.0.1", () => resolve(server));
        }),
      ),
    );
    try {
      const result = await failureOf(m.signIn.signIn());
      expect(result.code).toBe("port_unavailable");
      expect(result.message).toMatch(/51737/);
      expect(signInFailureText(result)).toBe("Another app is using Quillory's sign-in port. Quit it, then try again.");
      expect(shell.opened).toEqual([]);
      expect(auth.requests).toEqual([]);
    } finally {
      await Promise.all(held.map((server) => new Promise((resolve) => server.close(resolve))));
    }
  });

  it("takes the next port when the first is taken", async () => {
    const first = createServer();
    await new Promise<void>((resolve) => first.listen(51737, "127.0.0.1", resolve));
    try {
      shell.onOpen = (url) => void completeInBrowser(url);
      await m.signIn.signIn().done;
      expect(auth.requestsTo("/auth/v1/authorize")[0]?.query.redirect_to).toBe("http://127.0.0.1:51738");
    } finally {
      await new Promise((resolve) => first.close(resolve));
    }
  });

  it("fails with no_browser when the browser cannot be opened, and frees the port", async () => {
    shell.fail("opener:open_url", "failed to open URL: no default handler");
    const result = await failureOf(m.signIn.signIn());
    expect(result).toEqual({ code: "no_browser", message: "failed to open URL: no default handler" });
    expect(signInFailureText(result)).toBe("Couldn't open your browser. Set a default browser, then try again.");
    expect(shell.listeningPorts()).toEqual([]);
  });

  it("is cancelled when cancel() comes before the receiver reported its port, and stops that receiver", async () => {
    const attempt = m.signIn.signIn();
    attempt.cancel();
    const result = await failureOf(attempt);
    expect(result).toEqual({ code: "cancelled", message: "Sign-in was cancelled." });
    expect(signInFailureText(result)).toBeNull();
    const [started] = shell.callsOf("oauth:start");
    expect(started).toBeDefined();
    await vi.waitFor(() => expect(shell.callsOf("oauth:cancel")).toHaveLength(1));
    expect(shell.listeningPorts()).toEqual([]);
    expect(shell.opened).toEqual([]);
  });

  it("is cancelled while waiting for the browser", async () => {
    let attempt: ReturnType<typeof m.signIn.signIn> | null = null;
    shell.onOpen = () => setTimeout(() => attempt?.cancel(), 0);
    attempt = m.signIn.signIn();
    expect(await failureOf(attempt)).toEqual({ code: "cancelled", message: "Sign-in was cancelled." });
    expect(shell.listeningPorts()).toEqual([]);
    // The verifier of the abandoned attempt is the library's to replace; no session was stored.
    expect(shell.keychain.has(sessionKey)).toBe(false);
  });

  it("fails with the receiver's text on an invalid-URL notification", async () => {
    shell.onOpen = () =>
      setTimeout(() => Reflect.get(globalThis, "__QUILLORY_DISPATCH__")({ event: "oauth://invalid-url", payload: "the sign-in redirect has an invalid URL" }), 0);
    const result = await failureOf(m.signIn.signIn());
    expect(result).toEqual({ code: "unknown", message: "the sign-in redirect has an invalid URL" });
    expect(signInFailureText(result)).toBe("Sign-in failed: the sign-in redirect has an invalid URL");
  });

  it("times out after five minutes without a redirect, and frees the port", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      let opened = false;
      shell.onOpen = () => (opened = true);
      const attempt = m.signIn.signIn();
      let settled = false;
      attempt.done.catch(() => (settled = true));
      while (!opened) await new Promise((resolve) => setImmediate(resolve));
      vi.advanceTimersByTime(m.signIn.SIGN_IN_TIMEOUT_MS - 1);
      await new Promise((resolve) => setImmediate(resolve));
      expect(settled).toBe(false);
      vi.advanceTimersByTime(1);
      const result = await failureOf(attempt);
      expect(result).toEqual({ code: "timeout", message: "Sign-in timed out. Try again." });
      expect(signInFailureText(result)).toBe("Sign-in timed out. Try again.");
    } finally {
      vi.useRealTimers();
    }
    await vi.waitFor(() => expect(shell.listeningPorts()).toEqual([]));
  });
});

describe("signing in as another account", () => {
  const FORMAL = { id: "0c9a4f7e-52d1-4b3a-8e6f-1d2c3b4a5f6e", name: "Formal", instructions: "Full sentences." };
  const A_SAMPLE = "Love you, see you tonight";
  const LATER = "Made while signed out";
  // What a sync with account A leaves, A's tone chosen, plus a sample made
  // after signing out of it, which joins whichever account comes next.
  const syncedWithA = () => {
    const settings = shell.file("settings.json");
    settings.set("tone", `custom:${FORMAL.id}`);
    settings.set("customTones", [FORMAL]);
    settings.set("customTonesSynced", true);
    settings.set("customTonesInAccount", { userId: auth.user.id, list: [FORMAL] });
    settings.set("voiceSamples", [A_SAMPLE, LATER]);
    settings.set("voiceSamplesInAccount", { userId: auth.user.id, list: [A_SAMPLE] });
    settings.set("voiceSamplesForNextAccount", [LATER]);
    return settings;
  };
  const lists = (settings: { customTones: unknown; voiceSamples: unknown; tone: unknown }) => [
    settings.customTones,
    settings.voiceSamples,
    settings.tone,
  ];

  it("puts the first account's tone and samples aside before the sign-in ends, without a request, and brings them back with it", async () => {
    const settings = syncedWithA();
    shell.onOpen = (url) => void completeInBrowser(url);
    auth.nextSignInAs(auth.otherUser);
    await m.signIn.signIn().done;
    expect(JSON.parse(shell.keychain.get(sessionKey) ?? "null").user.id).toBe(auth.otherUser.id);
    expect([settings.get("customTones"), settings.get("voiceSamples"), settings.get("tone")]).toEqual([[], [LATER], "my-voice"]);

    // The sample made while signed out was not synced with B: it still joins the account synced next.
    await m.signIn.signIn().done;
    expect([settings.get("customTones"), settings.get("voiceSamples")]).toEqual([[FORMAL], [A_SAMPLE, LATER]]);
    expect(auth.requests.filter((request) => request.path.startsWith("/rest/v1/"))).toEqual([]);
  });

  it.each([
    ["account A", "user", [[FORMAL], [A_SAMPLE, LATER], `custom:${FORMAL.id}`]],
    ["account B, before any switch was stored", "otherUser", [[], [LATER], "my-voice"]],
    ["nobody", null, [[], [LATER], "my-voice"]],
  ] as const)("gives a request made as %s only that account's entries and those of no account", async (_who, owner, expected) => {
    syncedWithA();
    const user = owner === null ? null : auth[owner];
    if (user !== null) storeSession(shell, sessionKey, auth.issueSession(user));
    expect(lists(await m.tables.settingsForRequest())).toEqual(expected);
  });
});

describe("signing out", () => {
  it("removes the session and any verifier from the keychain and auth.json, and ends the session on the backend", async () => {
    const session = auth.issueSession();
    storeSession(shell, sessionKey, session);
    shell.keychain.set(verifierKey, "left-over");
    shell.file("auth.json").set(verifierKey, "keychain:v1:5e0c2f1a-8b7d-4c3e-9f2a-1b2c3d4e5f60");

    await m.client.signOut();

    expect(shell.keychain.size).toBe(0);
    expect(authFile()).toEqual({});
    expect(auth.isActive(session.access_token)).toBe(false);
    expect(shell.callsOf("auth_secret_delete").map((a) => a.key)).not.toContain(`${sessionKey}-user`);
    expect(await m.client.getAccessToken()).toBeNull();
  });

  it("still signs out here when the backend cannot be reached", async () => {
    storeSession(shell, sessionKey, auth.issueSession());
    const realFetch = globalThis.fetch;
    vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) =>
      String(input).startsWith(auth.url) ? Promise.reject(new TypeError("fetch failed")) : realFetch(input, init),
    );
    await m.client.signOut();
    expect(shell.keychain.size).toBe(0);
    expect(authFile()).toEqual({});
  });
});

describe("SignInFailureMessage texts", () => {
  it.each([
    [{ code: "cancelled", message: "Sign-in was cancelled." }, null],
    [{ code: "rejected", message: "Not allowed" }, "Not allowed"],
    [{ code: "timeout", message: "x" }, "Sign-in timed out. Try again."],
    [{ code: "no_browser", message: "x" }, "Couldn't open your browser. Set a default browser, then try again."],
    [{ code: "port_unavailable", message: "x" }, "Another app is using Quillory's sign-in port. Quit it, then try again."],
    [{ code: "unknown", message: "boom" }, "Sign-in failed: boom"],
  ] as const)("shows %j as %j", (failure, text) => {
    expect(signInFailureText(failure)).toBe(text);
  });
});
