// The plain rules behind the Give Feedback and Report Issue forms: what
// they send, what they refuse, and the little arithmetic of their widgets.
import { LIMITS, type FeedbackRequest, type IssueReportRequest } from "@/lib/api/contract";

export const RATING_LABELS = ["Terrible", "Bad", "Okay", "Good", "Amazing"] as const;
export type Rating = 1 | 2 | 3 | 4 | 5;

/** After this many characters the message shows how much room is left. */
export const COUNTER_AFTER = 1_800;

/** How long the thank-you stays before the window hides itself. */
export const SUCCESS_HIDE_MS = 1_400;

export type PlatformValue = "macos" | "linux" | "windows" | "unknown";

/** The platform both forms report, from the user-agent text; the first match wins. */
export function platformValue(userAgent: string): PlatformValue {
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Linux")) return "linux";
  if (userAgent.includes("Windows")) return "windows";
  return "unknown";
}

/** The rating an arrow key leads to: with none yet, right starts at 1 and left at 5. */
export function stepRating(current: Rating | null, step: 1 | -1): Rating {
  if (current === null) return step === 1 ? 1 : 5;
  return Math.min(5, Math.max(1, current + step)) as Rating;
}

export const SCREENSHOT_TYPES = ["image/png", "image/jpeg", "image/webp"] as const;
export type ScreenshotType = (typeof SCREENSHOT_TYPES)[number];
export const SCREENSHOT_ACCEPT = SCREENSHOT_TYPES.join(",");

export const WRONG_SCREENSHOT_TYPE = "Choose a PNG, JPEG, or WebP image.";
export const SCREENSHOT_TOO_LARGE = "Screenshot must be 5 MB or smaller.";
export const SCREENSHOT_UNPREPARED = "Couldn't prepare the screenshot. Try choosing it again.";

export const isScreenshotType = (type: string): type is ScreenshotType =>
  (SCREENSHOT_TYPES as readonly string[]).includes(type);

/** Why a chosen file can't be the screenshot, or null when it can. */
export function screenshotProblem(file: { readonly type: string; readonly size: number }): string | null {
  if (!isScreenshotType(file.type)) return WRONG_SCREENSHOT_TYPE;
  if (file.size > LIMITS.screenshotBytes) return SCREENSHOT_TOO_LARGE;
  return null;
}

/**
 * The Base64 part of a data URL (everything after its first comma), or null
 * when there is none: an empty file gives nothing the service could read.
 */
export function base64OfDataUrl(url: string): string | null {
  const comma = url.indexOf(",");
  if (comma < 0) return null;
  const base64 = url.slice(comma + 1);
  return base64 === "" ? null : base64;
}

export const sizeLabel = (bytes: number) => `${Math.round(bytes / 1024)} KB`;

export const isBlank = (text: string) => text.trim() === "";

export function feedbackBody(
  rating: Rating,
  message: string,
  appVersion: string | undefined,
  platform: PlatformValue,
): FeedbackRequest {
  const body: FeedbackRequest = { rating, platform };
  const trimmed = message.trim();
  if (trimmed !== "") body.message = trimmed;
  if (appVersion !== undefined) body.appVersion = appVersion;
  return body;
}

export interface IssueReportParts {
  readonly summary: string;
  readonly details: string;
  readonly appVersion: string | undefined;
  readonly platform: PlatformValue;
  readonly logs: string | undefined;
  readonly screenshot: IssueReportRequest["screenshot"];
}

export function issueReportBody(parts: IssueReportParts): IssueReportRequest {
  const body: IssueReportRequest = {
    summary: parts.summary.trim(),
    details: parts.details.trim(),
    platform: parts.platform,
  };
  if (parts.appVersion !== undefined) body.appVersion = parts.appVersion;
  if (parts.logs !== undefined && parts.logs !== "") body.logs = parts.logs;
  if (parts.screenshot !== undefined) body.screenshot = parts.screenshot;
  return body;
}
