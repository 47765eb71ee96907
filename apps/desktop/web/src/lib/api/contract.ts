// The wire contract with the generation service: request shapes, the streamed
// events with their schemas, the error bodies we read and the limits the
// pages' inputs apply. Only the events and the two error bodies are checked
// at run time; requests go out as the pages build them and the service
// enforces its own limits.
import { z } from "zod";

export const TERMS_VERSION = "2026-07-24";

export const LIMITS = Object.freeze({
  imagesPerRequest: 4,
  voiceSamples: 5,
  voiceSampleLength: 500,
  learnedSamples: 5,
  learnedSampleLength: 1_000,
  toneName: 50,
  toneInstructions: 1_000,
  userDisplayName: 100,
  feedbackMessage: 2_000,
  issueSummary: 120,
  issueDetails: 4_000,
  screenshotBytes: 5 * 1024 * 1024,
});

export const GENERATION_TASKS = ["suggest", "refine", "variations"] as const;
export type GenerationTask = (typeof GENERATION_TASKS)[number];

export const MEDIUMS = ["slack", "email", "dm", "forum", "other"] as const;
export type Medium = (typeof MEDIUMS)[number];

export const TONE_PRESETS = ["direct", "friendly", "professional", "diplomatic", "playful"] as const;
export type TonePreset = (typeof TONE_PRESETS)[number];

export type TermsSurface = "desktop_onboarding" | "desktop_settings";

export interface ImageInput {
  /** PNG bytes in standard base64. */
  base64: string;
  mediaType: "image/png";
}

export type RequestTone = { preset: TonePreset } | { name: string; instructions: string };

interface GenerationCommon {
  voiceSamples?: string[];
  learnedSamples?: string[];
  tone?: RequestTone;
}

export interface SuggestRequest extends GenerationCommon {
  images: ImageInput[];
  hint?: string;
  mediumHint?: Medium;
}

export interface RefineRequest extends GenerationCommon {
  currentText: string;
  instruction: string;
  images?: ImageInput[];
}

export interface VariationsRequest extends GenerationCommon {
  draft: string;
  images?: ImageInput[];
  hint?: string;
  mediumHint?: Medium;
}

/** A generation body as the pages build it; the client adds `userDisplayName` itself. */
export interface GenerationRequests {
  suggest: SuggestRequest;
  refine: RefineRequest;
  variations: VariationsRequest;
}

export interface TermsAcceptanceRequest {
  surface: TermsSurface;
  appVersion?: string;
}

export interface FeedbackRequest {
  rating: number;
  message?: string;
  appVersion?: string;
  platform?: string;
}

export interface IssueReportRequest {
  summary: string;
  details: string;
  appVersion?: string;
  platform?: string;
  logs?: string;
  screenshot?: { mimeType: "image/png" | "image/jpeg" | "image/webp"; base64: string };
}

// Streamed events. Unknown fields are ignored; an optional field may be
// absent but never null.
const index = z.number().int().min(0);

export const StreamEventSchemas = {
  meta: z.object({
    requestId: z.string(),
    provider: z.string(),
    model: z.string(),
    task: z.enum(GENERATION_TASKS),
  }),
  item_start: z.object({ index, label: z.string().optional() }),
  item_delta: z.object({ index, text: z.string() }),
  item_done: z.object({ index }),
  alternative_start: z.object({ index }),
  alternative_delta: z.object({ index, text: z.string() }),
  alternative_done: z.object({ index }),
  done: z.object({
    itemCount: index,
    alternativeCount: index.optional(),
    medium: z.enum(MEDIUMS).optional(),
  }),
  error: z.object({ code: z.string(), message: z.string(), retryable: z.boolean() }),
} as const;

export type StreamEventName = keyof typeof StreamEventSchemas;
export type StreamEventData<N extends StreamEventName> = z.infer<(typeof StreamEventSchemas)[N]>;

export const RateLimitBodySchema = z.object({
  error: z.string(),
  code: z.literal("rate_limited"),
  retryAfterSeconds: z.number().int().positive(),
});

export const InvalidScreenshotBodySchema = z.object({
  error: z.string(),
  code: z.literal("invalid_screenshot"),
});

/** The error record of a service call, shown to the user as `message`. */
export type ApiError = StreamEventData<"error">;

export interface GenerationHandlers {
  onMeta?: (data: StreamEventData<"meta">) => void;
  onItemStart?: (data: StreamEventData<"item_start">) => void;
  onItemDelta?: (data: StreamEventData<"item_delta">) => void;
  onItemDone?: (data: StreamEventData<"item_done">) => void;
  onAlternativeStart?: (data: StreamEventData<"alternative_start">) => void;
  onAlternativeDelta?: (data: StreamEventData<"alternative_delta">) => void;
  onAlternativeDone?: (data: StreamEventData<"alternative_done">) => void;
  onDone?: (data: StreamEventData<"done">) => void;
  onError?: (error: ApiError) => void;
}

export type SendResult = { ok: true } | { ok: false; message: string };

/** The contract as one object, for pages that prefer `ApiContract.LIMITS` and friends. */
export const ApiContract = Object.freeze({
  TERMS_VERSION,
  LIMITS,
  GENERATION_TASKS,
  MEDIUMS,
  TONE_PRESETS,
  StreamEventSchemas,
  RateLimitBodySchema,
  InvalidScreenshotBodySchema,
});
