// Whom the popup is working for: the capture or compose session on screen,
// the history entry its replies belong to, and the counters that tell a late
// answer it was superseded.
//
// These values used to live in four places, and every flow had to update
// several of them by hand; each one a flow forgot sent a copy into the wrong
// history entry or let a stale answer onto the screen. They now change only
// through the transitions below, and each transition sets every one of them.
import type { GenerationSource } from "@/lib/analytics";
import { MEDIUMS, type Medium } from "@/lib/api/contract";
import type { ComposeSnapshot, HistoryEntry } from "@/lib/history";
import type { AlternativeItem, CapturePayload, GenerationIntent, MediumHint, ReplyItem } from "./state";

/** The subject whose replies become one history entry. */
export interface HistorySession {
  readonly id: string;
  readonly createdAt?: string;
  readonly source: GenerationSource;
  readonly task: "suggest" | "variations";
  readonly hint?: string;
  readonly draft?: string;
  /** The medium the service recognised; it can arrive with the request's done event. */
  medium?: Medium;
  /**
   * What the user copied from this subject. A copy is final for its entry:
   * every later write of the entry keeps it, also one made by the request
   * that was still streaming when the copy went out.
   */
  copiedText?: string;
  readonly captures: readonly CapturePayload[];
  /** Belongs to the open compose session, whose entry keeps where it stood. */
  readonly compose: boolean;
}

export interface ComposeSession {
  readonly id: string;
  readonly createdAt: string;
}

export interface ComposeCopied {
  readonly text: string | null;
  readonly index: number | null;
}

/** The part of the identity the screen renders and reacts to. */
export interface IdentityView {
  readonly revealToken: number;
  readonly composeSessionId: string | null;
  readonly baselineDraft: string | null;
}

export interface IdentityHooks {
  /** Mirrors the rendered part to the screen after every transition. */
  publish(view: IdentityView): void;
  /** Stops the running generation. */
  cancelGeneration(): void;
  randomId(): string;
  /** The wall-clock time as ISO 8601 text. */
  isoNow(): string;
}

/** What a started suggest or variations request fills and is written under. */
export interface RequestIdentity {
  readonly session: HistorySession;
  readonly items: Array<ReplyItem | undefined>;
  readonly alternatives: Array<AlternativeItem | undefined>;
  /** A compose session this request had to create; the caller announces it. */
  readonly createdCompose: ComposeSession | null;
}

/** What a copy works with, as it stood when the copy began. */
export interface CopyIdentity {
  readonly session: HistorySession | null;
  readonly entryId: string | null;
  readonly items: ReadonlyArray<ReplyItem | undefined>;
}

const isMedium = (value: string | undefined): value is Medium => (MEDIUMS as readonly unknown[]).includes(value);

const NOT_COPIED: ComposeCopied = { text: null, index: null };

// The crops a medium was found for. Every compose request is made without
// crops, and each empty list is a fresh one; a compose session's requests
// belong to one subject, since every new or opened session starts a new one.
const sameCaptures = (a: readonly CapturePayload[], b: readonly CapturePayload[]) =>
  a === b || (a.length === 0 && b.length === 0);

export class SessionIdentity {
  #generation = 0;
  #revealToken = 0;
  #composeSession: ComposeSession | null = null;
  #composeCopied: ComposeCopied = NOT_COPIED;
  #composeItems: ReplyItem[] = [];
  #composeAlternatives: AlternativeItem[] = [];
  #historySession: HistorySession | null = null;
  #historyEntryId: string | null = null;
  #streamItems: Array<ReplyItem | undefined> = [];
  #streamAlternatives: Array<AlternativeItem | undefined> = [];
  #baselineDraft: string | null = null;
  #retryAction: GenerationIntent | null = null;
  #mediumHint: MediumHint | null = null;

  constructor(private readonly hooks: IdentityHooks) {}

