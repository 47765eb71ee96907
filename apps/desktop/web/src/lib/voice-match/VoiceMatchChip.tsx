import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import { explainVoiceMatch } from "./explain";
import type { VoiceMatchResult } from "./match";

export interface VoiceMatchChipProps {
  result: VoiceMatchResult | null | undefined;
  visible: boolean;
}

/** The small "Sounds like you" / "Voice match n/m" chip in a reply card's header. */
export function VoiceMatchChip({ result, visible }: VoiceMatchChipProps) {
  const reducedMotion = usePageReducedMotion();
  if (!visible || result === null || result === undefined) return null;
  const { basis, matches, differs, description } = explainVoiceMatch(result);
  return (
    <Tooltip>
      <TooltipTrigger
        render={
          <button
            type="button"
            aria-label={description}
            data-slot="voice-match-chip"
            data-status={result.status}
            // The chip sits on a card that copies on click: explaining must not copy.
            onClick={(event) => event.stopPropagation()}
            className={cn(
              "inline-flex h-5 shrink-0 items-center rounded-sm px-1.5 text-[10px] font-medium whitespace-nowrap outline-none focus-visible:ring-[3px] focus-visible:ring-brand/40",
              result.status === "full"
                ? "bg-brand-subtle text-brand"
                : "bg-amber-100 text-amber-700 dark:bg-amber-400/15 dark:text-amber-300",
              !reducedMotion && "animate-chip-in",
            )}
          />
        }
      >
        {result.label}
      </TooltipTrigger>
      <TooltipContent className="max-w-64">
        <span className="block">{basis}</span>
        <span className="block">{matches}</span>
        {differs !== undefined && <span className="block">{differs}</span>}
      </TooltipContent>
    </Tooltip>
  );
}
