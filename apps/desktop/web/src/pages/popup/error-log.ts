// Failures the popup only logs go to the shell's log at Error level, tagged
// with where in the page they happened. A log line must never carry what the
// user wrote, a token or a sign-in redirect: the message is a fixed text of
// ours, and the error's own text is scrubbed before it is appended.
import { logError } from "@/shell";

const MAX_DETAIL = 200;

const SCRUBBERS: ReadonlyArray<[RegExp, string]> = [
  // Any URL: a redirect carries a code or tokens in its query or fragment.
  [/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, "<url>"],
  [/\bbearer\s+\S+/gi, "Bearer <redacted>"],
  [/\b(access_token|refresh_token|id_token|code|token|apikey|api_key|key|secret|password)(["']?\s*[=:]\s*)\S+/gi, "$1$2<redacted>"],
  // Long runs of token alphabet: JWTs, keys, base64 blobs.
  [/[A-Za-z0-9_\-+/=.]{32,}/g, "<redacted>"],
];

/** An error's text, safe to put in the log. */
export function scrubForLog(error: unknown): string {
  let text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  for (const [pattern, replacement] of SCRUBBERS) text = text.replace(pattern, replacement);
  text = text.replace(/\s+/g, " ").trim();
  return text.length > MAX_DETAIL ? `${text.slice(0, MAX_DETAIL)}…` : text;
}

// A stack frame ends with "<url>:<line>:<column>", in parentheses on Chromium
// ("at fn (http://host/assets/popup-x.js:3:17)") and after "@" on WebKit.
const FRAME_END = /([^\s(@]+):(\d+):(\d+)\)?$/;

/** Where the frame `depth` frames down a stack points, as "file:line:column", or undefined. */
export function callerLocation(stack: string | undefined, depth: number): string | undefined {
  const frames = (stack ?? "").split("\n").flatMap((line) => {
    const match = FRAME_END.exec(line.trim());
    return match === null ? [] : [match];
  });
  const frame = frames[depth];
  if (frame === undefined) return undefined;
  // Only the file name: no scheme, host, query or fragment.
  const file = frame[1]!.replace(/[?#].*$/, "").split("/").pop() || "page";
  return `${file}:${frame[2]}:${frame[3]}`;
}

/**
 * Logs a failure that the page does not show. `message` is a fixed text; the
 * error's text is appended scrubbed. Never rejects: a failure to log is ignored.
 */
export function logPageError(message: string, error?: unknown): Promise<void> {
  // Frame 0 is this function, frame 1 its caller.
  const location = callerLocation(new Error().stack, 1);
  const detail = error === undefined ? "" : scrubForLog(error);
  const line = detail === "" ? message : `${message}: ${detail}`;
  return logError(line, location === undefined ? "popup" : `popup:${location}`).catch(() => {});
}
