// The client of the generation service. It never throws for an HTTP or
// network failure: a generation reports one `ApiError`, the other requests
// answer a result. A 401 leads to one session refresh and one resend, never
// more (except for the terms record, which is not resent).
import { createParser, type EventSourceMessage } from "eventsource-parser";
import { invoke } from "@/shell";
import { readSession, refreshAccessToken } from "../auth/client";
import { API_ORIGIN } from "./config";
import {
  InvalidScreenshotBodySchema,
  RateLimitBodySchema,
  StreamEventSchemas,
  type ApiError,
  type FeedbackRequest,
  type GenerationHandlers,
  type GenerationRequests,
  type GenerationTask,
  type IssueReportRequest,
  type SendResult,
  type StreamEventName,
  type TermsSurface,
} from "./contract";

export const NOT_SIGNED_IN = "Not signed in. Open Settings to sign in with Google.";
export const SESSION_EXPIRED = "Session expired. Sign in again in Settings.";
export const TERMS_REQUIRED = "Review and accept the Terms of Service before generating a reply.";
export const FEEDBACK_FAILED = "Couldn't send feedback right now. Try again later.";
export const REPORT_FAILED = "Couldn't send the report right now. Try again later.";
export const REPORT_RATE_LIMITED = "Too many reports just now. Wait a minute and try again.";
export const REPORT_TOO_LARGE = "That report is too large to send. Try a smaller screenshot.";
export const REPORT_BAD_SCREENSHOT = "That screenshot couldn't be read. Try choosing a different image.";

export const TERMS_TIMEOUT_MS = 10_000;
export const FEEDBACK_TIMEOUT_MS = 10_000;
export const ISSUE_REPORT_TIMEOUT_MS = 60_000;

// The server's address is built in, so what the user can do is check the
// connection and try again.
export const unreachable = (origin = API_ORIGIN) => `Can't reach the server at ${origin}. Check your connection and try again.`;

const HANDLER_OF: { [N in StreamEventName]: keyof GenerationHandlers } = {
  meta: "onMeta",
  item_start: "onItemStart",
  item_delta: "onItemDelta",
  item_done: "onItemDone",
  alternative_start: "onAlternativeStart",
  alternative_delta: "onAlternativeDelta",
  alternative_done: "onAlternativeDone",
  done: "onDone",
  error: "onError",
};

const isEventName = (name: string | undefined): name is StreamEventName =>
  name !== undefined && Object.hasOwn(StreamEventSchemas, name);

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof Reflect.get(error, "message") === "string") {
    return Reflect.get(error, "message") as string;
  }
  return String(error);
}

// An optional field without a value is left out, never sent as null.
function requestJson(body: object): string {
  return JSON.stringify(Object.fromEntries(Object.entries(body).filter(([, value]) => value != null)));
}

// Control characters and line or paragraph separators: a name holding one is
// not a name we put in a prompt.
const FORBIDDEN_IN_NAME = /[\p{Cc}\p{Zl}\p{Zp}]/u;

/** The display name sent with a request that carries images, from the session's profile. */
export function userDisplayName(metadata: unknown): string | undefined {
  if (typeof metadata !== "object" || metadata === null) return undefined;
  for (const field of ["full_name", "name"]) {
    const candidate: unknown = Reflect.get(metadata, field);
    if (typeof candidate !== "string" || FORBIDDEN_IN_NAME.test(candidate)) continue;
    const name = candidate.trim().replace(/\s+/g, " ");
    if (name !== "" && name.length <= 100) return name;
  }
  return undefined;
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

async function readJson(response: Response): Promise<unknown> {
  return parseJson(await response.text().catch(() => ""));
}

function discard(response: Response): void {
  response.body?.cancel().catch(() => {});
}

interface PostOptions {
  readonly token: string;
  readonly signal?: AbortSignal;
  readonly stream?: boolean;
}

function post(path: string, json: string, { token, signal, stream = false }: PostOptions): Promise<Response> {
  const headers: Record<string, string> = { "content-type": "application/json", authorization: `Bearer ${token}` };
  if (stream) headers.accept = "text/event-stream";
  return fetch(`${API_ORIGIN}${path}`, { method: "POST", headers, body: json, signal: signal ?? null });
}

/** A signal that aborts after `ms` (or with the caller's own signal). */
function deadline(ms: number): { signal: AbortSignal; clear(): void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException("the request timed out", "TimeoutError")), ms);
  return { signal: controller.signal, clear: () => clearTimeout(timer) };
}

