// The popup's screen state and every change to it, as one pure reducer. The
// session (session.ts) decides when a change may land; the page renders it.
import type { CustomTone, DefaultMode, ToneId } from "@/lib/settings";
import type { VoiceMatchResult } from "@/lib/voice-match/match";
import type { ComposeSnapshot } from "@/lib/history";
import type { IdentityView } from "./identity";
import { combinedSteerHint } from "./steer";

export const MAX_CAPTURES = 4;

export type PopupView = "suggest" | "compose" | "refine";
export type PopupStatus = "preparing" | "streaming" | "done" | "idle" | "error";
export type PopupMode = DefaultMode;
export type MediumHint = "slack" | "email" | "dm";

/** One crop as the shell hands it over. */
export interface CapturePayload {
  readonly base64: string;
  readonly width: number;
  readonly height: number;
}

export interface ReplyItem {
  label?: string;
  text: string;
  /** Nothing more comes for it: its own done event arrived, or its stream ended. */
  done: boolean;
  /**
   * Its stream ended before it was finished (an error, a dropped connection,
   * a cancelled request): what it shows is a fragment, never a reply.
   */
  cut?: true;
  voiceMatch?: VoiceMatchResult;
}

/**
 * A reply the user may take: finished by its own done event and not blank.
 * A cut one is never copied, pasted or recorded, however it is asked for.
 */
export const isFinishedReply = (item: ReplyItem | undefined): item is ReplyItem =>
  item !== undefined && item.done && item.cut !== true && item.text.trim() !== "";

// The stream is over: replies still under way stop where they are, marked cut
// off, and half-made directions go.
function streamEnded(state: PopupState): Pick<PopupState, "items" | "alternatives"> {
  return {
    items: state.items.map((item) => (item === undefined || item.done ? item : { ...item, done: true, cut: true })),
    alternatives: state.alternatives.filter((alt) => alt !== undefined && alt.done),
  };
}

export interface AlternativeItem {
  text: string;
  done: boolean;
}

export type FailureKind = "network" | "auth" | "limit" | "no-text" | "invalid-draft" | "provider" | "unknown";

export interface Failure {
  kind: FailureKind;
  message: string;
  retryable: boolean;
  code: string;
}

/**
 * A request the screen wants running. Whatever runs requests starts it when
 * it appears and cancels it when it is replaced or cleared, so every flow that
 * cancels "the running generation" does so by clearing this.
 */
export type GenerationIntent =
  | {
      readonly id: number;
      readonly task: "suggest";
      readonly captures: readonly CapturePayload[];
      readonly hint: string;
      readonly mediumHint: MediumHint | null;
    }
  | {
      readonly id: number;
      readonly task: "variations";
      readonly captures: readonly CapturePayload[];
      readonly draft: string;
      readonly hint: string;
      readonly mediumHint: MediumHint | null;
    }
  | {
      readonly id: number;
      readonly task: "refine";
      readonly captures: readonly CapturePayload[];
      readonly currentText: string;
      readonly instruction: string;
      readonly hint: "";
      readonly mediumHint: null;
    };

export interface PopupState {
  view: PopupView;
  status: PopupStatus;
  mode: PopupMode;
  captures: CapturePayload[];
  capturedAt: string | null;
  removingIndex: number | null;
  items: ReplyItem[];
  alternatives: AlternativeItem[];
  failure: Failure | null;
  steerText: string;
  presets: string[];
  draft: string;
  /** Mirrored from the session identity, like `composeSessionId` and `revealToken`. */
  baselineDraft: string | null;
  resultsShown: boolean;
  selectedIndex: number;
  copiedMarker: number | "draft" | null;
  refineText: string;
  instruction: string;
  undoStack: string[];
  composeSessionId: string | null;
  /** The hand-over whose popup still has to be revealed, or 0. */
  revealToken: number;
  /** The request that should be running, if any. */
  request: GenerationIntent | null;
  tone: ToneId;
  customTones: CustomTone[];
  /**
   * A short message about something the user just asked for that did not
   * happen (a copy the clipboard refused, a draft that is gone). It leaves
   * the screen's subject and its request alone.
   */
  notice: string | null;
}

