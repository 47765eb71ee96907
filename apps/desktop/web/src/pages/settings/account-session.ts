// The Account tab's sign-in flow, apart from its drawing: the account state,
// the session check, sign-in with the terms step, cancel and sign-out. The
// page frame holds it, so it outlives the tab: only success, failure or
// Cancel ends a sign-in, never a change of tab.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  onSessionChange,
  readSession,
  signIn,
  signOut,
  toSignInFailure,
  type Session,
  type SignInAttempt,
  type SignInFailure,
} from "@/lib/auth";
import { getSettings } from "@/lib/settings";
import { acceptTerms, syncTerms, TermsVersion } from "@/lib/terms";
import { invoke, setFocus } from "@/shell";
import type { SettingsShowContextValue } from "./show-context";

export type AccountState =
  | { readonly kind: "loading" }
  | { readonly kind: "signed-out"; readonly failure: SignInFailure | null }
  | { readonly kind: "signing-in" }
  | { readonly kind: "signed-in"; readonly email: string };

const NO_SESSION_FAILURE: SignInFailure = { code: "unknown", message: "sign-in finished without a session" };

export const emailOf = (session: Session): string => {
  const email = session.user?.email?.trim() ?? "";
  return email === "" ? "unknown" : email;
};

const stateOf = (session: Session | null): AccountState =>
  session?.user ? { kind: "signed-in", email: emailOf(session) } : { kind: "signed-out", failure: null };

// The acceptance shown at sign-in is recorded now; a failure only delays the
// service's copy to a later sign-in, so it never fails the sign-in.
async function recordTerms(): Promise<void> {
  try {
    const settings = await getSettings();
    if (settings.acceptedTermsVersion === TermsVersion) {
      if (!(await syncTerms())) throw new Error("the service was not told");
    } else {
      await acceptTerms("desktop_settings");
    }
  } catch (error) {
    console.warn("terms acceptance not recorded at sign-in:", error);
  }
}

export type SignInRequests = Pick<
  SettingsShowContextValue,
  "resumePopup" | "pendingSignIn" | "signInRequests" | "clearPendingSignIn"
>;

export type Account = ReturnType<typeof useAccount>;

/** `shown`: whether the Account tab is the selected one. */
export function useAccount(requests: SignInRequests, shown: boolean) {
  const [state, setState] = useState<AccountState>({ kind: "loading" });
  const [signingOut, setSigningOut] = useState(false);
  // The running sign-in, from the click until its state is settled. Session
  // checks wait for it, so they never overwrite "signing-in".
  const flow = useRef<{ attempt: SignInAttempt | null } | null>(null);
  const mounted = useRef(true);
  const requestsRef = useRef(requests);
  requestsRef.current = requests;
  // The frame keeps the resume-popup flag until the next showing; the request
  // it came with is remembered here once acted on, so it is acted on once.
  const resumedFor = useRef<number | null>(null);
  const takeResumePopup = useCallback((): boolean => {
    const { resumePopup, signInRequests } = requestsRef.current;
    if (!resumePopup || resumedFor.current === signInRequests) return false;
    resumedFor.current = signInRequests;
    return true;
  }, []);

  const show = useCallback((next: AccountState) => {
    if (mounted.current) setState(next);
  }, []);

  const checkSession = useCallback(async () => {
    if (flow.current !== null) return;
    let next: AccountState;
    try {
      next = stateOf(await readSession());
    } catch (error) {
      // An unreadable session cannot be used to sign requests: offer sign-in.
      console.warn("account: cannot read the session", error);
      next = { kind: "signed-out", failure: null };
    }
    // A sign-in that started while the session was read decides the state.
    if (flow.current !== null || !mounted.current) return;
    // Finding no session again keeps the last attempt's failure on screen
    // (its own clean-up changes the session entry too).
    setState((shown) => (next.kind === "signed-out" && shown.kind === "signed-out" ? shown : next));
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // The page is going away: a sign-in left running would keep the loopback port until its time-out.
      flow.current?.attempt?.cancel();
      flow.current = null;
    };
  }, []);

  // The session is first read when the Account tab is shown, not when the
  // hidden page loads at launch: reading it goes to the keyring, which may ask
  // to be unlocked. From then on every change is followed, on any tab, so a
  // sign-in request never acts on a stale state.
  const sessionRead = useRef(false);
  useEffect(
    () =>
      onSessionChange(() => {
        if (sessionRead.current) void checkSession();
      }),
    [checkSession],
  );
  useEffect(() => {
    if (!shown) return;
    sessionRead.current = true;
    void checkSession();
  }, [shown, checkSession]);

  const startSignIn = useCallback(async () => {
    if (flow.current !== null) return;
    const mine: { attempt: SignInAttempt | null } = { attempt: null };
    flow.current = mine;
    const current = () => flow.current === mine;
    show({ kind: "signing-in" });
    try {
      const attempt = signIn();
      mine.attempt = attempt;
      await attempt.done;
      mine.attempt = null;
      if (!current()) return;
      await recordTerms();
      if (!current()) return;
      const session = await readSession();
      if (!current()) return;
      flow.current = null;
      if (!session?.user) {
        show({ kind: "signed-out", failure: NO_SESSION_FAILURE });
        return;
      }
      show({ kind: "signed-in", email: emailOf(session) });
      if (takeResumePopup()) {
        try {
          await invoke("resume_popup");
          return;
        } catch {
          // Settings stays shown and takes the focus below.
        }
      }
      await setFocus().catch(() => {});
    } catch (error) {
      if (!current()) return;
      flow.current = null;
      show({ kind: "signed-out", failure: toSignInFailure(error) });
    }
  }, [show, takeResumePopup]);

  const cancelSignIn = useCallback(() => {
    const running = flow.current;
    if (running === null) return;
    flow.current = null;
    running.attempt?.cancel();
    show({ kind: "signed-out", failure: null });
    // A cancel that came after the browser step finished leaves a session behind.
    if (running.attempt === null) void checkSession();
  }, [show, checkSession]);

  const signOutNow = useCallback(async () => {
    setSigningOut(true);
    try {
      await signOut();
    } catch (error) {
      console.warn("account: sign-out failed", error);
    } finally {
      if (mounted.current) setSigningOut(false);
      show({ kind: "signed-out", failure: null });
    }
  }, [show]);

  // A sign-in asked for by the popup waits until the state is known and no
  // sign-in runs.
  const { pendingSignIn, signInRequests } = requests;
  useEffect(() => {
    if (!pendingSignIn || state.kind === "loading" || flow.current !== null) return;
    requestsRef.current.clearPendingSignIn();
    if (state.kind === "signed-out") {
      void startSignIn();
    } else if (state.kind === "signed-in" && takeResumePopup()) {
      invoke("resume_popup").catch(() => {});
    }
  }, [pendingSignIn, signInRequests, state, startSignIn, takeResumePopup]);

  return { state, signingOut, startSignIn, cancelSignIn, signOut: signOutNow };
}
