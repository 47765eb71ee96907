import type { ReactNode } from "react";
import { cn } from "@/lib/cn";

/** A settings row: the right-aligned label in its own column, the controls beside it. */
export function Row({ label, children, className }: { label: string; children: ReactNode; className?: string }) {
  return (
    <div className={cn("grid grid-cols-[128px_minmax(0,1fr)] items-start gap-3", className)}>
      <span className="pt-1 text-right text-sm text-ink-dim">{label}</span>
      <div className="flex min-w-0 flex-col gap-1.5">{children}</div>
    </div>
  );
}

/** A checkbox with its caption; clicking the caption toggles it too. */
export function CheckRow({ children }: { children: ReactNode }) {
  return <label className="flex min-h-7 cursor-default items-center gap-2 text-sm text-ink">{children}</label>;
}

export function Note({ children, className }: { children: ReactNode; className?: string }) {
  return <p className={cn("text-xs text-ink-dim", className)}>{children}</p>;
}

export function ErrorLine({ children }: { children: ReactNode }) {
  return (
    <p role="alert" className="text-xs text-destructive">
      {children}
    </p>
  );
}
