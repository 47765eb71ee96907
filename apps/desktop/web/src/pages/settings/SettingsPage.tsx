import { Gear, Info, Keyboard, PencilSimple, User, type Icon } from "@phosphor-icons/react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { cn } from "@/lib/cn";
import { getSettingsOrDefaults, saveSettings, type AppSettings, type ThemeSetting } from "@/lib/settings";
import { applyTheme } from "@/lib/theme";
import { invoke, listen, logError, setTitle } from "@/shell";
import { AboutTab } from "./AboutTab";
import { useAccount } from "./account-session";
import { AccountTab } from "./AccountTab";
import { errorText } from "./errors";
import { useAccessibility, useLaunchAtLogin } from "./general-state";
import { GeneralTab } from "./GeneralTab";
import { EMPTY_HOTKEY_STATUS, parseHotkeyStatus, type HotkeyStatus } from "./hotkeys";
import { ShortcutsTab } from "./ShortcutsTab";
import { SettingsShowContext, type SettingsShowContextValue } from "./show-context";
import { applyShowPayload, INITIAL_SHOW_STATE, TAB_IDS, TAB_LABELS, type ShowState, type TabId } from "./tabs";
import { WritingTab } from "./WritingTab";
import { useHideKeys } from "@/lib/use-hide-keys";

const TAB_ICONS: Readonly<Record<TabId, Icon>> = {
  general: Gear,
  writing: PencilSimple,
  shortcuts: Keyboard,
  account: User,
  about: Info,
};

const hideWindow = () => void invoke("hide_settings").catch(() => {});

function TabBar({ selected, onSelect }: { selected: TabId; onSelect(tab: TabId): void }) {
  return (
    <nav role="tablist" aria-label="Settings" className="flex shrink-0 justify-center gap-1 border-b border-line px-2 py-1.5">
      {TAB_IDS.map((tab) => {
        const TabIcon = TAB_ICONS[tab];
        const active = tab === selected;
        return (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={active}
            onClick={() => onSelect(tab)}
            className={cn(
              "flex min-w-16 flex-col items-center gap-0.5 rounded-md px-2 py-1 outline-none transition-colors",
              "focus-visible:ring-[3px] focus-visible:ring-brand/40",
              active ? "bg-surface-hover text-ink" : "text-ink-dim hover:text-ink",
            )}
          >
            <TabIcon size={20} weight={active ? "fill" : "regular"} />
            <span className="text-[11px]">{TAB_LABELS[tab]}</span>
          </button>
        );
      })}
    </nav>
  );
}

