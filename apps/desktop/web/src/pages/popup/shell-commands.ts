// The shell commands of the popup's capture flows, with their answers checked
// at the wire. Errors reject with the shell's text, as every command does.
import { z } from "zod";
import { invoke } from "@/shell";
import type { CapturePayload, MediumHint } from "./state";

const HandOverSchema = z.object({ additive: z.boolean() }).nullable();
const CapturesSchema = z.array(
  z.object({ base64: z.string(), width: z.number().int().positive(), height: z.number().int().positive() }),
);
const MediumHintSchema = z.enum(["slack", "email", "dm"]).nullable();

async function checked<S extends z.ZodType>(schema: S, cmd: string, args?: Record<string, unknown>): Promise<z.infer<S>> {
  const parsed = schema.safeParse(await invoke(cmd, args));
  if (!parsed.success) throw `${cmd}: the shell sent an answer of the wrong shape`;
  return parsed.data;
}

/** What the popup asks of the shell; the session takes it as a parameter so tests can stand in. */
export interface PopupShell {
  /** Null when nothing is queued or it was already handed out. */
  takeCaptureReady(): Promise<{ additive: boolean } | null>;
  getCaptures(): Promise<CapturePayload[]>;
  getMediumHint(): Promise<MediumHint | null>;
  revealCapturePopup(): Promise<void>;
  addContext(): Promise<void>;
  removeCapture(index: number): Promise<void>;
  /** `paste` undefined sends no arguments at all, as "Capture again" does. */
  hidePopup(paste?: boolean): Promise<void>;
  startCapture(): Promise<void>;
}

export const popupShell: PopupShell = {
  takeCaptureReady: () => checked(HandOverSchema, "take_capture_ready"),
  getCaptures: () => checked(CapturesSchema, "get_captures"),
  getMediumHint: () => checked(MediumHintSchema, "get_medium_hint"),
  revealCapturePopup: async () => {
    await invoke("reveal_capture_popup");
  },
  addContext: async () => {
    await invoke("add_context");
  },
  removeCapture: async (index) => {
    await invoke("remove_capture", { index });
  },
  hidePopup: async (paste) => {
    await invoke("hide_popup", paste === undefined ? undefined : { paste });
  },
  startCapture: async () => {
    await invoke("start_capture_cmd");
  },
};
