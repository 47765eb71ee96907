// The About tab's update check and install. The shell serialises checks and
// installs; the page only keeps one of its own running and shows "Checking…"
// long enough to be read.
import { useCallback, useEffect, useRef, useState } from "react";
import { z } from "zod";
import { invoke } from "@/shell";

export type UpdateState =
  | { readonly kind: "idle" }
  | { readonly kind: "checking" }
  | { readonly kind: "disabled" }
  | { readonly kind: "upToDate" }
  | { readonly kind: "available"; readonly version: string; readonly notes?: string; readonly date?: string }
  /** The app's folder already holds `version` (another install put it there); a restart is all that is missing. */
  | { readonly kind: "installed"; readonly version: string }
  | { readonly kind: "installing" }
  /** `reason`: the shell's own account of what stopped an install and the way out, shown under `message`. */
  | { readonly kind: "failed"; readonly message: string; readonly reason?: string };

export const CHECK_FAILED = "Couldn’t check for updates. Check your connection and try again.";
export const INSTALL_FAILED = "Couldn’t install the update. Try checking again.";
/** The shortest time "Checking…" stays on screen. */
export const MIN_CHECKING_MS = 500;

/**
 * What a failed install shows: the fixed text, and under it the shell's own
 * words. Most causes (a file of the user's in the app's folder, a folder
 * that is not root's alone, a cancelled password prompt) do not go away by
 * trying again; the shell's text names what it found and the way out, and
 * where the previous app is kept when it could be put back nowhere.
 */
export function installFailure(error: unknown): UpdateState {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  const reason = text.trim();
  return reason ? { kind: "failed", message: INSTALL_FAILED, reason } : { kind: "failed", message: INSTALL_FAILED };
}

const UpdateCheckResult = z.discriminatedUnion("status", [
  z.object({ status: z.literal("disabled") }),
  z.object({ status: z.literal("upToDate") }),
  z.object({
    status: z.literal("available"),
    version: z.string(),
    notes: z.string().nullish(),
    date: z.string().nullish(),
  }),
  z.object({ status: z.literal("installed"), version: z.string() }),
]);

/** The state an answer of `check_for_updates` leads to; an answer of another shape counts as a failed check. */
export function stateOfCheck(answer: unknown): UpdateState {
  const parsed = UpdateCheckResult.safeParse(answer);
  if (!parsed.success) return { kind: "failed", message: CHECK_FAILED };
  const result = parsed.data;
  if (result.status === "installed") return { kind: "installed", version: result.version };
  if (result.status !== "available") return { kind: result.status };
  return {
    kind: "available",
    version: result.version,
    ...(result.notes ? { notes: result.notes } : {}),
    ...(result.date ? { date: result.date } : {}),
  };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, Math.max(0, ms)));

export function useUpdates() {
  const [state, setState] = useState<UpdateState>({ kind: "idle" });
  const busy = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const show = useCallback((next: UpdateState) => {
    if (mounted.current) setState(next);
  }, []);

  const check = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    const started = Date.now();
    show({ kind: "checking" });
    let next: UpdateState;
    try {
      next = stateOfCheck(await invoke("check_for_updates"));
    } catch {
      // The shell's own text means nothing to the user; the fixed message does.
      next = { kind: "failed", message: CHECK_FAILED };
    }
    await sleep(started + MIN_CHECKING_MS - Date.now());
    busy.current = false;
    show(next);
  }, [show]);

  const install = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    show({ kind: "installing" });
    try {
      // On success the application restarts and this page never hears back;
      // a release the app's folder already holds is not downloaded again.
      await invoke("install_available_update");
    } catch (error) {
      show(installFailure(error));
    } finally {
      busy.current = false;
    }
  }, [show]);

  return { state, check, install };
}
