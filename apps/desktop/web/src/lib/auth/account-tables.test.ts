// Terms acceptance and the account tables against the local fixtures.
/// <reference types="node" />
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { PROJECT_REF, PUBLISHABLE_KEY, startAuthFixture, type AuthFixture } from "../../../../../../tests/fixtures/auth/server.mjs";
import { startServiceFixture, type ServiceFixture } from "../../../../../../tests/fixtures/service/server.mjs";
import { loadAccountModules, storeSession, type AccountModules } from "./load-for-tests";
import { createTestShell } from "./test-support";

let auth: AuthFixture;
let service: ServiceFixture;
let m: AccountModules;
const shell = createTestShell("settings");

beforeAll(async () => {
  [auth, service] = await Promise.all([startAuthFixture(), startServiceFixture()]);
  m = await loadAccountModules({ authUrl: auth.url, apiUrl: service.url, projectRef: PROJECT_REF, publishableKey: PUBLISHABLE_KEY });
});
afterAll(async () => {
  await Promise.all([auth?.close(), service?.close()]);
});
beforeEach(async () => {
  await shell.reset();
  shell.install();
  service.reset();
  auth.requests.length = 0;
  auth.setRows("custom_tones", []);
  auth.setRows("voice_samples", []);
});
afterEach(() => shell.reset());

const signIn = () => storeSession(shell, m.config.SESSION_STORAGE_KEY, auth.issueSession());
const settings = () => shell.file("settings.json");
const TONE = { id: "0b7c6a5e-1f34-4d1e-9a4f-2c3d4e5f6a7b", name: "Dry wit", instructions: "Deadpan, short." };

describe("accepting the terms", () => {
  it("records a signed-out acceptance here only, and posts it with its surface after the next sign-in", async () => {
    await m.terms.acceptTerms("desktop_settings");
    expect(settings().get("acceptedTermsVersion")).toBe("2026-07-24");
    expect(settings().get("acceptedTermsSurface")).toBe("desktop_settings");
    expect(shell.callsOf("accept_terms_locally")).toEqual([{ surface: "desktop_settings" }]);
    expect(service.requests).toEqual([]);

    signIn();
    expect(await m.terms.syncTerms()).toBe(true);
    expect(service.requestsTo("/v1/terms/acceptance")[0]?.json).toEqual({ surface: "desktop_settings", appVersion: "0.1.4" });
  });

  it("posts a signed-in acceptance at once, and fails with the record text when the post fails", async () => {
    signIn();
    await m.terms.acceptTerms("desktop_onboarding");
    expect(service.requestsTo("/v1/terms/acceptance")).toHaveLength(1);

    service.script("/v1/terms/acceptance", { status: 503 });
    await expect(m.terms.acceptTerms("desktop_onboarding")).rejects.toThrow("terms acceptance record failed");
    // The local acceptance stays written.
    expect(settings().get("acceptedTermsVersion")).toBe("2026-07-24");
  });

  it("offers a failed acceptance again, less and less often, until the service takes it", async () => {
    signIn();
    service.script("/v1/terms/acceptance", { status: 503 }, { status: 503 }, { status: 503 });
    await expect(m.terms.acceptTerms("desktop_onboarding")).rejects.toThrow("terms acceptance record failed");
    const waits: number[] = [];
    await m.terms.retryTermsSync({ wait: async (ms) => void waits.push(ms) });
    expect(waits).toEqual([30_000, 60_000, 120_000]);
    const posted = service.requestsTo("/v1/terms/acceptance");
    expect(posted.map((r) => r.json)).toEqual(Array(4).fill({ surface: "desktop_onboarding", appVersion: "0.1.4" }));
  });

  it("stops offering the acceptance once nobody is signed in: the next sign-in posts it", async () => {
    settings().set("acceptedTermsVersion", "2026-07-24");
    const waits: number[] = [];
    await m.terms.retryTermsSync({ wait: async (ms) => void waits.push(ms) });
    expect(waits).toEqual([30_000]);
    expect(service.requests).toEqual([]);
  });

  it("stops at the first local failure", async () => {
    shell.fail("accept_terms_locally", "could not save settings.json");
    await expect(m.terms.acceptTerms("desktop_onboarding")).rejects.toBe("could not save settings.json");
    expect(service.requests).toEqual([]);
  });

  it.each([
    ["an older version accepted", { acceptedTermsVersion: "2025-01-01" }, true, false, null],
    ["nobody signed in", { acceptedTermsVersion: "2026-07-24" }, false, false, null],
    ["no surface stored", { acceptedTermsVersion: "2026-07-24", acceptedTermsSurface: null }, true, true, "desktop_onboarding"],
  ])("syncs with %s", async (_name, stored, signedIn, expected, surface) => {
    for (const [key, value] of Object.entries(stored)) settings().set(key, value);
    if (signedIn) signIn();
    expect(await m.terms.syncTerms()).toBe(expected);
    const posted = service.requestsTo("/v1/terms/acceptance");
    expect(posted.map((r) => (r.json as { surface: string }).surface)).toEqual(surface === null ? [] : [surface]);
  });

  it("answers false instead of failing when the service cannot be reached", async () => {
    settings().set("acceptedTermsVersion", "2026-07-24");
    signIn();
    service.script("/v1/terms/acceptance", { drop: true });
    expect(await m.terms.syncTerms()).toBe(false);
  });
});

