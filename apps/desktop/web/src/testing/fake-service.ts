// A stand-in for the service API in the browser page tests: a signed-in
// session to seed the fake shell with, and scripted event streams served
// through the browser's request routing. Runs in the test process.
import type { Page, Route } from "playwright-core";
import type { FakeSeed } from "./fake-shell/control.ts";

/** The session key of a test build (the default backend reference). */
export const TEST_SESSION_KEY = "jx-auth-quilloryauthbackends";
export const TEST_API_ORIGIN = "https://api.quillory.app";
/** The backend of a test build (the default). */
export const TEST_AUTH_ORIGIN = "https://auth.quillory.app";

const SESSION = {
  access_token: "test-access-token",
  refresh_token: "test-refresh-token",
  token_type: "bearer",
  expires_in: 3600,
  // Far ahead, so the auth library never tries to renew it.
  expires_at: 4_102_444_800,
  user: {
    id: "00000000-0000-4000-8000-000000000001",
    aud: "authenticated",
    role: "authenticated",
    email: "tester@example.com",
    app_metadata: {},
    user_metadata: { full_name: "Test User" },
    created_at: "2026-01-01T00:00:00Z",
  },
};

/** Seed parts that make the page signed in: a keychain marker and the secret behind it. */
export function signedInSeed(seed: FakeSeed = {}): FakeSeed {
  return {
    ...seed,
    stores: { "auth.json": { [TEST_SESSION_KEY]: "keychain:v1:test" }, ...seed.stores },
    answers: { auth_secret_get: JSON.stringify(SESSION), ...seed.answers },
  };
}

/** One server-sent event. */
export type FakeEvent = readonly [name: string, data: unknown];

export const sse = (events: readonly FakeEvent[]) =>
  events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join("");

/** The events of a request that streams these replies and then ends. */
export function repliesStream(texts: readonly string[], alternatives: readonly string[] = []): FakeEvent[] {
  const events: FakeEvent[] = [];
  texts.forEach((text, index) => {
    events.push(["item_start", { index, label: `Option ${index + 1}` }]);
    events.push(["item_delta", { index, text }]);
    events.push(["item_done", { index }]);
  });
  alternatives.forEach((text, index) => {
    events.push(["alternative_start", { index }]);
    events.push(["alternative_delta", { index, text }]);
    events.push(["alternative_done", { index }]);
  });
  events.push(["done", { itemCount: texts.length }]);
  return events;
}

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "authorization, content-type, accept",
  "access-control-allow-methods": "POST, OPTIONS",
};

/**
 * What one generation request is answered with; `hold` never answers,
 * `unreachable` fails the connection, and events with `after` are sent once
 * that promise settles (to a page that may have given up on them by then).
 */
export type FakeAnswer =
  | { events: readonly FakeEvent[]; after?: Promise<unknown> }
  | { status: number; body?: unknown }
  | "hold"
  | "unreachable";

export interface FakeService {
  /** The bodies of the generation requests, by path. */
  readonly requests: Array<{ path: string; body: Record<string, unknown> }>;
  /** Answers the next requests in order; the last answer repeats. */
  answer(...answers: FakeAnswer[]): void;
}

/**
 * Routes the generation endpoints of `page` to scripted answers (held by
 * default). The test server's page policy only lets a page talk to its own
 * origin, so the page is loaded again with the service origin allowed; what
 * the first load reported is dropped from `problems`.
 */
export async function routeService(
  page: Page,
  problems?: string[],
  first: readonly FakeAnswer[] = [],
): Promise<FakeService> {
  const requests: FakeService["requests"] = [];
  let answers: FakeAnswer[] = first.length > 0 ? [...first] : ["hold"];
  await page.route(`${TEST_API_ORIGIN}/v1/**`, async (route: Route) => {
    const request = route.request();
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: CORS });
      return;
    }
    const path = new URL(request.url()).pathname;
    requests.push({ path, body: JSON.parse(request.postData() ?? "{}") as Record<string, unknown> });
    const answer = answers.length > 1 ? answers.shift()! : answers[0]!;
    if (answer === "hold") return;
    if (answer === "unreachable") {
      await route.abort("connectionrefused");
      return;
    }
    if ("events" in answer) {
      if (answer.after !== undefined) await answer.after;
      // A request the page cancelled meanwhile can no longer be answered.
      await route
        .fulfill({
          status: 200,
          headers: { ...CORS, "content-type": "text/event-stream" },
          body: sse(answer.events),
        })
        .catch(() => {});
      return;
    }
    await route.fulfill({
      status: answer.status,
      headers: { ...CORS, "content-type": "application/json" },
      body: JSON.stringify(answer.body ?? {}),
    });
  });
  // The session renewal after a 401 is refused as the backend refuses a
  // refresh token it no longer knows; unanswered, the auth library would
  // keep retrying it for half a minute.
  await page.route(`${TEST_AUTH_ORIGIN}/auth/v1/token**`, async (route) => {
    const cors = { ...CORS, "access-control-allow-headers": "*" };
    if (route.request().method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    await route.fulfill({
      status: 400,
      headers: { ...cors, "content-type": "application/json" },
      body: JSON.stringify({
        code: 400,
        error_code: "refresh_token_not_found",
        msg: "Invalid Refresh Token: Refresh Token Not Found",
      }),
    });
  });
  await page.route(
    (url) => url.pathname.endsWith(".html"),
    async (route) => {
      const response = await route.fetch();
      const headers = { ...response.headers() };
      const policy = headers["content-security-policy"];
      if (policy !== undefined) {
        // The shell's own policy lets the pages reach both the service and the backend.
        headers["content-security-policy"] = policy.replace(
          "connect-src 'self'",
          `connect-src 'self' ${TEST_API_ORIGIN} ${TEST_AUTH_ORIGIN}`,
        );
      }
      await route.fulfill({ response, headers });
    },
  );
  await page.reload({ waitUntil: "load" });
  problems?.splice(0);
  return {
    requests,
    answer: (...next) => {
      answers = next.length > 0 ? next : ["hold"];
    },
  };
}
