import { setTheme } from "@/shell";
import { isMac } from "./platform";
import { getSettings, onSettingChange, type ThemeSetting } from "./settings";

const DARK_SCHEME = "(prefers-color-scheme: dark)";

/** Puts the page (and on macOS the window's own appearance) into the given theme. */
export function applyTheme(theme: ThemeSetting): void {
  const dark = theme === "dark" || (theme === "system" && window.matchMedia(DARK_SCHEME).matches);
  document.documentElement.classList.toggle("dark", dark);
  if (isMac) {
    // The page is already right; a window that cannot follow keeps the system look.
    setTheme(theme === "system" ? null : theme).catch(() => {});
  }
}

/**
 * Applies the stored theme and keeps following it and, while it is "system",
 * the system's scheme. Returns the function that stops both.
 */
export function startTheme(): () => void {
  let current: ThemeSetting = "system";
  let stopped = false;
  let changedSinceRead = false;
  let unlistenSetting: (() => void) | null = null;

  const scheme = window.matchMedia(DARK_SCHEME);
  const onSchemeChange = () => {
    if (current === "system") applyTheme(current);
  };
  scheme.addEventListener("change", onSchemeChange);

  void (async () => {
    try {
      // Subscribe before reading so no change falls between the two.
      const unlisten = await onSettingChange("theme", (value) => {
        changedSinceRead = true;
        current = value ?? "system";
        applyTheme(current);
      });
      if (stopped) {
        unlisten();
        return;
      }
      unlistenSetting = unlisten;
      const { theme } = await getSettings();
      // A change event that arrived meanwhile is newer than what we read.
      if (stopped || changedSinceRead) return;
      current = theme;
      applyTheme(current);
    } catch (error) {
      // Without the store the page keeps the theme its HTML started with.
      console.error("theme: settings unavailable", error);
    }
  })();

  return () => {
    stopped = true;
    scheme.removeEventListener("change", onSchemeChange);
    unlistenSetting?.();
  };
}
