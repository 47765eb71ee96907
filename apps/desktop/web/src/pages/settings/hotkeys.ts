import { z } from "zod";

/** The shell's last registration error of each hot key (null when it registered). */
export interface HotkeyStatus {
  readonly capture: string | null;
  readonly compose: string | null;
}

export const EMPTY_HOTKEY_STATUS: HotkeyStatus = { capture: null, compose: null };

const StatusSchema = z.object({
  capture: z.string().nullish(),
  compose: z.string().nullish(),
});

/** The answer of `hotkey_status`, or null when it has another shape. */
export function parseHotkeyStatus(answer: unknown): HotkeyStatus | null {
  const parsed = StatusSchema.safeParse(answer);
  if (!parsed.success) return null;
  return { capture: parsed.data.capture ?? null, compose: parsed.data.compose ?? null };
}

const TakenSchema = z.object({ accelerator: z.string(), error: z.string() });

/** The error of a "hotkey-taken" event (a combination another program holds was pressed), or null. */
export function parseHotkeyTaken(payload: unknown): string | null {
  const parsed = TakenSchema.safeParse(payload);
  return parsed.success ? parsed.data.error : null;
}

const KeyNameSchema = z.string().min(1).nullable();

/** The answer of `hotkey_key_name`: the key's name, or null when it has none or the answer has another shape. */
export function parseKeyName(answer: unknown): string | null {
  const parsed = KeyNameSchema.safeParse(answer);
  return parsed.success ? parsed.data : null;
}
