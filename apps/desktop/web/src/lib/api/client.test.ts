// The service client against the local service and sign-in fixtures, over
// real sockets on 127.0.0.1.
/// <reference types="node" />
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  PROJECT_REF,
  PUBLISHABLE_KEY,
  startAuthFixture,
  type AuthFixture,
  type FixtureSession,
} from "../../../../../../tests/fixtures/auth/server.mjs";
import {
  startServiceFixture,
  type ScriptedAnswer,
  type ServiceFixture,
} from "../../../../../../tests/fixtures/service/server.mjs";
import { loadAccountModules, storeSession, type AccountModules } from "../auth/load-for-tests";
import { createTestShell, type TestShell } from "../auth/test-support";
import type { ApiError, GenerationHandlers } from "./contract";

let auth: AuthFixture;
let service: ServiceFixture;
let m: AccountModules;
const shell: TestShell = createTestShell("popup");
let session: FixtureSession;

beforeAll(async () => {
  [auth, service] = await Promise.all([startAuthFixture(), startServiceFixture()]);
  m = await loadAccountModules({
    authUrl: auth.url,
    apiUrl: service.url,
    projectRef: PROJECT_REF,
    publishableKey: PUBLISHABLE_KEY,
  });
});
afterAll(async () => {
  await Promise.all([auth?.close(), service?.close()]);
});
beforeEach(async () => {
  await shell.reset();
  shell.install();
  service.reset();
  auth.requests.length = 0;
  auth.failRefresh(false);
  session = auth.issueSession();
  storeSession(shell, m.config.SESSION_STORAGE_KEY, session);
});
afterEach(() => shell.reset());

const IMAGE = { base64: "iVBORw0KGgo=", mediaType: "image/png" } as const;
const refreshes = () => auth.requestsTo("/auth/v1/token").filter((r) => r.query.grant_type === "refresh_token");

/** Records every handler call in order, as [handler, data]. */
function recorder() {
  const seen: Array<[string, unknown]> = [];
  const handlers: Record<string, (data: unknown) => void> = {};
  for (const name of [
    "onMeta",
    "onItemStart",
    "onItemDelta",
    "onItemDone",
    "onAlternativeStart",
    "onAlternativeDelta",
    "onAlternativeDone",
    "onDone",
    "onError",
  ] as const) {
    handlers[name] = (data) => void seen.push([name, data]);
  }
  const errors = () => seen.filter(([name]) => name === "onError").map(([, data]) => data as ApiError);
  return { seen, handlers: handlers as GenerationHandlers, errors };
}

const suggest = (handlers: GenerationHandlers, signal = new AbortController().signal, body: object = { images: [IMAGE] }) =>
  m.api.streamGeneration("suggest", body as never, handlers, signal);

