import { PencilSimple } from "@phosphor-icons/react";
import { useEffect, useRef } from "react";
import { isImageDataUrl, type HistoryEntry } from "@/lib/history";
import { cn } from "@/lib/cn";
import { entryTime, formatRelativeTime, rowTitle } from "../history-view";

export const SOURCE_NAMES = { capture: "Capture", compose: "Compose" } as const;

export function EntryThumbnailBox({ entry }: { entry: HistoryEntry }) {
  // Only an image data URL goes into an <img>; anything else reads as no thumbnail.
  const first = entry.thumbnails.find((t) => isImageDataUrl(t.dataUrl));
  if (first === undefined) {
    return (
      <span className="inline-flex h-10 w-14 shrink-0 items-center justify-center rounded-md border border-line text-ink-faint">
        <PencilSimple size={14} aria-hidden />
      </span>
    );
  }
  return (
    <img
      src={first.dataUrl}
      alt=""
      draggable={false}
      className="h-10 w-14 shrink-0 rounded-md border border-line object-cover"
    />
  );
}

export interface HistoryListProps {
  entries: readonly HistoryEntry[];
  selectedId: string | null;
  now: number;
  onSelect: (id: string) => void;
}

export function HistoryList({ entries, selectedId, now, onSelect }: HistoryListProps) {
  const selectedRow = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    selectedRow.current?.scrollIntoView({ block: "nearest" });
  }, [selectedId]);

  return (
    <ul aria-label="Sessions" className="flex flex-col gap-0.5 p-1.5">
      {entries.map((entry) => {
        const selected = entry.id === selectedId;
        return (
          <li key={entry.id}>
            <button
              type="button"
              ref={selected ? selectedRow : undefined}
              aria-current={selected ? "true" : undefined}
              data-slot="history-row"
              onClick={() => onSelect(entry.id)}
              className={cn(
                "flex w-full items-center gap-2.5 rounded-md p-1.5 text-left outline-none hover:bg-surface-hover focus-visible:ring-[3px] focus-visible:ring-brand/40",
                selected && "bg-surface-hover",
              )}
            >
              <EntryThumbnailBox entry={entry} />
              <span className="flex min-w-0 flex-col">
                <span dir="auto" className="truncate text-start text-sm text-ink">
                  {rowTitle(entry)}
                </span>
                <span className="text-xs text-ink-dim">
                  {SOURCE_NAMES[entry.source]} · {formatRelativeTime(entryTime(entry), now)}
                </span>
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}
