// The permission step: both permissions with their live status, and the test
// capture that proves screenshots show real windows before the user goes on.
import { CheckCircle, Keyboard, Monitor, Warning } from "@phosphor-icons/react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/cn";
import { invoke, logError } from "@/shell";
import {
  answerPreview,
  captureFailure,
  isCaptureVerified,
  judgeCapture,
  type CaptureTestState,
  type PermissionStatus,
} from "./capture-test";

const POLL_MS = 1000;

const relaunch = () => {
  invoke("relaunch_app").catch((error: unknown) => void logError(`onboarding: relaunch failed: ${String(error)}`, "onboarding"));
};

const openSettings = (cmd: string) => {
  invoke(cmd).catch((error: unknown) => void logError(`onboarding: ${cmd} failed: ${String(error)}`, "onboarding"));
};

/** One permission's status: queried at once, again every second until granted, and on every new show. */
function usePermission(statusCmd: string, showCount: number) {
  const [status, setStatus] = useState<PermissionStatus>("checking");
  const [tries, setTries] = useState(0);
  // A request's answer must not be overwritten by a query that was sent before it.
  const generation = useRef(0);

  const query = useCallback(() => {
    const sent = generation.current;
    invoke<unknown>(statusCmd).then(
      (answer) => {
        if (generation.current === sent) setStatus(answer === true ? "granted" : answer === false ? "denied" : "error");
      },
      () => {
        if (generation.current === sent) setStatus("error");
      },
    );
  }, [statusCmd]);

  useEffect(query, [query, showCount, tries]);

  const granted = status === "granted";
  useEffect(() => {
    if (granted) return;
    const timer = setInterval(query, POLL_MS);
    return () => clearInterval(timer);
  }, [granted, query]);

  const request = useCallback((requestCmd: string) => {
    const sent = ++generation.current;
    invoke<unknown>(requestCmd).then(
      (answer) => {
        if (generation.current === sent) setStatus(answer === true ? "granted" : "denied");
      },
      () => {
        if (generation.current === sent) setStatus("error");
      },
    );
  }, []);

  const retry = useCallback(() => {
    generation.current++;
    setStatus("checking");
    setTries((n) => n + 1);
  }, []);

  return { status, request, retry };
}

function StatusBadge({ status }: { status: PermissionStatus }) {
  if (status === "checking") return <span className="text-xs text-ink-dim">Checking…</span>;
  const pill = "inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium";
  if (status === "error")
    return (
      <span className={cn(pill, "bg-red-500/15 text-red-600 dark:text-red-400")}>
        <Warning size={12} weight="fill" aria-hidden /> Check failed
      </span>
    );
  if (status === "granted")
    return (
      <span className={cn(pill, "bg-green-500/15 text-green-700 dark:text-green-400")}>
        <CheckCircle size={12} weight="fill" aria-hidden /> Allowed
      </span>
    );
  return (
    <span className={cn(pill, "bg-amber-500/15 text-amber-700 dark:text-amber-400")}>
      <Warning size={12} weight="fill" aria-hidden /> Not allowed
    </span>
  );
}

function Card({
  icon,
  title,
  optional = false,
  status,
  testId,
  children,
}: {
  icon: ReactNode;
  title: string;
  optional?: boolean;
  status: PermissionStatus;
  testId: string;
  children: ReactNode;
}) {
  return (
    <section data-testid={testId} className="w-full max-w-[380px] rounded-xl border border-line bg-surface-raised p-3 text-left">
      <div className="flex items-center gap-2">
        <span className="text-ink-dim">{icon}</span>
        <h3 className="text-sm font-medium">{title}</h3>
        {optional && <span className="text-xs text-ink-dim">Optional</span>}
        <span className="ml-auto">
          <StatusBadge status={status} />
        </span>
      </div>
      <div className="mt-2 flex flex-col gap-2 text-xs text-ink-dim">{children}</div>
    </section>
  );
}

function CaptureTest({
  state,
  onTest,
  onAnswer,
}: {
  state: CaptureTestState;
  onTest: () => void;
  onAnswer: (windowsVisible: boolean) => void;
}) {
  const image = useRef<HTMLImageElement>(null);
  const imageSrc = state.kind === "preview" || state.kind === "ok" ? state.image : null;
  useEffect(() => {
    if (imageSrc !== null) image.current?.scrollIntoView({ behavior: "smooth", block: "nearest" });
  }, [state.kind, imageSrc]);

  const verified = isCaptureVerified(state);
  return (
    <div className="flex flex-col gap-2">
      <Button
        variant={verified ? "secondary" : "default"}
        className="self-start"
        disabled={state.kind === "testing"}
        onClick={onTest}
      >
        {state.kind === "testing" ? "Capturing…" : verified ? "Test capture again" : "Test capture"}
      </Button>
      {verified && (
        <p className="flex items-center gap-1 text-green-700 dark:text-green-400">
          <CheckCircle size={14} weight="fill" aria-hidden /> Capture works. You can continue.
        </p>
      )}
      <p>
        macOS will ask you to confirm that Quillory can access your screen and audio, and it repeats that every so
        often. Quillory only captures the region you pick after you press the hotkey. It never records audio and never
        watches your screen in the background.
      </p>
      {state.kind === "idle" && <p>Run this once to continue.</p>}
      {imageSrc !== null && (
        <img
          ref={image}
          src={imageSrc}
          alt="Test capture of your screen"
          className="max-h-[120px] w-auto self-start rounded-md border border-line"
        />
      )}
      {state.kind === "preview" && (
        <div className="flex flex-col gap-2">
          <p className="text-ink">Can you see open app windows in this full-screen preview, not just your wallpaper?</p>
          <div className="flex gap-2">
            <Button size="sm" onClick={() => onAnswer(true)}>
              Yes, windows are visible
            </Button>
            <Button size="sm" variant="secondary" onClick={() => onAnswer(false)}>
              No, only wallpaper
            </Button>
          </div>
        </div>
      )}
      {state.kind === "fail" && (
        <div role="alert" className="flex flex-col gap-2">
          <p className="flex items-center gap-1 text-red-600 dark:text-red-400">
            <Warning size={14} weight="fill" aria-hidden /> {state.error}
          </p>
          {state.needsRelaunch && (
            <>
              <p>macOS applies this permission when the app restarts.</p>
              <Button size="sm" className="self-start" onClick={relaunch}>
                Relaunch Quillory
              </Button>
            </>
          )}
        </div>
      )}
    </div>
  );
}

