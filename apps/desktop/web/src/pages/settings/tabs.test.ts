import { describe, expect, it } from "vitest";
import { applyShowPayload, INITIAL_SHOW_STATE, type ShowState } from "./tabs";

const onWriting: ShowState = { ...INITIAL_SHOW_STATE, tab: "writing", aboutView: "whats-new", resumePopup: true };

describe("applyShowPayload", () => {
  it.each([
    ["null tab keeps the tab, resets the About view", { tab: null, aboutView: null, resumePopup: false, startSignIn: false }, "writing", "overview"],
    ["unknown tab keeps the tab", { tab: "billing", aboutView: null, resumePopup: false, startSignIn: false }, "writing", "overview"],
    ["What's New opens About", { tab: "about", aboutView: "whats-new", resumePopup: false, startSignIn: false }, "about", "whats-new"],
    ["a malformed payload changes only what every showing resets", "garbage", "writing", "overview"],
  ])("%s", (_name, payload, tab, aboutView) => {
    const next = applyShowPayload(onWriting, payload);
    expect(next).toMatchObject({ tab, aboutView, resumePopup: false, pendingSignIn: false, signInRequests: 0 });
  });

  it("counts each sign-in request and keeps a pending one across later showings", () => {
    const request = { tab: "account", aboutView: null, resumePopup: true, startSignIn: true };
    const once = applyShowPayload(INITIAL_SHOW_STATE, request);
    const twice = applyShowPayload(once, request);
    expect(twice).toMatchObject({ tab: "account", resumePopup: true, pendingSignIn: true, signInRequests: 2 });
    const plain = applyShowPayload(twice, { tab: null, aboutView: null, resumePopup: false, startSignIn: false });
    expect(plain).toMatchObject({ pendingSignIn: true, signInRequests: 2, resumePopup: false });
  });
});