describe("streaming a generation", () => {
  it("hands each event to its handler as it arrives, before the stream has ended", async () => {
    service.script("/v1/suggest", {
      events: [
        { event: "meta", data: { requestId: "r1", provider: "p", model: "m", task: "suggest" } },
        { event: "item_start", data: { index: 0, label: "Warm" } },
        { event: "item_delta", data: { index: 0, text: "Hel" } },
        { hold: "rest" },
        { event: "item_delta", data: { index: 0, text: "lo" } },
        { event: "item_done", data: { index: 0 } },
        { event: "done", data: { itemCount: 1, medium: "email" } },
      ],
    });
    const { seen, handlers } = recorder();
    let finished = false;
    const running = suggest(handlers).then(() => (finished = true));

    // The server holds the rest of the stream: these can only come from what already arrived.
    await vi.waitFor(() => expect(seen.map(([name]) => name)).toEqual(["onMeta", "onItemStart", "onItemDelta"]));
    expect(finished).toBe(false);
    service.release("rest");
    await running;
    expect(seen).toEqual([
      ["onMeta", { requestId: "r1", provider: "p", model: "m", task: "suggest" }],
      ["onItemStart", { index: 0, label: "Warm" }],
      ["onItemDelta", { index: 0, text: "Hel" }],
      ["onItemDelta", { index: 0, text: "lo" }],
      ["onItemDone", { index: 0 }],
      ["onDone", { itemCount: 1, medium: "email" }],
    ]);
  });

  it.each(["mid-event", "mid-char"] as const)("reassembles events split %s", async (split) => {
    const texts = ["Grüße ✓", " 👋 bis", " später"];
    service.script("/v1/suggest", {
      split,
      events: [
        ...texts.map((text) => ({ event: "item_delta", data: { index: 0, text } })),
        { event: "done", data: { itemCount: 1 } },
      ],
    });
    const { seen, handlers } = recorder();
    await suggest(handlers);
    expect(seen.filter(([name]) => name === "onItemDelta").map(([, d]) => (d as { text: string }).text)).toEqual(texts);
    expect(seen.at(-1)).toEqual(["onDone", { itemCount: 1 }]);
  });

  it("sends the body as built, with the bearer token, and leaves empty optionals out", async () => {
    const body = { images: [IMAGE], hint: "be brief", mediumHint: undefined, tone: null };
    const before = structuredClone(body);
    await suggest({}, undefined, body);
    const [request] = service.requestsTo("/v1/suggest");
    expect(request?.headers).toMatchObject({
      "content-type": "application/json",
      authorization: `Bearer ${session.access_token}`,
      accept: "text/event-stream",
    });
    expect(request?.json).toEqual({ images: [IMAGE], hint: "be brief", userDisplayName: "Ada Lovelace" });
    expect(body).toEqual(before);
  });

  it("skips unnamed and unknown events, delivers events after an error event, and ends quietly without done", async () => {
    service.script("/v1/refine", {
      events: [
        { data: { index: 0, text: "no name" } },
        { event: "heartbeat", data: { at: 1 } },
        { raw: 'id: 7\nretry: 1000\nevent: item_start\ndata: {"index":0,"extra":true}\n\n' },
        { event: "error", data: { code: "provider_error", message: "The model stumbled.", retryable: true } },
        { event: "item_delta", data: { index: 0, text: "still here" } },
      ],
    });
    const { seen, handlers } = recorder();
    await m.api.streamGeneration("refine", { currentText: "a", instruction: "b" }, handlers, new AbortController().signal);
    expect(seen).toEqual([
      ["onItemStart", { index: 0 }],
      ["onError", { code: "provider_error", message: "The model stumbled.", retryable: true }],
      ["onItemDelta", { index: 0, text: "still here" }],
    ]);
  });

  it.each([
    ["a negative index", { event: "item_delta", data: { index: -1, text: "x" } }, /item_delta.*index/],
    ["a missing text", { event: "item_delta", data: { index: 0 } }, /item_delta.*text/],
    ["a null label", { event: "item_start", data: { index: 0, label: null } }, /item_start.*label/],
    ["an unknown medium", { event: "done", data: { itemCount: 1, medium: "fax" } }, /done.*medium/],
    ["data that is not JSON", { raw: "event: meta\ndata: {oops\n\n" }, /meta.*not JSON/],
  ])("fails on an event with %s after the earlier events were handled", async (_name, bad, message) => {
    service.script("/v1/suggest", {
      events: [{ event: "item_start", data: { index: 0 } }, bad, { event: "item_done", data: { index: 0 } }],
    });
    const { seen, handlers } = recorder();
    await expect(suggest(handlers)).rejects.toThrow(message);
    expect(seen).toEqual([["onItemStart", { index: 0 }]]);
  });

  it("reports nothing when aborted before the answer, and fails when aborted while reading", async () => {
    service.script("/v1/suggest", { hold: "answer" });
    const early = new AbortController();
    const first = recorder();
    const waiting = suggest(first.handlers, early.signal);
    await vi.waitFor(() => expect(service.requestsTo("/v1/suggest")).toHaveLength(1));
    early.abort();
    await expect(waiting).resolves.toBeUndefined();
    expect(first.seen).toEqual([]);
    service.release("answer");

    service.script("/v1/suggest", {
      events: [{ event: "item_start", data: { index: 0 } }, { hold: "never" }],
    });
    const late = new AbortController();
    const second = recorder();
    const reading = suggest(second.handlers, late.signal);
    await vi.waitFor(() => expect(second.seen).toHaveLength(1));
    late.abort();
    await expect(reading).rejects.toThrow();
    expect(second.errors()).toEqual([]);
  });
});

