import { CaretLeft, X } from "@phosphor-icons/react";
import { useCallback, useEffect, useReducer, useRef, useState, type MouseEvent } from "react";
import { LabelBadge } from "@/components/ui/label-badge";
import { LogoMark } from "@/components/ui/logo";
import { Hint } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import { normalizeErrorCode, track } from "@/lib/analytics";
import { streamGeneration } from "@/lib/api";
import { getAccessToken, onSessionChange, settingsForRequest } from "@/lib/auth";
import { copyText } from "@/lib/clipboard";
import {
  composeStateOf,
  deleteHistoryEntry,
  deletedEntriesOf,
  HISTORY_DELETED_EVENT,
  loadHistory,
  makeThumbnail,
  markHistoryCopied,
  saveHistoryEntry,
} from "@/lib/history";
import { lookupLearnedVoice, recordLearnedVoice } from "@/lib/learned-voice";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import { getSettings, onSettingChange, saveSettings, type ToneId } from "@/lib/settings";
import { scrollFadeMask, useScrollFade } from "@/lib/use-scroll-fade";
import { emitTo, invoke, listen, startDragging } from "@/shell";
import { Alternatives } from "./components/Alternatives";
import { CapturedContextStrip } from "./components/CapturedContextStrip";
import { CardSlots } from "./components/CardSlots";
import { EmptyStateView } from "./components/EmptyStates";
import { ErrorCard } from "./components/ErrorCard";
import { MessageComposer } from "./components/MessageComposer";
import { Notice } from "./components/Notice";
import { InvalidDraftPrompt } from "./components/InvalidDraftPrompt";
import { RefinePanel } from "./components/RefinePanel";
import { ReplyCard } from "./components/ReplyCard";
import { SignInPrompt } from "./components/SignInPrompt";
import { SteerPresets } from "./components/SteerPresets";
import { logPageError } from "./error-log";
import { COMPOSE_SAVE_DELAY_MS, ComposeSessions } from "./compose";
import { GenerationRunner } from "./generation";
import { SessionIdentity } from "./identity";
import { usePopupKeys } from "./keys";
import { PopupSession } from "./session";
import { signInStateOf, type SignInChecks } from "./signin";
import {
  COMPOSE_COMPOSER_MAX,
  COMPOSE_EXPANDED_HEIGHT,
  PopupSizing,
  SUGGEST_FLOOR,
  composeHeight,
  floorOf,
  useContentSizing,
} from "./sizing";
import { useStableCallback } from "./stable-callback";
import { combinedSteerHint } from "./steer";
import { popupShell } from "./shell-commands";
import { SHORTCUT_HINT_LINE, SHORTCUTS } from "./shortcuts";
import {
  MAX_CAPTURES,
  emptyStateOf,
  initialPopupState,
  isBusy,
  isFinishedReply,
  popupReducer,
  retryIn,
  type GenerationIntent,
  type PopupAction,
  type PopupMode,
  type PopupState,
  type ReplyItem,
} from "./state";

// Presses on these keep their own meaning inside the drag region: a press in
// the composer's text places the caret or starts a selection.
const NOT_DRAGGED =
  'button, input, textarea, select, a[href], [contenteditable=""], [contenteditable="true"], [role="button"], [role="combobox"], [role="switch"], [role="listbox"], [role="option"]';

const TITLES: Record<PopupState["view"], string> = {
  suggest: "Suggested replies",
  refine: "Refine reply",
  compose: "Compose",
};

type FocusTarget = "composer" | "instruction";

function nextFrame(run: () => void): void {
  requestAnimationFrame(() => run());
}

// History dates come from the wall clock; `performance.now()` only measures durations.
const isoNow = () => new Date().toISOString();

const announceCompose = (id: string) => emitTo("compose-history", "compose-session-active", { id });

