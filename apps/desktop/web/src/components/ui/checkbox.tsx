import { Checkbox as BaseCheckbox } from "@base-ui/react/checkbox";
import { Check } from "@phosphor-icons/react";
import type { ComponentProps } from "react";
import { cn } from "@/lib/cn";

export type CheckboxProps = Omit<ComponentProps<typeof BaseCheckbox.Root>, "className"> & { className?: string };

export function Checkbox({ className, ...props }: CheckboxProps) {
  return (
    <BaseCheckbox.Root
      className={cn(
        "relative inline-flex size-[13px] shrink-0 items-center justify-center rounded-sm border border-line-strong bg-surface-raised shadow-xs outline-none transition-colors",
        // The box is tiny; the pointer target reaches well beyond it.
        "before:absolute before:-inset-x-3 before:-inset-y-2 before:content-['']",
        "focus-visible:ring-[3px] focus-visible:ring-brand/40 data-checked:border-brand-solid data-checked:bg-brand-solid data-disabled:cursor-not-allowed data-disabled:opacity-50",
        className,
      )}
      {...props}
    >
      <BaseCheckbox.Indicator className="flex text-on-brand data-unchecked:hidden">
        <Check size={9} weight="bold" />
      </BaseCheckbox.Indicator>
    </BaseCheckbox.Root>
  );
}
