// The account as the sign-in step shows it, and the page's own sign-in attempt.
import { useCallback, useEffect, useRef, useState } from "react";
import { onSessionChange, readSession, signIn, toSignInFailure, type SignInAttempt, type SignInFailure } from "@/lib/auth";
import { syncTerms } from "@/lib/terms";
import { setFocus } from "@/shell";

export type AccountState =
  | { readonly kind: "loading" }
  | { readonly kind: "signed-out"; readonly failure?: SignInFailure }
  | { readonly kind: "signing-in" }
  | { readonly kind: "signed-in"; readonly email: string; readonly failure?: SignInFailure };

const NO_SESSION: SignInFailure = { code: "unknown", message: "sign-in finished without a session" };

async function accountFromSession(): Promise<AccountState> {
  try {
    const session = await readSession();
    return session?.user ? { kind: "signed-in", email: session.user.email || "unknown" } : { kind: "signed-out" };
  } catch (error) {
    // An unreadable session is treated as none: the user can sign in again.
    console.error("onboarding: could not read the session", error);
    return { kind: "signed-out" };
  }
}

export function useAccount() {
  const [account, setAccount] = useState<AccountState>({ kind: "loading" });
  const attempt = useRef<SignInAttempt | null>(null);

  useEffect(() => {
    let live = true;
    const refresh = () => {
      void accountFromSession().then((next) => {
        // The running attempt's end decides what is shown.
        if (live && attempt.current === null) setAccount(next);
      });
    };
    refresh();
    const stop = onSessionChange(() => {
      if (attempt.current === null) refresh();
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  const start = useCallback((previousEmail: string | null) => {
    if (attempt.current !== null) return;
    setAccount({ kind: "signing-in" });
    const current = signIn({ selectAccount: previousEmail !== null });
    attempt.current = current;
    current.done.then(
      async () => {
        if (attempt.current === current) attempt.current = null;
        if (attempt.current !== null) return;
        // The terms accepted while signed out reach the service now; the page goes on either way.
        await syncTerms();
        const next = await accountFromSession();
        setAccount(next.kind === "signed-in" ? next : { kind: "signed-out", failure: NO_SESSION });
        setFocus().catch(() => {});
      },
      (error: unknown) => {
        if (attempt.current === current) attempt.current = null;
        // A newer attempt, started after this one was cancelled, owns the account now.
        if (attempt.current !== null) return;
        const failure = toSignInFailure(error);
        setAccount(
          previousEmail !== null ? { kind: "signed-in", email: previousEmail, failure } : { kind: "signed-out", failure },
        );
      },
    );
  }, []);

  const cancel = useCallback(() => {
    const current = attempt.current;
    if (current === null) return;
    attempt.current = null;
    current.cancel();
    // Shown at once; the attempt's end then puts back a previous account.
    setAccount({ kind: "signed-out" });
  }, []);

  return { account, signIn: start, cancel };
}
