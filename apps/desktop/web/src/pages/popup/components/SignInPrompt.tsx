import { CheckCircle, User } from "@phosphor-icons/react";
import { Button } from "@/components/ui/button";
import { GoogleSignInButton } from "@/components/ui/google-sign-in-button";
import type { SignInState } from "../signin";

export interface SignInPromptProps {
  state: SignInState;
  context: "capture" | "compose";
  onSignIn: () => void;
  onGenerate: () => void;
}

export function SignInPrompt({ state, context, onSignIn, onGenerate }: SignInPromptProps) {
  const saved = context === "capture" ? "Your capture is saved." : "Your draft is saved.";
  const look =
    state === "ready"
      ? { title: "Ready to generate", text: "You're signed in. Generate when you're ready." }
      : state === "expired"
        ? { title: "Session expired", text: `${saved} Sign in again to keep generating replies.` }
        : { title: "Sign in to generate replies", text: `${saved} Sign in and Quillory picks up where you left off.` };
  return (
    <div data-slot="sign-in-prompt" data-state={state} className="flex flex-col items-center gap-2 px-6 py-8 text-center">
      {state === "ready" ? (
        <CheckCircle size={28} className="text-brand" aria-hidden />
      ) : (
        <User size={28} className="text-ink-faint" aria-hidden />
      )}
      <h3 className="text-sm font-semibold text-ink">{look.title}</h3>
      <p className="max-w-72 text-xs text-ink-dim">{look.text}</p>
      {state === "ready" ? (
        <Button size="sm" className="mt-1" onClick={onGenerate}>
          Generate
        </Button>
      ) : (
        <GoogleSignInButton className="mt-1" onClick={onSignIn} />
      )}
    </div>
  );
}
