// Escape and the close-window shortcut (Command-W on macOS, Control-W
// elsewhere) hide a secondary window; a key a control already handled is left alone.
import { useEffect } from "react";
import { isMac } from "./platform";

export function useHideKeys(hide: () => void): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const mod = isMac ? event.metaKey : event.ctrlKey;
      if (event.key === "Escape" || (mod && event.key.toLowerCase() === "w")) {
        event.preventDefault();
        hide();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [hide]);
}