export interface PermissionStepProps {
  /** How many times the shell asked for a step; a new show starts the checks and the test afresh. */
  readonly showCount: number;
  readonly captureVerified: boolean;
  readonly onCaptureVerified: (verified: boolean) => void;
}

export function PermissionStep({ showCount, captureVerified, onCaptureVerified }: PermissionStepProps) {
  const accessibility = usePermission("accessibility_status", showCount);
  const screen = usePermission("screen_recording_status", showCount);
  const [askedAccessibility, setAskedAccessibility] = useState(false);
  const [askedScreen, setAskedScreen] = useState(false);
  const [test, setTest] = useState<CaptureTestState>(() => (captureVerified ? { kind: "verified" } : { kind: "idle" }));
  const testRun = useRef(0);

  // A new show, or the permission taken away, means the earlier test proves nothing.
  const seenShow = useRef(showCount);
  useEffect(() => {
    if (showCount === seenShow.current) return;
    seenShow.current = showCount;
    testRun.current++;
    setTest({ kind: "idle" });
  }, [showCount]);
  useEffect(() => {
    if (screen.status !== "denied") return;
    testRun.current++;
    setTest({ kind: "idle" });
  }, [screen.status]);

  const verified = isCaptureVerified(test);
  useEffect(() => onCaptureVerified(verified), [verified, onCaptureVerified]);

  const runTest = () => {
    const run = ++testRun.current;
    setTest({ kind: "testing" });
    invoke<unknown>("test_capture").then(
      (answer) => {
        if (testRun.current === run) setTest(judgeCapture(answer));
      },
      (error: unknown) => {
        if (testRun.current === run) setTest(captureFailure(error));
      },
    );
  };

  return (
    <div className="flex flex-col items-center gap-3 text-center">
      <h2 className="text-lg font-semibold">Allow permissions</h2>
      <p className="max-w-[380px] text-sm text-ink-dim">macOS gates both of these. You can change them anytime in Settings.</p>

      <Card
        testId="accessibility-card"
        icon={<Keyboard size={16} aria-hidden />}
        title="Accessibility"
        optional
        status={accessibility.status}
      >
        <p>
          Lets Quillory paste a reply straight back into the app you were in, so you never hit ⌘V yourself. Turn it on
          anytime in Settings.
        </p>
        {accessibility.status === "denied" && (
          <>
            <div className="flex gap-2">
              <Button
                size="sm"
                onClick={() => {
                  setAskedAccessibility(true);
                  accessibility.request("request_accessibility");
                }}
              >
                Allow Accessibility
              </Button>
              <Button size="sm" variant="ghost" onClick={() => openSettings("open_accessibility_settings")}>
                Open System Settings
              </Button>
            </div>
            {askedAccessibility && <p>Turn on Quillory under Accessibility, then come back. This page updates by itself.</p>}
          </>
        )}
        {accessibility.status === "error" && (
          <>
            <p className="text-red-600 dark:text-red-400">Quillory couldn’t check Accessibility permission.</p>
            <Button size="sm" variant="secondary" className="self-start" onClick={accessibility.retry}>
              Try again
            </Button>
          </>
        )}
      </Card>

      <Card testId="screen-card" icon={<Monitor size={16} aria-hidden />} title="Screen Recording" status={screen.status}>
        <p>Quillory freezes your screen so you can select the conversation to reply to. macOS requires this permission for that.</p>
        {screen.status === "denied" && (
          <>
            <div className="flex gap-2">
              <Button
                size="sm"
                onClick={() => {
                  setAskedScreen(true);
                  screen.request("request_screen_recording");
                }}
              >
                Allow Screen Recording
              </Button>
              <Button
                size="sm"
                variant="ghost"
                onClick={() => {
                  setAskedScreen(true);
                  openSettings("open_screen_recording_settings");
                }}
              >
                Open System Settings
              </Button>
            </div>
            {askedScreen && (
              <>
                <p>
                  Turn on Quillory under Screen &amp; System Audio Recording. macOS applies this only to a fresh launch,
                  so restart afterwards. If you chose “Later” when macOS offered to reopen Quillory, use the button
                  below.
                </p>
                <Button size="sm" variant="secondary" className="self-start" onClick={relaunch}>
                  Relaunch Quillory
                </Button>
              </>
            )}
          </>
        )}
        {screen.status === "error" && (
          <>
            <p className="text-red-600 dark:text-red-400">
              Quillory couldn’t check Screen Recording permission. This permission is required to capture a conversation.
            </p>
            <Button size="sm" variant="secondary" className="self-start" onClick={screen.retry}>
              Try again
            </Button>
          </>
        )}
        {screen.status === "granted" && (
          <CaptureTest state={test} onTest={runTest} onAnswer={(visible) => setTest((state) => answerPreview(state, visible))} />
        )}
      </Card>
    </div>
  );
}
