// Runs the popup's requests against the service and copies their replies.
// Everything it touches outside the page comes in through `GenerationDeps`,
// so the flows can be driven with scripted streams.
import type { AnalyticsEvent, GenerationSource } from "@/lib/analytics";
import type { ApiError, GenerationHandlers, GenerationRequests, GenerationTask, ImageInput, Medium } from "@/lib/api";
import type { HistoryEntry, HistoryThumbnail } from "@/lib/history";
import type { LearnedVoiceRecord } from "@/lib/learned-voice";
import { samplesForRequest, type AppSettings } from "@/lib/settings";
import { toneForRequest } from "@/lib/tones";
import { voiceBaseline, voiceMatch, type VoiceBaseline } from "@/lib/voice-match";
import type { HistorySession, SessionIdentity } from "./identity";
import {
  isFinishedReply,
  type AlternativeItem,
  type CapturePayload,
  type Failure,
  type FailureKind,
  type GenerationIntent,
  type PopupAction,
  type ReplyItem,
} from "./state";

/** The minimum time the "Copied" state stays on screen before the popup hides. */
export const COPY_HIDE_DELAY_MS = 250;

export const EMPTY_VARIATIONS_MESSAGE = "The model returned nothing. Try again.";

/**
 * A stream that stops without its done event was cut off (a redeploy, a
 * proxy closing the response): the generation was interrupted, whatever it
 * had sent so far.
 */
export const INTERRUPTED_FAILURE: Failure = {
  kind: "provider",
  code: "provider_error",
  message: "The reply stopped before it was finished.",
  retryable: true,
};

export const COPY_FAILED_NOTICE = "Couldn't copy to the clipboard. Nothing was pasted; try again.";

export interface GenerationDeps {
  streamGeneration<T extends GenerationTask>(
    task: T,
    body: GenerationRequests[T],
    handlers: GenerationHandlers,
    signal: AbortSignal,
  ): Promise<void>;
  getSettings(): Promise<Pick<AppSettings, "voiceSamples" | "learnFromCopies" | "tone" | "customTones">>;
  lookupLearnedVoice(source: GenerationSource, medium?: Medium): Promise<string[]>;
  recordLearnedVoice(record: LearnedVoiceRecord): Promise<void>;
  saveHistoryEntry(entry: HistoryEntry): Promise<void>;
  markHistoryCopied(id: string, text: string, index: number | null): Promise<void>;
  makeThumbnail(base64: string): Promise<HistoryThumbnail>;
  track(event: AnalyticsEvent): void;
  normalizeErrorCode(code: string): Extract<AnalyticsEvent, { name: "generation_failed" }>["error_code"];
  copyText(text: string): Promise<void>;
  hidePopup(paste: boolean): Promise<void>;
  sleep(ms: number): Promise<void>;
  reducedMotion(): boolean;
  /** A monotonic count of milliseconds, for measuring how long something took. */
  monotonicMs(): number;
  /** The wall-clock time as ISO 8601 text, for the dates history keeps. */
  isoNow(): string;
  focusComposer(): void;
  /** Tells the sidebar about a compose session a request had to create. */
  announceCompose(id: string): void;
  /** The page error log, for failures the screen shows in its own words. */
  logError(message: string, error: unknown): void;
}

const PROVIDER_PREFIXES = ["provider_http_", "provider_error", "invalid_output", "timeout", "http_5"];

/** Which error card (or prompt) a failure code shows. */
export function failureKindOf(code: string): FailureKind {
  switch (code) {
    case "network":
      return "network";
    case "auth":
    case "http_401":
      return "auth";
    case "rate_limited":
      return "limit";
    case "no_content":
      return "no-text";
    case "invalid_draft":
      return "invalid-draft";
  }
  return PROVIDER_PREFIXES.some((prefix) => code.startsWith(prefix)) ? "provider" : "unknown";
}

export function failureOf(error: ApiError): Failure {
  return { kind: failureKindOf(error.code), code: error.code, message: error.message, retryable: error.retryable };
}

const imagesOf = (captures: readonly CapturePayload[]): ImageInput[] =>
  captures.map((c) => ({ base64: c.base64, mediaType: "image/png" }));

interface Running {
  readonly controller: AbortController;
  readonly intentId: number;
}

export class GenerationRunner {
  private running: Running | null = null;
  private thumbnails: { captures: readonly CapturePayload[]; made: Promise<HistoryThumbnail[]> } | null = null;
  // The page's history writes land in the order they were asked for, so an
  // older write can never undo a newer one (a copy).
  private historyWrites: Promise<void> = Promise.resolve();

  constructor(
    private readonly dispatch: (action: PopupAction) => void,
    private readonly identity: SessionIdentity,
    private readonly deps: GenerationDeps,
  ) {}