export function SettingsPage() {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [show, setShow] = useState<ShowState>(INITIAL_SHOW_STATE);
  const [hotkeyStatus, setHotkeyStatus] = useState<HotkeyStatus>(EMPTY_HOTKEY_STATUS);
  const launchAtLogin = useLaunchAtLogin();
  const accessibility = useAccessibility(settings?.pasteOnCopy ?? false);
  // The page's copy, for callbacks that must see the latest value.
  const current = useRef<AppSettings | null>(null);
  current.current = settings;

  useEffect(() => {
    document.title = "Quillory Settings";
    let alive = true;
    // An unreadable file still gives a usable window, on the defaults.
    void getSettingsOrDefaults("settings").then((read) => alive && setSettings(read));
    const stop = listen("settings-show", (event) => setShow((state) => applyShowPayload(state, event.payload)));
    return () => {
      alive = false;
      stop();
    };
  }, []);

  useEffect(() => {
    setTitle(TAB_LABELS[show.tab]).catch(() => {});
  }, [show.tab]);

  useHideKeys(hideWindow);

  // Shown at once, then saved; a save that fails puts the old value back (unless it changed again meanwhile).
  const write = useCallback((changes: Partial<AppSettings>) => {
    const before = current.current;
    if (before === null) return;
    setSettings((state) => (state === null ? state : { ...state, ...changes }));
    saveSettings(changes).catch((error: unknown) => {
      void logError(`settings: could not save ${Object.keys(changes).join(", ")}: ${errorText(error)}`);
      setSettings((state) => {
        if (state === null) return state;
        const restored = { ...state };
        for (const key of Object.keys(changes) as Array<keyof AppSettings>) {
          if (state[key] === changes[key]) Object.assign(restored, { [key]: before[key] });
        }
        return restored;
      });
    });
  }, []);

  const changeTheme = useCallback(
    (theme: ThemeSetting) => {
      applyTheme(theme);
      write({ theme });
    },
    [write],
  );

  // Counts the status changes the shell announced: an answer asked for before the latest one is older than it.
  const statusChanges = useRef(0);
  const refreshHotkeyStatus = useCallback(() => {
    const asked = statusChanges.current;
    invoke("hotkey_status")
      .then((answer) => {
        const status = parseHotkeyStatus(answer);
        if (status !== null && statusChanges.current === asked) setHotkeyStatus(status);
      })
      .catch(() => {});
  }, []);

  // A hot key can be lost or regained while the window is open (a keyboard change, another program taking
  // the combination): the shell says so. What happened while the page was not listening is read on each show.
  useEffect(() => {
    const stopChanges = listen("hotkey-status-changed", (event) => {
      const status = parseHotkeyStatus(event.payload);
      if (status === null) return;
      statusChanges.current += 1;
      setHotkeyStatus(status);
    });
    const stopShows = listen("settings-show", refreshHotkeyStatus);
    return () => {
      stopChanges();
      stopShows();
    };
  }, [refreshHotkeyStatus]);

  const acceptHotkey = useCallback(
    async (key: "hotkey" | "composeHotkey", accelerator: string) => {
      await saveSettings({ [key]: accelerator });
      setSettings((state) => (state === null ? state : { ...state, [key]: accelerator }));
      void invoke("refresh_tray_menu").catch(() => {});
      refreshHotkeyStatus();
    },
    [refreshHotkeyStatus],
  );

  const showContext = useMemo<SettingsShowContextValue>(
    () => ({
      aboutView: show.aboutView,
      setAboutView: (aboutView) => setShow((state) => ({ ...state, aboutView })),
      resumePopup: show.resumePopup,
      pendingSignIn: show.pendingSignIn,
      signInRequests: show.signInRequests,
      clearPendingSignIn: () => setShow((state) => ({ ...state, pendingSignIn: false })),
    }),
    [show],
  );
  // Owned by the page, not the Account tab: a sign-in runs on while other tabs are shown.
  const account = useAccount(showContext, show.tab === "account");

  if (settings === null) return null;

  const selectTab = (tab: TabId) => setShow((state) => ({ ...state, tab, aboutView: "overview" }));

  let content;
  switch (show.tab) {
    case "general":
      content = (
        <GeneralTab
          settings={settings}
          onThemeChange={changeTheme}
          write={write}
          launchAtLogin={launchAtLogin}
          accessibility={accessibility.state}
          requestAccessibility={accessibility.request}
        />
      );
      break;
    case "writing":
      content = <WritingTab showings={show.showings} />;
      break;
    case "shortcuts":
      content = (
        <ShortcutsTab
          settings={settings}
          status={hotkeyStatus}
          refreshStatus={refreshHotkeyStatus}
          onAccepted={acceptHotkey}
        />
      );
      break;
    case "account":
      content = <AccountTab account={account} />;
      break;
    case "about":
      content = <AboutTab />;
      break;
  }

  return (
    <SettingsShowContext value={showContext}>
      <div className="flex h-screen flex-col bg-surface text-ink">
        <TabBar selected={show.tab} onSelect={selectTab} />
        <main role="tabpanel" aria-label={TAB_LABELS[show.tab]} className="min-h-0 flex-1 overflow-y-auto p-5">
          <div data-tab={show.tab} className="mx-auto flex w-full max-w-[440px] flex-col gap-4">
            {content}
          </div>
        </main>
      </div>
    </SettingsShowContext>
  );
}
