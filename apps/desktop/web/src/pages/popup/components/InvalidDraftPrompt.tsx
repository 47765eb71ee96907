import { TextStrikethrough } from "@phosphor-icons/react";
import { Button } from "@/components/ui/button";

/** Shown in the compose results when the service found too little to polish. */
export function InvalidDraftPrompt({ onKeepWriting }: { onKeepWriting: () => void }) {
  return (
    <div data-slot="invalid-draft-prompt" className="flex flex-col items-center gap-2 px-6 py-8 text-center">
      <TextStrikethrough size={28} className="text-ink-faint" aria-hidden />
      <h3 className="text-sm font-semibold text-ink">Add a little more context</h3>
      <p className="max-w-72 text-xs text-ink-dim">
        Write a few words about what you want to say. Even a rough thought is enough.
      </p>
      <Button variant="secondary" size="sm" className="mt-1" onClick={onKeepWriting}>
        Keep writing
      </Button>
    </div>
  );
}
