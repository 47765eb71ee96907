import { Plus, X } from "@phosphor-icons/react";
import { useEffect, useRef, useState } from "react";
import { ToneSelect } from "@/components/tone-select";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Textarea } from "@/components/ui/textarea";
import { LIMITS } from "@/lib/api/contract";
import { keptHereOnly, pullCustomTones, saveCustomTones, type AccountSync } from "@/lib/auth";
import { getSettingsOrDefaults, onSettingChange, saveSettings, type CustomTone, type ToneId } from "@/lib/settings";
import { customToneId, MAX_CUSTOM_TONES, MY_VOICE } from "@/lib/tones";
import { logError } from "@/shell";
import { errorText } from "./errors";
import { useAccountPull } from "./use-account-pull";
import { Note } from "./Row";
import { NOT_SYNCED, onPress } from "./VoiceSamplesSection";
import { isCompleteTone, toneRemovedText, tonesAfterSync, tonesNotAddedText, tonesOffered } from "./writing";

const logFailure = (what: string) => (error: unknown) =>
  void logError(`settings: could not ${what}: ${errorText(error)}`);

/** The tone removed last, where it stood, and whether it was the chosen one: what Undo puts back. */
interface Removed {
  readonly tone: CustomTone;
  readonly index: number;
  readonly chosen: boolean;
}