  /**
   * Follows `state.request`: a new intent starts, a replaced or cleared one
   * is cancelled. The same intent seen again changes nothing.
   */
  follow(intent: GenerationIntent | null): void {
    if (intent !== null && this.running?.intentId === intent.id) return;
    this.cancel();
    if (intent === null || intent.id === this.startedId) return;
    this.startedId = intent.id;
    void this.run(intent);
  }

  private startedId = 0;

  cancel(): void {
    this.running?.controller.abort();
    this.running = null;
  }

  private async run(intent: GenerationIntent): Promise<void> {
    if (intent.task === "refine") return this.runRefine(intent);
    const running: Running = { controller: new AbortController(), intentId: intent.id };
    this.running = running;
    const live = () => !running.controller.signal.aborted;
    const dispatch = (action: PopupAction) => {
      if (live()) this.dispatch(action);
    };

    const task = intent.task;
    const captures = intent.captures;
    const hint = intent.hint.trim();
    const started = this.deps.monotonicMs();
    const elapsed = () => Math.max(0, Math.round(this.deps.monotonicMs() - started));
    const { session, items, alternatives, createdCompose } = this.identity.requestStarted(intent)!;
    const source = session.source;
    if (createdCompose !== null) this.deps.announceCompose(createdCompose.id);

    dispatch({ type: "generationStarted", replace: true });
    this.deps.track({ name: "generation_requested", task, source });
    let outcomeSent = false;
    const sendFailed = (code: string) => {
      if (outcomeSent) return;
      outcomeSent = true;
      this.deps.track({
        name: "generation_failed",
        task,
        source,
        error_code: this.deps.normalizeErrorCode(code),
        duration_ms: elapsed(),
      });
    };
    const fail = (failure: Failure) => {
      sendFailed(failure.code);
      dispatch({ type: "generationFailed", failure });
      if (failure.code === "invalid_draft") this.deps.focusComposer();
    };

    let baseline: VoiceBaseline | null = null;
    const body: Record<string, unknown> = {};
    try {
      const settings = await this.deps.getSettings();
      if (!live()) return;
      const learned = settings.learnFromCopies ? await this.deps.lookupLearnedVoice(source, session.medium) : [];
      if (!live()) return;
      const tone = toneForRequest(settings.tone, settings.customTones);
      baseline = voiceBaseline(samplesForRequest(settings.voiceSamples), learned, tone !== undefined);
      if (captures.length > 0 || task === "suggest") body.images = imagesOf(captures);
      if (task === "variations") body.draft = intent.draft;
      if (hint !== "") body.hint = hint;
      if (intent.mediumHint !== null) body.mediumHint = intent.mediumHint;
      const samples = samplesForRequest(settings.voiceSamples);
      if (samples.length > 0) body.voiceSamples = samples;
      if (learned.length > 0) body.learnedSamples = learned;
      if (tone !== undefined) body.tone = tone;
    } catch (error) {
      if (live()) fail({ kind: "unknown", code: "unknown", message: textOf(error), retryable: false });
      this.finish(running);
      return;
    }

    const handlers: GenerationHandlers = {
      onItemStart: ({ index, label }) => {
        if (!live()) return;
        items[index] = { ...(label !== undefined ? { label } : {}), text: "", done: false };
        dispatch({ type: "itemStarted", index, label });
      },
      onItemDelta: ({ index, text }) => {
        if (!live()) return;
        const item = items[index] ?? { text: "", done: false };
        items[index] = { ...item, text: item.text + text };
        dispatch({ type: "itemDelta", index, text });
      },
      onItemDone: ({ index }) => {
        if (!live()) return;
        const item = items[index] ?? { text: "", done: false };
        items[index] = { ...item, done: true };
        dispatch({ type: "itemDone", index, voiceMatch: voiceMatch(baseline, item.text) });
      },
      onAlternativeStart: ({ index }) => {
        if (!live()) return;
        alternatives[index] = { text: "", done: false };
        dispatch({ type: "alternativeStarted", index });
      },
      onAlternativeDelta: ({ index, text }) => {
        if (!live()) return;
        const alt = alternatives[index] ?? { text: "", done: false };
        alternatives[index] = { ...alt, text: alt.text + text };
        dispatch({ type: "alternativeDelta", index, text });
      },
      onAlternativeDone: ({ index }) => {
        if (!live()) return;
        const alt = alternatives[index] ?? { text: "", done: false };
        alternatives[index] = { ...alt, done: true };
        dispatch({ type: "alternativeDone", index });
      },
      onDone: ({ itemCount, medium: found }) => {
        if (!live()) return;
        if (found !== undefined) this.identity.mediumFound(session, found);
        if (itemCount === 0) {
          const failure: Failure =
            task === "suggest"
              ? { kind: "no-text", code: "no_content", message: "", retryable: false }
              : { kind: "provider", code: "provider_error", message: EMPTY_VARIATIONS_MESSAGE, retryable: true };
          if (!outcomeSent) {
            sendFailed(failure.code);
            dispatch({ type: "generationDone", failure });
          }
          return;
        }
        // Once this request has failed, a late done neither counts nor shows as success.
        if (outcomeSent) return;
        outcomeSent = true;
        this.deps.track({ name: "generation_succeeded", task, source, item_count: itemCount, duration_ms: elapsed() });
        dispatch({ type: "generationDone", failure: null });
        void this.saveSession(session, items, alternatives);
      },
      onError: (error) => {
        if (live()) fail(failureOf(error));
      },
    };

    try {
      await this.deps.streamGeneration(task, body as never, handlers, running.controller.signal);
      // Neither a done event nor an error came: the stream was cut off.
      if (live() && !outcomeSent) fail(INTERRUPTED_FAILURE);
    } catch (error) {
      if (live()) fail({ kind: "unknown", code: "unknown", message: textOf(error), retryable: false });
    }
    this.finish(running);
  }

