import { Image } from "@phosphor-icons/react";
import { Button } from "@/components/ui/button";
import type { EmptyState } from "../state";

const TEXTS = {
  "no-context": {
    title: "No captured context",
    text: "Add a region from the conversation, or write your own reply below and Quillory will polish it.",
    action: "Add context",
  },
  "no-suggestions": {
    title: "Nothing to suggest yet",
    text: "Capture again around the conversation, or write your own reply below and Quillory will polish it.",
    action: "Capture again",
  },
} as const;

export interface EmptyStateViewProps {
  kind: Exclude<EmptyState, null>;
  onAddContext: () => void;
  onCaptureAgain: () => void;
}

export function EmptyStateView({ kind, onAddContext, onCaptureAgain }: EmptyStateViewProps) {
  const { title, text, action } = TEXTS[kind];
  return (
    <div data-slot="empty-state" data-kind={kind} className="flex flex-col items-center gap-2 px-6 py-10 text-center">
      {kind === "no-context" && <Image size={28} className="text-ink-faint" aria-hidden />}
      <h3 className="text-sm font-semibold text-ink">{title}</h3>
      <p className="max-w-72 text-xs text-ink-dim">{text}</p>
      <Button
        variant="secondary"
        size="sm"
        className="mt-1"
        onClick={kind === "no-context" ? onAddContext : onCaptureAgain}
      >
        {action}
      </Button>
    </div>
  );
}