describe("the display name sent with images", () => {
  it.each([
    ["trimmed, with single spaces", { full_name: "  Ada   Lovelace ", name: "Ada" }, "Ada Lovelace"],
    ["name when full_name holds a line break", { full_name: "Ada\nLovelace", name: "Ada L." }, "Ada L."],
    ["name when full_name is not text", { full_name: 42, name: "Ada" }, "Ada"],
    ["nothing for a name of 101 characters", { full_name: "x".repeat(101) }, undefined],
    ["a name of exactly 100 characters", { full_name: "y".repeat(100) }, "y".repeat(100)],
    ["nothing for a paragraph separator", { name: "Ada\u2029" }, undefined],
    ["nothing for blanks only", { full_name: "   ", name: "\t" }, undefined],
  ])("takes %s", (_name, metadata, expected) => {
    expect(m.api.userDisplayName(metadata)).toBe(expected);
  });

  it("is never sent without images", async () => {
    await m.api.streamGeneration("variations", { draft: "hi", images: [] }, {}, new AbortController().signal);
    expect(service.requestsTo("/v1/variations")[0]?.json).toEqual({ draft: "hi", images: [] });
  });
});

describe("generation errors", () => {
  const origin = () => service.url;
  it.each<[string, ScriptedAnswer, ApiError]>([
    ["429 with a wait", { status: 429, json: { error: "slow down", code: "rate_limited", retryAfterSeconds: 30 } }, { code: "rate_limited", message: "Rate limit reached. Try again in 30s.", retryable: true }],
    ["429 with a zero wait", { status: 429, json: { error: "x", code: "rate_limited", retryAfterSeconds: 0 } }, { code: "rate_limited", message: "Too many requests. Try again shortly.", retryable: true }],
    ["429 with a fractional wait", { status: 429, json: { error: "x", code: "rate_limited", retryAfterSeconds: 1.5 } }, { code: "rate_limited", message: "Too many requests. Try again shortly.", retryable: true }],
    ["429 without a wait", { status: 429, json: { error: "x", code: "rate_limited" } }, { code: "rate_limited", message: "Too many requests. Try again shortly.", retryable: true }],
    ["429 that is not JSON", { status: 429, text: "busy" }, { code: "rate_limited", message: "Too many requests. Try again shortly.", retryable: true }],
    ["403 for the terms", { status: 403, json: { code: "terms_acceptance_required", error: "accept" } }, { code: "terms_acceptance_required", message: "Review and accept the Terms of Service before generating a reply.", retryable: false }],
    ["403 for anything else", { status: 403, json: { code: "forbidden" } }, { code: "http_403", message: "Server error (403)", retryable: false }],
    ["200 without a body", { status: 200 }, { code: "http_200", message: "Server error (200)", retryable: false }],
    ["404", { status: 404, text: "nope" }, { code: "http_404", message: "Server error (404)", retryable: false }],
    ["500", { status: 500, text: "boom" }, { code: "http_500", message: "Server error (500)", retryable: true }],
    ["503", { status: 503 }, { code: "http_503", message: "Server error (503)", retryable: true }],
  ])("maps %s", async (_name, answer, expected) => {
    service.script("/v1/suggest", answer);
    const { seen, handlers } = recorder();
    await suggest(handlers);
    expect(seen).toEqual([["onError", expected]]);
    expect(shell.callsOf("open_terms_onboarding")).toHaveLength(expected.code === "terms_acceptance_required" ? 1 : 0);
  });

  it("reports a failed connection with the server's origin and the failure", async () => {
    service.script("/v1/suggest", { drop: true });
    const { errors, handlers } = recorder();
    await suggest(handlers);
    expect(errors()).toHaveLength(1);
    expect(errors()[0]).toMatchObject({ code: "network", retryable: true });
    expect(errors()[0]?.message).toMatch(new RegExp(`^Can't reach the server at ${origin()}\\. Check your connection and try again\\. \\(.+\\)$`));
  });

  it("reports a signed-out user without sending anything", async () => {
    shell.keychain.clear();
    const { seen, handlers } = recorder();
    await suggest(handlers);
    expect(seen).toEqual([["onError", { code: "auth", message: "Not signed in. Open Settings to sign in with Google.", retryable: false }]]);
    expect(service.requests).toEqual([]);
  });

  it("rejects when the session cannot be read", async () => {
    shell.fail("auth_secret_get", "could not read credential: locked");
    await expect(suggest({})).rejects.toBeDefined();
    expect(service.requests).toEqual([]);
  });
});