  /**
   * A refine streams one text into the refine view and writes no history.
   * When it fails before any text came, the previous text comes back.
   */
  private async runRefine(intent: Extract<GenerationIntent, { task: "refine" }>): Promise<void> {
    const running: Running = { controller: new AbortController(), intentId: intent.id };
    this.running = running;
    this.identity.requestStarted(intent);
    const live = () => !running.controller.signal.aborted;
    const dispatch = (action: PopupAction) => {
      if (live()) this.dispatch(action);
    };
    const source: GenerationSource = intent.captures.length > 0 ? "capture" : "compose";
    const started = this.deps.monotonicMs();
    const elapsed = () => Math.max(0, Math.round(this.deps.monotonicMs() - started));
    let outcomeSent = false;
    let gotText = false;
    dispatch({ type: "generationStarted", replace: false });
    this.deps.track({ name: "generation_requested", task: "refine", source });
    const fail = (failure: Failure) => {
      if (!outcomeSent) {
        outcomeSent = true;
        this.deps.track({
          name: "generation_failed",
          task: "refine",
          source,
          error_code: this.deps.normalizeErrorCode(failure.code),
          duration_ms: elapsed(),
        });
      }
      dispatch({ type: "generationFailed", failure });
      if (!gotText) dispatch({ type: "refineUndone" });
    };
    try {
      const settings = await this.deps.getSettings();
      if (!live()) return;
      const learned = settings.learnFromCopies ? await this.deps.lookupLearnedVoice(source, this.identity.historySession?.medium) : [];
      if (!live()) return;
      const tone = toneForRequest(settings.tone, settings.customTones);
      const body: Record<string, unknown> = {
        ...(learned.length > 0 ? { learnedSamples: learned } : {}),
        ...(intent.captures.length > 0 ? { images: imagesOf(intent.captures) } : {}),
        currentText: intent.currentText,
        instruction: intent.instruction,
        ...(settings.voiceSamples.length > 0 ? { voiceSamples: samplesForRequest(settings.voiceSamples) } : {}),
        ...(tone !== undefined ? { tone } : {}),
      };
      await this.deps.streamGeneration(
        "refine",
        body as never,
        {
          onItemDelta: ({ text }) => {
            if (!live()) return;
            gotText = true;
            dispatch({ type: "refineDelta", text });
          },
          onDone: ({ itemCount }) => {
            if (!live() || outcomeSent) return;
            outcomeSent = true;
            this.deps.track(
              itemCount === 0
                ? {
                    name: "generation_failed",
                    task: "refine",
                    source,
                    error_code: this.deps.normalizeErrorCode("provider_error"),
                    duration_ms: elapsed(),
                  }
                : { name: "generation_succeeded", task: "refine", source, item_count: itemCount, duration_ms: elapsed() },
            );
            dispatch({ type: "generationDone", failure: null });
          },
          onError: (error) => {
            if (live()) fail(failureOf(error));
          },
        },
        running.controller.signal,
      );
      if (live() && !outcomeSent) fail(INTERRUPTED_FAILURE);
    } catch (error) {
      if (live()) fail({ kind: "unknown", code: "unknown", message: textOf(error), retryable: false });
    }
    dispatch({ type: "refineEnded" });
    this.finish(running);
  }

  private finish(running: Running): void {
    if (this.running === running) this.running = null;
  }

  private thumbnailsOf(captures: readonly CapturePayload[]): Promise<HistoryThumbnail[]> {
    if (this.thumbnails?.captures !== captures) {
      const made = Promise.all(
        captures.map((c) => this.deps.makeThumbnail(c.base64).then((t): HistoryThumbnail | null => t).catch(() => null)),
      ).then((list) => list.filter((t): t is HistoryThumbnail => t !== null));
      this.thumbnails = { captures, made };
    }
    return this.thumbnails.made;
  }

