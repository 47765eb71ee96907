import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Kbd } from "@/components/ui/kbd";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { clearHistory } from "@/lib/history";
import { clearLearnedVoice } from "@/lib/learned-voice";
import { isMac } from "@/lib/platform";

const tipKbd = "border-surface/30 bg-surface/15 text-surface";

export function clearQuestion(count: number): string {
  return `Clear ${count} session${count === 1 ? "" : "s"}?`;
}

/**
 * "Clear History", which asks first in a one-line confirmation. Clearing
 * also forgets the learned voice, since it was learned from these sessions.
 */
export function ClearFooter({ count }: { count: number }) {
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  const running = useRef(false);

  const clear = async () => {
    if (running.current) return;
    running.current = true;
    setClearing(true);
    const results = await Promise.allSettled([clearHistory(), clearLearnedVoice()]);
    running.current = false;
    setClearing(false);
    // On a failure the question stays, so the user can try again.
    if (results.every((r) => r.status === "fulfilled")) setConfirming(false);
  };
  const clearRef = useRef(clear);
  clearRef.current = clear;

  useEffect(() => {
    if (!confirming) return;
    // Before every other handler: Escape here must not also hide the window.
    const onKey = (event: KeyboardEvent) => {
      const confirm = event.key === "Enter" || (isMac && event.metaKey && event.key === "Backspace");
      if (event.key !== "Escape" && !confirm) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape") {
        if (!running.current) setConfirming(false);
      } else {
        void clearRef.current();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [confirming]);

  if (!confirming) {
    return (
      <Button variant="ghost" size="sm" className="w-full" onClick={() => setConfirming(true)}>
        Clear History
      </Button>
    );
  }
  const question = clearQuestion(count);
  return (
    <div data-slot="clear-confirmation" className="flex items-center gap-1.5">
      <span className="min-w-0 flex-1 truncate text-xs text-ink" title={`${question} Learned voice will also be cleared.`}>
        {question}
      </span>
      <Tooltip>
        <TooltipTrigger
          render={<Button variant="ghost" size="sm" disabled={clearing} onClick={() => setConfirming(false)} />}
        >
          Cancel
        </TooltipTrigger>
        <TooltipContent>
          <span className="inline-flex items-center gap-1.5">
            Cancel <Kbd className={tipKbd}>Esc</Kbd>
          </span>
        </TooltipContent>
      </Tooltip>
      <Tooltip>
        <TooltipTrigger
          render={<Button variant="destructive" size="sm" disabled={clearing} onClick={() => void clear()} />}
        >
          Clear
        </TooltipTrigger>
        <TooltipContent>
          <span className="inline-flex items-center gap-1.5">
            Clear history and learned voice <Kbd className={tipKbd}>Enter</Kbd>
            {isMac && (
              <>
                or <Kbd className={tipKbd}>⌘⌫</Kbd>
              </>
            )}
          </span>
        </TooltipContent>
      </Tooltip>
    </div>
  );
}
