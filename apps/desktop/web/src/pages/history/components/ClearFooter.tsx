import { useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Kbd } from "@/components/ui/kbd";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { clearHistory, tellHistoryDeleted } from "@/lib/history";
import { clearLearnedVoice } from "@/lib/learned-voice";
import { isMac } from "@/lib/platform";
import { useClearQuestion } from "@/lib/use-clear-question";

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
    // The popup must not save a cleared draft back into the emptied history;
    // one it never stored stays on its screen.
    const [cleared] = results;
    if (cleared.status === "fulfilled" && cleared.value.length > 0) void tellHistoryDeleted(cleared.value).catch(() => {});
    running.current = false;
    setClearing(false);
    // On a failure the question stays, so the user can try again.
    if (results.every((r) => r.status === "fulfilled")) setConfirming(false);
  };
  const question = useRef<HTMLDivElement | null>(null);
  const { onConfirmClick } = useClearQuestion({
    open: confirming,
    root: question,
    busy: () => running.current,
    confirm: () => void clear(),
    close: () => setConfirming(false),
  });

  if (!confirming) {
    return (
      <Button variant="ghost" size="sm" className="w-full" onClick={() => setConfirming(true)}>
        Clear History
      </Button>
    );
  }
  const text = clearQuestion(count);
  return (
    <div ref={question} data-slot="clear-confirmation" className="flex items-center gap-1.5">
      <span className="min-w-0 flex-1 truncate text-xs text-ink" title={`${text} Learned voice will also be cleared.`}>
        {text}
      </span>
      <Tooltip>
        <TooltipTrigger
          render={
            <Button
              variant="ghost"
              size="sm"
              data-question-action="cancel"
              disabled={clearing}
              onClick={() => setConfirming(false)}
            />
          }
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
          render={
            <Button
              variant="destructive"
              size="sm"
              data-question-action="confirm"
              disabled={clearing}
              onClick={onConfirmClick}
            />
          }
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
