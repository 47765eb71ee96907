import { Trash } from "@phosphor-icons/react";
import { Button } from "@/components/ui/button";
import { LabelBadge } from "@/components/ui/label-badge";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { isImageDataUrl, type HistoryEntry } from "@/lib/history";
import { cn } from "@/lib/cn";
import { isRepeatClick } from "@/lib/single-click";
import { copiedItemIndex, entryTime, formatRelativeTime, fullDateTime } from "../history-view";
import { CopyButton } from "./CopyButton";
import { SOURCE_NAMES } from "./HistoryList";

// History copies at once and says so for a second.
const LOADING_MS = 0;
const DISPLAY_MS = 1000;

function ReplyCard({ label, text, copied, marker }: { label?: string; text: string; copied: boolean; marker: string }) {
  return (
    <article
      data-slot="history-item"
      data-copied={copied}
      className={cn(
        "flex flex-col gap-2 rounded-lg border border-line bg-surface-raised p-3",
        copied && "ring-2 ring-brand",
      )}
    >
      <div className="flex min-h-7 items-center gap-2">
        {label !== undefined && label !== "" && <LabelBadge label={label} />}
        {copied && marker !== "" && (
          <span className="text-[10px] font-semibold tracking-wider text-brand uppercase">{marker}</span>
        )}
        <CopyButton text={text} loadingMs={LOADING_MS} displayMs={DISPLAY_MS} className="ml-auto" />
      </div>
      <p dir="auto" className="font-content text-sm whitespace-pre-wrap break-words text-ink select-text">
        {text}
      </p>
    </article>
  );
}

function Quote({ label, text }: { label: string; text: string }) {
  return (
    <blockquote className="border-l-2 border-line-strong pl-3 text-sm text-ink-dim">
      <span className="font-medium text-ink">{label}</span> <span dir="auto" className="whitespace-pre-wrap">
        {text}
      </span>
    </blockquote>
  );
}

export interface HistoryDetailProps {
  entry: HistoryEntry;
  now: number;
  onDelete: (id: string) => void;
}

export function HistoryDetail({ entry, now, onDelete }: HistoryDetailProps) {
  const copiedIndex = copiedItemIndex(entry);
  const thumbnails = entry.thumbnails.filter((t) => isImageDataUrl(t.dataUrl));
  const time = entryTime(entry);
  return (
    <div data-slot="history-detail" className="flex flex-col gap-4 p-5">
      <header className="flex items-center gap-2">
        <span className="rounded-sm bg-brand/15 px-1.5 py-0.5 text-[10px] font-semibold tracking-wider text-brand uppercase">
          {SOURCE_NAMES[entry.source]}
        </span>
        <Tooltip>
          <TooltipTrigger render={<span className="text-xs text-ink-dim" />}>{formatRelativeTime(time, now)}</TooltipTrigger>
          <TooltipContent>{fullDateTime(time)}</TooltipContent>
        </Tooltip>
        <Button
          variant="ghost"
          size="icon"
          className="ml-auto"
          title="Delete entry"
          aria-label="Delete entry"
          onClick={(event) => {
            if (!isRepeatClick(event)) onDelete(entry.id);
          }}
        >
          <Trash />
        </Button>
      </header>
      {thumbnails.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {thumbnails.map((thumbnail, i) => (
            <img
              key={i}
              src={thumbnail.dataUrl}
              alt={`captured region ${i + 1}`}
              draggable={false}
              className="max-h-40 w-auto rounded-md border border-line object-contain"
            />
          ))}
        </div>
      )}
      {entry.draft !== undefined && entry.draft !== "" && <Quote label="Draft:" text={entry.draft} />}
      {entry.hint !== undefined && entry.hint !== "" && <Quote label="Steer:" text={entry.hint} />}
      <div className="flex flex-col gap-2">
        {entry.items.map((item, i) => (
          <ReplyCard key={i} label={item.label} text={item.text} copied={i === copiedIndex} marker="Copied" />
        ))}
        {copiedIndex === null && entry.copiedText !== null && (
          <ReplyCard label="Copied (edited)" text={entry.copiedText} copied marker="" />
        )}
      </div>
    </div>
  );
}
