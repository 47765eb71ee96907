import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { formatShortcut, SUGGESTED_HOTKEYS } from "@/lib/shortcut";
import { invoke, listen } from "@/shell";
import { recordKey } from "./accelerator";
import { errorText } from "./errors";
import { parseHotkeyTaken, parseKeyName } from "./hotkeys";
import { ErrorLine, Note } from "./Row";

export type HotkeyKind = "capture" | "compose";

export interface HotkeyRecorderProps {
  kind: HotkeyKind;
  label: string;
  value: string;
  /** The other hot key's accelerator: never offered as a suggestion. */
  other: string;
  placeholder: string;
  /** The shell's last registration error for this kind. */
  statusError: string | null;
  /**
   * This recorder recorded last: a combination pressed meanwhile that another program holds (the press went
   * to that program, and the window lost the keyboard) is reported to it.
   */
  recordedLast?: boolean;
  onRecordingStart?(): void;
  /**
   * Called once the shell took the accelerator; resolves when it is saved.
   * A rejection is shown under the field.
   */
  onAccepted(accelerator: string): Promise<void>;
}

const UNNAMED_KEY = "this key has no name on the keyboard in use: type the shortcut manually";

/** What the shell calls the key at this position on the keyboard in use, or null when it cannot say. */
async function nameKey(code: string): Promise<string | null> {
  try {
    return parseKeyName(await invoke("hotkey_key_name", { code }));
  } catch {
    return null;
  }
}

const LinkButton = ({ children, onPress }: { children: string; onPress: () => void }) => (
  <button
    type="button"
    // Keep the field focused: its loss of focus would end recording or commit the typed text.
    onMouseDown={(event) => event.preventDefault()}
    onClick={onPress}
    className="text-brand underline-offset-2 outline-none hover:underline focus-visible:underline"
  >
    {children}
  </button>
);

export function HotkeyRecorder({
  kind,
  label,
  value,
  other,
  placeholder,
  statusError,
  recordedLast = false,
  onRecordingStart,
  onAccepted,
}: HotkeyRecorderProps) {
  const [manual, setManual] = useState(false);
  const [typed, setTyped] = useState(value);
  const [recording, setRecording] = useState(false);
  const [ownError, setOwnError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const committing = useRef(false);
  const recordingRef = useRef(false);

  const startRecording = useCallback(() => {
    if (recordingRef.current) return;
    recordingRef.current = true;
    setRecording(true);
    onRecordingStart?.();
    // Both hot keys are off meanwhile, so pressing the current one records it instead of starting a capture.
    void invoke("suspend_hotkey").catch(() => {});
  }, [onRecordingStart]);

  const endRecording = useCallback(() => {
    if (!recordingRef.current) return;
    recordingRef.current = false;
    setRecording(false);
    void invoke("resume_hotkey").catch(() => {});
  }, []);

  // A recorder that goes away (another tab) must not leave the hot keys off.
  useEffect(() => endRecording, [endRecording]);

  // A refusal belongs to the attempt it answered: a new showing of the window starts without it.
  useEffect(() => listen("settings-show", () => setOwnError(null)), []);

  useEffect(() => {
    if (!recordedLast) return;
    return listen("hotkey-taken", (event) => {
      const error = parseHotkeyTaken(event.payload);
      if (error === null) return;
      setOwnError(error);
      field.current?.blur();
    });
  }, [recordedLast]);

  // Leaving the window ends recording; blurring the field also keeps it from restarting on return.
  useEffect(() => {
    if (!recording) return;
    const onWindowBlur = () => field.current?.blur();
    window.addEventListener("blur", onWindowBlur);
    return () => window.removeEventListener("blur", onWindowBlur);
  }, [recording]);

  const commit = useCallback(
    async (accelerator: string) => {
      if (committing.current) return;
      committing.current = true;
      setOwnError(null);
      try {
        await invoke("set_hotkey", { accelerator, kind });
        await onAccepted(accelerator);
      } catch (failure) {
        setOwnError(errorText(failure));
      } finally {
        committing.current = false;
      }
    },
    [kind, onAccepted],
  );

  const onRecordKey = (event: KeyboardEvent<HTMLInputElement>) => {
    const native = event.nativeEvent;
    const result = recordKey({
      key: native.key,
      code: native.code,
      metaKey: native.metaKey,
      ctrlKey: native.ctrlKey,
      altKey: native.altKey,
      shiftKey: native.shiftKey,
      altGraph: native.getModifierState("AltGraph"),
    });
    if (result.action === "pass") return;
    // Handled here: the window's own keys (Escape hides it) stay out of it.
    event.preventDefault();
    event.stopPropagation();
    if (result.action === "cancel") field.current?.blur();
    else if (result.action === "commit") {
      // Recording ends only after the new key is saved, so resuming registers the new one.
      void commit(result.accelerator).then(() => field.current?.blur());
    } else if (result.action === "name") {
      void nameKey(result.code).then(async (name) => {
        if (name === null) setOwnError(UNNAMED_KEY);
        else await commit(result.modifiers + name);
        field.current?.blur();
      });
    }
  };

  const commitTyped = () => {
    const text = typed.trim();
    if (text === "" || text === value) return;
    void commit(text);
  };

  const error = ownError ?? statusError;
  const suggestions = SUGGESTED_HOTKEYS.filter((accelerator) => accelerator !== value && accelerator !== other);

  return (
    <div data-slot="hotkey-recorder" data-kind={kind} className="flex min-w-0 flex-col gap-1.5">
      {manual ? (
        <Input
          ref={field}
          aria-label={label}
          value={typed}
          placeholder={placeholder}
          onChange={(event) => setTyped(event.target.value)}
          onBlur={commitTyped}
          onKeyDown={(event) => {
            if (event.key !== "Enter") return;
            event.preventDefault();
            commitTyped();
          }}
        />
      ) : (
        <Input
          ref={field}
          readOnly
          aria-label={label}
          data-recording={recording || undefined}
          value={recording ? "" : formatShortcut(value)}
          placeholder="Press shortcut…"
          onFocus={startRecording}
          onBlur={endRecording}
          onKeyDown={onRecordKey}
          className="cursor-default caret-transparent"
        />
      )}
      {error !== null && <ErrorLine>{error}</ErrorLine>}
      {manual ? (
        <Note>
          e.g. {placeholder}, ctrl+alt+space ·{" "}
          <LinkButton
            onPress={() => {
              setTyped(value);
              setManual(false);
            }}
          >
            record keys
          </LinkButton>
        </Note>
      ) : (
        <>
          <Note>
            {recording ? "Press a key combo · Esc cancels" : "Click, then press the keys"}
            {" · "}
            <LinkButton
              onPress={() => {
                field.current?.blur();
                setTyped(value);
                setManual(true);
              }}
            >
              type manually
            </LinkButton>
          </Note>
          {suggestions.length > 0 && (
            <div className="flex flex-wrap items-center gap-1.5">
              <span className="text-xs text-ink-dim">Suggested:</span>
              {suggestions.map((accelerator) => (
                <Button
                  key={accelerator}
                  variant="outline"
                  size="sm"
                  data-accelerator={accelerator}
                  onClick={() => void commit(accelerator)}
                >
                  {formatShortcut(accelerator)}
                </Button>
              ))}
            </div>
          )}
        </>
      )}
    </div>
  );
}