export function initialPopupState(): PopupState {
  return {
    view: "suggest",
    status: "preparing",
    mode: "steer",
    captures: [],
    capturedAt: null,
    removingIndex: null,
    items: [],
    alternatives: [],
    failure: null,
    steerText: "",
    presets: [],
    draft: "",
    baselineDraft: null,
    resultsShown: false,
    selectedIndex: -1,
    copiedMarker: null,
    refineText: "",
    instruction: "",
    undoStack: [],
    composeSessionId: null,
    revealToken: 0,
    request: null,
    tone: "my-voice",
    customTones: [],
    notice: null,
  };
}

export type PopupAction =
  /** A tone or tone list left out changed after the read was asked for: the change already shown is newer. */
  | { type: "settingsRead"; defaultMode: PopupMode; tone?: ToneId; customTones?: CustomTone[] }
  | { type: "toneChanged"; tone: ToneId }
  | { type: "customTonesChanged"; customTones: CustomTone[] }
  /** The session identity changed (identity.ts); the screen mirrors what it renders. */
  | { type: "identityChanged"; view: IdentityView }
  /** A capture was handed over: the screen starts afresh for it. */
  | { type: "handOverReset"; additive: boolean; defaultMode: PopupMode }
  /** The crops of hand-over `token` arrived; the suggest request for them starts. */
  | {
      type: "capturesArrived";
      requestId: number;
      additive: boolean;
      captures: CapturePayload[];
      capturedAt: string;
      mediumHint: MediumHint | null;
    }
  | { type: "startupDrainEmpty" }
  | { type: "failed"; message: string }
  | { type: "hidden" }
  | { type: "removeStarted"; index: number }
  | { type: "removeFailed" }
  | { type: "captureRemoved"; index: number }
  | { type: "modeChanged"; mode: PopupMode }
  | { type: "steerTextChanged"; text: string }
  | { type: "draftChanged"; text: string }
  | { type: "presetsChanged"; presets: string[] }
  | { type: "suggestRequested"; id: number; mediumHint: MediumHint | null }
  | { type: "variationsRequested"; id: number; mediumHint: MediumHint | null }
  | { type: "failureDismissed" }
  /** Leaves the refine view. */
  | { type: "back" }
  /** Runs an earlier request again under a new id (retry, redo). */
  | { type: "requestReplayed"; request: GenerationIntent }
  | { type: "generationStarted"; replace: boolean }
  | { type: "itemStarted"; index: number; label: string | undefined }
  | { type: "itemDelta"; index: number; text: string }
  | { type: "itemDone"; index: number; voiceMatch: VoiceMatchResult | null }
  | { type: "alternativeStarted"; index: number }
  | { type: "alternativeDelta"; index: number; text: string }
  | { type: "alternativeDone"; index: number }
  | { type: "generationDone"; failure: Failure | null }
  | { type: "generationFailed"; failure: Failure }
  | { type: "copied"; marker: number | "draft" }
  | { type: "noticeShown"; text: string }
  | { type: "noticeDismissed" }
  | { type: "selectionMoved"; index: number }
  /** A fresh compose session replaces whatever the popup showed. */
  | { type: "composeStarted" }
  | { type: "composeResumed" }
  | { type: "composeOpened"; snapshot: ComposeSnapshot }
  | { type: "composeResultsOpened" }
  /** Opens the refine view on a reply's text, stopping whatever runs. */
  | { type: "editStarted"; text: string }
  | { type: "instructionChanged"; text: string }
  | { type: "refineTextChanged"; text: string }
  | { type: "refineRequested"; id: number; text: string; instruction: string }
  | { type: "refineDelta"; text: string }
  | { type: "refineUndone" }
  | { type: "refineEnded" };

