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
  auth.refuseWrites(null);
  auth.refuseReads(null);
});
afterEach(() => shell.reset());

const signIn = () => storeSession(shell, m.config.SESSION_STORAGE_KEY, auth.issueSession());
const settings = () => shell.file("settings.json");
const TONE = { id: "0b7c6a5e-1f34-4d1e-9a4f-2c3d4e5f6a7b", name: "Dry wit", instructions: "Deadpan, short." };
const FORMAL_TONE = { id: "5d0f3c1e-2b4a-4c6d-8e9f-0a1b2c3d4e5f", name: "Formal", instructions: "Full sentences." };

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

  it("with no row: pulls null and writes nothing while nothing is kept here, else keeps the local tones and sends them", async () => {
    signIn();
    expect(await m.tables.pullCustomTones()).toBeNull();
    expect(auth.requestsTo("/rest/v1/custom_tones").map((r) => [r.method, r.query])).toEqual([["GET", { select: "tones,updated_at" }]]);
    expect(settings().get("customTones") ?? []).toEqual([]);

    settings().set("customTones", [TONE]);
    expect((await m.tables.pullCustomTones())?.list).toEqual([TONE]);
    expect(settings().get("customTones")).toEqual([TONE]);
    expect(auth.rows("custom_tones")[0]?.tones).toEqual([TONE]);
  });

  it("saves locally first and then writes the signed-in user's row only where it is the row read, which a pull on another computer brings back", async () => {
    signIn();
    expect(await m.tables.saveCustomTones([TONE])).toMatchObject({ list: [TONE], synced: true });
    const [row] = auth.rows("custom_tones");
    expect(row).toMatchObject({ user_id: auth.user.id, tones: [TONE] });
    expect(row?.updated_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    // No row yet: an insert, which fails rather than replace a row that appeared meanwhile.
    const insert = auth.requestsTo("/rest/v1/custom_tones").find((r) => r.method === "POST");
    expect(insert?.headers.prefer ?? "").not.toContain("resolution=merge-duplicates");
    // A row: an update of that row only, as it was read.
    const read = String(row?.updated_at);
    expect(await m.tables.saveCustomTones([TONE, FORMAL_TONE])).toMatchObject({ synced: true });
    const update = auth.requestsTo("/rest/v1/custom_tones").find((r) => r.method === "PATCH");
    expect(update?.query).toMatchObject({ user_id: `eq.${auth.user.id}`, updated_at: `eq.${read}` });
    expect(Date.parse(String(auth.rows("custom_tones")[0]?.updated_at))).toBeGreaterThan(Date.parse(read));

    settings().clear();
    expect((await m.tables.pullCustomTones())?.list).toEqual([TONE, FORMAL_TONE]);
    expect(settings().get("customTones")).toEqual([TONE, FORMAL_TONE]);
  });

  it("answers synced: false when signed out or refused, with the local change kept", async () => {
    expect(await m.tables.saveVoiceSamples(["Hi!"])).toMatchObject({ synced: false });
    expect(settings().get("voiceSamples")).toEqual(["Hi!"]);

    const session = auth.issueSession();
    storeSession(shell, m.config.SESSION_STORAGE_KEY, session);
    auth.endSession(session.access_token); // the backend no longer knows the token: its row rules refuse the write
    expect(await m.tables.saveCustomTones([TONE])).toMatchObject({ synced: false });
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
    expect((await m.tables.pullCustomTones())?.list ?? null).toEqual(expected);
    expect(settings().get("customTones")).toEqual(expected ?? []);
  });

  it("sanitises voice samples on the way in and out", async () => {
    const samples = ["<<<Thanks, talk soon", "<SAMPLE>Sure thing</Sample>", "   ", "<sample>"];
    expect(m.tables.sanitizeVoiceSamples(samples)).toEqual(["Thanks, talk soon", "Sure thing"]);

    signIn();
    expect(await m.tables.saveVoiceSamples(samples)).toMatchObject({ synced: true });
    expect(auth.rows("voice_samples")[0]?.samples).toEqual(["Thanks, talk soon", "Sure thing"]);

    auth.setRows("voice_samples", [{ samples: ["ok", 7, null, "<<<<sample>hey</sample>"] }]);
    expect((await m.tables.pullVoiceSamples())?.list).toEqual(["ok", "hey"]);
    expect(settings().get("voiceSamples")).toEqual(["ok", "hey"]);
  });

  it("holds pulled samples to the Writing tab's limits: five, each at most 500 characters", async () => {
    signIn();
    const long = "a".repeat(499) + "😀 and more";
    auth.setRows("voice_samples", [{ samples: ["  ", "one", "x".repeat(600), long, "four", "five", "six", "seven"] }]);
    const expected = ["one", "x".repeat(500), "a".repeat(499), "four", "five"];
    expect((await m.tables.pullVoiceSamples())?.list).toEqual(expected);
    expect(settings().get("voiceSamples")).toEqual(expected);
  });

  describe.each([
    ["custom tones", "custom_tones", "tones", "customTones", [TONE], (x: AccountModules) => x.tables.pullCustomTones(), (x: AccountModules, list: never) => x.tables.saveCustomTones(list)],
    ["voice samples", "voice_samples", "samples", "voiceSamples", ["Running late"], (x: AccountModules) => x.tables.pullVoiceSamples(), (x: AccountModules, list: never) => x.tables.saveVoiceSamples(list)],
  ] as const)("%s and an account row with an empty list", (_name, table, column, key, list, pull, save) => {
    it("keeps local entries that were never synced, and sends them: kept while signed out, then signed in", async () => {
      expect(await save(m, list as never)).toMatchObject({ synced: false });
      signIn();
      auth.setRows(table, [{ [column]: [] }]);
      expect((await pull(m))?.list).toEqual(list);
      expect(settings().get(key)).toEqual(list);
      expect(auth.rows(table)[0]?.[column]).toEqual(list);
    });

    it("keeps local entries whose last save the account refused, and sends them", async () => {
      const stale = auth.issueSession();
      storeSession(shell, m.config.SESSION_STORAGE_KEY, stale);
      auth.endSession(stale.access_token);
      expect(await save(m, list as never)).toMatchObject({ synced: false });
      signIn();
      auth.setRows(table, [{ [column]: [] }]);
      expect((await pull(m))?.list).toEqual(list);
      expect(settings().get(key)).toEqual(list);
      expect(auth.rows(table)[0]?.[column]).toEqual(list);
    });

    it("empties entries that were synced, since another device removed them", async () => {
      signIn();
      expect(await save(m, list as never)).toMatchObject({ synced: true });
      auth.setRows(table, [{ [column]: [] }]);
      expect((await pull(m))?.list).toEqual([]);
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

// One list of each kind, with the entries the cases below move around: `a`
// made on another computer, `b` made here, `c` one more, `a2` an edit of `a`.
const FORMAL = { id: "7a1e0c52-8a7f-4c61-b1d2-0d5e3f4a5b6c", name: "Formal", instructions: "Full sentences." };
const KINDS = [
  {
    name: "custom tones",
    table: "custom_tones",
    column: "tones",
    key: "customTones",
    syncedKey: "customTonesSynced",
    copyKey: "customTonesInAccount",
    a: FORMAL,
    a2: { ...FORMAL, instructions: "Stiffer still." },
    b: { id: "4f3e2d1c-0b9a-4876-9543-210fedcba987", name: "Blunt", instructions: "Short sentences." },
    c: TONE,
    pull: () => m.tables.pullCustomTones(),
    save: (list: never[]) => m.tables.saveCustomTones(list),
  },
  {
    name: "voice samples",
    table: "voice_samples",
    column: "samples",
    key: "voiceSamples",
    syncedKey: "voiceSamplesSynced",
    copyKey: "voiceSamplesInAccount",
    a: "Sounds good, see you at 3",
    a2: "Sounds good, see you at 4",
    b: "Running late, 10 min",
    c: "Thanks, talk soon",
    pull: () => m.tables.pullVoiceSamples(),
    save: (list: never[]) => m.tables.saveVoiceSamples(list),
  },
] as const;
type Kind = (typeof KINDS)[number];
type Entry = { readonly id: string; readonly name: string; readonly instructions: string } | string;

describe.each(KINDS)("$name: pulling and saving against what the account holds", (k) => {
  const rowHolds = (list: readonly Entry[]) => auth.setRows(k.table, [{ [k.column]: list }]);
  const save = (list: readonly Entry[]) => k.save(list as never[]);
  const writes = () => auth.requestsTo(`/rest/v1/${k.table}`).filter((r) => r.method !== "GET").length;
  // Signed in, the lists as they stand in the account pulled and synced.
  const syncedWith = async (list: readonly Entry[]) => {
    signIn();
    rowHolds(list);
    expect((await k.pull())?.list).toEqual(list);
  };

  it.each<[string, () => Promise<void>, (k: Kind) => readonly Entry[], boolean]>([
    [
      "never synced (kept while signed out), then signed in to an account with entries",
      async () => {
        expect(await save([k.b])).toMatchObject({ synced: false });
        signIn();
        rowHolds([k.a]);
      },
      () => [k.a, k.b],
      true,
    ],
    [
      "synced with another account, then signed in to this one",
      async () => {
        settings().set(k.key, [k.b]);
        settings().set(k.syncedKey, true);
        settings().set(k.copyKey, { userId: "someone-else", list: [k.b] });
        signIn();
        rowHolds([k.a]);
      },
      // The other account's entry is put aside for it, never sent here.
      () => [k.a],
      false,
    ],
    [
      "an edit the account refused, pulled once it takes writes again",
      async () => {
        await syncedWith([k.a, k.c]);
        auth.refuseWrites();
        expect(await save([k.a2, k.c])).toMatchObject({ synced: false });
        auth.refuseWrites(null);
      },
      () => [k.a2, k.c],
      true,
    ],
    [
      "a deletion the account refused",
      async () => {
        await syncedWith([k.a, k.c]);
        auth.refuseWrites();
        expect(await save([k.c])).toMatchObject({ synced: false });
        auth.refuseWrites(null);
      },
      () => [k.c],
      true,
    ],
    [
      "an edit the account refused while another computer added an entry",
      async () => {
        await syncedWith([k.a]);
        auth.refuseWrites();
        await save([k.a2]);
        auth.refuseWrites(null);
        rowHolds([k.a, k.c]);
      },
      // A tone keeps its place by id; an edited sample is a new text.
      (k) => (k.name === "custom tones" ? [k.a2, k.c] : [k.c, k.a2]),
      true,
    ],
    [
      "synced, then changed on another computer",
      async () => {
        await syncedWith([k.a, k.b]);
        rowHolds([k.c, k.a2]);
      },
      () => [k.c, k.a2],
      false,
    ],
    [
      "synced, then emptied on another computer",
      async () => {
        await syncedWith([k.a, k.b]);
        rowHolds([]);
      },
      () => [],
      false,
    ],
    [
      "settings from before the sync was remembered, equal to the account's",
      async () => {
        settings().set(k.key, [k.a, k.c]);
        signIn();
        rowHolds([k.a, k.c]);
      },
      () => [k.a, k.c],
      false,
    ],
    [
      "settings from before the sync was remembered, other than the account's",
      async () => {
        settings().set(k.key, [k.b, k.c]);
        signIn();
        rowHolds([k.a, k.c]);
      },
      () => [k.a, k.c, k.b],
      true,
    ],
    [
      "settings that only remember being synced, then changed on another computer",
      async () => {
        settings().set(k.key, [k.a, k.b]);
        settings().set(k.syncedKey, true);
        signIn();
        rowHolds([k.c]);
      },
      () => [k.c],
      false,
    ],
  ])("%s", async (_case, arrange, expected, sends) => {
    await arrange();
    const before = writes();
    const pulled = await k.pull();
    const list = expected(k);
    expect(settings().get(k.key)).toEqual(list);
    expect(auth.rows(k.table)[0]?.[k.column]).toEqual(list);
    expect(pulled).toMatchObject({ list, synced: true, notAdded: [] });
    expect(writes() - before).toBe(sends ? 1 : 0);
    expect(settings().get(k.syncedKey)).toBe(true);
    // Once both agree, the next pull changes nothing and sends nothing.
    expect((await k.pull())?.list).toEqual(list);
    expect(writes() - before).toBe(sends ? 1 : 0);
  });

  it("a save that does not know what the account holds merges instead of overwriting it", async () => {
    await save([k.b]);
    signIn();
    rowHolds([k.a]);
    // Saved before any pull, as an edit made while the pull was on its way.
    const saved = await save([k.b, k.c]);
    expect(settings().get(k.key)).toEqual([k.a, k.b, k.c]);
    expect(auth.rows(k.table)[0]?.[k.column]).toEqual([k.a, k.b, k.c]);
    expect(saved).toMatchObject({ list: [k.a, k.b, k.c], before: [k.b, k.c], synced: true });
  });

  it("a save after a pull reads the account again and keeps what another computer added meanwhile", async () => {
    await syncedWith([k.a]);
    rowHolds([k.a, k.c]);
    const saved = await save([k.a2]);
    expect(auth.rows(k.table)[0]?.[k.column]).toEqual(k.name === "custom tones" ? [k.a2, k.c] : [k.c, k.a2]);
    expect(saved).toMatchObject({ synced: true });
    expect(settings().get(k.key)).toEqual(auth.rows(k.table)[0]?.[k.column]);
  });

  it("a save whose read fails writes nothing and answers not synced, keeping the save here", async () => {
    await syncedWith([k.a]);
    rowHolds([k.a, k.c]);
    auth.refuseReads(500);
    const before = writes();
    expect(await save([k.a, k.b])).toMatchObject({ synced: false });
    auth.refuseReads(null);
    expect(settings().get(k.key)).toEqual([k.a, k.b]);
    expect(auth.rows(k.table)[0]?.[k.column]).toEqual([k.a, k.c]);
    expect(writes()).toBe(before);
    // Readable again: the next pull merges both.
    await k.pull();
    expect(auth.rows(k.table)[0]?.[k.column]).toEqual([k.a, k.c, k.b]);
  });

  it("a pull that the account answers but whose merge it refuses stays unsent, and the next pull sends it", async () => {
    await save([k.b]);
    signIn();
    rowHolds([k.a]);
    auth.refuseWrites();
    const refused = await k.pull();
    expect(settings().get(k.key)).toEqual([k.a, k.b]);
    expect(settings().get(k.syncedKey)).toBe(false);
    expect(refused).toMatchObject({ list: [k.a, k.b], synced: false });
    auth.refuseWrites(null);
    const taken = await k.pull();
    expect(auth.rows(k.table)[0]?.[k.column]).toEqual([k.a, k.b]);
    expect(taken).toMatchObject({ list: [k.a, k.b], synced: true });
  });
});

describe("merging into a full list", () => {
  const tone = (n: number) => ({ id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`, name: `Tone ${n}`, instructions: `Say it like ${n}.` });

  it("sends the account's tones first, then this computer's that fit, and keeps the rest here, named", async () => {
    const account = Array.from({ length: 18 }, (_, i) => tone(i));
    const local = [tone(100), tone(101), tone(102), tone(103)];
    await m.tables.saveCustomTones(local);
    signIn();
    auth.setRows("custom_tones", [{ tones: account }]);
    const pulled = await m.tables.pullCustomTones();
    const sent = [...account, tone(100), tone(101)];
    expect(settings().get("customTones")).toEqual([...sent, tone(102), tone(103)]);
    expect(auth.rows("custom_tones")[0]?.tones).toEqual(sent);
    expect(pulled).toMatchObject({ synced: true, notAdded: [tone(102), tone(103)] });

    // An edit elsewhere in the list keeps them; removing one of the account's makes room for the first.
    const edited = [{ ...tone(0), instructions: "Changed." }, ...sent.slice(1), tone(102), tone(103)];
    expect(await m.tables.saveCustomTones(edited)).toMatchObject({ synced: true, notAdded: [tone(102), tone(103)] });
    expect(settings().get("customTones")).toEqual(edited);
    const roomy = edited.slice(1);
    expect(await m.tables.saveCustomTones(roomy)).toMatchObject({ synced: true, notAdded: [tone(103)] });
    expect(auth.rows("custom_tones")[0]?.tones).toEqual(roomy.slice(0, 20));
    expect(settings().get("customTones")).toEqual(roomy);
  });

  it("sends the account's samples first, then this computer's that fit, and keeps the rest here, named", async () => {
    await m.tables.saveVoiceSamples(["mine 1", "mine 2", "mine 3"]);
    signIn();
    auth.setRows("voice_samples", [{ samples: ["theirs 1", "theirs 2", "theirs 3", "mine 2"] }]);
    const pulled = await m.tables.pullVoiceSamples();
    const sent = ["theirs 1", "theirs 2", "theirs 3", "mine 2", "mine 1"];
    expect(auth.rows("voice_samples")[0]?.samples).toEqual(sent);
    expect(settings().get("voiceSamples")).toEqual([...sent, "mine 3"]);
    expect(pulled).toMatchObject({ synced: true, notAdded: ["mine 3"] });
  });
});

describe("the chosen tone", () => {
  const BLUNT = { id: "4f3e2d1c-0b9a-4876-9543-210fedcba987", name: "Blunt", instructions: "Short sentences." };

  it("survives a sign-in with the tone it names, and falls back to My voice once another computer removes it", async () => {
    settings().set("tone", `custom:${BLUNT.id}`);
    await m.tables.saveCustomTones([BLUNT]);
    signIn();
    auth.setRows("custom_tones", [{ tones: [FORMAL] }]);
    await m.tables.pullCustomTones();
    expect(settings().get("tone")).toBe(`custom:${BLUNT.id}`);

    auth.setRows("custom_tones", [{ tones: [FORMAL] }]);
    await m.tables.pullCustomTones();
    expect(settings().get("customTones")).toEqual([FORMAL]);
    expect(settings().get("tone")).toBe("my-voice");
  });

  it("moves to the copy a merge kept of the same tone made on another computer", async () => {
    const twin = { ...BLUNT, id: "9e8d7c6b-5a49-4382-9716-05f4e3d2c1b0" };
    settings().set("tone", `custom:${BLUNT.id}`);
    await m.tables.saveCustomTones([BLUNT]);
    signIn();
    auth.setRows("custom_tones", [{ tones: [twin] }]);
    await m.tables.pullCustomTones();
    expect(settings().get("customTones")).toEqual([twin]);
    expect(settings().get("tone")).toBe(`custom:${twin.id}`);
  });

  it.each([
    ["its name", { name: "  " }],
    ["its instructions", { instructions: "" }],
  ])("stays on a tone whose %s is blanked while editing: the tone is kept as stored, here and in the account", async (_field, blank) => {
    signIn();
    auth.setRows("custom_tones", [{ tones: [FORMAL, BLUNT] }]);
    await m.tables.pullCustomTones();
    settings().set("tone", `custom:${FORMAL.id}`);
    const never = { id: "new-one", name: "", instructions: "Half typed." };
    expect(await m.tables.saveCustomTones([{ ...FORMAL, ...blank }, { ...BLUNT, name: "Blunter" }, never])).toMatchObject({ synced: true });
    const kept = [FORMAL, { ...BLUNT, name: "Blunter" }];
    expect(settings().get("customTones")).toEqual(kept);
    expect(auth.rows("custom_tones")[0]?.tones).toEqual(kept);
    expect(settings().get("tone")).toBe(`custom:${FORMAL.id}`);
  });

  it("keeps both versions of one tone changed differently here and in the account, when it cannot tell which is newer", async () => {
    settings().set("customTones", [{ ...FORMAL, instructions: "Changed here." }]);
    settings().set("tone", `custom:${FORMAL.id}`);
    signIn();
    auth.setRows("custom_tones", [{ tones: [FORMAL] }]);
    await m.tables.pullCustomTones();
    const both = [FORMAL, { ...FORMAL, id: expect.not.stringMatching(FORMAL.id), instructions: "Changed here." }];
    expect(settings().get("customTones")).toEqual(both);
    expect(auth.rows("custom_tones")[0]?.tones).toEqual(both);
    expect(settings().get("tone")).toBe(`custom:${FORMAL.id}`);
  });
});
