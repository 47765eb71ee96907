import { cva, type VariantProps } from "class-variance-authority";
import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

const kbdVariants = cva(
  "inline-flex h-4 min-w-4 items-center justify-center rounded-sm border px-1 font-sans text-[10px] font-medium",
  {
    variants: {
      tone: {
        default: "border-line bg-surface/60 text-ink-dim",
        // Inside a tooltip, which is drawn in ink: the chip turns light on dark.
        tooltip: "border-surface/30 bg-surface/15 text-surface",
      },
    },
    defaultVariants: { tone: "default" },
  },
);

/** A keyboard-hint chip, usually holding `formatShortcut` output. */
export function Kbd({ className, tone, ...props }: ComponentProps<"kbd"> & VariantProps<typeof kbdVariants>) {
  return <kbd data-slot="kbd" className={cn(kbdVariants({ tone }), className)} {...props} />;
}
