import { Select } from "@base-ui/react/select";
import { CaretDown, CaretUp, Check } from "@phosphor-icons/react";
import type { ReactNode } from "react";
import { cn } from "@/lib/cn";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import {
  customToneId,
  MY_VOICE,
  MY_VOICE_ENTRY,
  PRESETS,
  presetToneId,
  TONE_PRESETS,
  toneLabel,
  type CustomTone,
  type ToneId,
} from "@/lib/tones";

export interface ToneSelectProps {
  value: ToneId;
  customTones: readonly CustomTone[];
  onChange: (toneId: ToneId) => void;
  disabled?: boolean;
  className?: string;
}

function ToneItem({ value, label, description }: { value: ToneId; label: string; description?: string }) {
  return (
    <Select.Item
      value={value}
      data-slot="tone-item"
      className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 outline-none select-none data-highlighted:bg-surface-hover"
    >
      <span className="flex min-w-0 flex-1 flex-col">
        <Select.ItemText className="truncate text-xs text-ink">{label}</Select.ItemText>
        {description !== undefined && <span className="text-[10px] text-ink-dim">{description}</span>}
      </span>
      <Select.ItemIndicator className="shrink-0 text-brand">
        <Check size={12} weight="bold" />
      </Select.ItemIndicator>
    </Select.Item>
  );
}

const Separator = () => <Select.Separator data-slot="tone-separator" className="my-1 h-px bg-line" />;

function ScrollArrow({ children, direction }: { children: ReactNode; direction: "up" | "down" }) {
  const Arrow = direction === "up" ? Select.ScrollUpArrow : Select.ScrollDownArrow;
  return (
    <Arrow
      className={cn(
        "absolute z-10 flex h-4 w-full items-center justify-center bg-surface-raised text-ink-dim",
        direction === "up" ? "top-0" : "bottom-0",
      )}
    >
      {children}
    </Arrow>
  );
}

/** The tone menu of the popup and Settings. */
export function ToneSelect({ value, customTones, onChange, disabled = false, className }: ToneSelectProps) {
  const reducedMotion = usePageReducedMotion();
  const label = toneLabel(value, customTones);
  return (
    <Select.Root<ToneId>
      value={value}
      disabled={disabled}
      onValueChange={(next) => {
        if (next !== null) onChange(next);
      }}
    >
      <Select.Trigger
        aria-label="Tone"
        data-slot="tone-trigger"
        className={cn(
          "inline-flex h-7 max-w-36 items-center gap-1 rounded-md px-2 text-sm font-medium text-ink outline-none",
          "hover:bg-surface-hover focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:opacity-50",
          className,
        )}
      >
        {/* Keyed by value so a change replays the fade-in. */}
        <span key={value} className={cn("truncate", !reducedMotion && "animate-card-in")}>
          {label}
        </span>
        <Select.Icon className="shrink-0 text-ink-dim">
          <CaretDown size={12} />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Positioner side="top" align="start" sideOffset={4} className="z-50 outline-none">
          <Select.Popup
            data-slot="tone-menu"
            className="relative min-w-44 origin-(--transform-origin) rounded-md border border-line bg-surface-raised shadow-md outline-none"
          >
            <ScrollArrow direction="up">
              <CaretUp size={10} />
            </ScrollArrow>
            <Select.List className="max-h-(--available-height) overflow-y-auto p-1">
              <Select.Group data-slot="tone-group">
                <ToneItem value={MY_VOICE} label={MY_VOICE_ENTRY.label} description={MY_VOICE_ENTRY.description} />
              </Select.Group>
              <Separator />
              <Select.Group data-slot="tone-group">
                {TONE_PRESETS.map((preset) => (
                  <ToneItem key={preset} value={presetToneId(preset)} {...PRESETS[preset]} />
                ))}
              </Select.Group>
              {customTones.length > 0 && (
                <>
                  <Separator />
                  <Select.Group data-slot="tone-group">
                    {customTones.map((tone) => (
                      <ToneItem key={tone.id} value={customToneId(tone)} label={tone.name} />
                    ))}
                  </Select.Group>
                </>
              )}
            </Select.List>
            <ScrollArrow direction="down">
              <CaretDown size={10} />
            </ScrollArrow>
          </Select.Popup>
        </Select.Positioner>
      </Select.Portal>
    </Select.Root>
  );
}