  /** Raised by every flow that replaces the screen's subject; a result computed for an older value is dropped. */
  get generation(): number {
    return this.#generation;
  }
  /** The hand-over whose popup still has to be revealed, or 0. */
  get revealToken(): number {
    return this.#revealToken;
  }
  get composeSession(): ComposeSession | null {
    return this.#composeSession;
  }
  get composeCopied(): ComposeCopied {
    return this.#composeCopied;
  }
  get composeItems(): readonly ReplyItem[] {
    return this.#composeItems;
  }
  get composeAlternatives(): readonly AlternativeItem[] {
    return this.#composeAlternatives;
  }
  get historySession(): HistorySession | null {
    return this.#historySession;
  }
  get historyEntryId(): string | null {
    return this.#historyEntryId;
  }
  get streamItems(): ReadonlyArray<ReplyItem | undefined> {
    return this.#streamItems;
  }
  get streamAlternatives(): ReadonlyArray<AlternativeItem | undefined> {
    return this.#streamAlternatives;
  }
  get baselineDraft(): string | null {
    return this.#baselineDraft;
  }
  /** The request Retry runs again. */
  get retryAction(): GenerationIntent | null {
    return this.#retryAction;
  }
  /**
   * The shell's guess at the medium, read once per subject: at each capture
   * hand-over and each new compose session. Every request of that subject
   * sends it.
   */
  get mediumHint(): MediumHint | null {
    return this.#mediumHint;
  }
  mediumHintRead(hint: MediumHint | null): void {
    this.#mediumHint = hint;
  }

  /** The medium the open compose session's entry keeps: its history session's, when it has one. */
  get composeMedium(): Medium | undefined {
    const session = this.#historySession;
    return session !== null && session.id === this.#composeSession?.id ? session.medium : undefined;
  }

  /** A capture was handed over: a new subject, and the compose session ends unsaved. Answers the new generation. */
  captureHandOver(additive: boolean): number {
    const g = ++this.#generation;
    this.#revealToken = g;
    this.hooks.cancelGeneration();
    this.dropCompose();
    this.dropHistory();
    // An added region keeps the draft the user is working on.
    if (!additive) this.#baselineDraft = null;
    this.publish();
    return g;
  }

