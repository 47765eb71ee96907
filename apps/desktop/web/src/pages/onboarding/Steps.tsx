// The terms, welcome and sign-in steps of the wizard.
import { ExternalLink } from "@/components/external-link";
import { SignInFailureMessage } from "@/components/sign-in-failure-message";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { GoogleSignInButton } from "@/components/ui/google-sign-in-button";
import { Logo } from "@/components/ui/logo";
import { formatShortcut } from "@/lib/shortcut";
import { PRIVACY_URL, TERMS_URL } from "@/lib/terms";
import type { AccountState } from "./use-account";

export function TermsStep({
  ticked,
  onTick,
  error,
}: {
  ticked: boolean;
  onTick: (ticked: boolean) => void;
  error: string | null;
}) {
  return (
    <div className="flex flex-col items-center gap-4 text-center">
      <Logo height={28} />
      <h2 className="text-lg font-semibold">Before you get started</h2>
      <p className="max-w-[400px] text-sm text-ink-dim">
        Please review the documents that govern use of Quillory and explain how we process the screen regions and
        writing you choose to submit.
      </p>
      <div className="flex gap-4 text-sm">
        <ExternalLink label="Terms of Service" url={TERMS_URL} />
        <ExternalLink label="Privacy Policy" url={PRIVACY_URL} />
      </div>
      <label className="flex max-w-[400px] items-start gap-2 text-left text-sm">
        <Checkbox id="accept-terms" className="mt-[3px]" checked={ticked} onCheckedChange={(checked) => onTick(checked)} />
        I agree to the Terms of Service and acknowledge the Privacy Policy.
      </label>
      {error !== null && (
        <p role="alert" data-slot="terms-error" className="max-w-[400px] text-xs text-red-600 dark:text-red-400">
          {error}
        </p>
      )}
    </div>
  );
}

function ShortcutRow({ label, accelerator }: { label: string; accelerator: string }) {
  return (
    <div className="flex items-center justify-between gap-4 py-1.5 text-sm">
      <span className="text-ink-dim">{label}</span>
      <kbd className="rounded-md border border-line bg-surface-raised px-2 py-0.5 font-sans text-xs font-medium text-ink">
        {formatShortcut(accelerator)}
      </kbd>
    </div>
  );
}

export interface Hotkeys {
  readonly hotkey: string;
  readonly composeHotkey: string;
}

export function WelcomeStep({ hotkey, composeHotkey }: Hotkeys) {
  return (
    <div className="flex flex-col items-center gap-4 text-center">
      <Logo height={28} />
      <p className="max-w-[400px] text-sm text-ink-dim">
        Capture a Slack thread or email on screen and get ready-to-send replies, or compose a polished message from a
        rough draft.
      </p>
      <div data-testid="welcome-shortcuts" className="w-full max-w-[320px]">
        <ShortcutRow label="Capture and reply" accelerator={hotkey} />
        <ShortcutRow label="Compose from scratch" accelerator={composeHotkey} />
      </div>
    </div>
  );
}

export function SignInStep({
  account,
  hotkeys,
  onSignIn,
  onSwitch,
  onCancel,
}: {
  account: AccountState;
  hotkeys: Hotkeys;
  onSignIn: () => void;
  onSwitch: (email: string) => void;
  onCancel: () => void;
}) {
  const signedIn = account.kind === "signed-in";
  return (
    <div className="flex flex-col items-center gap-4 text-center">
      <h2 className="text-lg font-semibold">{signedIn ? "You’re connected!" : "Connect your account"}</h2>
      {!signedIn && (
        <p className="max-w-[400px] text-sm text-ink-dim">
          Continue with Google so Quillory can generate replies through your server. You can also do this later in
          Settings.
        </p>
      )}
      {account.kind === "signed-in" && (
        <>
          <p data-testid="signed-in-as" className="text-sm text-ink-dim">
            Signed in as <span className="font-medium text-ink">{account.email}</span>
          </p>
          <div className="w-full max-w-[320px] rounded-xl border border-line bg-surface-raised p-3 text-left">
            <h3 className="text-sm font-medium">Start writing</h3>
            <p className="text-xs text-ink-dim">Use these shortcuts from any app:</p>
            <ShortcutRow label="Capture a conversation" accelerator={hotkeys.hotkey} />
            <ShortcutRow label="Polish a message from scratch" accelerator={hotkeys.composeHotkey} />
            <p className="text-xs text-ink-dim">You can change these anytime in Settings.</p>
          </div>
          <Button variant="secondary" size="sm" onClick={() => onSwitch(account.email)}>
            Switch account
          </Button>
          {account.failure && <SignInFailureMessage failure={account.failure} />}
        </>
      )}
      {account.kind === "signing-in" && (
        <div className="flex flex-col items-center gap-2">
          <p className="text-sm text-ink-dim">Complete sign-in in your browser…</p>
          <Button variant="secondary" size="sm" onClick={onCancel}>
            Cancel
          </Button>
        </div>
      )}
      {(account.kind === "loading" || account.kind === "signed-out") && (
        <>
          <GoogleSignInButton onClick={onSignIn} />
          {account.kind === "signed-out" && account.failure && <SignInFailureMessage failure={account.failure} />}
        </>
      )}
    </div>
  );
}
