import { useEffect, useState } from "react";
import { settingsDefaults, type AppSettings } from "@/lib/settings";
import { HotkeyRecorder, type HotkeyKind } from "./HotkeyRecorder";
import type { HotkeyStatus } from "./hotkeys";
import { Row } from "./Row";

export interface ShortcutsTabProps {
  settings: AppSettings;
  status: HotkeyStatus;
  refreshStatus(): void;
  onAccepted(key: "hotkey" | "composeHotkey", accelerator: string): Promise<void>;
}

export function ShortcutsTab({ settings, status, refreshStatus, onAccepted }: ShortcutsTabProps) {
  const defaults = settingsDefaults();
  // Mounted each time the tab is selected: that is when the shell's status is worth asking for.
  useEffect(refreshStatus, [refreshStatus]);
  const [recordedLast, setRecordedLast] = useState<HotkeyKind | null>(null);

  return (
    <>
      <Row label="Capture shortcut:">
        <HotkeyRecorder
          kind="capture"
          label="Capture shortcut"
          value={settings.hotkey}
          other={settings.composeHotkey}
          placeholder={defaults.hotkey}
          statusError={status.capture}
          recordedLast={recordedLast === "capture"}
          onRecordingStart={() => setRecordedLast("capture")}
          onAccepted={(accelerator) => onAccepted("hotkey", accelerator)}
        />
      </Row>
      <Row label="Compose shortcut:">
        <HotkeyRecorder
          kind="compose"
          label="Compose shortcut"
          value={settings.composeHotkey}
          other={settings.hotkey}
          placeholder={defaults.composeHotkey}
          statusError={status.compose}
          recordedLast={recordedLast === "compose"}
          onRecordingStart={() => setRecordedLast("compose")}
          onAccepted={(accelerator) => onAccepted("composeHotkey", accelerator)}
        />
      </Row>
    </>
  );
}
