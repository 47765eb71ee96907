import { describe, expect, it } from "vitest";
import { answerPreview, BLACK_CAPTURE, captureFailure, HIDDEN_WINDOWS, isCaptureVerified, judgeCapture } from "./capture-test";

describe("test capture", () => {
  it.each([
    ["a picture", { base64: "iVBORw0K", width: 8, height: 6, allBlack: false }, { kind: "preview", image: "data:image/png;base64,iVBORw0K" }],
    ["an all-black picture asks for no preview", { base64: "iVBORw0K", width: 8, height: 6, allBlack: true }, { kind: "fail", error: BLACK_CAPTURE, needsRelaunch: true }],
    ["text that is not base64", { base64: "\"><svg onload=x>", width: 8, height: 6, allBlack: false }, { kind: "fail" }],
    ["an empty picture", { base64: "", width: 0, height: 0, allBlack: false }, { kind: "fail" }],
    ["no answer", null, { kind: "fail" }],
  ])("judges %s", (_name, answer, expected) => {
    expect(judgeCapture(answer)).toMatchObject(expected);
  });

  it("takes the user's answer only for a preview", () => {
    const preview = { kind: "preview", image: "data:image/png;base64,AA==" } as const;
    expect(answerPreview(preview, true)).toEqual({ kind: "ok", image: preview.image });
    expect(answerPreview(preview, false)).toEqual({ kind: "fail", error: HIDDEN_WINDOWS, needsRelaunch: true });
    expect(answerPreview({ kind: "testing" }, true)).toEqual({ kind: "testing" });
    expect([preview, { kind: "ok", image: "x" }, { kind: "verified" }].map((s) => isCaptureVerified(s as never))).toEqual([false, true, true]);
  });

  it("shows the shell's error text, never an empty one", () => {
    expect(captureFailure("screen capture: XGetImage failed")).toMatchObject({ error: "screen capture: XGetImage failed", needsRelaunch: true });
    expect(captureFailure("")).toMatchObject({ error: "The test capture failed." });
  });
});
