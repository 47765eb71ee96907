// The one-shot test capture of the permission step: its states and how the
// shell's answer is judged. The user, not the pixels, decides whether real
// windows are visible; the shell only tells us when the picture is all black.
import { z } from "zod";

export type PermissionStatus = "checking" | "granted" | "denied" | "error";

export type CaptureTestState =
  | { readonly kind: "idle" }
  | { readonly kind: "testing" }
  | { readonly kind: "preview"; readonly image: string }
  | { readonly kind: "ok"; readonly image: string }
  | { readonly kind: "verified" }
  | { readonly kind: "fail"; readonly error: string; readonly needsRelaunch: boolean };

export const BLACK_CAPTURE = "The capture came back black.";
export const HIDDEN_WINDOWS = "Window contents are still hidden.";

const TestCaptureResult = z.object({
  base64: z.string().regex(/^[A-Za-z0-9+/]+={0,2}$/),
  width: z.number().int().positive(),
  height: z.number().int().positive(),
  allBlack: z.boolean(),
});

/** The state that follows the shell's answer to `test_capture`. */
export function judgeCapture(answer: unknown): CaptureTestState {
  const parsed = TestCaptureResult.safeParse(answer);
  // An answer we cannot show is no proof that capturing works.
  if (!parsed.success) return { kind: "fail", error: "The test capture came back in a form Quillory can't show.", needsRelaunch: true };
  if (parsed.data.allBlack) return { kind: "fail", error: BLACK_CAPTURE, needsRelaunch: true };
  return { kind: "preview", image: `data:image/png;base64,${parsed.data.base64}` };
}

export function captureFailure(error: unknown): CaptureTestState {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  return { kind: "fail", error: text.trim() === "" ? "The test capture failed." : text, needsRelaunch: true };
}

/** The user's answer to the preview question. */
export function answerPreview(state: CaptureTestState, windowsVisible: boolean): CaptureTestState {
  if (state.kind !== "preview") return state;
  return windowsVisible ? { kind: "ok", image: state.image } : { kind: "fail", error: HIDDEN_WINDOWS, needsRelaunch: true };
}

export const isCaptureVerified = (state: CaptureTestState): boolean => state.kind === "ok" || state.kind === "verified";
