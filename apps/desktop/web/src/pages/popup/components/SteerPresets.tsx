import { Check } from "@phosphor-icons/react";
import { memo } from "react";
import { cn } from "@/lib/cn";
import { STEER_PRESETS } from "../steer";

export interface SteerPresetsProps {
  selected: readonly string[];
  onChange: (presets: string[]) => void;
  disabled: boolean;
}

/** Pill toggles that steer every request; several may be on. */
export const SteerPresets = memo(function SteerPresets({ selected, onChange, disabled }: SteerPresetsProps) {
  const toggle = (value: string) =>
    onChange(selected.includes(value) ? selected.filter((v) => v !== value) : [...selected, value]);
  return (
    <div role="group" aria-label="Steer presets" className="flex flex-wrap gap-1.5">
      {STEER_PRESETS.map(({ label, value }) => {
        const on = selected.includes(value);
        return (
          <button
            key={value}
            type="button"
            aria-pressed={on}
            disabled={disabled}
            onClick={() => toggle(value)}
            className={cn(
              "inline-flex h-6 items-center rounded-full border px-2.5 text-xs font-medium outline-none transition-colors focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:pointer-events-none disabled:opacity-50",
              on ? "border-brand bg-brand-subtle text-brand" : "border-line text-ink-dim hover:bg-surface-hover hover:text-ink",
            )}
          >
            <span
              aria-hidden
              className={cn(
                "inline-flex overflow-hidden transition-[width,margin] duration-150 motion-off:transition-none",
                on ? "mr-1 w-3" : "w-0",
              )}
            >
              <Check size={12} weight="bold" />
            </span>
            {label}
          </button>
        );
      })}
    </div>
  );
});
