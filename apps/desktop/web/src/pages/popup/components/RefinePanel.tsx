import { ArrowCounterClockwise, Check } from "@phosphor-icons/react";
import { useEffect, useLayoutEffect, useRef, useState, type Ref } from "react";
import { Button } from "@/components/ui/button";
import { Kbd } from "@/components/ui/kbd";
import { Skeleton } from "@/components/ui/skeleton";
import { Hint } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import { isMac } from "@/lib/platform";
import { SHORTCUTS } from "../shortcuts";
import { FOOTER_COMPOSER_MAX } from "../sizing";
import { MessageComposer } from "./MessageComposer";

export interface RefineChip {
  readonly label: string;
  readonly instruction: string;
}

export const REFINE_CHIPS: readonly RefineChip[] = [
  { label: "Shorter", instruction: "Make it shorter and tighter without losing the point." },
  { label: "Warmer", instruction: "Make it warmer and friendlier." },
  { label: "More formal", instruction: "Make it more formal and professional." },
  { label: "More casual", instruction: "Make it more casual and relaxed." },
];

const REFINE_TEXT_MIN = 76;
const REFINE_TEXT_MAX = 320;
const FLASH_MS = 560;
// A chip's full instruction is a longer read than a key hint, and the row is
// crossed on the way to the composer: only a pointer that rests on a chip asks.
const CHIP_TOOLTIP_DELAY_MS = 700;

export interface RefinePanelProps {
  refineText: string;
  instruction: string;
  busy: boolean;
  streaming: boolean;
  canUndo: boolean;
  copied: boolean;
  /** Raised by each undo, so the text flashes. */
  flashKey: number;
  instructionRef: Ref<HTMLTextAreaElement>;
  onRefineTextChange: (text: string) => void;
  onInstructionChange: (text: string) => void;
  onSubmit: () => void;
  onChip: (instruction: string) => void;
  onUndo: () => void;
  onCopy: () => void;
}

export function RefinePanel(props: RefinePanelProps) {
  const { refineText, instruction, busy, streaming, canUndo, copied, flashKey } = props;
  const area = useRef<HTMLTextAreaElement | null>(null);
  const [flash, setFlash] = useState(false);
  const blank = refineText.trim() === "";

  // The text grows with its content up to a limit and follows a stream to its end.
  useLayoutEffect(() => {
    const el = area.current;
    if (el === null) return;
    el.style.height = "auto";
    const needed = Math.ceil(el.scrollHeight);
    el.style.height = `${Math.min(needed, REFINE_TEXT_MAX)}px`;
    el.style.overflowY = needed > REFINE_TEXT_MAX ? "auto" : "hidden";
    if (streaming) el.scrollTop = el.scrollHeight;
  }, [refineText, streaming]);

  useEffect(() => {
    if (flashKey === 0) return;
    setFlash(false);
    const frame = requestAnimationFrame(() => setFlash(true));
    const timer = setTimeout(() => setFlash(false), FLASH_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [flashKey]);

  return (
    <div data-slot="refine-panel" className="flex flex-col gap-2">
      {busy && blank ? (
        <div aria-hidden className="flex min-h-[76px] flex-col gap-2 rounded-lg border border-line p-3">
          <Skeleton className="h-3 w-full" />
          <Skeleton className="h-3 w-11/12" />
          <Skeleton className="h-3 w-3/4" />
        </div>
      ) : (
        <textarea
          ref={area}
          aria-label="Reply text"
          dir="auto"
          value={refineText}
          readOnly={busy}
          onChange={(event) => props.onRefineTextChange(event.target.value)}
          style={{ minHeight: REFINE_TEXT_MIN }}
          className={cn(
            "font-content w-full resize-none rounded-lg border border-line bg-surface-raised p-3 text-sm text-ink outline-none focus-visible:ring-[3px] focus-visible:ring-brand/40",
            flash && "animate-restored",
          )}
        />
      )}
      <div role="group" aria-label="Refine chips" className="flex flex-wrap gap-1.5">
        {REFINE_CHIPS.map((chip) => (
          <Hint key={chip.label} label={chip.instruction} delay={CHIP_TOOLTIP_DELAY_MS} className="max-w-64">
            <button
              type="button"
              disabled={busy || blank}
              onClick={() => props.onChip(chip.instruction)}
              className="rounded-full border border-line px-2.5 py-1 text-xs text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:opacity-50"
            >
              {chip.label}
            </button>
          </Hint>
        ))}
      </div>
      <MessageComposer
        textareaRef={props.instructionRef}
        value={instruction}
        onValueChange={props.onInstructionChange}
        onSubmit={props.onSubmit}
        placeholder="Describe a change…"
        submitLabel="Refine"
        submitShortcut="⏎"
        submitDisabled={instruction.trim() === "" || blank}
        disabled={busy}
        maxHeight={FOOTER_COMPOSER_MAX}
        accessories={
          <>
            <Hint label="Undo last refine">
              <Button
                variant="ghost"
                size="sm"
                aria-label="Undo last refine"
                disabled={!canUndo || busy}
                onClick={props.onUndo}
              >
                <ArrowCounterClockwise />
              </Button>
            </Hint>
            {/* Takes the free space, so "Copy & close" sits beside the submit button. */}
            <span aria-hidden className="flex-1" />
            <Button
              variant="secondary"
              size="sm"
              aria-keyshortcuts={isMac ? "Meta+Enter" : "Control+Enter"}
              disabled={busy || blank}
              onClick={props.onCopy}
            >
              {copied ? (
                <>
                  <Check /> Copied
                </>
              ) : (
                <>
                  Copy &amp; close
                  <Kbd aria-hidden>{SHORTCUTS.copyRefined}</Kbd>
                </>
              )}
            </Button>
          </>
        }
      />
    </div>
  );
}