export function PopupPage() {
  const [state, render] = useReducer(popupReducer, undefined, initialPopupState);
  // The flows read the state they have just changed, before React draws it,
  // and the request that state asks for starts or stops with the change
  // itself: a hide's save sees the text a cancelled refine gave back, and no
  // late event of that refine can land after it.
  const stateRef = useRef(state);
  const [dispatch] = useState(() => (action: PopupAction) => {
    stateRef.current = popupReducer(stateRef.current, action);
    render(action);
    runner.follow(stateRef.current.request);
  });
  const composer = useRef<HTMLTextAreaElement | null>(null);
  const instructionRef = useRef<HTMLTextAreaElement | null>(null);
  // A focus request waits for the render that shows its field: asked from a
  // shell event, the frame can come before React has drawn the new view.
  const pendingFocus = useRef<FocusTarget | null>(null);
  const [focusTick, setFocusTick] = useState(0);
  const [requestFocus] = useState(() => (target: FocusTarget) => {
    pendingFocus.current = target;
    setFocusTick((tick) => tick + 1);
  });
  useEffect(() => {
    const target = pendingFocus.current;
    if (target === null) return;
    pendingFocus.current = null;
    nextFrame(() => (target === "instruction" ? instructionRef : composer).current?.focus());
  }, [focusTick]);
  const [flashKey, setFlashKey] = useState(0);
  const [identity] = useState(
    () =>
      new SessionIdentity({
        publish: (view) => dispatch({ type: "identityChanged", view }),
        cancelGeneration: () => runner.cancel(),
        randomId: () => crypto.randomUUID(),
        isoNow,
      }),
  );
  const [session] = useState(
    () =>
      new PopupSession(dispatch, popupShell, identity, {
        focusComposer: () => requestFocus("composer"),
        saveCompose: () => compose.save(),
      }),
  );
  const [sizing] = useState(() => new PopupSizing());
  const reduced = usePageReducedMotion();
  const reducedRef = useRef(reduced);
  reducedRef.current = reduced;
  const [runner] = useState(
    () =>
      new GenerationRunner(dispatch, identity, {
        streamGeneration,
        // Whose tones and samples they are is asked at every request.
        getSettings: settingsForRequest,
        lookupLearnedVoice,
        recordLearnedVoice,
        saveHistoryEntry,
        markHistoryCopied,
        makeThumbnail,
        track,
        normalizeErrorCode,
        copyText,
        hidePopup: (paste) => session.hidePopup(paste),
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        reducedMotion: () => reducedRef.current,
        monotonicMs: () => performance.now(),
        isoNow,
        focusComposer: () => requestFocus("composer"),
        announceCompose: (id) => void announceCompose(id),
        logError: (message, error) => void logPageError(message, error),
      }),
  );
  const [measureKey, setMeasureKey] = useState(0);
  const [compose] = useState(
    () =>
      new ComposeSessions(dispatch, () => stateRef.current, identity, {
        takeComposeStart: async () => (await invoke("take_compose_start")) === true,
        setLayout: async (layout) => {
          await invoke("set_popup_layout", { layout, animated: false });
        },
        getMediumHint: () => popupShell.getMediumHint(),
        announce: announceCompose,
        saveHistoryEntry,
        deleteHistoryEntry,
        loadHistory,
        composeStateOf,
        cancelGeneration: () => runner.cancel(),
        tookLayout: (height) => (sizing.lastSentHeight = height),
        focus: requestFocus,
        remeasure: () => setMeasureKey((k) => k + 1),
        isoNow,
      }),
  );
  const [checks, setChecks] = useState<SignInChecks>({ hasSession: null, count: 0, countAtFailure: 0 });
  const [main, setMain] = useState<HTMLElement | null>(null);
  const fade = useScrollFade(main);

  // Page start: settings, the hand-over listener and a first drain for
  // whatever was queued while the page loaded.
  useEffect(() => {
    let alive = true;
    const stops: Array<() => void> = [];
    const follow = (subscribing: Promise<() => void>) =>
      subscribing.then((stop) => (alive ? stops.push(stop) : stop())).catch(() => {});

    // Follow first, then read: the shell's answers and its change events
    // travel apart, so the read's answer can come after a newer change, and
    // then what changed meanwhile keeps its newer value.
    const changed = new Set<string>();
    const following = Promise.all([
      // A changed default applies from the next hand-over; the current mode stays.
      follow(
        onSettingChange("defaultMode", (mode) => {
          changed.add("defaultMode");
          session.defaultMode = mode ?? "steer";
        }),
      ),
      follow(
        onSettingChange("tone", (tone) => {
          changed.add("tone");
          dispatch({ type: "toneChanged", tone: tone ?? "my-voice" });
        }),
      ),
      follow(
        onSettingChange("customTones", (tones) => {
          changed.add("customTones");
          dispatch({ type: "customTonesChanged", customTones: tones ?? [] });
        }),
      ),
    ]);
    following
      .then(() => getSettings())
      .then((settings) => {
        if (!alive) return;
        if (!changed.has("defaultMode")) session.defaultMode = settings.defaultMode;
        dispatch({
          type: "settingsRead",
          defaultMode: session.defaultMode,
          ...(changed.has("tone") ? {} : { tone: settings.tone }),
          ...(changed.has("customTones") ? {} : { customTones: settings.customTones }),
        });
      })
      .catch((error: unknown) => logPageError("Could not read the settings", error));

    stops.push(listen("capture-ready", () => void session.requestDrain()));
    stops.push(listen("compose-start", () => void compose.start().catch((e: unknown) => logPageError("Could not start composing", e))));
    stops.push(
      listen("compose-session-new", (event) => {
        const discard = typeof event.payload === "object" && event.payload !== null && Reflect.get(event.payload, "discardCurrent") === true;
        void compose.startNew(!discard);
      }),
    );
    stops.push(
      listen("compose-session-open", (event) => {
        const id: unknown = typeof event.payload === "object" && event.payload !== null ? Reflect.get(event.payload, "id") : null;
        if (typeof id === "string") void compose.open(id);
      }),
    );
    stops.push(
      listen(HISTORY_DELETED_EVENT, (event) => {
        const deleted = deletedEntriesOf(event.payload);
        if (deleted !== null) void compose.forget(deleted);
      }),
    );
    // Whatever was typed is kept when the user turns to another window.
    const onBlur = () => void compose.save();
    window.addEventListener("blur", onBlur);
    stops.push(() => window.removeEventListener("blur", onBlur));
    void compose.start().catch((e: unknown) => logPageError("Could not start composing", e));
    void session.start();
    return () => {
      alive = false;
      session.teardown();
      stops.forEach((stop) => stop());
    };
  }, [session, compose]);

  useEffect(() => () => runner.cancel(), [runner]);

  // The open compose session saves itself shortly after the user stops changing it.
  useEffect(() => {
    if (state.composeSessionId === null || state.status === "streaming") return;
    const timer = setTimeout(() => void compose.save(), COMPOSE_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [
    compose,
    state.composeSessionId,
    state.draft,
    state.items,
    state.alternatives,
    state.view,
    state.resultsShown,
    state.refineText,
    state.instruction,
    state.undoStack,
    state.status,
  ]);

  // Sign-in checks at start and whenever the stored session changes.
  useEffect(() => {
    let alive = true;
    const check = () =>
      getAccessToken()
        .catch(() => null)
        .then((token) => {
          if (alive) setChecks((c) => ({ ...c, hasSession: token !== null, count: c.count + 1 }));
        });
    void check();
    const stop = onSessionChange(() => void check());
    return () => {
      alive = false;
      stop();
    };
  }, []);
  useEffect(() => {
    if (state.failure !== null) setChecks((c) => ({ ...c, countAtFailure: c.count }));
  }, [state.failure]);

  // Reveal beside the selection as soon as the reset of a hand-over is drawn,
  // without waiting for its crops. The reveal sets the expanded layout.
  useEffect(() => {
    if (state.revealToken === 0) return;
    sizing.lastSentHeight = SUGGEST_FLOOR;
    // Before the popup has the keyboard: the keys the shell kept since the
    // selection come to it then, and go to the composer.
    composer.current?.focus();
    void session.reveal(state.revealToken);
  }, [session, sizing, state.revealToken]);

  const busy = isBusy(state);
  const removing = state.removingIndex !== null;

  const addContext = useCallback(() => void session.addContext(), [session]);
  const captureAgain = useCallback(() => void session.captureAgain(), [session]);
  const hide = useCallback(() => void session.hidePopup(false), [session]);
  const changeMode = useCallback(
    (mode: PopupMode) => {
      dispatch({ type: "modeChanged", mode });
      requestFocus("composer");
    },
    [requestFocus],
  );
  const openSettings = (args: Record<string, unknown>) =>
    void invoke("open_settings", args).catch((error: unknown) => logPageError("Could not open Settings", error));

  const replay = (intent: GenerationIntent | null) => {
    if (intent === null) return;
    // A refine retried starts from the same text again, with its own undo step.
    if (intent.task === "refine") {
      dispatch({ type: "refineRequested", id: session.nextRequestId(), text: intent.currentText, instruction: intent.instruction });
      return;
    }
    dispatch({ type: "requestReplayed", request: { ...intent, id: session.nextRequestId() } });
  };
  const edit = useCallback((text: string) => {
    dispatch({ type: "editStarted", text });
    requestFocus("instruction");
  }, [requestFocus]);
  const refine = (instruction: string) => {
    if (instruction.trim() === "" || state.refineText.trim() === "") return;
    dispatch({ type: "refineRequested", id: session.nextRequestId(), text: state.refineText, instruction: instruction.trim() });
  };
  // Only what this view shows is retried; elsewhere there is nothing to retry.
  const retryAction = retryIn(state.view, identity.retryAction);
  const retry = () => replay(retryIn(stateRef.current.view, identity.retryAction));
  const copyCard = useCallback(
    (text: string, index: number | null) =>
      void runner.copyReply(text, index).catch((error: unknown) => logPageError("Could not copy the reply", error)),
    [runner],
  );
  const chooseAlternative = (text: string) => {
    if (text.trim() === "") return;
    const last = identity.historySession;
    if (last?.task === "suggest" && state.captures.length > 0) {
      replay({ id: 0, task: "suggest", captures: state.captures, hint: text, mediumHint: identity.mediumHint });
      return;
    }
    const draft = state.draft.trim();
    if (draft === "") return;
    replay({
      id: 0,
      task: "variations",
      captures: state.captures,
      draft,
      hint: combinedSteerHint(text, state.presets),
      mediumHint: identity.mediumHint,
    });
  };
  const redo = () => {
    if (state.view === "suggest") {
      replay({
        id: 0,
        task: "suggest",
        captures: state.captures,
        hint: combinedSteerHint(state.steerText, state.presets),
        mediumHint: identity.mediumHint,
      });
    } else if (state.view === "compose") {
      polish();
    } else if (state.draft.trim() !== "") {
      replay({
        id: 0,
        task: "variations",
        captures: state.captures,
        draft: state.draft.trim(),
        hint: combinedSteerHint("", state.presets),
        mediumHint: identity.mediumHint,
      });
    }
  };
  const signInState = signInStateOf(state.failure, checks);
  // Polishing in the compose view opens the results area first, then runs variations.
  const polish = () => {
    if (isBusy(state) || state.draft.trim() === "") return;
    if (!state.resultsShown) {
      dispatch({ type: "composeResultsOpened" });
      sizing.lastSentHeight = COMPOSE_EXPANDED_HEIGHT;
      invoke("set_popup_layout", { layout: "composeExpanded", animated: !reduced }).catch((error: unknown) =>
        logPageError("failed to expand compose popup", error),
      );
    }
    dispatch({ type: "variationsRequested", id: session.nextRequestId(), mediumHint: identity.mediumHint });
  };
  const promptShown = signInState !== null || state.failure?.kind === "invalid-draft";
  useContentSizing(sizing, main, floorOf(state.view, promptShown), [
    state.view,
    signInState,
    state.failure,
    state.items,
    state.alternatives,
    state.status,
    checks.hasSession,
    state.captures,
    state.resultsShown,
    state.draft,
    state.steerText,
    state.instruction,
    state.refineText,
    state.mode,
    state.presets,
    measureKey,
    // The reveal puts the window back to its layout height and forgets the
    // height last sent, so the content is measured again after it.
    state.revealToken,
  ], () => identity.generation);

  usePopupKeys(state, {
    copyCard: (index) => {
      const item = state.items[index];
      if (isFinishedReply(item)) copyCard(item.text, index);
    },
    redo,
    edit,
    select: (index) => dispatch({ type: "selectionMoved", index }),
    retry,
    newCompose: () => void compose.startNew(true),
    copyRefined: () => copyCard(state.refineText, null),
    addContext,
    toggleMode: () => changeMode(state.mode === "steer" ? "draft" : "steer"),
    back: () => dispatch({ type: "back" }),
    hide,
    openSettings: () => openSettings({}),
  });

  const changeTone = useCallback((tone: ToneId) => {
    dispatch({ type: "toneChanged", tone });
    saveSettings({ tone }).catch((error: unknown) => logPageError("Could not save the tone", error));
  }, []);

  const onHeaderPress = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0 || !(event.target instanceof Element) || event.target.closest(NOT_DRAGGED) !== null) return;
    startDragging().catch(() => {});
  };

  const steer = state.mode === "steer";
  const { baselineDraft, selectedIndex, copiedMarker } = state;
  // Stable handlers for the memoised parts of the screen, which would
  // otherwise render again on every streamed change.
  const onChooseAlternative = useStableCallback(chooseAlternative);
  const onRemoveCapture = useStableCallback((index: number) => void session.removeCapture(index));
  const onDraftChange = useStableCallback((text: string) => dispatch({ type: "draftChanged", text }));
  const onPolish = useStableCallback(polish);
  const onComposeHeight = useStableCallback((height: number) => {
    if (!state.resultsShown) sizing.composeHeight(composeHeight(height));
  });
  const onFooterChange = useStableCallback((text: string) =>
    dispatch(steer ? { type: "steerTextChanged", text } : { type: "draftChanged", text }),
  );
  const onFooterSubmit = useStableCallback(() =>
    dispatch({
      type: steer ? "suggestRequested" : "variationsRequested",
      id: session.nextRequestId(),
      mediumHint: identity.mediumHint,
    }),
  );
  const onPresetsChange = useStableCallback((presets: PopupState["presets"]) => {
    dispatch({ type: "presetsChanged", presets });
    composer.current?.focus();
  });
  const renderCard = useCallback(
    (item: ReplyItem, index: number) => (
      <ReplyCard
        index={index}
        item={item}
        baseline={baselineDraft}
        selected={selectedIndex === index}
        copied={copiedMarker === index}
        onCopy={copyCard}
        onEdit={edit}
      />
    ),
    [baselineDraft, selectedIndex, copiedMarker, copyCard, edit],
  );

  const empty = emptyStateOf(state);
  const hasCaptures = state.captures.length > 0;

  const results = (
    <>
      <CardSlots items={state.items} busy={busy} renderItem={renderCard} />
      <Alternatives alternatives={state.alternatives} onChoose={onChooseAlternative} />
      {state.failure !== null && (
        <ErrorCard
          onRetry={retryAction !== null ? retry : undefined}
          failure={state.failure}
          partialCount={state.items.filter(isFinishedReply).length}
          cutCount={state.items.filter((item) => item.cut === true && item.text.trim() !== "").length}
          onOpenSettings={() => openSettings({ tab: null, resumePopup: false })}
          onCaptureAgain={captureAgain}
          onDismiss={() => dispatch({ type: "failureDismissed" })}
        />
      )}
    </>
  );

  const notice = state.notice !== null && (
    <Notice text={state.notice} onDismiss={() => dispatch({ type: "noticeDismissed" })} />
  );

  if (state.view === "compose") {
    const signInBlocks = signInState === "signed-out" || signInState === "expired";
    return (
      <div className="relative flex h-full flex-col overflow-hidden rounded-xl border border-line bg-surface mac:bg-surface/85">
        <h1 className="sr-only">Quillory</h1>
        {notice}
        <div data-slot="drag-region" onMouseDown={onHeaderPress} className="flex shrink-0 flex-col gap-2 p-3">
          <MessageComposer
            textareaRef={composer}
            value={state.draft}
            onValueChange={onDraftChange}
            onSubmit={onPolish}
            placeholder="Write your rough message…"
            submitLabel={signInBlocks ? "Sign in to polish" : "Polish message"}
            submitDisabled={busy || state.draft.trim() === ""}
            toneId={state.tone}
            customTones={state.customTones}
            onToneChange={changeTone}
            size="large"
            maxHeight={COMPOSE_COMPOSER_MAX}
            measurementKey={measureKey}
            onHeightChange={onComposeHeight}
          />
          {state.items.length > 0 && <p className="text-center text-[10px] text-ink-faint">{SHORTCUT_HINT_LINE}</p>}
        </div>
        {state.resultsShown && (
          <main
            ref={setMain}
            data-slot="main"
            data-status={state.status}
            style={scrollFadeMask(fade)}
            className={cn(
              "flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto border-t border-line p-3",
              !reduced && "animate-results-in",
            )}
          >
            {signInState !== null ? (
              <SignInPrompt
                state={signInState}
                context="compose"
                onSignIn={() => openSettings({ tab: "account", resumePopup: true, startSignIn: true })}
                onGenerate={retry}
              />
            ) : state.failure?.kind === "invalid-draft" ? (
              <InvalidDraftPrompt onKeepWriting={() => composer.current?.focus()} />
            ) : (
              results
            )}
          </main>
        )}
      </div>
    );
  }

  return (
    <div className="relative flex h-full flex-col overflow-hidden rounded-xl border border-line bg-surface mac:bg-surface/85">
      <h1 className="sr-only">Quillory</h1>
      {notice}
      <header
        data-slot="drag-region"
        onMouseDown={onHeaderPress}
        className="flex h-11 shrink-0 items-center gap-2 border-b border-line px-3"
      >
        <LogoMark size={16} />
        <h2 className="text-sm font-semibold text-ink">{TITLES[state.view]}</h2>
        {state.view === "refine" && (
          <Hint label="Back" keys={SHORTCUTS.escape} side="bottom">
            <button
              type="button"
              data-slot="back"
              onClick={() => dispatch({ type: "back" })}
              className="ml-auto inline-flex h-7 items-center gap-1 rounded-md px-1.5 text-xs font-medium text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40"
            >
              <CaretLeft size={12} aria-hidden />
              {hasCaptures ? "Suggestions" : "Compose"}
            </button>
          </Hint>
        )}
        <button
          type="button"
          aria-label="Close"
          onClick={hide}
          className={cn(state.view !== "refine" && "ml-auto", "inline-flex size-7 items-center justify-center rounded-md text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40")}
        >
          <X size={14} />
        </button>
      </header>

      <main
        ref={setMain}
        data-slot="main"
        data-status={state.status}
        style={scrollFadeMask(fade)}
        className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3"
      >
        {state.view === "suggest" && (
          <>
            {hasCaptures && (
              <CapturedContextStrip
                captures={state.captures}
                capturedAt={state.capturedAt}
                addDisabled={busy || removing}
                removing={removing}
                addShortcut={SHORTCUTS.addContext}
                onAdd={addContext}
                onRemove={onRemoveCapture}
              />
            )}
            {signInState !== null ? (
              <SignInPrompt
                state={signInState}
                context={hasCaptures ? "capture" : "compose"}
                onSignIn={() => openSettings({ tab: "account", resumePopup: true, startSignIn: true })}
                onGenerate={retry}
              />
            ) : empty !== null ? (
              <EmptyStateView kind={empty} onAddContext={addContext} onCaptureAgain={captureAgain} />
            ) : (
              <>
                {results}
              </>
            )}
          </>
        )}
        {state.view === "refine" && (
          <>
            {signInState !== null ? (
              <SignInPrompt
                state={signInState}
                context={hasCaptures ? "capture" : "compose"}
                onSignIn={() => openSettings({ tab: "account", resumePopup: true, startSignIn: true })}
                onGenerate={retry}
              />
            ) : (
              state.failure !== null && (
                <ErrorCard
                  onRetry={retryAction !== null ? retry : undefined}
                  failure={state.failure}
                  partialCount={0}
                  onOpenSettings={() => openSettings({ tab: null, resumePopup: false })}
                  onCaptureAgain={captureAgain}
                  onDismiss={() => dispatch({ type: "failureDismissed" })}
                />
              )
            )}
            <RefinePanel
              refineText={state.refineText}
              instruction={state.instruction}
              busy={busy}
              streaming={state.status === "streaming"}
              canUndo={state.undoStack.length > 0}
              copied={state.copiedMarker === "draft"}
              flashKey={flashKey}
              instructionRef={instructionRef}
              onRefineTextChange={(text) => dispatch({ type: "refineTextChanged", text })}
              onInstructionChange={(text) => dispatch({ type: "instructionChanged", text })}
              onSubmit={() => refine(state.instruction)}
              onChip={refine}
              onUndo={() => {
                dispatch({ type: "refineUndone" });
                setFlashKey((k) => k + 1);
              }}
              onCopy={() => copyCard(state.refineText, null)}
            />
          </>
        )}
      </main>

      {state.view === "suggest" && signInState !== "signed-out" && signInState !== "expired" && (
        <footer className="flex shrink-0 flex-col gap-2 border-t border-line p-3">
          {!steer && (
            <SteerPresets
              selected={state.presets}
              disabled={busy}
              onChange={onPresetsChange}
            />
          )}
          <MessageComposer
            textareaRef={composer}
            value={steer ? state.steerText : state.draft}
            onValueChange={onFooterChange}
            onSubmit={onFooterSubmit}
            placeholder={steer ? "Tell Quillory how to steer the replies…" : "Write your rough reply…"}
            submitLabel={steer ? "Regenerate replies" : "Improve draft"}
            submitShortcut={steer ? SHORTCUTS.regenerate : undefined}
            submitDisabled={busy || (steer ? !hasCaptures : state.draft.trim() === "")}
            mode={state.mode}
            onModeChange={changeMode}
            modeShortcut={SHORTCUTS.mode}
            toneId={state.tone}
            customTones={state.customTones}
            onToneChange={changeTone}
            onAttach={addContext}
            attachShortcut={SHORTCUTS.addContext}
            attachDisabled={busy || removing || state.captures.length >= MAX_CAPTURES}
            maxHeight={120}
          />
          {state.items.length > 0 && <p className="text-center text-[10px] text-ink-faint">{SHORTCUT_HINT_LINE}</p>}
        </footer>
      )}
    </div>
  );
}
