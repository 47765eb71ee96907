// Page-side parts that need a real browser (canvas, image decoding, the
// chip's rendering), reachable from the tests through `window.__LAB__`.
import "@/styles/app.css";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { TooltipProvider } from "@/components/ui/tooltip";
import { isImageDataUrl } from "@/lib/history/entry";
import { makeThumbnail } from "@/lib/history/thumbnail";
import { VoiceMatchChip } from "@/lib/voice-match/VoiceMatchChip";
import { voiceBaseline, voiceMatch } from "@/lib/voice-match/match";

const baseline = voiceBaseline(["hey, can't make it today", "i'm around tomorrow though", "let's sync then", "sounds good"], [], false);

function Lab() {
  const [cardClicks, setCardClicks] = useState(0);
  return (
    <TooltipProvider>
      <div data-testid="card" data-clicks={cardClicks} onClick={() => setCardClicks((n) => n + 1)} className="m-8 flex gap-2 p-4">
        <VoiceMatchChip result={voiceMatch(baseline, "Sure! I'll send the notes tonight.")} visible />
        <VoiceMatchChip result={voiceMatch(baseline, "yep, i'll send the notes tonight")} visible />
        <VoiceMatchChip result={voiceMatch(baseline, "   ")} visible />
        <VoiceMatchChip result={voiceMatch(baseline, "yep, i'll send the notes tonight")} visible={false} />
      </div>
    </TooltipProvider>
  );
}

Reflect.set(window, "__LAB__", { makeThumbnail, isImageDataUrl });
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Lab />
  </StrictMode>,
);
