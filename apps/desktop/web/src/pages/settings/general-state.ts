// Page-level state of the General tab that is not a settings key: launch at
// login (the platform's facility) and, on macOS, the Accessibility trust.
import { useCallback, useEffect, useRef, useState } from "react";
import { isMac } from "@/lib/platform";
import { disableAutostart, enableAutostart, invoke, isAutostartEnabled } from "@/shell";
import { errorText } from "./errors";

export interface LaunchAtLogin {
  /** null while the first read is out. */
  readonly enabled: boolean | null;
  readonly error: string | null;
  toggle(next: boolean): void;
}

export function useLaunchAtLogin(): LaunchAtLogin {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    isAutostartEnabled()
      .then((value) => alive && setEnabled(value))
      // A facility that cannot say is shown as off, so the user can still try.
      .catch(() => alive && setEnabled(false));
    return () => {
      alive = false;
    };
  }, []);

  const toggle = useCallback((next: boolean) => {
    setError(null);
    setEnabled(next);
    (next ? enableAutostart() : disableAutostart()).catch((failure: unknown) => {
      setEnabled(!next);
      setError(errorText(failure));
    });
  }, []);

  return { enabled, error, toggle };
}

export type AccessibilityState = "checking" | "granted" | "denied";

const POLL_MS = 1000;

/** The Accessibility trust, re-read while "Paste back" is on and it is missing. */
export function useAccessibility(pasteOnCopy: boolean) {
  const [state, setState] = useState<AccessibilityState>("checking");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const take = useCallback((granted: unknown) => {
    if (alive.current && typeof granted === "boolean") setState(granted ? "granted" : "denied");
  }, []);

  useEffect(() => {
    if (!isMac) return;
    // A failed call leaves the state as it was.
    const check = () => void invoke<boolean>("accessibility_status").then(take, () => {});
    check();
    if (!pasteOnCopy || state === "granted") return;
    const timer = window.setInterval(check, POLL_MS);
    return () => window.clearInterval(timer);
  }, [pasteOnCopy, state, take]);

  const request = useCallback(() => {
    void invoke<boolean>("request_accessibility").then(take, () => {});
  }, [take]);

  return { state, request };
}
