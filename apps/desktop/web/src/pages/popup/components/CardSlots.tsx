import { memo, type ReactNode } from "react";
import { Skeleton } from "@/components/ui/skeleton";
import type { ReplyItem } from "../state";

/** Where a reply will appear: a card-sized shimmer. */
export function SkeletonCard() {
  return (
    <div data-slot="skeleton-card" aria-hidden className="flex min-h-[82px] flex-col gap-2 rounded-lg border border-line p-3">
      <Skeleton className="h-3 w-16" />
      <Skeleton className="h-3 w-full" />
      <Skeleton className="h-3 w-11/12" />
      <Skeleton className="h-3 w-3/4" />
    </div>
  );
}

export interface CardSlotsProps {
  items: readonly ReplyItem[];
  busy: boolean;
  renderItem: (item: ReplyItem, index: number) => ReactNode;
}

/**
 * The reply list. While a request is out there are at least three slots, and
 * each slot whose reply has not started yet shows a skeleton card. Memoised,
 * with `renderItem` kept stable by the page, so a screen change elsewhere does
 * not render the cards again.
 */
export const CardSlots = memo(function CardSlots({ items, busy, renderItem }: CardSlotsProps) {
  const count = busy ? Math.max(3, items.length) : items.length;
  if (count === 0) return null;
  return (
    <ol data-slot="cards" aria-busy={busy} className="flex flex-col gap-2">
      {Array.from({ length: count }, (_, i) => {
        const item = items[i];
        return <li key={i}>{item === undefined ? <SkeletonCard /> : renderItem(item, i)}</li>;
      })}
    </ol>
  );
});
