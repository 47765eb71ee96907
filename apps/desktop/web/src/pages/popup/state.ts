// The popup's screen state and every change to it, as one pure reducer. The
// session (session.ts) decides when a change may land; the page renders it.
import type { CustomTone, DefaultMode, ToneId } from "@/lib/settings";
import type { VoiceMatchResult } from "@/lib/voice-match/match";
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
  done: boolean;
  voiceMatch?: VoiceMatchResult;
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
  };
}

export type PopupAction =
  | { type: "settingsRead"; defaultMode: PopupMode; tone: ToneId; customTones: CustomTone[] }
  | { type: "toneChanged"; tone: ToneId }
  | { type: "customTonesChanged"; customTones: CustomTone[] }
  /** A capture was handed over: the screen starts afresh for it (token = the new generation). */
  | { type: "handOverReset"; token: number; additive: boolean; defaultMode: PopupMode }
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
  | { type: "revealEnded"; token: number }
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
  | { type: "back" };

export const isBusy = (state: Pick<PopupState, "status">) =>
  state.status === "preparing" || state.status === "streaming";

/** The failure of a shell call: shown in the error card's general form, without Retry. */
export function unknownFailure(message: string): Failure {
  return { kind: "unknown", message, retryable: false, code: "unknown" };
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
      return { ...state, mode: action.defaultMode, tone: action.tone, customTones: action.customTones };
    case "toneChanged":
      return { ...state, tone: action.tone };
    case "customTonesChanged":
      return { ...state, customTones: action.customTones };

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
        revealToken: action.token,
        composeSessionId: null,
        view: "suggest",
        resultsShown: false,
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
        baselineDraft: null,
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
    case "revealEnded":
      return state.revealToken === action.token ? { ...state, revealToken: 0 } : state;
    case "hidden": {
      // A compose generation goes on while hidden; its results are saved when it ends.
      const keepGeneration = state.view === "compose" && state.status === "streaming";
      return { ...state, revealToken: 0, request: keepGeneration ? state.request : null };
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
        baselineDraft: null,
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
        baselineDraft: null,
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
        // A reply equal to the draft sent is marked as already clean.
        baselineDraft: draft,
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
    case "back":
      return { ...state, view: state.captures.length > 0 ? "suggest" : "compose" };
  }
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
