import { memo } from "react";
import { cn } from "@/lib/cn";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import type { AlternativeItem } from "../state";

export interface AlternativesProps {
  alternatives: readonly (AlternativeItem | undefined)[];
  onChoose: (text: string) => void;
}

/** Other directions the service offers; each one is usable once its own stream is done. */
export const Alternatives = memo(function Alternatives({ alternatives, onChoose }: AlternativesProps) {
  const reduced = usePageReducedMotion();
  const shown = alternatives.filter((alt): alt is AlternativeItem => alt !== undefined && alt.text.trim() !== "");
  if (shown.length === 0) return null;
  return (
    <section aria-label="Try another direction" data-slot="alternatives" className="flex flex-col gap-1.5">
      <h3 className="text-[11px] font-medium text-ink-dim">Try another direction</h3>
      {shown.map((alt, i) => (
        <button
          key={i}
          type="button"
          disabled={!alt.done}
          onClick={() => onChoose(alt.text)}
          style={reduced ? undefined : { animationDelay: `${Math.min(i, 2) * 40}ms` }}
          className={cn(
            !reduced && "animate-card-in [animation-fill-mode:both]",
            "rounded-md border border-line px-2.5 py-1.5 text-left text-xs text-ink outline-none hover:bg-surface-hover focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:opacity-60",
          )}
        >
          <span dir="auto" className="line-clamp-2 text-start">
            {alt.text}
            {!alt.done && <span aria-hidden>▍</span>}
          </span>
        </button>
      ))}
    </section>
  );
});
