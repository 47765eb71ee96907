import { useCallback, useState } from "react";
import { LearnedVoiceSection } from "./LearnedVoiceSection";
import { ToneSection } from "./ToneSection";
import { VoiceSamplesSection } from "./VoiceSamplesSection";

const Rule = () => <hr className="border-line" />;

/**
 * Mounted afresh on every visit, so each one reads the settings and the
 * account again; every showing of the window reads the account again too,
 * since the tab stays mounted while the window is hidden.
 */
export function WritingTab({ showings }: { showings: number }) {
  const [ready, setReady] = useState(false);
  const onLoaded = useCallback(() => setReady(true), []);
  return (
    <>
      <VoiceSamplesSection onLoaded={onLoaded} showings={showings} />
      {/* Read meanwhile, shown only once the samples are. */}
      <div hidden={!ready} className="flex flex-col gap-4">
        <Rule />
        <ToneSection showings={showings} />
        <Rule />
        <LearnedVoiceSection />
      </div>
    </>
  );
}