export const isBusy = (state: Pick<PopupState, "status">) =>
  state.status === "preparing" || state.status === "streaming";

/** The failure of a shell call: shown in the error card's general form, without Retry. */
export function unknownFailure(message: string): Failure {
  return { kind: "unknown", message, retryable: false, code: "unknown" };
}

/**
 * What Retry runs in `view`: the last request when that view shows its
 * result (a refine in the refine view, replies elsewhere), else nothing, so
 * a retry never streams into something the user cannot see.
 */
export function retryIn(view: PopupView, intent: GenerationIntent | null): GenerationIntent | null {
  if (intent === null) return null;
  return (intent.task === "refine") === (view === "refine") ? intent : null;
}

export type EmptyState = "no-context" | "no-suggestions" | null;

/** Which empty state the suggest view shows, if any. */
export function emptyStateOf(state: PopupState): EmptyState {
  if (isBusy(state) || state.status === "error" || state.failure !== null || state.items.length > 0) return null;
  return state.captures.length === 0 ? "no-context" : "no-suggestions";
}

export function popupReducer(state: PopupState, action: PopupAction): PopupState {
  switch (action.type) {
    case "settingsRead":
      return {
        ...state,
        mode: action.defaultMode,
        tone: action.tone ?? state.tone,
        customTones: action.customTones ?? state.customTones,
      };
    case "toneChanged":
      return { ...state, tone: action.tone };
    case "customTonesChanged":
      return { ...state, customTones: action.customTones };

    case "identityChanged":
      return { ...state, ...action.view };

    case "handOverReset": {
      const next: PopupState = {
        ...state,
        request: null,
        failure: null,
        items: [],
        alternatives: [],
        selectedIndex: -1,
        copiedMarker: null,
        status: "preparing",
        view: "suggest",
        resultsShown: false,
        notice: null,
      };
      if (action.additive) return next;
      return {
        ...next,
        mode: action.defaultMode,
        steerText: "",
        draft: "",
        instruction: "",
        presets: [],
        undoStack: [],
        captures: [],
        capturedAt: null,
      };
    }
    case "capturesArrived":
      return {
        ...state,
        captures: action.captures,
        capturedAt: action.capturedAt,
        view: "suggest",
        resultsShown: false,
        request: {
          id: action.requestId,
          task: "suggest",
          captures: action.captures,
          // An additive capture keeps steering the way the user asked so far.
          hint: action.additive ? combinedSteerHint(state.steerText, state.presets) : "",
          mediumHint: action.mediumHint,
        },
      };
    case "startupDrainEmpty":
      return state.status === "preparing" ? { ...state, status: "idle" } : state;
    case "failed":
      return { ...state, failure: unknownFailure(action.message), status: "error" };
    case "hidden": {
      const shown = state.notice === null ? state : { ...state, notice: null };
      // A compose generation goes on while hidden; its results are saved when it ends.
      const keepGeneration = state.view === "compose" && state.status === "streaming";
      if (keepGeneration) return shown;
      return requestCancelled(shown);
    }

    case "removeStarted":
      return { ...state, removingIndex: action.index };
    case "removeFailed":
      return { ...state, removingIndex: null };
    case "captureRemoved": {
      const captures = state.captures.filter((_, i) => i !== action.index);
      return {
        ...state,
        request: null,
        captures,
        capturedAt: captures.length === 0 ? null : state.capturedAt,
        items: [],
        alternatives: [],
        selectedIndex: -1,
        copiedMarker: null,
        failure: null,
        status: "idle",
        removingIndex: null,
      };
    }

    case "modeChanged": {
      if (action.mode === state.mode) return state;
      // Switching to My Draft carries the typed steer text over as the draft.
      const draft = action.mode === "draft" ? state.steerText : state.draft;
      return { ...state, mode: action.mode, draft, selectedIndex: -1 };
    }
    case "steerTextChanged":
      return { ...state, steerText: action.text, selectedIndex: -1 };
    case "draftChanged":
      return { ...state, draft: action.text, selectedIndex: -1 };
    case "presetsChanged":
      return { ...state, presets: action.presets, selectedIndex: -1 };

    case "suggestRequested":
      if (isBusy(state) || state.captures.length === 0) return state;
      return {
        ...requestStarted(state),
        request: {
          id: action.id,
          task: "suggest",
          captures: state.captures,
          hint: combinedSteerHint(state.steerText, state.presets),
          mediumHint: action.mediumHint,
        },
        steerText: "",
      };
    case "variationsRequested": {
      const draft = state.draft.trim();
      if (isBusy(state) || draft === "") return state;
      return {
        ...requestStarted(state),
        request: {
          id: action.id,
          task: "variations",
          captures: state.captures,
          draft,
          hint: combinedSteerHint("", state.presets),
          mediumHint: action.mediumHint,
        },
      };
    }
    case "failureDismissed":
      return { ...state, failure: null, status: state.items.length > 0 ? "done" : "idle" };
    case "back": {
      if (state.view !== "refine") return state;
      // What the refine view showed stays with it: a refine still running
      // ends, and its failure goes, so Retry never runs a refine out of sight.
      const left = requestCancelled(state);
      const status = left.status === "error" ? (left.items.length > 0 ? "done" : "idle") : left.status;
      return { ...left, view: state.captures.length > 0 ? "suggest" : "compose", failure: null, status };
    }

    case "requestReplayed":
      if (isBusy(state)) return state;
      return { ...requestStarted(state), request: action.request };
    case "generationStarted": {
      const started = { ...state, status: "streaming" as const, failure: null };
      return action.replace
        ? { ...started, items: [], alternatives: [], selectedIndex: -1, copiedMarker: null }
        : started;
    }
    case "itemStarted":
      return {
        ...state,
        items: placed(state.items, action.index, {
          ...(action.label !== undefined ? { label: action.label } : {}),
          text: "",
          done: false,
        }),
      };
    case "itemDelta": {
      const item = state.items[action.index] ?? { text: "", done: false };
      return { ...state, items: placed(state.items, action.index, { ...item, text: item.text + action.text }) };
    }
    case "itemDone": {
      const item = state.items[action.index] ?? { text: "", done: false };
      const done: ReplyItem = { ...item, done: true };
      if (action.voiceMatch !== null) done.voiceMatch = action.voiceMatch;
      return { ...state, items: placed(state.items, action.index, done) };
    }
    case "alternativeStarted":
      return { ...state, alternatives: placed(state.alternatives, action.index, { text: "", done: false }) };
    case "alternativeDelta": {
      const alt = state.alternatives[action.index] ?? { text: "", done: false };
      return { ...state, alternatives: placed(state.alternatives, action.index, { ...alt, text: alt.text + action.text }) };
    }
    case "alternativeDone": {
      const alt = state.alternatives[action.index] ?? { text: "", done: false };
      return { ...state, alternatives: placed(state.alternatives, action.index, { ...alt, done: true }) };
    }
    case "generationDone":
      // A request that already failed stays failed, whatever the stream says later.
      if (state.status === "error") return state;
      if (action.failure !== null) return { ...state, ...streamEnded(state), failure: action.failure, status: "error" };
      // A done that left a reply unfinished ends it cut off, not streaming for ever.
      return { ...state, ...streamEnded(state), status: "done" };
    case "generationFailed":
      // Finished cards stay copyable; unfinished ones stop, cut off.
      return { ...state, ...streamEnded(state), failure: action.failure, status: "error" };
    case "copied":
      return { ...state, copiedMarker: action.marker, notice: null };
    case "noticeShown":
      return { ...state, notice: action.text };
    case "noticeDismissed":
      return { ...state, notice: null };
    case "selectionMoved":
      return { ...state, selectedIndex: action.index };

    case "composeStarted":
      return {
        ...state,
        request: null,
        view: "compose",
        resultsShown: false,
        captures: [],
        capturedAt: null,
        items: [],
        alternatives: [],
        draft: "",
        steerText: "",
        instruction: "",
        refineText: "",
        presets: [],
        undoStack: [],
        selectedIndex: -1,
        copiedMarker: null,
        failure: null,
        status: "idle",
        notice: null,
      };
    case "composeResumed":
      return { ...state, copiedMarker: null };
    case "composeOpened": {
      const { snapshot } = action;
      const items: ReplyItem[] = snapshot.items.map((item) => ({ ...item, done: true }));
      return {
        ...state,
        request: null,
        captures: [],
        capturedAt: null,
        draft: snapshot.draft,
        steerText: "",
        presets: [],
        items,
        alternatives: snapshot.alternatives.map((text) => ({ text, done: true })),
        selectedIndex: -1,
        copiedMarker: null,
        failure: null,
        instruction: snapshot.instruction,
        undoStack: [...snapshot.undoStack],
        refineText: snapshot.refineText,
        resultsShown: snapshot.view !== "draft",
        view: snapshot.view === "refine" ? "refine" : "compose",
        status: items.length > 0 || snapshot.view === "refine" ? "done" : "idle",
        notice: null,
      };
    }
    case "composeResultsOpened":
      return { ...state, resultsShown: true };

    case "editStarted":
      return {
        ...state,
        request: null,
        // A failure of the replies is not the refine view's to retry.
        failure: null,
        refineText: action.text,
        instruction: "",
        undoStack: [],
        selectedIndex: -1,
        view: "refine",
        status: "done",
      };
    case "instructionChanged":
      return { ...state, instruction: action.text };
    case "refineTextChanged":
      return { ...state, refineText: action.text };
    case "refineRequested":
      if (isBusy(state) || action.text.trim() === "" || action.instruction.trim() === "") return state;
      return {
        ...state,
        status: "preparing",
        failure: null,
        undoStack: [...state.undoStack, action.text],
        refineText: "",
        request: {
          id: action.id,
          task: "refine",
          captures: state.captures,
          currentText: action.text,
          instruction: action.instruction,
          hint: "",
          mediumHint: null,
        },
      };
    case "refineDelta":
      return { ...state, refineText: state.refineText + action.text };
    case "refineUndone": {
      if (state.undoStack.length === 0) return state;
      const undoStack = state.undoStack.slice(0, -1);
      return { ...state, undoStack, refineText: state.undoStack[state.undoStack.length - 1]! };
    }
    case "refineEnded":
      return { ...state, instruction: "" };
  }
}