describe("a 401 answer", () => {
  it("refreshes the session once and reads the resent request's stream", async () => {
    service.revoke(session.access_token);
    const { seen, handlers, errors } = recorder();
    await suggest(handlers);
    const sent = service.requestsTo("/v1/suggest");
    expect(sent).toHaveLength(2);
    expect(sent[1]?.headers.authorization).not.toBe(`Bearer ${session.access_token}`);
    expect(sent[1]?.body).toBe(sent[0]?.body);
    expect(refreshes()).toHaveLength(1);
    expect(errors()).toEqual([]);
    expect(seen.at(-1)?.[0]).toBe("onDone");
    // The renewed session went to the keychain, not to the store file.
    expect(shell.keychain.get(m.config.SESSION_STORAGE_KEY)).toContain(sent[1]?.headers.authorization?.toString().slice(7));
    expect(shell.file("auth.json").get(m.config.SESSION_STORAGE_KEY)).toMatch(/^keychain:v1:[0-9a-f-]{36}$/);
  });

  it.each([
    ["a second 401", () => service.script("/v1/suggest", { status: 401 }, { status: 401 }), 2],
    ["a refresh that yields no token", () => auth.failRefresh(), 1],
  ])("ends with the expired-session error after %s, never a third request", async (_name, arrange, requests) => {
    arrange();
    if (requests === 1) service.revoke(session.access_token);
    const { seen, handlers } = recorder();
    await suggest(handlers);
    expect(seen).toEqual([["onError", { code: "http_401", message: "Session expired. Sign in again in Settings.", retryable: false }]]);
    expect(service.requestsTo("/v1/suggest")).toHaveLength(requests);
    expect(refreshes()).toHaveLength(1);
  });
});

