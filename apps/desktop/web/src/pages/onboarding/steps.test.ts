import { describe, expect, it } from "vitest";
import { TERMS_VERSION } from "@/lib/api/contract";
import {
  nextStep,
  previousStep,
  primaryAction,
  primaryDisabled,
  primaryLabel,
  showsBack,
  startStep,
  stepsFor,
  type FooterState,
} from "./steps";

const MAC = stepsFor(true);
const LINUX = stepsFor(false);

describe("start step", () => {
  const accepted = { acceptedTermsVersion: TERMS_VERSION, onboardingCompleted: false, onboardingStep: null };
  it.each([
    ["terms never accepted", MAC, { ...accepted, acceptedTermsVersion: null }, "terms"],
    ["older terms, even after finishing", MAC, { ...accepted, acceptedTermsVersion: "2025-01-01", onboardingCompleted: true }, "terms"],
    ["version with a trailing blank", MAC, { ...accepted, acceptedTermsVersion: `${TERMS_VERSION} ` }, "terms"],
    ["resumes the stored step", MAC, { ...accepted, onboardingStep: "signin" }, "signin"],
    ["resumes the permission step on macOS", MAC, { ...accepted, onboardingStep: "permission" }, "permission"],
    ["a step this platform lacks", LINUX, { ...accepted, onboardingStep: "permission" }, "welcome"],
    ["an unknown stored step", MAC, { ...accepted, onboardingStep: "bogus" }, "welcome"],
    ["no stored step", LINUX, accepted, "welcome"],
    ["stored step ignored once completed", MAC, { ...accepted, onboardingStep: "signin", onboardingCompleted: true }, "welcome"],
  ] as const)("%s", (_name, steps, settings, expected) => {
    expect(startStep(steps, settings)).toBe(expected);
  });
});

describe("step order", () => {
  it("walks the platform's list and stops at its ends", () => {
    expect(MAC).toEqual(["terms", "welcome", "permission", "signin"]);
    expect(LINUX).toEqual(["terms", "welcome", "signin"]);
    expect(nextStep(MAC, "welcome")).toBe("permission");
    expect(nextStep(LINUX, "welcome")).toBe("signin");
    expect(nextStep(LINUX, "signin")).toBe("signin");
    expect(previousStep(MAC, "signin")).toBe("permission");
    expect(previousStep(LINUX, "signin")).toBe("welcome");
    expect(previousStep(LINUX, "terms")).toBe("terms");
  });
});

describe("footer", () => {
  const base: FooterState = {
    steps: MAC,
    step: "welcome",
    completed: false,
    signedIn: false,
    termsTicked: false,
    captureVerified: false,
  };
  it.each([
    ["terms, unticked", { step: "terms" }, "Continue", true, false, "next"],
    ["terms, ticked", { step: "terms", termsTicked: true }, "Continue", false, false, "next"],
    ["terms after completion", { step: "terms", completed: true, termsTicked: true }, "Done", false, false, "finish"],
    ["welcome", {}, "Continue", false, true, "next"],
    ["permission without a verified capture", { step: "permission" }, "Continue", true, true, "next"],
    ["permission verified", { step: "permission", captureVerified: true }, "Continue", false, true, "next"],
    ["permission after completion", { step: "permission", completed: true }, "Done", false, false, "finish"],
    ["last step signed out", { step: "signin" }, "Skip", false, true, "finish"],
    ["last step signed in", { step: "signin", signedIn: true }, "Finish", false, true, "finish"],
    ["any step after completion", { step: "welcome", completed: true }, "Done", false, false, "finish"],
  ] as const)("%s", (_name, change, label, disabled, back, action) => {
    const state = { ...base, ...change };
    expect(primaryLabel(state)).toBe(label);
    expect(primaryDisabled(state)).toBe(disabled);
    expect(showsBack(state)).toBe(back);
    if (state.step !== "terms") expect(primaryAction(state)).toBe(action);
  });
});