/**
 * The screen once its request is cancelled: nothing of that request will
 * change it any more, so it must not stay busy (a compose start resumes it
 * as it is). Unfinished cards stop, half-made directions go, and a refine cut
 * short before any text came gives the previous text back.
 */
function requestCancelled(state: PopupState): PopupState {
  if (state.request === null || !isBusy(state)) return state.request === null ? state : { ...state, request: null };
  const ended: PopupState = { ...state, request: null, ...streamEnded(state) };
  if (state.view !== "refine") return { ...ended, status: state.items.length > 0 ? "done" : "idle" };
  const restored = state.refineText === "" && state.undoStack.length > 0;
  return {
    ...ended,
    status: "done",
    ...(restored
      ? { refineText: state.undoStack[state.undoStack.length - 1]!, undoStack: state.undoStack.slice(0, -1) }
      : {}),
  };
}

// Events name their slot, and a later slot may start first: the list keeps gaps until then.
function placed<T>(list: readonly T[], index: number, value: T): T[] {
  const next = list.slice();
  next[index] = value;
  return next;
}

// A new request replaces what the last one showed; it is busy from here on,
// so a second submit cannot start another.
function requestStarted(state: PopupState): PopupState {
  return {
    ...state,
    status: "preparing",
    failure: null,
    items: [],
    alternatives: [],
    selectedIndex: -1,
    copiedMarker: null,
  };
}
