import { Smiley, SmileyAngry, SmileyMeh, SmileySad, SmileyWink, type Icon } from "@phosphor-icons/react";
import { useCallback, useRef, useState, type KeyboardEvent } from "react";
import { Button } from "@/components/ui/button";
import { Textarea } from "@/components/ui/textarea";
import { track } from "@/lib/analytics";
import { LIMITS, sendFeedback } from "@/lib/api";
import { cn } from "@/lib/cn";
import { getVersion, invoke } from "@/shell";
import { COUNTER_AFTER, feedbackBody, platformValue, RATING_LABELS, stepRating, type Rating } from "./form-logic";
import { FormError, Spinner, SuccessView, useFormWindow, type FormStatus } from "./form-parts";

const RATING_ICONS: readonly Icon[] = [SmileyAngry, SmileySad, SmileyMeh, Smiley, SmileyWink];
const RATINGS = RATING_LABELS.map((label, i) => ({ value: (i + 1) as Rating, label, icon: RATING_ICONS[i]! }));

interface RatingGroupProps {
  readonly value: Rating | null;
  readonly onChange: (rating: Rating) => void;
  /** The rating being sent: it can be looked at, not changed. */
  readonly readOnly: boolean;
}

function RatingGroup({ value, onChange, readOnly }: RatingGroupProps) {
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);
  const choose = (rating: Rating) => {
    if (!readOnly) onChange(rating);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    event.preventDefault();
    if (readOnly) return;
    const next = stepRating(value, event.key === "ArrowRight" ? 1 : -1);
    onChange(next);
    buttons.current[next - 1]?.focus();
  };
  return (
    <div role="radiogroup" aria-label="Rating" aria-readonly={readOnly} className="flex gap-2" onKeyDown={onKeyDown}>
      {RATINGS.map(({ value: rating, label, icon: Face }) => {
        const chosen = value === rating;
        return (
          <button
            key={rating}
            ref={(node) => {
              buttons.current[rating - 1] = node;
            }}
            type="button"
            role="radio"
            aria-checked={chosen}
            // One stop in the tab order: the chosen face, or the first while none is.
            tabIndex={chosen || (value === null && rating === 1) ? 0 : -1}
            onClick={() => choose(rating)}
            className={cn(
              "flex flex-1 flex-col items-center gap-1 rounded-md border border-line bg-surface-raised py-2 text-ink-dim outline-none transition-colors hover:bg-surface-hover focus-visible:ring-[3px] focus-visible:ring-brand/40",
              chosen && "border-brand text-ink ring-[3px] ring-brand/40",
            )}
          >
            <Face size={20} weight={chosen ? "fill" : "regular"} aria-hidden className={cn(chosen && "text-brand")} />
            <span className="text-[10px] leading-none">{label}</span>
          </button>
        );
      })}
    </div>
  );
}

export function FeedbackPage() {
  const [status, setStatus] = useState<FormStatus>("idle");
  const [rating, setRating] = useState<Rating | null>(null);
  const [message, setMessage] = useState("");
  const [error, setError] = useState<string | null>(null);
  // The state as of the last render is too late for a second click in the same tick.
  const sending = useRef(false);

  const reset = useCallback(() => {
    sending.current = false;
    setStatus("idle");
    setRating(null);
    setMessage("");
    setError(null);
  }, []);
  const { hide, begin, finish } = useFormWindow({
    title: "Give Feedback",
    showEvent: "feedback-show",
    hideCommand: "hide_feedback",
    reset,
  });

  const send = async () => {
    if (rating === null || status !== "idle" || sending.current) return;
    const current = begin();
    sending.current = true;
    setStatus("submitting");
    setError(null);
    const appVersion = await getVersion().catch(() => undefined);
    const result = await sendFeedback(feedbackBody(rating, message, appVersion, platformValue(navigator.userAgent)));
    if (!current()) return;
    sending.current = false;
    if (result.ok) {
      track({ name: "feedback_submitted" });
      setStatus("success");
      finish();
    } else {
      setStatus("idle");
      setError(result.message);
    }
  };

  if (status === "success") return <SuccessView text="Thanks for the feedback!" />;
  // What is being sent stays as it was sent: anything typed now would be
  // emptied with the sent form a moment later.
  const sendingNow = status === "submitting";

  return (
    <main data-slot="feedback-form" data-status={status} className="flex h-full flex-col gap-4 bg-surface p-5">
      <header className="flex flex-col gap-0.5">
        <h1 className="text-sm font-semibold text-ink">Give Feedback</h1>
        <p className="text-xs text-ink-dim">How's Quillory working for you?</p>
      </header>
      <RatingGroup value={rating} onChange={setRating} readOnly={sendingNow} />
      <div className="flex min-h-0 flex-1 flex-col gap-1">
        <Textarea
          aria-label="Message"
          rows={4}
          maxLength={LIMITS.feedbackMessage}
          placeholder="What's working? What's not?"
          readOnly={sendingNow}
          value={message}
          onChange={(event) => setMessage(event.target.value)}
          className="min-h-0 flex-1"
        />
        {message.length > COUNTER_AFTER && (
          <p data-slot="message-counter" className="text-right text-[10px] text-ink-dim">
            {message.length}/{LIMITS.feedbackMessage}
          </p>
        )}
      </div>
      <FormError text={error} />
      <footer className="flex items-center justify-between gap-2">
        <Button variant="ghost" size="sm" onClick={() => void invoke("open_report_issue").catch(() => {})}>
          Report an issue
        </Button>
        <div className="flex items-center gap-2">
          <Button variant="secondary" onClick={hide}>
            Cancel
          </Button>
          <Button disabled={rating === null || status !== "idle"} onClick={() => void send()}>
            {status === "submitting" && <Spinner />}
            Send Feedback
          </Button>
        </div>
      </footer>
    </main>
  );
}
