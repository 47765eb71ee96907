import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

export const fieldClasses =
  "w-full rounded-md border border-line bg-surface-raised px-2.5 text-sm text-ink outline-none transition-[border-color,box-shadow] select-text placeholder:text-ink-dim focus:border-brand focus:ring-[3px] focus:ring-brand/40 disabled:cursor-not-allowed disabled:opacity-50";

// Text fields follow what is typed in them: Arabic or Hebrew runs right to left.
export function Input({ className, type = "text", ...props }: ComponentProps<"input">) {
  return <input type={type} dir="auto" className={cn(fieldClasses, "h-8", className)} {...props} />;
}