/**
 * Streams one generation. Handlers run in event order as each event
 * completes in the stream. Resolves when the stream has ended or after one
 * `ApiError` was reported; rejects only when the session cannot be read, an
 * event is malformed, or reading the stream fails (an abort included).
 */
export async function streamGeneration<T extends GenerationTask>(
  task: T,
  body: GenerationRequests[T],
  handlers: GenerationHandlers,
  signal: AbortSignal,
): Promise<void> {
  const report = (error: ApiError) => handlers.onError?.(error);
  const session = await readSession();
  const token = session?.access_token;
  if (!token) {
    report({ code: "auth", message: NOT_SIGNED_IN, retryable: false });
    return;
  }

  const request: Record<string, unknown> = { ...body };
  const images: unknown = request.images;
  if (Array.isArray(images) && images.length > 0) {
    const name = userDisplayName(session.user?.user_metadata);
    if (name !== undefined) request.userDisplayName = name;
  }
  const json = requestJson(request);
  const path = `/v1/${task}`;

  let response: Response;
  try {
    response = await post(path, json, { token, signal, stream: true });
    if (response.status === 401) {
      const fresh = await refreshAccessToken();
      if (fresh !== null) {
        discard(response);
        response = await post(path, json, { token: fresh, signal, stream: true });
      }
    }
  } catch (error) {
    if (signal.aborted) return;
    report({ code: "network", message: `${unreachable()} (${errorMessage(error)})`, retryable: true });
    return;
  }

  const status = response.status;
  if (status === 429) {
    const parsed = RateLimitBodySchema.safeParse(await readJson(response));
    report({
      code: "rate_limited",
      message: parsed.success
        ? `Rate limit reached. Try again in ${parsed.data.retryAfterSeconds}s.`
        : "Too many requests. Try again shortly.",
      retryable: true,
    });
    return;
  }
  // fetch gives an empty stream rather than no body; an empty answer is no stream either.
  const stream = response.headers.get("content-length") === "0" ? null : response.body;
  if (status < 200 || status > 299 || stream === null) {
    const answer = status === 403 ? await readJson(response) : (discard(response), undefined);
    if (typeof answer === "object" && answer !== null && Reflect.get(answer, "code") === "terms_acceptance_required") {
      // Shows Onboarding at its terms step; the error below is what the caller shows meanwhile.
      invoke("open_terms_onboarding").catch(() => {});
      report({ code: "terms_acceptance_required", message: TERMS_REQUIRED, retryable: false });
      return;
    }
    report({
      code: `http_${status}`,
      message: status === 401 ? SESSION_EXPIRED : `Server error (${status})`,
      retryable: status >= 500,
    });
    return;
  }

  await readEvents(stream, handlers);
}

async function readEvents(body: ReadableStream<Uint8Array>, handlers: GenerationHandlers): Promise<void> {
  // The parser collects the events completed by each chunk; they are handed
  // on before the next chunk is read, so text shows while it is generated.
  const completed: EventSourceMessage[] = [];
  const parser = createParser({ onEvent: (event) => completed.push(event) });
  const decoder = new TextDecoder("utf-8");
  const reader = body.getReader();
  try {
    while (true) {
      const { done, value } = await reader.read();
      parser.feed(done ? decoder.decode() : decoder.decode(value, { stream: true }));
      for (const event of completed.splice(0)) dispatch(event, handlers);
      // An event left incomplete when the stream ends is dropped, as in any event stream.
      if (done) return;
    }
  } catch (error) {
    reader.cancel().catch(() => {});
    throw error;
  } finally {
    reader.releaseLock();
  }
}