describe("custom tones and voice samples in the account", () => {
  it("pulls nothing while signed out, without a request, and keeps the local lists", async () => {
    settings().set("customTones", [TONE]);
    expect(await m.tables.pullCustomTones()).toBeNull();
    expect(await m.tables.pullVoiceSamples()).toBeNull();
    expect(auth.requests).toEqual([]);
    expect(settings().get("customTones")).toEqual([TONE]);
  });

  it("pulls null and keeps the local tones when the account has no row", async () => {
    signIn();
    settings().set("customTones", [TONE]);
    expect(await m.tables.pullCustomTones()).toBeNull();
    expect(auth.requestsTo("/rest/v1/custom_tones")[0]?.query).toEqual({ select: "tones" });
    expect(settings().get("customTones")).toEqual([TONE]);
  });

  it("saves locally first and then upserts the signed-in user's row, which a pull brings back", async () => {
    signIn();
    expect(await m.tables.saveCustomTones([TONE])).toEqual({ synced: true });
    const [row] = auth.rows("custom_tones");
    expect(row).toMatchObject({ user_id: auth.user.id, tones: [TONE] });
    expect(row?.updated_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(auth.requestsTo("/rest/v1/custom_tones")[0]?.headers.prefer).toContain("resolution=merge-duplicates");

    settings().set("customTones", []);
    expect(await m.tables.pullCustomTones()).toEqual([TONE]);
    expect(settings().get("customTones")).toEqual([TONE]);
  });

  it("answers synced: false when signed out or refused, with the local change kept", async () => {
    expect(await m.tables.saveVoiceSamples(["Hi!"])).toEqual({ synced: false });
    expect(settings().get("voiceSamples")).toEqual(["Hi!"]);

    const session = auth.issueSession();
    storeSession(shell, m.config.SESSION_STORAGE_KEY, session);
    auth.endSession(session.access_token); // the backend no longer knows the token: its row rules refuse the write
    expect(await m.tables.saveCustomTones([TONE])).toEqual({ synced: false });
    expect(settings().get("customTones")).toEqual([TONE]);
    expect(auth.rows("custom_tones")).toEqual([]);
  });

  it.each([
    ["two rows", [{ tones: [TONE] }, { tones: [] }], null],
    ["a row whose tones are not a list", [{ tones: { id: "x" } }], null],
    ["a row whose tones are null", [{ tones: null }], null],
    [
      "a row with malformed entries among good ones",
      [{ tones: [TONE, { id: 5, name: "n", instructions: "i" }, { id: "b", name: "   ", instructions: "i" }, { id: "c", name: "x".repeat(51), instructions: "i" }, "text", null, { ...TONE }] }],
      [TONE],
    ],
  ])("drops %s instead of trusting it", async (_name, rows, expected) => {
    signIn();
    settings().set("customTones", []);
    auth.setRows("custom_tones", rows);
    expect(await m.tables.pullCustomTones()).toEqual(expected);
    expect(settings().get("customTones")).toEqual(expected ?? []);
  });

  it("sanitises voice samples on the way in and out", async () => {
    const samples = ["<<<Thanks, talk soon", "<SAMPLE>Sure thing</Sample>", "   ", "<sample>"];
    expect(m.tables.sanitizeVoiceSamples(samples)).toEqual(["Thanks, talk soon", "Sure thing"]);

    signIn();
    expect(await m.tables.saveVoiceSamples(samples)).toEqual({ synced: true });
    expect(auth.rows("voice_samples")[0]?.samples).toEqual(["Thanks, talk soon", "Sure thing"]);

    auth.setRows("voice_samples", [{ samples: ["ok", 7, null, "<<<<sample>hey</sample>"] }]);
    expect(await m.tables.pullVoiceSamples()).toEqual(["ok", "hey"]);
    expect(settings().get("voiceSamples")).toEqual(["ok", "hey"]);
  });

  it("holds pulled samples to the Writing tab's limits: five, each at most 500 characters", async () => {
    signIn();
    const long = "a".repeat(499) + "😀 and more";
    auth.setRows("voice_samples", [{ samples: ["  ", "one", "x".repeat(600), long, "four", "five", "six", "seven"] }]);
    const expected = ["one", "x".repeat(500), "a".repeat(499), "four", "five"];
    expect(await m.tables.pullVoiceSamples()).toEqual(expected);
    expect(settings().get("voiceSamples")).toEqual(expected);
  });

  describe.each([
    ["custom tones", "custom_tones", "tones", "customTones", [TONE], (x: AccountModules) => x.tables.pullCustomTones(), (x: AccountModules, list: never) => x.tables.saveCustomTones(list)],
    ["voice samples", "voice_samples", "samples", "voiceSamples", ["Running late"], (x: AccountModules) => x.tables.pullVoiceSamples(), (x: AccountModules, list: never) => x.tables.saveVoiceSamples(list)],
  ] as const)("%s and an account row with an empty list", (_name, table, column, key, list, pull, save) => {
    it("keeps local entries that were never synced: kept while signed out, then signed in", async () => {
      expect(await save(m, list as never)).toEqual({ synced: false });
      signIn();
      auth.setRows(table, [{ [column]: [] }]);
      expect(await pull(m)).toBeNull();
      expect(settings().get(key)).toEqual(list);
    });

    it("keeps local entries whose last save the account refused", async () => {
      const stale = auth.issueSession();
      storeSession(shell, m.config.SESSION_STORAGE_KEY, stale);
      auth.endSession(stale.access_token);
      expect(await save(m, list as never)).toEqual({ synced: false });
      signIn();
      auth.setRows(table, [{ [column]: [] }]);
      expect(await pull(m)).toBeNull();
      expect(settings().get(key)).toEqual(list);
    });

    it("empties entries that were synced, since another device removed them", async () => {
      signIn();
      expect(await save(m, list as never)).toEqual({ synced: true });
      auth.setRows(table, [{ [column]: [] }]);
      expect(await pull(m)).toEqual([]);
      expect(settings().get(key)).toEqual([]);
    });
  });

  it("leaves the settings alone when the pulled list is no longer wanted", async () => {
    signIn();
    settings().set("voiceSamples", ["edited"]);
    settings().set("customTones", []);
    auth.setRows("voice_samples", [{ samples: ["old"] }]);
    auth.setRows("custom_tones", [{ tones: [TONE] }]);
    expect(await m.tables.pullVoiceSamples(() => false)).toBeNull();
    expect(await m.tables.pullCustomTones(() => false)).toBeNull();
    expect(settings().get("voiceSamples")).toEqual(["edited"]);
    expect(settings().get("customTones")).toEqual([]);
  });
});
