import { invoke } from "@/shell";

export type GenerationTask = "suggest" | "refine" | "variations";
export type GenerationSource = "capture" | "compose";
export type AnalyticsErrorCode =
  | "network"
  | "auth"
  | "rate_limited"
  | "timeout"
  | "no_content"
  | "invalid_draft"
  | "provider"
  | "server"
  | "unknown";

/** The usage events the pages send; the shell refuses any other shape. */
export type AnalyticsEvent =
  | { name: "onboarding_completed" }
  | { name: "generation_requested"; task: GenerationTask; source: GenerationSource }
  | {
      name: "generation_succeeded";
      task: GenerationTask;
      source: GenerationSource;
      item_count: number;
      duration_ms: number;
    }
  | {
      name: "generation_failed";
      task: GenerationTask;
      source: GenerationSource;
      error_code: AnalyticsErrorCode;
      duration_ms: number;
    }
  | {
      name: "reply_copied";
      task: "suggest" | "variations";
      source: GenerationSource;
      result_kind: "generated" | "refined_or_edited";
      rank?: number;
    }
  | { name: "feedback_submitted" }
  | { name: "issue_report_submitted" };

/** Records a usage event. Fire and forget: a refused or failed event changes nothing. */
export function track(event: AnalyticsEvent): void {
  try {
    invoke("track_analytics", { event }).catch(() => {});
  } catch {
    // Usage events must never disturb the page.
  }
}

/** Maps an error code of the service client to the analytics error value. */
export function normalizeErrorCode(code: string): AnalyticsErrorCode {
  switch (code) {
    case "network":
      return "network";
    case "auth":
    case "http_401":
      return "auth";
    case "rate_limited":
      return "rate_limited";
    case "timeout":
      return "timeout";
    case "no_content":
      return "no_content";
    case "invalid_draft":
      return "invalid_draft";
    case "provider_error":
    case "invalid_output":
      return "provider";
  }
  if (code.startsWith("provider_http_")) return "provider";
  if (/^http_5\d\d$/.test(code)) return "server";
  return "unknown";
}
