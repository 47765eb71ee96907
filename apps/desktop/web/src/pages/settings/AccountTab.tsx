import type { ReactNode } from "react";
import { SignInFailureMessage } from "@/components/sign-in-failure-message";
import { Button } from "@/components/ui/button";
import { GoogleSignInButton } from "@/components/ui/google-sign-in-button";
import { openUrl } from "@/lib/auth";
import { PRIVACY_URL, TERMS_URL } from "@/lib/terms";
import type { Account, AccountState } from "./account-session";
import { Row } from "./Row";

function LinkButton({ url, children }: { url: string; children: ReactNode }) {
  return (
    <button
      type="button"
      className="rounded-sm text-brand underline underline-offset-2 outline-none focus-visible:ring-[3px] focus-visible:ring-brand/40"
      onClick={() => {
        // No browser opened: nothing the user would not see already.
        openUrl(url).catch(() => {});
      }}
    >
      {children}
    </button>
  );
}

function AccountContent({ account }: { account: Account }) {
  const state: AccountState = account.state;
  switch (state.kind) {
    case "loading":
      return <p className="text-sm text-ink-dim">Checking session…</p>;
    case "signing-in":
      return (
        <div className="flex items-center gap-3">
          <p className="text-sm text-ink-dim">Complete sign-in in your browser…</p>
          <Button variant="secondary" size="sm" onClick={account.cancelSignIn}>
            Cancel
          </Button>
        </div>
      );
    case "signed-in":
      return (
        <div className="flex min-w-0 items-center gap-3">
          <p data-slot="account-email" className="min-w-0 flex-1 truncate text-sm" title={state.email}>
            {state.email}
          </p>
          <Button variant="secondary" size="sm" disabled={account.signingOut} onClick={() => void account.signOut()}>
            Sign out
          </Button>
        </div>
      );
    case "signed-out":
      return (
        <div className="flex flex-col items-start gap-2">
          <GoogleSignInButton onClick={() => void account.startSignIn()} />
          <p className="text-xs text-ink-dim">
            By continuing you agree to the <LinkButton url={TERMS_URL}>Terms of Service</LinkButton> and acknowledge the{" "}
            <LinkButton url={PRIVACY_URL}>Privacy Policy</LinkButton>.
          </p>
          {state.failure !== null && <SignInFailureMessage failure={state.failure} />}
        </div>
      );
  }
}

export function AccountTab({ account }: { account: Account }) {
  return (
    <Row label="Account:" className="min-h-9">
      <div data-testid="account-tab" className="pt-1">
        <AccountContent account={account} />
      </div>
    </Row>
  );
}
