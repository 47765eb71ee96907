import { memo } from "react";
import { cn } from "@/lib/cn";
import type { PopupMode } from "../state";
import { Hint } from "@/components/ui/tooltip";

export interface ModeToggleProps {
  mode: PopupMode;
  onModeChange: (mode: PopupMode) => void;
  shortcut?: string;
  disabled?: boolean;
}

/**
 * A switch between steering the suggestions and polishing one's own draft; on
 * means My Draft. Memoised: the composer around it renders whenever a request
 * starts or ends.
 */
export const ModeToggle = memo(function ModeToggle({ mode, onModeChange, shortcut, disabled = false }: ModeToggleProps) {
  const draft = mode === "draft";
  const name = draft ? "Switch to Steer mode" : "Switch to My Draft mode";
  return (
    <Hint label={name} keys={shortcut}>
      <button
        type="button"
        role="switch"
        aria-checked={draft}
        aria-label={name}
        disabled={disabled}
        data-slot="mode-toggle"
        onClick={() => onModeChange(draft ? "steer" : "draft")}
        className="inline-flex h-7 items-center gap-1.5 rounded-md px-1.5 text-xs font-medium text-ink outline-none hover:bg-surface-hover focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:opacity-50"
      >
        <span
          aria-hidden
          className={cn(
            "relative inline-flex h-3.5 w-6 shrink-0 rounded-full transition-colors",
            draft ? "bg-brand-solid" : "bg-line-strong",
          )}
        >
          <span
            className={cn(
              "absolute top-0.5 size-2.5 rounded-full bg-white shadow-xs transition-[left] motion-off:transition-none",
              draft ? "left-3" : "left-0.5",
            )}
          />
        </span>
        <span>{draft ? "My Draft" : "Steer"}</span>
      </button>
    </Hint>
  );
});
