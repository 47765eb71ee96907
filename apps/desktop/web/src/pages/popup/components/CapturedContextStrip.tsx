import { Plus, X } from "@phosphor-icons/react";
import { memo } from "react";
import { cn } from "@/lib/cn";
import { MAX_CAPTURES, type CapturePayload } from "../state";
import { Hint } from "@/components/ui/tooltip";

export interface CapturedContextStripProps {
  captures: readonly CapturePayload[];
  capturedAt: string | null;
  /** Add is held back while a request runs or a removal is in flight. */
  addDisabled: boolean;
  removing: boolean;
  addShortcut: string;
  onAdd: () => void;
  onRemove: (index: number) => void;
}

/** The captured regions of the current subject, with add and remove. */
export const CapturedContextStrip = memo(function CapturedContextStrip({
  captures,
  capturedAt,
  addDisabled,
  removing,
  addShortcut,
  onAdd,
  onRemove,
}: CapturedContextStripProps) {
  const count = captures.length;
  return (
    <section data-slot="captured-context" className="flex items-center gap-2 border-b border-line pb-3">
      <ul className="flex items-center gap-2">
        {captures.map((capture, i) => (
          <li key={i} className="group relative size-12 shrink-0">
            <img
              src={`data:image/png;base64,${capture.base64}`}
              alt={`captured region ${i + 1}`}
              draggable={false}
              className="size-12 rounded-md border border-line bg-surface-hover object-cover"
            />
            <Hint label="Remove context">
              <button
                type="button"
                aria-label={`Remove captured region ${i + 1}`}
                disabled={removing}
                onClick={() => onRemove(i)}
                className={cn(
                  "absolute -top-1.5 -right-1.5 inline-flex size-5 items-center justify-center rounded-full border border-line bg-surface-raised text-ink-dim shadow-xs outline-none",
                  "opacity-0 transition-opacity group-hover:opacity-100 hover:text-ink focus-visible:opacity-100 focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:pointer-events-none",
                )}
              >
                <X size={10} weight="bold" />
              </button>
            </Hint>
          </li>
        ))}
        {count < MAX_CAPTURES && (
          <li>
            <Hint label="Add more context" keys={addShortcut}>
              <button
                type="button"
                aria-label="Add more captured context"
                disabled={addDisabled}
                onClick={onAdd}
                className="inline-flex size-12 items-center justify-center rounded-md border border-dashed border-line-strong text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40 disabled:pointer-events-none disabled:opacity-50"
              >
                <Plus size={16} />
              </button>
            </Hint>
          </li>
        )}
      </ul>
      <div className="ml-auto min-w-0 text-right">
        <p className="text-xs font-medium text-ink">
          Captured context{count > 1 && ` · ${count} regions`}
        </p>
        {capturedAt !== null && <p className="text-xs text-ink-dim">{capturedAt}</p>}
      </div>
    </section>
  );
});