  /** The reveal of hand-over `token` ended; a newer token stays. */
  revealEnded(token: number): void {
    if (this.#revealToken !== token) return;
    this.#revealToken = 0;
    this.publish();
  }

  /** A fresh compose session replaces whatever was shown. */
  composeNew(): ComposeSession {
    this.#generation++;
    this.#revealToken = 0;
    this.hooks.cancelGeneration();
    this.dropCompose();
    this.dropHistory();
    const session: ComposeSession = { id: this.hooks.randomId(), createdAt: this.hooks.isoNow() };
    this.#composeSession = session;
    this.#baselineDraft = null;
    this.publish();
    return session;
  }

  /** The first step of opening a stored session, before the open one is saved: answers the open's generation. */
  composeOpenBegan(): number {
    const g = ++this.#generation;
    this.#revealToken = 0;
    this.publish();
    return g;
  }

  /**
   * The stored session `entry` becomes the open one. False, and nothing
   * changes, when another flow replaced the subject since the open began.
   */
  composeOpened(g: number, entry: HistoryEntry, snapshot: ComposeSnapshot): boolean {
    if (g !== this.#generation) return false;
    this.hooks.cancelGeneration();
    this.#composeSession = { id: entry.id, createdAt: entry.createdAt };
    this.#composeItems = snapshot.items.map((item) => ({ ...item, done: true }));
    this.#composeAlternatives = snapshot.alternatives.map((text) => ({ text, done: true }));
    this.#composeCopied = { text: entry.copiedText, index: entry.copiedIndex };
    this.#historySession = {
      id: entry.id,
      createdAt: entry.createdAt,
      source: "compose",
      task: "variations",
      ...(entry.draft !== undefined ? { draft: entry.draft } : {}),
      ...(isMedium(snapshot.medium) ? { medium: snapshot.medium } : {}),
      captures: [],
      compose: true,
    };
    this.#historyEntryId = this.#composeItems.length > 0 ? entry.id : null;
    this.#streamItems = [...this.#composeItems];
    this.#streamAlternatives = [...this.#composeAlternatives];
    const baseline = entry.draft?.trim() ?? "";
    this.#baselineDraft = baseline === "" ? null : baseline;
    this.publish();
    return true;
  }

  /**
   * A request starts. Suggest and variations get a new history session and
   * fresh stream lists; variations without captures belong to the open
   * compose session, or to a new one. Every request becomes the retry.
   */
  requestStarted(intent: GenerationIntent): RequestIdentity | null {
    this.#retryAction = intent;
    if (intent.task === "refine") return null;
    const captures = intent.captures;
    const hint = intent.hint.trim();
    // The medium the service found holds only for the very same crops.
    const last = this.#historySession;
    const medium = last !== null && sameCaptures(last.captures, captures) ? last.medium : undefined;
    let compose: ComposeSession | null = null;
    let createdCompose: ComposeSession | null = null;
    if (intent.task === "variations" && captures.length === 0) {
      compose = this.#composeSession;
      if (compose === null) {
        compose = { id: this.hooks.randomId(), createdAt: this.hooks.isoNow() };
        this.dropCompose();
        this.#composeSession = compose;
        createdCompose = compose;
      }
      this.#composeCopied = NOT_COPIED;
    }
    const session: HistorySession = {
      id: compose?.id ?? this.hooks.randomId(),
      ...(compose !== null ? { createdAt: compose.createdAt } : {}),
      source: captures.length > 0 ? "capture" : "compose",
      task: intent.task,
      ...(hint !== "" ? { hint } : {}),
      ...(intent.task === "variations" ? { draft: intent.draft } : {}),
      ...(medium !== undefined ? { medium } : {}),
      captures,
      compose: compose !== null,
    };
    this.#historySession = session;
    this.#historyEntryId = null;
    this.#streamItems = [];
    this.#streamAlternatives = [];
    this.#baselineDraft = intent.task === "variations" ? intent.draft : null;
    this.publish();
    return { session, items: this.#streamItems, alternatives: this.#streamAlternatives, createdCompose };
  }

  /** The service named the medium of `session`'s conversation. */
  mediumFound(session: HistorySession, medium: Medium): void {
    session.medium = medium;
  }

  /**
   * `session` is being written to history with these replies (its results,
   * or what stood when a reply was copied): for the open compose session
   * they are what its own saves keep from now on, the hide's among them.
   */
  historyWriting(session: HistorySession, items: readonly ReplyItem[], alternatives: readonly string[]): void {
    if (session.id !== this.#composeSession?.id) return;
    this.#composeItems = items.map((item) => ({ ...item, done: true }));
    this.#composeAlternatives = alternatives.map((text) => ({ text, done: true }));
    if (session.copiedText !== undefined) {
      const found = items.findIndex((item) => item.text === session.copiedText);
      this.#composeCopied = { text: session.copiedText, index: found < 0 ? null : found };
    }
  }

  /**
   * The entry of `session` is in the store. Only now can a copy mark it: a
   * copy before this writes the whole entry itself.
   */
  historyWritten(session: HistorySession): void {
    if (this.#historySession !== session) return;
    this.#historyEntryId = session.id;
  }

  /** A reply is being copied: answers what the copy is recorded under. */
  copyStarted(text: string, index: number | null): CopyIdentity {
    const session = this.#historySession;
    if (session !== null) session.copiedText = text;
    if (this.#composeSession !== null) this.#composeCopied = { text, index };
    return { session, entryId: this.#historyEntryId, items: this.#streamItems };
  }

  /** The copy of a compose session's reply went out: the next compose start begins a new session. */
  copyDelivered(session: HistorySession | null): void {
    if (session?.compose !== true || session.id !== this.#composeSession?.id) return;
    this.dropCompose();
    this.publish();
  }

  /** A crop was removed: what was made from the old list is gone, and nothing is left to retry. */
  captureRemoved(): void {
    this.hooks.cancelGeneration();
    this.dropHistory();
    this.#baselineDraft = null;
    this.#retryAction = null;
    this.publish();
  }

  /** The popup hides: nothing in flight may reveal or show on it afterwards. */
  hide(): void {
    this.#generation++;
    this.#revealToken = 0;
    this.publish();
  }

  /** The page goes away. */
  teardown(): void {
    this.#generation++;
    this.#revealToken = 0;
    this.hooks.cancelGeneration();
  }

  private dropCompose(): void {
    this.#composeSession = null;
    this.#composeCopied = NOT_COPIED;
    this.#composeItems = [];
    this.#composeAlternatives = [];
  }

  private dropHistory(): void {
    this.#historySession = null;
    this.#historyEntryId = null;
    this.#streamItems = [];
    this.#streamAlternatives = [];
  }

  private publish(): void {
    this.hooks.publish({
      revealToken: this.#revealToken,
      composeSessionId: this.#composeSession?.id ?? null,
      baselineDraft: this.#baselineDraft,
    });
  }
}
