import { cva, type VariantProps } from "class-variance-authority";
import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

export const buttonVariants = cva(
  "inline-flex shrink-0 items-center justify-center gap-1.5 whitespace-nowrap rounded-md font-medium outline-none transition-colors focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:pointer-events-none disabled:opacity-50 [&_svg]:shrink-0",
  {
    variants: {
      variant: {
        default: "bg-brand-solid text-on-brand active:brightness-90",
        secondary: "border border-line bg-surface-raised text-ink active:bg-surface-hover",
        outline:
          "border border-line bg-transparent text-ink-dim hover:bg-surface-hover hover:text-ink active:bg-surface-hover active:text-ink",
        ghost: "text-ink-dim hover:bg-surface-hover hover:text-ink",
        destructive: "bg-destructive text-white focus-visible:ring-destructive/40 active:brightness-90",
      },
      size: {
        default: "h-8 px-3 text-sm [&_svg]:size-3.5",
        sm: "h-7 px-2.5 text-xs [&_svg]:size-3",
        icon: "size-7 [&_svg]:size-3.5",
        "icon-sm": "size-5 [&_svg]:size-3",
        "icon-lg": "size-12 [&_svg]:size-5",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export type ButtonProps = ComponentProps<"button"> & VariantProps<typeof buttonVariants>;

export function Button({ className, variant, size, type = "button", ...props }: ButtonProps) {
  return <button type={type} className={cn(buttonVariants({ variant, size }), className)} {...props} />;
}