  /** Runs history writes one after another, in the order they were asked for. */
  private inOrder(write: () => Promise<void>): Promise<void> {
    const next = this.historyWrites.then(write, write);
    this.historyWrites = next.catch(() => {});
    return next;
  }

  /** Writes `session` to history with what it copied so far; failures are ignored. */
  private async saveSession(
    session: HistorySession,
    items: readonly (ReplyItem | undefined)[],
    alternatives: readonly (AlternativeItem | undefined)[],
  ): Promise<void> {
    // Only what finished: a reply or direction still streaming, or cut off, is no result to keep.
    const kept = Array.from(items).filter(isFinishedReply);
    if (kept.length === 0) return;
    const alts = Array.from(alternatives, (alt) => (alt?.done === true ? alt.text.trim() : "")).filter((text) => text !== "");
    this.identity.historyWriting(session, kept, alts);
    const now = this.deps.isoNow();
    try {
      const thumbnails = await this.thumbnailsOf(session.captures);
      // The entry is made at its turn, so a copy that came meanwhile is in it.
      await this.inOrder(() => {
        const copiedText = session.copiedText ?? null;
        const found = copiedText === null ? -1 : kept.findIndex((item) => item.text === copiedText);
        const index = found < 0 ? null : found;
        return this.deps.saveHistoryEntry({
          id: session.id,
          createdAt: session.createdAt ?? now,
          source: session.source,
          task: session.task,
          thumbnails,
          ...(session.hint !== undefined ? { hint: session.hint } : {}),
          ...(session.draft !== undefined ? { draft: session.draft } : {}),
          items: kept.map((item) => (item.label ? { label: item.label, text: item.text } : { text: item.text })),
          ...(alts.length > 0 ? { alternatives: alts } : {}),
          copiedText,
          copiedIndex: index,
          ...(session.compose
            ? {
                updatedAt: now,
                composeState: { view: "results" as const, ...(session.medium !== undefined ? { medium: session.medium } : {}) },
              }
            : {}),
        });
      });
      this.identity.historyWritten(session);
    } catch {
      // History is a convenience; a failed write must not disturb the reply.
    }
  }

  /**
   * Copies a reply: first the clipboard, and only once it took the text the
   * "Copied" mark, history, learned voice and the usage event; then hides
   * with paste once the mark had time to show. A refused clipboard write
   * shows a notice and records, learns and pastes nothing: the popup stays.
   * One copy at a time: a second click, or Enter after the copy key, while
   * one is under way would record and paste twice.
   */
  async copyReply(text: string, index: number | null): Promise<void> {
    if (this.copying) return;
    this.copying = true;
    try {
      await this.copyOnce(text, index);
    } finally {
      this.copying = false;
    }
  }

  private copying = false;

  private async copyOnce(text: string, index: number | null): Promise<void> {
    const generation = this.identity.generation;
    const subject = this.identity.historySession;
    try {
      await this.deps.copyText(text);
    } catch (error) {
      this.deps.logError("Could not copy the reply", error);
      if (this.identity.generation === generation) this.dispatch({ type: "noticeShown", text: COPY_FAILED_NOTICE });
      return;
    }
    // The popup was hidden or given another subject while the clipboard was
    // written: the text is on the clipboard, and that is all.
    if (this.identity.generation !== generation || this.identity.historySession !== subject) return;
    const started = this.deps.monotonicMs();
    this.dispatch({ type: "copied", marker: index ?? "draft" });
    const { session, entryId, items } = this.identity.copyStarted(text, index);
    if (entryId !== null) {
      void this.inOrder(() => this.deps.markHistoryCopied(entryId, text, index)).catch(() => {});
    } else if (session !== null) {
      void this.saveSession(session, items, this.identity.streamAlternatives);
    }
    if (session !== null) {
      this.deps
        .getSettings()
        .then((settings) => {
          if (!settings.learnFromCopies) return;
          return this.deps.recordLearnedVoice({
            text,
            source: session.source,
            task: session.task,
            ...(session.medium !== undefined ? { medium: session.medium } : {}),
          });
        })
        .catch(() => {});
    }

    if (session !== null) {
      this.deps.track(
        index === null
          ? { name: "reply_copied", task: session.task, source: session.source, result_kind: "refined_or_edited" }
          : {
              name: "reply_copied",
              task: session.task,
              source: session.source,
              result_kind: "generated",
              rank: index + 1,
            },
      );
    }
    const wait = this.deps.reducedMotion() ? 0 : COPY_HIDE_DELAY_MS - (this.deps.monotonicMs() - started);
    if (wait > 0) await this.deps.sleep(wait);
    await this.deps.hidePopup(true);
    // The next compose start begins a new session once a reply went out.
    this.identity.copyDelivered(session);
  }
}

function textOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : "Something went wrong.";
}
