import { CloudSlash, TextStrikethrough, Warning, type Icon } from "@phosphor-icons/react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/cn";
import type { Failure } from "../state";

export interface ErrorCardProps {
  failure: Failure;
  /** Finished replies above the card; they stay usable. */
  partialCount: number;
  /** Replies above the card that were cut off mid-stream; Retry replaces them. */
  cutCount?: number;
  /** Left out where nothing can be retried. */
  onRetry?: () => void;
  onOpenSettings: () => void;
  onCaptureAgain: () => void;
  onDismiss: () => void;
}

type Tone = "red" | "amber" | "neutral";
type Action = "retry" | "settings" | "capture" | "close";

interface Look {
  icon: Icon;
  tone: Tone;
  title: string;
  text: string;
  actions: Action[];
}

function lookOf(failure: Failure, partialCount: number, cutCount: number): Look {
  const retryWhenRetryable: Action[] = failure.retryable ? ["retry"] : [];
  switch (failure.kind) {
    case "network":
      return {
        icon: CloudSlash,
        tone: "red",
        title: "Can't reach the server",
        text: "Check your internet connection, or try again in a moment.",
        actions: ["retry", "settings"],
      };
    case "limit":
      return { icon: Warning, tone: "amber", title: "Rate limit reached", text: failure.message, actions: ["retry"] };
    case "provider":
      return partialCount > 0
        ? {
            icon: Warning,
            tone: "red",
            title: "Generation was interrupted",
            text: "What finished above is still usable. Retry replaces all replies.",
            actions: ["retry"],
          }
        : {
            icon: Warning,
            tone: "red",
            title: "Generation failed",
            text: "The AI service had a problem. This usually clears up on retry.",
            // Some text was shown, if only cut off: Retry is the way to a whole reply.
            actions: cutCount > 0 ? ["retry"] : retryWhenRetryable,
          };
    case "no-text":
      return {
        icon: TextStrikethrough,
        tone: "neutral",
        title: "No message to reply to",
        text: "Capture more of the conversation, including a message from the other person.",
        actions: ["capture", "close"],
      };
    case "invalid-draft":
      return {
        icon: TextStrikethrough,
        tone: "neutral",
        title: "Add a little more context",
        text: "Write what you want to say, even roughly, then try again.",
        actions: [],
      };
    // A missing sign-in shows the sign-in prompt instead; if one gets here it reads as a plain failure.
    case "auth":
    case "unknown":
      return { icon: Warning, tone: "red", title: "Something went wrong", text: failure.message, actions: retryWhenRetryable };
  }
}

const TONES: Record<Tone, string> = {
  red: "text-destructive",
  amber: "text-amber-600 dark:text-amber-400",
  neutral: "text-ink-dim",
};

export function ErrorCard({
  failure,
  partialCount,
  cutCount = 0,
  onRetry,
  onOpenSettings,
  onCaptureAgain,
  onDismiss,
}: ErrorCardProps) {
  const { icon: IconOf, tone, title, text, actions } = lookOf(failure, partialCount, cutCount);
  const shown = actions.filter((action) => action !== "retry" || onRetry !== undefined);
  return (
    <div
      role="alert"
      data-slot="error-card"
      data-kind={failure.kind}
      title={failure.code}
      className="flex gap-3 rounded-lg border border-line bg-surface-raised p-3"
    >
      <IconOf size={18} className={cn("mt-0.5 shrink-0", TONES[tone])} aria-hidden />
      <div className="flex min-w-0 flex-col gap-1">
        <h3 className="text-sm font-semibold text-ink">{title}</h3>
        {text !== "" && <p className="text-xs break-words text-ink-dim">{text}</p>}
        {shown.length > 0 && (
          <div className="mt-1 flex gap-2">
            {shown.map((action) => {
              switch (action) {
                case "retry":
                  return (
                    <Button key={action} size="sm" onClick={onRetry}>
                      Retry
                    </Button>
                  );
                case "settings":
                  return (
                    <Button key={action} size="sm" variant="secondary" onClick={onOpenSettings}>
                      Open Settings
                    </Button>
                  );
                case "capture":
                  return (
                    <Button key={action} size="sm" onClick={onCaptureAgain}>
                      Capture again
                    </Button>
                  );
                case "close":
                  return (
                    <Button key={action} size="sm" variant="secondary" onClick={onDismiss}>
                      Close
                    </Button>
                  );
              }
            })}
          </div>
        )}
      </div>
    </div>
  );
}
