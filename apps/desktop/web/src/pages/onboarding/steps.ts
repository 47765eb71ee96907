// The wizard's steps and the footer rules, kept free of React so the order,
// the start step and the button states can be checked on their own.
import { TERMS_VERSION } from "@/lib/api/contract";

export type OnboardingStep = "terms" | "welcome" | "permission" | "signin";

const MAC_STEPS: readonly OnboardingStep[] = ["terms", "welcome", "permission", "signin"];
// The permissions are granted with the display here, so there is nothing to ask for.
const OTHER_STEPS: readonly OnboardingStep[] = ["terms", "welcome", "signin"];

export function stepsFor(mac: boolean): readonly OnboardingStep[] {
  return mac ? MAC_STEPS : OTHER_STEPS;
}

/** A step name from outside (the stored setting, an event) if this page has that step. */
export function stepIn(steps: readonly OnboardingStep[], value: unknown): OnboardingStep | null {
  return typeof value === "string" && (steps as readonly string[]).includes(value) ? (value as OnboardingStep) : null;
}

export interface StartSettings {
  readonly acceptedTermsVersion: string | null;
  readonly onboardingCompleted: boolean;
  readonly onboardingStep: string | null;
}

/** Where the page opens: the terms until the current ones are accepted, else the resumed step. */
export function startStep(steps: readonly OnboardingStep[], settings: StartSettings): OnboardingStep {
  if (settings.acceptedTermsVersion !== TERMS_VERSION) return "terms";
  if (!settings.onboardingCompleted) return stepIn(steps, settings.onboardingStep) ?? "welcome";
  return "welcome";
}

export function nextStep(steps: readonly OnboardingStep[], step: OnboardingStep): OnboardingStep {
  const index = steps.indexOf(step);
  return steps[Math.min(index + 1, steps.length - 1)] ?? step;
}

export function previousStep(steps: readonly OnboardingStep[], step: OnboardingStep): OnboardingStep {
  const index = steps.indexOf(step);
  return index > 0 ? steps[index - 1]! : step;
}

export const isLastStep = (steps: readonly OnboardingStep[], step: OnboardingStep): boolean =>
  steps[steps.length - 1] === step;

export interface FooterState {
  readonly steps: readonly OnboardingStep[];
  readonly step: OnboardingStep;
  readonly completed: boolean;
  readonly signedIn: boolean;
  readonly termsTicked: boolean;
  readonly captureVerified: boolean;
}

export function showsBack({ steps, step, completed }: FooterState): boolean {
  return !completed && step !== "terms" && steps.indexOf(step) > 0;
}

export function primaryLabel({ steps, step, completed, signedIn }: FooterState): string {
  if (completed) return "Done";
  if (isLastStep(steps, step)) return signedIn ? "Finish" : "Skip";
  return "Continue";
}

export function primaryDisabled({ step, completed, termsTicked, captureVerified }: FooterState): boolean {
  if (step === "terms") return !termsTicked;
  if (step === "permission") return !completed && !captureVerified;
  return false;
}

/** What the primary button does outside the terms step. */
export function primaryAction(state: FooterState): "finish" | "next" {
  return state.completed || isLastStep(state.steps, state.step) ? "finish" : "next";
}
