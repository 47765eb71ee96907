import { CircleHalfTilt, Feather, Moon, SteeringWheel, Sun, type Icon } from "@phosphor-icons/react";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { cn } from "@/lib/cn";
import { isMac } from "@/lib/platform";
import type { AppSettings, DefaultMode, ThemeSetting } from "@/lib/settings";
import { invoke } from "@/shell";
import type { AccessibilityState, LaunchAtLogin } from "./general-state";
import { CheckRow, ErrorLine, Note, Row } from "./Row";

const THEMES: ReadonlyArray<{ value: ThemeSetting; caption: string; icon: Icon }> = [
  { value: "light", caption: "Light", icon: Sun },
  { value: "dark", caption: "Dark", icon: Moon },
  { value: "system", caption: "System", icon: CircleHalfTilt },
];

const MODES: ReadonlyArray<{ value: DefaultMode; caption: string; icon: Icon }> = [
  { value: "steer", caption: "Steer", icon: SteeringWheel },
  { value: "draft", caption: "My Draft", icon: Feather },
];

export interface GeneralTabProps {
  settings: AppSettings;
  onThemeChange(theme: ThemeSetting): void;
  write(changes: Partial<AppSettings>): void;
  launchAtLogin: LaunchAtLogin;
  accessibility: AccessibilityState;
  requestAccessibility(): void;
}

export function GeneralTab({
  settings,
  onThemeChange,
  write,
  launchAtLogin,
  accessibility,
  requestAccessibility,
}: GeneralTabProps) {
  return (
    <>
      <Row label="Appearance:">
        <div role="radiogroup" aria-label="Appearance" className="flex gap-4">
          {THEMES.map(({ value, caption, icon: ThemeIcon }) => {
            const selected = settings.theme === value;
            return (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={selected}
                aria-label={caption}
                onClick={() => onThemeChange(value)}
                className="group flex flex-col items-center gap-1 outline-none"
              >
                <span
                  className={cn(
                    "flex size-9 items-center justify-center rounded-full border border-line bg-surface-raised text-ink-dim transition-colors",
                    "group-hover:bg-surface-hover group-focus-visible:ring-[3px] group-focus-visible:ring-brand/40",
                    selected && "border-brand text-brand",
                  )}
                >
                  <ThemeIcon size={18} weight={selected ? "fill" : "regular"} />
                </span>
                <span className={cn("text-[11px]", selected ? "font-medium text-brand" : "text-ink-dim")}>
                  {caption}
                </span>
              </button>
            );
          })}
        </div>
      </Row>

      <Row label="Default mode:">
        <div role="radiogroup" aria-label="Default mode" className="flex w-full rounded-md border border-line p-0.5">
          {MODES.map(({ value, caption, icon: ModeIcon }) => {
            const selected = settings.defaultMode === value;
            return (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={selected}
                onClick={() => write({ defaultMode: value })}
                className={cn(
                  "flex h-7 flex-1 items-center justify-center gap-1.5 rounded-[5px] text-sm outline-none transition-colors",
                  "focus-visible:ring-[3px] focus-visible:ring-brand/40",
                  selected ? "bg-brand-solid text-on-brand" : "text-ink-dim hover:bg-surface-hover hover:text-ink",
                )}
              >
                <ModeIcon size={14} weight={selected ? "fill" : "regular"} />
                {caption}
              </button>
            );
          })}
        </div>
      </Row>

      <Row label="Popup:">
        <CheckRow>
          <Checkbox
            checked={settings.closeOnFocusLoss}
            onCheckedChange={(checked) => write({ closeOnFocusLoss: checked })}
          />
          Close when it loses focus
        </CheckRow>
      </Row>

      <Row label="History:">
        <CheckRow>
          <Checkbox
            checked={settings.historyEnabled}
            onCheckedChange={(checked) => write({ historyEnabled: checked })}
          />
          Save recent sessions on this device
        </CheckRow>
        <Note>
          Keeps up to 50 sessions, including capture thumbnails. Turning this off stops new saves; clear History
          separately to remove old sessions.
        </Note>
      </Row>

      {/* Shown everywhere the shell pastes; only macOS gates pasting behind a permission the user grants. */}
      <Row label="Paste back:">
        <CheckRow>
          <Checkbox
            checked={settings.pasteOnCopy}
            onCheckedChange={(checked) => {
              write({ pasteOnCopy: checked });
              if (checked && isMac) requestAccessibility();
            }}
          />
          Paste the reply into the previous app after copying
        </CheckRow>
        {isMac && settings.pasteOnCopy && accessibility === "denied" && (
          <div data-slot="accessibility-hint" className="flex flex-col items-start gap-1.5">
            <Note>Needs the Accessibility permission to press ⌘V for you. Turn on Quillory, then come back.</Note>
            <Button
              variant="secondary"
              size="sm"
              onClick={() => void invoke("open_accessibility_settings").catch(() => {})}
            >
              Open System Settings
            </Button>
          </div>
        )}
      </Row>

      <Row label="Startup:">
        <CheckRow>
          <Checkbox
            checked={launchAtLogin.enabled === true}
            disabled={launchAtLogin.enabled === null}
            onCheckedChange={(checked) => launchAtLogin.toggle(checked)}
          />
          Launch at login
        </CheckRow>
        {launchAtLogin.error !== null && <ErrorLine>{launchAtLogin.error}</ErrorLine>}
      </Row>
    </>
  );
}
