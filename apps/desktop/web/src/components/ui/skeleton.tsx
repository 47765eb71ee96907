import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

/** A placeholder block with a shimmer sweeping across it while content loads. */
export function Skeleton({ className, ...props }: ComponentProps<"div">) {
  return (
    <div aria-hidden className={cn("relative overflow-hidden rounded-md bg-surface-hover", className)} {...props}>
      <span className="absolute inset-0 -translate-x-full animate-shimmer bg-linear-to-r from-transparent via-white/40 to-transparent motion-off:hidden dark:via-white/[0.07]" />
    </div>
  );
}
