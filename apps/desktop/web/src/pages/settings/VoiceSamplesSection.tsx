import { Plus, X } from "@phosphor-icons/react";
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { Button } from "@/components/ui/button";
import { LIMITS } from "@/lib/api/contract";
import { keptHereOnly, pullVoiceSamples, saveVoiceSamples, type AccountSync } from "@/lib/auth";
import { THIS_COMPUTER } from "@/lib/platform";
import { getSettingsOrDefaults } from "@/lib/settings";
import { logError } from "@/shell";
import { AutoTextarea } from "./AutoTextarea";
import { errorText } from "./errors";
import { useAccountPull } from "./use-account-pull";
import { Note } from "./Row";
import {
  MAX_VOICE_SAMPLES,
  SAMPLE_COUNTER_FROM,
  samplesAfterSync,
  samplesNotAddedText,
  samplesToSave,
} from "./writing";

export const NOT_SYNCED = `Saved on ${THIS_COMPUTER}, but not synced. Sign in and edit again to back them up.`;

interface Sample {
  readonly key: number;
  readonly text: string;
}

let nextKey = 1;
const toSample = (text: string): Sample => ({ key: nextKey++, text });
const toSamples = (texts: readonly string[]): Sample[] => texts.map(toSample);

/**
 * Mouse-down acts before the focused field's blur saves; a keyboard click
 * still works, and `act` is told which of the two it was.
 */
export const onPress = (act: (byKey: boolean) => void) => ({
  onMouseDown: (event: MouseEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    act(false);
  },
  onClick: (event: MouseEvent) => {
    if (event.detail === 0) act(true);
  },
});

export function VoiceSamplesSection({ onLoaded, showings }: { onLoaded(): void; showings: number }) {
  const [samples, setSamples] = useState<Sample[] | null>(null);
  const [stored, setStored] = useState<readonly string[]>([]);
  const [notSynced, setNotSynced] = useState(false);
  const loaded = useRef(false);
  const focusKey = useRef<number | null>(null);
  const fields = useRef(new Map<number, HTMLTextAreaElement>());

  const synced = useCallback(
    (done: AccountSync<string>) => {
      setStored(done.list);
      setNotSynced(!done.synced);
      // What the user changed on screen meanwhile stays; the account's list wins over the local one read first.
      setSamples((shown) => (shown === null ? toSamples(done.list) : samplesAfterSync(shown, done, toSample)));
      loaded.current = true;
      onLoaded();
    },
    [onLoaded],
  );

  useEffect(() => {
    let alive = true;
    void getSettingsOrDefaults("settings").then((settings) => {
      if (!alive || loaded.current) return;
      loaded.current = true;
      setStored(settings.voiceSamples);
      setSamples(toSamples(settings.voiceSamples));
      onLoaded();
    });
    return () => {
      alive = false;
    };
  }, [onLoaded]);

  useAccountPull(pullVoiceSamples, showings, synced);

  useEffect(() => {
    if (focusKey.current === null) return;
    fields.current.get(focusKey.current)?.focus();
    focusKey.current = null;
  }, [samples]);

  if (samples === null) return null;

  const save = (list: readonly Sample[]) => {
    saveVoiceSamples(samplesToSave(list.map((sample) => sample.text)))
      .then(synced)
      .catch((error: unknown) => void logError(`settings: could not save voice samples: ${errorText(error)}`));
  };

  const edit = (next: Sample[]) => setSamples(next);

  const notAdded = keptHereOnly(stored, MAX_VOICE_SAMPLES);
  const filled = samples.filter((sample) => sample.text.trim() !== "").length;

  return (
    <section aria-labelledby="voice-heading" className="flex flex-col gap-2">
      <h2 id="voice-heading" className="text-sm font-semibold text-ink">
        How you write
      </h2>
      <Note>Paste 3-5 messages you've actually sent. They teach Quillory your voice.</Note>
      {samples.map((sample) => (
        <div key={sample.key} className="flex items-start gap-1.5">
          <div className="flex min-w-0 flex-1 flex-col items-end gap-0.5">
            <AutoTextarea
              ref={(element) => {
                if (element === null) fields.current.delete(sample.key);
                else fields.current.set(sample.key, element);
              }}
              rows={1}
              maxLength={LIMITS.voiceSampleLength}
              aria-label="Voice sample"
              placeholder="A message you've sent"
              value={sample.text}
              onChange={(event) =>
                edit(samples.map((s) => (s.key === sample.key ? { key: s.key, text: event.target.value } : s)))
              }
              onBlur={() => save(samples)}
            />
            {sample.text.length >= SAMPLE_COUNTER_FROM && (
              <span className="text-[10px] text-ink-dim">
                {sample.text.length}/{LIMITS.voiceSampleLength}
              </span>
            )}
          </div>
          <Button
            variant="ghost"
            size="icon"
            aria-label="Remove sample"
            {...onPress(() => {
              const next = samples.filter((s) => s.key !== sample.key);
              edit(next);
              save(next);
            })}
          >
            <X />
          </Button>
        </div>
      ))}
      <div className="flex items-center gap-2">
        <Button
          variant="secondary"
          size="sm"
          disabled={samples.length >= MAX_VOICE_SAMPLES}
          onClick={() => {
            const added = { key: nextKey++, text: "" };
            focusKey.current = added.key;
            edit([...samples, added]);
          }}
        >
          <Plus />
          Add sample
        </Button>
        <span data-slot="sample-count" className="text-xs text-ink-dim">
          {filled} of {MAX_VOICE_SAMPLES}
        </span>
      </div>
      {notSynced && <Note>{NOT_SYNCED}</Note>}
      {notAdded.length > 0 && <Note>{samplesNotAddedText(notAdded)}</Note>}
      <Note>Stored with your account and synced across your devices. Only ever sent inside your requests.</Note>
    </section>
  );
}
