import type { ReactElement } from "react";
import { Kbd } from "@/components/ui/kbd";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";

export interface HintProps {
  label: string;
  /** The key hint shown beside the label. */
  keys?: string;
  side?: "top" | "bottom" | "left" | "right";
  /** The control the tooltip belongs to. */
  children: ReactElement<Record<string, unknown>>;
}

/** A control's tooltip: its label, and the keys that do the same. */
export function Hint({ label, keys, side, children }: HintProps) {
  return (
    <Tooltip>
      <TooltipTrigger render={children} />
      <TooltipContent side={side}>
        <span className="inline-flex items-center gap-1.5">
          {label}
          {keys !== undefined && keys !== "" && (
            <Kbd className="border-surface/30 bg-surface/15 text-surface">{keys}</Kbd>
          )}
        </span>
      </TooltipContent>
    </Tooltip>
  );
}
