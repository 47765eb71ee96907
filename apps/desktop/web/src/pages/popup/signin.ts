// Which sign-in prompt the popup shows, if any.
import type { Failure } from "./state";

export type SignInState = "signed-out" | "expired" | "ready";

export interface SignInChecks {
  /** Whether the last check found a session; null before the first check ended. */
  hasSession: boolean | null;
  /** Checks completed so far. */
  count: number;
  /** The count when the current failure arrived. */
  countAtFailure: number;
}

export function signInStateOf(failure: Failure | null, checks: SignInChecks): SignInState | null {
  if (failure?.kind === "auth") {
    if (checks.hasSession === true && checks.count > checks.countAtFailure) return "ready";
    return failure.code === "auth" ? "signed-out" : "expired";
  }
  return checks.hasSession === false ? "signed-out" : null;
}
