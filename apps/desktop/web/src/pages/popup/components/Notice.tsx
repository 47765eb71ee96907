import { Warning, X } from "@phosphor-icons/react";

export interface NoticeProps {
  text: string;
  onDismiss: () => void;
}

/**
 * A one-line message about something the user asked for that did not
 * happen. It floats over the bottom of the popup, so the window keeps its
 * size and the screen underneath stays as it was.
 */
export function Notice({ text, onDismiss }: NoticeProps) {
  return (
    <div className="pointer-events-none absolute inset-x-3 bottom-3 z-20 flex justify-center">
      <div
        role="alert"
        data-slot="notice"
        className="pointer-events-auto flex max-w-full items-start gap-2 rounded-lg border border-line bg-surface-raised py-2 pr-1.5 pl-3 text-xs text-ink shadow-lg"
      >
        <Warning size={14} className="mt-px shrink-0 text-destructive" aria-hidden />
        <span dir="auto" className="min-w-0 break-words">
          {text}
        </span>
        <button
          type="button"
          aria-label="Dismiss"
          onClick={onDismiss}
          className="inline-flex size-5 shrink-0 items-center justify-center rounded-md text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40"
        >
          <X size={12} />
        </button>
      </div>
    </div>
  );
}
