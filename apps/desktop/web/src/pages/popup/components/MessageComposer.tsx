import { ArrowUp, Paperclip } from "@phosphor-icons/react";
import { motion } from "motion/react";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode, type Ref } from "react";
import { ToneSelect } from "@/components/tone-select";
import { cn } from "@/lib/cn";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import type { CustomTone, ToneId } from "@/lib/settings";
import type { PopupMode } from "../state";
import { Hint } from "@/components/ui/tooltip";
import { ModeToggle } from "./ModeToggle";

// The tone menu is one of the costliest parts of the composer; memoised so
// that a composer render for another reason (a finished request enables the
// buttons) leaves it alone.
const ToneMenu = memo(ToneSelect);

/** The text area never reports less than its two-row minimum. */
export const COMPOSER_MIN_HEIGHT = 64;
const PLACEHOLDER_SECONDS = 0.3;

export interface MessageComposerProps {
  value: string;
  onValueChange: (value: string) => void;
  onSubmit: () => void;
  placeholder: string;
  submitLabel: string;
  submitShortcut?: string;
  submitDisabled?: boolean;
  disabled?: boolean;
  mode?: PopupMode;
  onModeChange?: (mode: PopupMode) => void;
  modeShortcut?: string;
  onAttach?: () => void;
  attachShortcut?: string;
  attachDisabled?: boolean;
  toneId?: ToneId;
  customTones?: readonly CustomTone[];
  onToneChange?: (toneId: ToneId) => void;
  accessories?: ReactNode;
  size?: "default" | "large";
  maxHeight?: number;
  /** The text area's height after each measurement, at least its minimum. */
  onHeightChange?: (height: number) => void;
  /** Raising it makes the composer measure and report again. */
  measurementKey?: number | string;
  textareaRef?: Ref<HTMLTextAreaElement>;
}

/**
 * The placeholder's characters slide in from the right, one after another.
 * Memoised: a render of every animated character is costly, and the page
 * renders the composer on each streamed change.
 */
const AnimatedPlaceholder = memo(function AnimatedPlaceholder({ text }: { text: string }) {
  const reducedMotion = usePageReducedMotion();
  if (reducedMotion) return <>{text}</>;
  const characters = [...text];
  // Half the time is spread over the start delays, half is each character's own slide.
  const each = PLACEHOLDER_SECONDS / 2;
  const step = characters.length > 1 ? each / (characters.length - 1) : 0;
  return (
    <>
      {characters.map((character, i) => (
        <motion.span
          key={i}
          className="inline-block whitespace-pre"
          initial={{ opacity: 0, x: 20 }}
          animate={{ opacity: 1, x: 0 }}
          transition={{ duration: each, delay: i * step, ease: "easeOut" }}
        >
          {character}
        </motion.span>
      ))}
    </>
  );
});

function assignRef<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === "function") ref(value);
  else if (ref !== null && ref !== undefined) ref.current = value;
}

export const MessageComposer = memo(function MessageComposer({
  value,
  onValueChange,
  onSubmit,
  placeholder,
  submitLabel,
  submitShortcut,
  submitDisabled = false,
  disabled = false,
  mode,
  onModeChange,
  modeShortcut,
  onAttach,
  attachShortcut,
  attachDisabled = false,
  toneId,
  customTones = [],
  onToneChange,
  accessories,
  size = "default",
  maxHeight = 120,
  onHeightChange,
  measurementKey,
  textareaRef,
}: MessageComposerProps) {
  const element = useRef<HTMLTextAreaElement | null>(null);
  const heightCallback = useRef(onHeightChange);
  heightCallback.current = onHeightChange;

  // Grow with the content up to maxHeight, then scroll.
  const measure = useCallback(() => {
    const area = element.current;
    if (area === null) return;
    area.style.height = "auto";
    const needed = Math.ceil(area.scrollHeight);
    const height = Math.min(needed, maxHeight);
    area.style.height = `${height}px`;
    area.style.overflowY = needed > maxHeight ? "auto" : "hidden";
    heightCallback.current?.(Math.max(height, COMPOSER_MIN_HEIGHT));
  }, [maxHeight]);

  useLayoutEffect(measure, [measure, value, measurementKey]);
  useEffect(() => {
    // Text measured before the web font arrived is measured again with it.
    let alive = true;
    void document.fonts?.ready.then(() => {
      if (alive) measure();
    });
    return () => {
      alive = false;
    };
  }, [measure]);

  const submitBlocked = disabled || submitDisabled;
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    // A key the popup's own keys already took (Enter copying the selected
    // card) is not a submit as well.
    if (event.nativeEvent.defaultPrevented) return;
    if (event.key !== "Enter" || event.shiftKey || event.metaKey || event.ctrlKey) return;
    // Enter that confirms an input-method composition is not a submit.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (!submitBlocked) onSubmit();
  };

  const large = size === "large";
  return (
    <div
      data-slot="message-composer"
      className={cn(
        "flex flex-col rounded-xl border border-line bg-surface-raised shadow-xs transition-[border-color,box-shadow] focus-within:border-brand focus-within:ring-[3px] focus-within:ring-brand/25",
        disabled && "opacity-60",
      )}
    >
      <div className="relative">
        {value === "" && (
          <div
            aria-hidden
            data-slot="composer-placeholder"
            className={cn(
              "pointer-events-none absolute inset-x-3 top-2.5 overflow-hidden text-ink-faint",
              large ? "font-content text-base" : "text-sm",
            )}
          >
            <AnimatedPlaceholder key={placeholder} text={placeholder} />
          </div>
        )}
        <textarea
          ref={(node) => {
            element.current = node;
            assignRef(textareaRef, node);
          }}
          rows={2}
          value={value}
          aria-label={placeholder}
          dir="auto"
          disabled={disabled}
          onChange={(event) => onValueChange(event.target.value)}
          onKeyDown={onKeyDown}
          onFocus={measure}
          style={{ minHeight: COMPOSER_MIN_HEIGHT }}
          className={cn(
            "block w-full resize-none overflow-hidden bg-transparent px-3 pt-2.5 pb-1 text-ink outline-none select-text",
            large ? "font-content text-base" : "font-content text-sm",
          )}
        />
      </div>
      <div className="flex items-center gap-1 px-1.5 pb-1.5">
        {mode !== undefined && onModeChange !== undefined && (
          <ModeToggle mode={mode} onModeChange={onModeChange} shortcut={modeShortcut} disabled={disabled} />
        )}
        {toneId !== undefined && onToneChange !== undefined && (
          <ToneMenu value={toneId} customTones={customTones} onChange={onToneChange} disabled={disabled} />
        )}
        {onAttach !== undefined && (
          <Hint label="Add more context" keys={attachShortcut}>
            <button
              type="button"
              aria-label="Add more captured context"
              data-slot="attach"
              disabled={attachDisabled}
              onClick={onAttach}
              className="inline-flex size-7 items-center justify-center rounded-md text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:pointer-events-none disabled:opacity-50"
            >
              <Paperclip size={14} />
            </button>
          </Hint>
        )}
        {accessories}
        <Hint label={submitLabel} keys={submitShortcut}>
          <button
            type="button"
            aria-label={submitLabel}
            data-slot="submit"
            disabled={submitBlocked}
            onClick={onSubmit}
            className="ml-auto inline-flex size-7 items-center justify-center rounded-full bg-brand-solid text-on-brand outline-none focus-visible:ring-[3px] focus-visible:ring-brand/40 active:brightness-90 disabled:pointer-events-none disabled:opacity-40"
          >
            <ArrowUp size={14} weight="bold" />
          </button>
        </Hint>
      </div>
    </div>
  );
});
