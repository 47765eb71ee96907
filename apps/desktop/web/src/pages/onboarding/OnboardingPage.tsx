// The first-run wizard: terms, welcome with the hot keys, the permissions with
// a test capture (macOS), and sign-in. The window is only ever hidden, so the
// page keeps its state (step, account, verified capture) between shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { track } from "@/lib/analytics";
import { cn } from "@/lib/cn";
import { isMac } from "@/lib/platform";
import { getSettingsOrDefaults, onSettingChange, saveSettings, SETTINGS_DEFAULTS } from "@/lib/settings";
import { acceptTerms, retryTermsSync, TERMS_RECORD_FAILED } from "@/lib/terms";
import { invoke, listen, logError, type Unlisten } from "@/shell";
import { PermissionStep } from "./PermissionStep";
import { SignInStep, TermsStep, WelcomeStep, type Hotkeys } from "./Steps";
import {
  nextStep,
  previousStep,
  primaryAction,
  primaryDisabled,
  primaryLabel,
  showsBack,
  startStep,
  stepIn,
  stepsFor,
  type FooterState,
  type OnboardingStep,
} from "./steps";
import { useAccount } from "./use-account";
import { useHideKeys } from "@/lib/use-hide-keys";

const STEPS = stepsFor(isMac);
const TERMS_FAILED = "Couldn't record your acceptance. Check your connection and try again.";

const logFailure = (what: string) => (error: unknown) =>
  void logError(`${what}: ${error instanceof Error ? error.message : String(error)}`, "onboarding");

const hideWindow = () => {
  invoke("hide_onboarding").catch(logFailure("could not hide the window"));
};