describe("terms, feedback and issue reports", () => {
  it("posts the terms acceptance and never resends it", async () => {
    expect(await m.api.postTermsAcceptance("desktop_settings", "0.1.4")).toEqual({ ok: true });
    expect(service.requestsTo("/v1/terms/acceptance")[0]?.json).toEqual({ surface: "desktop_settings", appVersion: "0.1.4" });

    service.script("/v1/terms/acceptance", { status: 401 });
    expect(await m.api.postTermsAcceptance("desktop_onboarding")).toEqual({ ok: false });
    expect(service.requestsTo("/v1/terms/acceptance")[1]?.json).toEqual({ surface: "desktop_onboarding" });
    expect(service.requestsTo("/v1/terms/acceptance")).toHaveLength(2);
    expect(refreshes()).toHaveLength(0);

    service.script("/v1/terms/acceptance", { status: 500 });
    expect(await m.api.postTermsAcceptance("desktop_onboarding")).toEqual({ ok: false });
  });

  it("sends nothing while signed out", async () => {
    shell.keychain.clear();
    expect(await m.api.postTermsAcceptance("desktop_onboarding")).toEqual({ ok: false });
    expect(await m.api.sendFeedback({ rating: 5 })).toEqual({ ok: false, message: "Not signed in. Open Settings to sign in with Google." });
    expect(await m.api.sendIssueReport({ summary: "s", details: "d" })).toEqual({ ok: false, message: "Not signed in. Open Settings to sign in with Google." });
    expect(service.requests).toEqual([]);
  });

  it("answers a failed session read with the request's own failure text", async () => {
    shell.fail("auth_secret_get", "could not read credential: locked");
    expect(await m.api.sendFeedback({ rating: 5 })).toEqual({ ok: false, message: "Couldn't send feedback right now. Try again later." });
    expect(await m.api.sendIssueReport({ summary: "s", details: "d" })).toEqual({ ok: false, message: "Couldn't send the report right now. Try again later." });
  });

  it("refreshes once on 401 and resends the same body", async () => {
    service.revoke(session.access_token);
    const body = { rating: 4, message: "Nice", appVersion: "0.1.4", platform: "linux" };
    expect(await m.api.sendFeedback(body)).toEqual({ ok: true });
    const sent = service.requestsTo("/v1/feedback");
    expect(sent.map((r) => r.json)).toEqual([body, body]);
    expect(refreshes()).toHaveLength(1);
  });

  it.each<[string, "feedback" | "report", ScriptedAnswer[], string | null]>([
    ["feedback accepted", "feedback", [{ status: 201 }], null],
    ["feedback refused", "feedback", [{ status: 500 }], "Couldn't send feedback right now. Try again later."],
    ["feedback rate limited", "feedback", [{ status: 429, json: { error: "x", code: "rate_limited", retryAfterSeconds: 5 } }], "Couldn't send feedback right now. Try again later."],
    ["feedback still 401", "feedback", [{ status: 401 }, { status: 401 }], "Session expired. Sign in again in Settings."],
    ["report accepted", "report", [{ status: 200, json: { id: "r1" } }], null],
    ["report rate limited", "report", [{ status: 429 }], "Too many reports just now. Wait a minute and try again."],
    ["report too large", "report", [{ status: 413 }], "That report is too large to send. Try a smaller screenshot."],
    ["report with a bad screenshot", "report", [{ status: 400, json: { error: "bad", code: "invalid_screenshot" } }], "That screenshot couldn't be read. Try choosing a different image."],
    ["report refused otherwise", "report", [{ status: 400, json: { error: "bad", code: "too_short" } }], "Couldn't send the report right now. Try again later."],
    ["report failing on the server", "report", [{ status: 500 }], "Couldn't send the report right now. Try again later."],
    ["report answered 304", "report", [{ status: 304 }], "Couldn't send the report right now. Try again later."],
    ["report still 401", "report", [{ status: 401 }, { status: 401 }], "Session expired. Sign in again in Settings."],
  ])("maps %s", async (_name, kind, answers, message) => {
    const path = kind === "feedback" ? "/v1/feedback" : "/v1/issue-reports";
    service.script(path, ...answers);
    const result =
      kind === "feedback"
        ? await m.api.sendFeedback({ rating: 3 })
        : await m.api.sendIssueReport({ summary: "Crash", details: "It closed", logs: "line" });
    expect(result).toEqual(message === null ? { ok: true } : { ok: false, message });
  });

  it("answers an unreachable server without detail", async () => {
    service.script("/v1/issue-reports", { drop: true });
    expect(await m.api.sendIssueReport({ summary: "s", details: "d" })).toEqual({
      ok: false,
      message: `Can't reach the server at ${service.url}. Check your connection and try again.`,
    });
  });

  it.each([
    ["feedback", 10_000, () => m.api.sendFeedback({ rating: 1 }), "/v1/feedback"],
    ["an issue report", 60_000, () => m.api.sendIssueReport({ summary: "s", details: "d" }), "/v1/issue-reports"],
    ["the terms record", 10_000, () => m.api.postTermsAcceptance("desktop_settings"), "/v1/terms/acceptance"],
  ] as const)("gives up on %s after its time-out", async (_name, timeout, send, path) => {
    service.script(path, { hold: `slow ${path}` });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      let settled: unknown = "pending";
      const sending = send().then((result) => (settled = result));
      // vi.waitFor would move the fake clock on; wait on the real one instead.
      while (service.waiting(`slow ${path}`) === 0) await new Promise((resolve) => setImmediate(resolve));
      vi.advanceTimersByTime(timeout - 1);
      await new Promise((resolve) => setImmediate(resolve));
      expect(settled).toBe("pending");
      vi.advanceTimersByTime(1);
      await sending;
      expect(settled).toEqual(
        path === "/v1/terms/acceptance" ? { ok: false } : { ok: false, message: `Can't reach the server at ${service.url}. Check your connection and try again.` },
      );
    } finally {
      vi.useRealTimers();
      service.release(`slow ${path}`);
    }
  });
});
