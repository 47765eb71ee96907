import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { clearLearnedVoice, countLearnedVoice } from "@/lib/learned-voice";
import { THIS_COMPUTER } from "@/lib/platform";
import { getSettingsOrDefaults, saveSettings } from "@/lib/settings";
import { logError } from "@/shell";
import { errorText } from "./errors";
import { CheckRow, Note } from "./Row";
import { learnedCountText } from "./writing";

export function LearnedVoiceSection() {
  const [learn, setLearn] = useState<boolean | null>(null);
  const [count, setCount] = useState<number | null>(null);

  useEffect(() => {
    let alive = true;
    void getSettingsOrDefaults("settings").then((settings) => alive && setLearn(settings.learnFromCopies));
    countLearnedVoice()
      .then((n) => alive && setCount(n))
      // An unreadable store holds nothing the popup could use either.
      .catch(() => alive && setCount(0));
    return () => {
      alive = false;
    };
  }, []);

  if (learn === null || count === null) return null;

  const toggle = (next: boolean) => {
    setLearn(next);
    saveSettings({ learnFromCopies: next }).catch((error: unknown) => {
      setLearn(!next);
      void logError(`settings: could not save learnFromCopies: ${errorText(error)}`);
    });
  };

  const reset = () => {
    setCount(0);
    clearLearnedVoice().catch((error: unknown) => {
      void logError(`settings: could not reset the learned voice: ${errorText(error)}`);
      // Show what is really still stored rather than a reset that did not happen.
      countLearnedVoice().then(setCount, () => {});
    });
  };

  return (
    <section aria-labelledby="learned-heading" className="flex flex-col gap-2">
      <h2 id="learned-heading" className="text-sm font-semibold text-ink">
        Learned voice
      </h2>
      <Note>Replies you copy also teach Quillory your voice, and recent ones shape new suggestions.</Note>
      <CheckRow>
        <Checkbox checked={learn} onCheckedChange={toggle} />
        Learn from copied replies
      </CheckRow>
      <div className="flex items-center gap-2">
        <Button variant="secondary" size="sm" disabled={count === 0} onClick={reset}>
          Reset learned voice
        </Button>
        <span data-slot="learned-count" className="text-xs text-ink-dim">
          {learnedCountText(count)}
        </span>
      </div>
      <Note>Stays on {THIS_COMPUTER} and is never stored with your account. Only ever sent inside your requests.</Note>
    </section>
  );
}
