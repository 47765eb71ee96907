import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

/** A keyboard-hint chip, usually holding `formatShortcut` output. */
export function Kbd({ className, ...props }: ComponentProps<"kbd">) {
  return (
    <kbd
      className={cn(
        "inline-flex h-4 min-w-4 items-center justify-center rounded-sm border border-line bg-surface/60 px-1 font-sans text-[10px] font-medium text-ink-dim",
        className,
      )}
      {...props}
    />
  );
}