export function ToneSection({ showings }: { showings: number }) {
  const [tone, setTone] = useState<ToneId | null>(null);
  const [tones, setTones] = useState<CustomTone[]>([]);
  // The tones as the settings hold them: a tone blanked on screen is still offered as stored.
  const [stored, setStored] = useState<CustomTone[]>([]);
  const [notSynced, setNotSynced] = useState(false);
  const loaded = useRef(false);
  const focusId = useRef<string | null>(null);
  const nameFields = useRef(new Map<string, HTMLInputElement>());
  const [removed, setRemoved] = useState<Removed | null>(null);
  const undoButton = useRef<HTMLButtonElement | null>(null);
  const focusUndo = useRef(false);

  const synced = (done: AccountSync<CustomTone>) => {
    setStored(done.list);
    setNotSynced(!done.synced);
    // What the user changed on screen meanwhile stays.
    setTones((shown) => (loaded.current ? tonesAfterSync(shown, done) : done.list));
    loaded.current = true;
  };

  useEffect(() => {
    let alive = true;
    let changed = false;
    let stop: (() => void) | null = null;
    // The popup's tone menu changes it too.
    onSettingChange("tone", (value) => {
      changed = true;
      if (alive) setTone(value ?? MY_VOICE);
    })
      .then((unlisten) => (alive ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    void getSettingsOrDefaults("settings").then((settings) => {
      if (!alive) return;
      if (!changed) setTone(settings.tone);
      if (loaded.current) return;
      loaded.current = true;
      setTones(settings.customTones);
      setStored(settings.customTones);
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  useAccountPull(pullCustomTones, showings, synced);

  useEffect(() => {
    if (focusId.current === null) return;
    nameFields.current.get(focusId.current)?.focus();
    focusId.current = null;
  }, [tones]);

  // A tone removed from the keyboard leaves the focus on its Undo, not on the page.
  useEffect(() => {
    if (!focusUndo.current) return;
    focusUndo.current = false;
    undoButton.current?.focus();
  }, [removed]);

  if (tone === null) return null;

  const choose = (next: ToneId) => {
    setTone(next);
    saveSettings({ tone: next }).catch(logFailure("save the tone"));
  };

  const save = (list: readonly CustomTone[]) => {
    saveCustomTones([...list]).then(synced).catch(logFailure("save the custom tones"));
  };

  const edit = (next: CustomTone[]) => {
    loaded.current = true;
    setTones(next);
  };
  const change = (id: string, patch: Partial<CustomTone>) =>
    edit(tones.map((t) => (t.id === id ? { ...t, ...patch } : t)));

  // A removal is saved at once, and the tone can be brought back until the next removal.
  const remove = (gone: CustomTone, byKey: boolean) => {
    const next = tones.filter((t) => t.id !== gone.id);
    const chosen = tone === customToneId(gone);
    edit(next);
    save(next);
    if (chosen) choose(MY_VOICE);
    // Nothing typed, nothing to bring back.
    const typed = gone.name.trim() !== "" || gone.instructions.trim() !== "";
    setRemoved(typed ? { tone: gone, index: tones.indexOf(gone), chosen } : null);
    focusUndo.current = typed && byKey;
  };

  const undo = () => {
    if (removed === null) return;
    setRemoved(null);
    // Back already, from another computer.
    if (tones.some((t) => t.id === removed.tone.id)) return;
    const next = [...tones.slice(0, removed.index), removed.tone, ...tones.slice(removed.index)];
    focusId.current = removed.tone.id;
    edit(next);
    saveCustomTones(next)
      .then((done) => {
        synced(done);
        if (removed.chosen && done.list.some((t) => t.id === removed.tone.id)) choose(customToneId(removed.tone));
      })
      .catch(logFailure("save the custom tones"));
  };

  const complete = tones.filter(isCompleteTone);
  const notAdded = keptHereOnly(stored, MAX_CUSTOM_TONES);

  return (
    <section aria-labelledby="tone-heading" className="flex flex-col gap-2">
      <h2 id="tone-heading" className="text-sm font-semibold text-ink">
        Tone
      </h2>
      <Note>The stance Quillory writes with. Your own voice stays underneath. Switch it here or from the composer.</Note>
      <div>
        <ToneSelect
          value={tone}
          customTones={tonesOffered(tones, stored)}
          onChange={choose}
          className="border border-line"
        />
      </div>

      <h3 className="mt-2 text-xs font-semibold text-ink">Custom tones</h3>
      <Note>Name a tone and describe how it should sound. It shows up in the tone menu alongside the built-in ones.</Note>
      {tones.map((custom) => (
        <div
          key={custom.id}
          data-slot="custom-tone"
          className="grid grid-cols-[minmax(0,1fr)_auto] items-center gap-1.5 rounded-md border border-line bg-surface-raised/50 p-2"
        >
          {/* Remove comes last in the focus order, after the instructions, though it is drawn beside the name. */}
          <div className="col-start-1 row-start-1 flex min-w-0 items-center gap-1.5">
            <Input
              ref={(element) => {
                if (element === null) nameFields.current.delete(custom.id);
                else nameFields.current.set(custom.id, element);
              }}
              aria-label="Tone name"
              placeholder="Tone name"
              maxLength={LIMITS.toneName}
              value={custom.name}
              onChange={(event) => change(custom.id, { name: event.target.value })}
              onBlur={() => save(tones)}
            />
            {tone === customToneId(custom) && (
              <span className="shrink-0 rounded-sm bg-brand/15 px-1.5 py-0.5 text-[10px] font-semibold text-brand uppercase">
                Active
              </span>
            )}
          </div>
          <Textarea
            className="col-span-2 row-start-2"
            rows={2}
            aria-label="Tone instructions"
            placeholder="How should it sound? e.g. Blunt and dry. Short sentences. No exclamation points."
            maxLength={LIMITS.toneInstructions}
            value={custom.instructions}
            onChange={(event) => change(custom.id, { instructions: event.target.value })}
            onBlur={() => save(tones)}
          />
          <Button
            className="col-start-2 row-start-1"
            variant="ghost"
            size="icon"
            aria-label="Remove tone"
            {...onPress((byKey) => remove(custom, byKey))}
          >
            <X />
          </Button>
        </div>
      ))}
      {removed !== null && (
        <div role="status" data-slot="tone-removed" className="flex items-center gap-2">
          <Note>{toneRemovedText(removed.tone)}</Note>
          <Button
            ref={undoButton}
            variant="secondary"
            size="sm"
            disabled={tones.length >= MAX_CUSTOM_TONES}
            onClick={undo}
          >
            Undo
          </Button>
        </div>
      )}
      <div className="flex items-center gap-2">
        <Button
          variant="secondary"
          size="sm"
          disabled={tones.length >= MAX_CUSTOM_TONES}
          onClick={() => {
            const added = { id: crypto.randomUUID(), name: "", instructions: "" };
            focusId.current = added.id;
            edit([...tones, added]);
          }}
        >
          <Plus />
          Add tone
        </Button>
        {complete.length > 0 && (
          <span data-slot="tone-count" className="text-xs text-ink-dim">
            {complete.length} of {MAX_CUSTOM_TONES}
          </span>
        )}
      </div>
      {notSynced && <Note>{NOT_SYNCED}</Note>}
      {notAdded.length > 0 && <Note>{tonesNotAddedText(notAdded)}</Note>}
      <Note>
        Custom tones are stored with your account and synced across your devices. Only ever sent inside your requests.
      </Note>
    </section>
  );
}
