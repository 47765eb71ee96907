import { Check, PencilSimple, Warning } from "@phosphor-icons/react";
import { memo, useCallback, useEffect, useRef, type DragEvent, type RefCallback } from "react";
import { LabelBadge } from "@/components/ui/label-badge";
import { Hint } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import { isMac } from "@/lib/platform";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import { VoiceMatchChip } from "@/lib/voice-match";
import { useTypewriter } from "../reveal";
import { SHORTCUTS } from "../shortcuts";
import type { ReplyItem } from "../state";

export interface ReplyCardProps {
  index: number;
  item: ReplyItem;
  /** The draft the request started from; a reply equal to it needs no changes. */
  baseline: string | null;
  selected: boolean;
  copied: boolean;
  onCopy: (text: string, index: number) => void;
  onEdit: (text: string) => void;
}

const MOD = isMac ? "⌘" : "Ctrl+";

/**
 * A reply. Memoised: while replies stream, only the card whose item changed
 * renders, and its revealed text is written by the typewriter, not by React.
 */
export const ReplyCard = memo(function ReplyCard({
  index,
  item,
  baseline,
  selected,
  copied,
  onCopy,
  onEdit,
}: ReplyCardProps) {
  const reduced = usePageReducedMotion();
  const { textRef, finished } = useTypewriter(item.text, item.done, reduced);
  // A reply cut off mid-stream is a fragment: it shows as such and is never taken.
  const cut = item.cut === true;
  const copyable = finished && !cut && item.text.trim() !== "";
  const ref = useRef<HTMLDivElement | null>(null);
  const clean = item.done && !cut && baseline !== null && item.text.trim() === baseline.trim();
  const showChips = copyable && !copied;
  const text = useRef(item.text);
  text.current = item.text;
  const editThis = useCallback(() => onEdit(text.current), [onEdit]);

  useEffect(() => {
    if (selected) ref.current?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const onDragStart = (event: DragEvent<HTMLDivElement>) => {
    if (!copyable) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.setData("text/plain", item.text);
    event.dataTransfer.effectAllowed = "copy";
  };

  return (
    <div
      ref={ref}
      data-slot="reply-card"
      data-index={index}
      data-copyable={copyable}
      data-cut={cut}
      data-selected={selected}
      draggable={copyable}
      onDragStart={onDragStart}
      onClick={() => copyable && onCopy(item.text, index)}
      style={reduced ? undefined : { animationDelay: `${Math.min(index, 2) * 40}ms` }}
      className={cn(
        "group flex min-h-[82px] flex-col gap-1.5 rounded-lg border border-line bg-surface-raised p-3",
        !reduced && "animate-card-in [animation-fill-mode:both]",
        copyable && "cursor-pointer hover:bg-surface-hover",
        selected && "ring-2 ring-brand/60",
      )}
    >
      <CardHeader
        index={index}
        copied={copied}
        clean={clean}
        cut={cut}
        label={item.label}
        voiceMatch={item.voiceMatch}
        showChips={showChips}
        onEdit={editThis}
      />
      <CardText textRef={textRef} showChips={showChips} cursor={!finished} cut={cut} />
    </div>
  );
});

interface CardHeaderProps {
  index: number;
  copied: boolean;
  clean: boolean;
  cut: boolean;
  label: string | undefined;
  voiceMatch: ReplyItem["voiceMatch"];
  showChips: boolean;
  onEdit: () => void;
}

const CardHeader = memo(function CardHeader({
  index,
  copied,
  clean,
  cut,
  label,
  voiceMatch,
  showChips,
  onEdit,
}: CardHeaderProps) {
  return (
    <div className="flex min-h-5 items-center gap-1.5">
      {label !== undefined && label !== "" && cut && <LabelBadge label={label} />}
      {cut ? (
        <span data-slot="cut-off" className="inline-flex items-center gap-1 text-xs font-medium text-ink-dim">
          <Warning size={12} weight="bold" aria-hidden />
          Cut off
        </span>
      ) : copied ? (
        <span data-slot="copied" className="inline-flex items-center gap-1 text-xs font-medium text-brand">
          <Check size={12} weight="bold" aria-hidden />
          Copied
        </span>
      ) : clean ? (
        <span data-slot="already-clean" className="inline-flex items-center gap-1.5 text-xs">
          <span className="rounded-sm bg-brand/10 px-1.5 py-0.5 font-medium text-brand">Already clean</span>
          <span className="text-ink-dim">no changes needed</span>
        </span>
      ) : (
        label !== undefined && label !== "" && <LabelBadge label={label} />
      )}
      {showChips && index < 3 && (
        <span data-slot="copy-shortcut" className="rounded-sm border border-line px-1 text-[10px] text-ink-faint">
          {MOD}
          {index + 1}
        </span>
      )}
      <span className="ml-auto flex items-center gap-1">
        <VoiceMatchChip result={voiceMatch} visible={showChips} />
        {showChips && (
          <Hint label="Edit" keys={SHORTCUTS.edit}>
            <button
              type="button"
              data-slot="edit"
              onClick={(event) => {
                event.stopPropagation();
                onEdit();
              }}
              className="inline-flex h-6 items-center gap-1 rounded-md px-1.5 text-xs text-ink-dim opacity-0 outline-none group-hover:opacity-100 hover:bg-surface-hover focus-visible:opacity-100 focus-visible:ring-[3px] focus-visible:ring-brand/40"
            >
              <PencilSimple size={12} aria-hidden />
              Edit
            </button>
          </Hint>
        )}
      </span>
    </div>
  );
});

interface CardTextProps {
  textRef: RefCallback<HTMLSpanElement>;
  showChips: boolean;
  cursor: boolean;
  cut: boolean;
}

const CardText = memo(function CardText({ textRef, showChips, cursor, cut }: CardTextProps) {
  return (
    <Hint label="Click to copy" disabled={!showChips}>
      <p
        data-slot="reply-text"
        dir="auto"
        className={cn("font-content text-sm whitespace-pre-wrap select-text", cut ? "text-ink-dim" : "text-ink")}
      >
        {/* Filled by the typewriter; React never renders children here. */}
        <span ref={textRef} />
        {cut && (
          <span data-slot="cut-mark" aria-hidden>
            …
          </span>
        )}
        {cursor && (
          <span data-slot="cursor" aria-hidden className="animate-pulse">
            ▍
          </span>
        )}
      </p>
    </Hint>
  );
});
