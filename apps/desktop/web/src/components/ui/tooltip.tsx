import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import { Fragment, type ReactElement, type ReactNode } from "react";
import { cn } from "@/lib/cn";
import { Kbd } from "./kbd";

/** Shares the opening delay between the tooltips of a page. */
export function TooltipProvider({ children }: { children: ReactNode }) {
  return <BaseTooltip.Provider delay={150}>{children}</BaseTooltip.Provider>;
}

export const Tooltip = BaseTooltip.Root;
export const TooltipTrigger = BaseTooltip.Trigger;

export interface TooltipContentProps {
  children: ReactNode;
  side?: "top" | "bottom" | "left" | "right";
  sideOffset?: number;
  className?: string;
}

export function TooltipContent({ children, side = "top", sideOffset = 6, className }: TooltipContentProps) {
  return (
    <BaseTooltip.Portal>
      <BaseTooltip.Positioner side={side} sideOffset={sideOffset} className="z-50">
        <BaseTooltip.Popup
          data-slot="tooltip-content"
          className={cn(
            "relative origin-(--transform-origin) rounded-md bg-ink px-2 py-1 text-[10px] font-medium text-surface shadow-sm",
            "transition-[opacity,scale] duration-150 data-ending-style:scale-95 data-ending-style:opacity-0 data-starting-style:scale-95 data-starting-style:opacity-0 motion-off:transition-none",
            className,
          )}
        >
          <BaseTooltip.Arrow className="size-2 rotate-45 bg-ink data-[side=bottom]:-top-1 data-[side=left]:-right-1 data-[side=right]:-left-1 data-[side=top]:-bottom-1" />
          {children}
        </BaseTooltip.Popup>
      </BaseTooltip.Positioner>
    </BaseTooltip.Portal>
  );
}

export interface HintProps {
  label: ReactNode;
  /** The keys that do the same as the control; several read "A or B". */
  keys?: string | readonly string[];
  side?: TooltipContentProps["side"];
  /** Opening delay in ms when this control should wait longer than the page's. */
  delay?: number;
  /** Keeps the control but shows no tooltip, e.g. while the action is not available. */
  disabled?: boolean;
  className?: string;
  /** The control the tooltip belongs to; it keeps its own accessible name. */
  children: ReactElement<Record<string, unknown>>;
}

/** A control's tooltip: what it does, and the keys that do the same. */
export function Hint({ label, keys, side, delay, disabled = false, className, children }: HintProps) {
  const chips = (typeof keys === "string" ? [keys] : (keys ?? [])).filter((key) => key !== "");
  return (
    <Tooltip disabled={disabled}>
      <TooltipTrigger delay={delay} render={children} />
      <TooltipContent side={side} className={className}>
        <span className="inline-flex items-center gap-1.5">
          {label}
          {chips.map((key, i) => (
            <Fragment key={key}>
              {i > 0 && "or"}
              <Kbd tone="tooltip">{key}</Kbd>
            </Fragment>
          ))}
        </span>
      </TooltipContent>
    </Tooltip>
  );
}
