import { X } from "@phosphor-icons/react";
import { useCallback, useEffect, useReducer, useRef, useState, type MouseEvent } from "react";
import { LabelBadge } from "@/components/ui/label-badge";
import { LogoMark } from "@/components/ui/logo";
import { getSettings, onSettingChange, saveSettings, type ToneId } from "@/lib/settings";
import { scrollFadeMask, useScrollFade } from "@/lib/use-scroll-fade";
import { invoke, listen, startDragging } from "@/shell";
import { CapturedContextStrip } from "./components/CapturedContextStrip";
import { CardSlots } from "./components/CardSlots";
import { EmptyStateView } from "./components/EmptyStates";
import { ErrorCard } from "./components/ErrorCard";
import { MessageComposer } from "./components/MessageComposer";
import { SteerPresets } from "./components/SteerPresets";
import { logPageError } from "./error-log";
import { usePopupKeys } from "./keys";
import { PopupSession } from "./session";
import { popupShell } from "./shell-commands";
import { SHORTCUT_HINT_LINE, SHORTCUTS } from "./shortcuts";
import {
  MAX_CAPTURES,
  emptyStateOf,
  initialPopupState,
  isBusy,
  popupReducer,
  type PopupMode,
  type PopupState,
  type ReplyItem,
} from "./state";

const TITLES: Record<PopupState["view"], string> = {
  suggest: "Suggested replies",
  refine: "Refine reply",
  compose: "Compose",
};

function nextFrame(run: () => void): void {
  requestAnimationFrame(() => run());
}

/** A finished or streaming reply, as plain text under its label. */
function ReplyText({ item }: { item: ReplyItem }) {
  return (
    <div data-slot="reply" className="flex min-h-[82px] flex-col gap-1.5 rounded-lg border border-line bg-surface-raised p-3">
      {item.label !== undefined && item.label !== "" && <LabelBadge label={item.label} />}
      <p className="font-content text-sm whitespace-pre-wrap text-ink select-text">{item.text}</p>
    </div>
  );
}

export function PopupPage() {
  const [state, dispatch] = useReducer(popupReducer, undefined, initialPopupState);
  const composer = useRef<HTMLTextAreaElement | null>(null);
  const [session] = useState(
    () =>
      new PopupSession(dispatch, popupShell, {
        focusComposer: () => nextFrame(() => composer.current?.focus()),
      }),
  );
  const [main, setMain] = useState<HTMLElement | null>(null);
  const fade = useScrollFade(main);

  // Page start: settings, the hand-over listener and a first drain for
  // whatever was queued while the page loaded.
  useEffect(() => {
    let alive = true;
    const stops: Array<() => void> = [];
    const follow = (subscribing: Promise<() => void>) =>
      subscribing.then((stop) => (alive ? stops.push(stop) : stop())).catch(() => {});

    getSettings()
      .then((settings) => {
        if (!alive) return;
        session.defaultMode = settings.defaultMode;
        dispatch({
          type: "settingsRead",
          defaultMode: settings.defaultMode,
          tone: settings.tone,
          customTones: settings.customTones,
        });
      })
      .catch((error: unknown) => logPageError("Could not read the settings", error));
    // A changed default applies from the next hand-over; the current mode stays.
    void follow(onSettingChange("defaultMode", (mode) => (session.defaultMode = mode ?? "steer")));
    void follow(onSettingChange("tone", (tone) => dispatch({ type: "toneChanged", tone: tone ?? "my-voice" })));
    void follow(
      onSettingChange("customTones", (tones) => dispatch({ type: "customTonesChanged", customTones: tones ?? [] })),
    );

    stops.push(listen("capture-ready", () => void session.requestDrain()));
    void session.start();
    return () => {
      alive = false;
      session.teardown();
      stops.forEach((stop) => stop());
    };
  }, [session]);

  // Reveal beside the selection as soon as the reset of a hand-over is drawn,
  // without waiting for its crops.
  useEffect(() => {
    if (state.revealToken !== 0) void session.reveal(state.revealToken);
  }, [session, state.revealToken]);

  const busy = isBusy(state);
  const removing = state.removingIndex !== null;

  const addContext = useCallback(() => void session.addContext(), [session]);
  const captureAgain = useCallback(() => void session.captureAgain(), [session]);
  const hide = useCallback(() => void session.hidePopup(false), [session]);
  const changeMode = useCallback(
    (mode: PopupMode) => {
      dispatch({ type: "modeChanged", mode });
      nextFrame(() => composer.current?.focus());
    },
    [],
  );
  const openSettings = (args: Record<string, unknown>) =>
    void invoke("open_settings", args).catch((error: unknown) => logPageError("Could not open Settings", error));

  usePopupKeys(state, {
    addContext,
    toggleMode: () => changeMode(state.mode === "steer" ? "draft" : "steer"),
    back: () => dispatch({ type: "back" }),
    hide,
    openSettings: () => openSettings({}),
  });

  const changeTone = (tone: ToneId) => {
    dispatch({ type: "toneChanged", tone });
    saveSettings({ tone }).catch((error: unknown) => logPageError("Could not save the tone", error));
  };

  const onHeaderPress = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0 || (event.target as HTMLElement).closest("button") !== null) return;
    startDragging().catch(() => {});
  };

  const empty = emptyStateOf(state);
  const steer = state.mode === "steer";
  const hasCaptures = state.captures.length > 0;

  return (
    <div className="flex h-full flex-col overflow-hidden rounded-xl border border-line bg-surface mac:bg-surface/85">
      <h1 className="sr-only">Quillory</h1>
      <header
        data-slot="drag-region"
        onMouseDown={onHeaderPress}
        className="flex h-11 shrink-0 items-center gap-2 border-b border-line px-3"
      >
        <LogoMark size={16} />
        <h2 className="text-sm font-semibold text-ink">{TITLES[state.view]}</h2>
        <button
          type="button"
          aria-label="Close"
          onClick={hide}
          className="ml-auto inline-flex size-7 items-center justify-center rounded-md text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40"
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
                onRemove={(index) => void session.removeCapture(index)}
              />
            )}
            {empty !== null ? (
              <EmptyStateView kind={empty} onAddContext={addContext} onCaptureAgain={captureAgain} />
            ) : (
              <>
                <CardSlots items={state.items} busy={busy} renderItem={(item) => <ReplyText item={item} />} />
                {state.failure !== null && (
                  <ErrorCard
                    failure={state.failure}
                    partialCount={state.items.filter((item) => item.text.trim() !== "").length}
                    onOpenSettings={() => openSettings({ tab: null, resumePopup: false })}
                    onCaptureAgain={captureAgain}
                    onDismiss={() => dispatch({ type: "failureDismissed" })}
                  />
                )}
              </>
            )}
          </>
        )}
      </main>

      {state.view === "suggest" && (
        <footer className="flex shrink-0 flex-col gap-2 border-t border-line p-3">
          {!steer && (
            <SteerPresets
              selected={state.presets}
              disabled={busy}
              onChange={(presets) => {
                dispatch({ type: "presetsChanged", presets });
                composer.current?.focus();
              }}
            />
          )}
          <MessageComposer
            textareaRef={composer}
            value={steer ? state.steerText : state.draft}
            onValueChange={(text) => dispatch(steer ? { type: "steerTextChanged", text } : { type: "draftChanged", text })}
            onSubmit={() =>
              dispatch({
                type: steer ? "suggestRequested" : "variationsRequested",
                id: session.nextRequestId(),
                mediumHint: session.mediumHint,
              })
            }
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