export function OnboardingPage() {
  const [hotkeys, setHotkeys] = useState<Hotkeys>({
    hotkey: SETTINGS_DEFAULTS.hotkey,
    composeHotkey: SETTINGS_DEFAULTS.composeHotkey,
  });
  const [loaded, setLoaded] = useState(false);
  const [step, setStep] = useState<OnboardingStep>("welcome");
  const [completed, setCompleted] = useState(false);
  const [termsTicked, setTermsTicked] = useState(false);
  const [termsError, setTermsError] = useState<string | null>(null);
  const [accepting, setAccepting] = useState(false);
  const [showCount, setShowCount] = useState(0);
  const [captureVerified, setCaptureVerified] = useState(false);
  const { account, signIn, cancel } = useAccount();

  // Read synchronously by the handlers, so a double click cannot finish twice.
  const completedRef = useRef(false);
  // A step the shell asked for before the settings were read wins over the start step.
  const shownStep = useRef<OnboardingStep | null>(null);
  const content = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    // Settings may change the hot keys while this page waits hidden. Follow
    // first, then read: the read's answer can come after a newer change (the
    // shell's answers and its events travel apart), and a key that changed
    // meanwhile keeps its newer value.
    const changed = new Set<string>();
    const stops: Array<Promise<Unlisten>> = [
      onSettingChange("hotkey", (value) => {
        changed.add("hotkey");
        setHotkeys((keys) => ({ ...keys, hotkey: value ?? SETTINGS_DEFAULTS.hotkey }));
      }),
      onSettingChange("composeHotkey", (value) => {
        changed.add("composeHotkey");
        setHotkeys((keys) => ({ ...keys, composeHotkey: value ?? SETTINGS_DEFAULTS.composeHotkey }));
      }),
    ];
    void Promise.allSettled(stops)
      .then(() => getSettingsOrDefaults("onboarding"))
      .then((settings) => {
        if (!live) return;
        setHotkeys((keys) => ({
          hotkey: changed.has("hotkey") ? keys.hotkey : settings.hotkey,
          composeHotkey: changed.has("composeHotkey") ? keys.composeHotkey : settings.composeHotkey,
        }));
        completedRef.current = settings.onboardingCompleted;
        setCompleted(settings.onboardingCompleted);
        setStep(shownStep.current ?? startStep(STEPS, settings));
        setLoaded(true);
      });
    return () => {
      live = false;
      for (const stop of stops) void stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  useEffect(
    () =>
      listen<unknown>("onboarding-show", ({ payload }) => {
        const shown = stepIn(STEPS, payload);
        if (shown === null) return;
        shownStep.current = shown;
        setStep(shown);
        if (shown === "terms") {
          setTermsTicked(false);
          setTermsError(null);
        }
        setShowCount((count) => count + 1);
        // A new show asks for a fresh test capture.
        setCaptureVerified(false);
      }),
    [],
  );

  // An interrupted first run resumes where it stopped.
  useEffect(() => {
    if (!loaded || completed) return;
    saveSettings({ onboardingStep: step }).catch(logFailure("could not remember the step"));
  }, [loaded, completed, step]);

  useEffect(() => {
    content.current?.scrollTo({ top: 0 });
  }, [step]);

  useHideKeys(hideWindow);

  const finish = useCallback(() => {
    if (!completedRef.current) {
      completedRef.current = true;
      setCompleted(true);
      saveSettings({ onboardingCompleted: true, onboardingStep: null }).catch(logFailure("could not save the finish"));
      track({ name: "onboarding_completed" });
    }
    hideWindow();
  }, []);

  const footer: FooterState = {
    steps: STEPS,
    step,
    completed,
    signedIn: account.kind === "signed-in",
    termsTicked,
    captureVerified,
  };

  const onPrimary = () => {
    if (step !== "terms") {
      if (primaryAction(footer) === "finish") finish();
      else setStep(nextStep(STEPS, step));
      return;
    }
    setTermsError(null);
    setAccepting(true);
    const accepted = () => {
      setAccepting(false);
      if (completedRef.current) finish();
      else setStep("welcome");
    };
    acceptTerms("desktop_onboarding").then(accepted, (error: unknown) => {
      logFailure("could not record the terms acceptance")(error);
      // Accepted here but not yet on the service: the user goes on, and the
      // service is told later. Held at this step, a first run would come back
      // to it at every launch until the service answered.
      if (error instanceof Error && error.message === TERMS_RECORD_FAILED) {
        void retryTermsSync();
        accepted();
        return;
      }
      setAccepting(false);
      setTermsError(TERMS_FAILED);
    });
  };

  const onCaptureVerified = useCallback((verified: boolean) => setCaptureVerified(verified), []);

  if (!loaded) return null;

  return (
    <div className="flex h-full flex-col bg-surface">
      <div ref={content} data-testid="onboarding-content" className="min-h-0 flex-1 overflow-y-auto px-8 pt-8 pb-4">
        {step === "terms" && <TermsStep ticked={termsTicked} onTick={setTermsTicked} error={termsError} />}
        {step === "welcome" && <WelcomeStep {...hotkeys} />}
        {step === "permission" && (
          <PermissionStep showCount={showCount} captureVerified={captureVerified} onCaptureVerified={onCaptureVerified} />
        )}
        {step === "signin" && (
          <SignInStep
            account={account}
            hotkeys={hotkeys}
            onSignIn={() => signIn(null)}
            onSwitch={(email) => signIn(email)}
            onCancel={cancel}
          />
        )}
      </div>
      <footer className="flex shrink-0 items-center justify-between border-t border-line px-4 py-3">
        <div className="w-24">
          {showsBack(footer) && (
            <Button variant="secondary" onClick={() => setStep(previousStep(STEPS, step))}>
              Back
            </Button>
          )}
        </div>
        {!completed && (
          <div data-testid="step-dots" className="flex gap-1.5" aria-hidden>
            {STEPS.map((each) => (
              <span
                key={each}
                data-current={each === step || undefined}
                className={cn("size-1.5 rounded-full", each === step ? "bg-ink" : "bg-line")}
              />
            ))}
          </div>
        )}
        <div className="flex w-24 justify-end">
          <Button data-testid="primary" disabled={primaryDisabled(footer) || accepting} onClick={onPrimary}>
            {primaryLabel(footer)}
          </Button>
        </div>
      </footer>
    </div>
  );
}