function dispatch({ event: name, data }: EventSourceMessage, handlers: GenerationHandlers): void {
  if (!isEventName(name)) return;
  let json: unknown;
  try {
    json = JSON.parse(data);
  } catch {
    throw new Error(`malformed "${name}" event from the server: its data is not JSON`);
  }
  const parsed = StreamEventSchemas[name].safeParse(json);
  if (!parsed.success) {
    const issue = parsed.error.issues[0];
    const where = issue && issue.path.length > 0 ? `${issue.path.join(".")}: ` : "";
    throw new Error(`malformed "${name}" event from the server: ${where}${issue?.message ?? "invalid data"}`);
  }
  const handler = handlers[HANDLER_OF[name]] as ((data: unknown) => void) | undefined;
  handler?.(parsed.data);
}

/** Tells the service that the signed-in user accepted the current terms. */
export async function postTermsAcceptance(surface: TermsSurface, appVersion?: string): Promise<{ ok: boolean }> {
  const token = (await readSession())?.access_token;
  if (!token) return { ok: false };
  const timer = deadline(TERMS_TIMEOUT_MS);
  try {
    const response = await post("/v1/terms/acceptance", requestJson({ surface, appVersion }), {
      token,
      signal: timer.signal,
    });
    discard(response);
    return { ok: response.status >= 200 && response.status <= 299 };
  } catch {
    return { ok: false };
  } finally {
    timer.clear();
  }
}

interface SendSpec {
  readonly path: string;
  readonly timeoutMs: number;
  readonly failed: string;
  /** The message for a final status that is neither a success nor 401. */
  readonly failure: (status: number, text: string) => string;
}

async function send(spec: SendSpec, body: object): Promise<SendResult> {
  let token: string | null | undefined;
  try {
    token = (await readSession())?.access_token;
  } catch {
    return { ok: false, message: spec.failed };
  }
  if (!token) return { ok: false, message: NOT_SIGNED_IN };

  const json = requestJson(body);
  const attempt = async (bearer: string) => {
    const timer = deadline(spec.timeoutMs);
    try {
      const response = await post(spec.path, json, { token: bearer, signal: timer.signal });
      // Read the answer within the same time-out: the status alone decides,
      // apart from the error bodies we look at.
      return { status: response.status, text: await response.text() };
    } finally {
      timer.clear();
    }
  };

  let answer: { status: number; text: string };
  try {
    answer = await attempt(token);
    if (answer.status === 401) {
      const fresh = await refreshAccessToken();
      if (fresh !== null) answer = await attempt(fresh);
    }
  } catch {
    return { ok: false, message: unreachable() };
  }
  const { status, text } = answer;
  if (status === 401) return { ok: false, message: SESSION_EXPIRED };
  if (status >= 200 && status <= 299) return { ok: true };
  return { ok: false, message: spec.failure(status, text) };
}

export function sendFeedback(body: FeedbackRequest): Promise<SendResult> {
  return send(
    {
      path: "/v1/feedback",
      timeoutMs: FEEDBACK_TIMEOUT_MS,
      failed: FEEDBACK_FAILED,
      failure: () => FEEDBACK_FAILED,
    },
    body,
  );
}

export function sendIssueReport(body: IssueReportRequest): Promise<SendResult> {
  return send(
    {
      path: "/v1/issue-reports",
      timeoutMs: ISSUE_REPORT_TIMEOUT_MS,
      failed: REPORT_FAILED,
      failure: (status, text) => {
        if (status === 429) return REPORT_RATE_LIMITED;
        if (status === 413) return REPORT_TOO_LARGE;
        if (status >= 500 || status < 400) return REPORT_FAILED;
        const parsed = InvalidScreenshotBodySchema.safeParse(parseJson(text));
        return parsed.success ? REPORT_BAD_SCREENSHOT : REPORT_FAILED;
      },
    },
    body,
  );
}
