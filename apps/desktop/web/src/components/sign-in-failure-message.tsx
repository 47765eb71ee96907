import { cn } from "@/lib/cn";
import type { SignInFailure } from "@/lib/auth/sign-in";

const FIXED_TEXTS: Partial<Record<SignInFailure["code"], string>> = {
  timeout: "Sign-in timed out. Try again.",
  no_browser: "Couldn't open your browser. Set a default browser, then try again.",
  port_unavailable: "Another app is using Quillory's sign-in port. Quit it, then try again.",
};

/** What a failed sign-in shows; null when it shows nothing (a cancel). */
export function signInFailureText(failure: SignInFailure): string | null {
  if (failure.code === "cancelled") return null;
  if (failure.code === "rejected") return failure.message;
  return FIXED_TEXTS[failure.code] ?? `Sign-in failed: ${failure.message}`;
}

export function SignInFailureMessage({ failure, className }: { failure: SignInFailure; className?: string }) {
  const text = signInFailureText(failure);
  if (text === null) return null;
  return (
    <p
      role="alert"
      data-slot="sign-in-failure"
      className={cn(
        "max-w-[340px] text-xs",
        failure.code === "rejected" ? "text-ink-dim" : "text-red-600 dark:text-red-400",
        className,
      )}
    >
      {text}
    </p>
  );
}
