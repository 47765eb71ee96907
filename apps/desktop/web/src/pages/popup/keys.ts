// The popup's keyboard map. "mod" is Command on macOS and Control elsewhere.
// The first listener runs in the capturing phase, before any text area, and
// is not installed in the refine view; the second bubbles and always runs.
import { useEffect, useRef } from "react";
import { isMac } from "@/lib/platform";
import { MAX_CAPTURES, isBusy, type PopupState } from "./state";

export interface PopupKeyActions {
  addContext: () => void;
  toggleMode: () => void;
  back: () => void;
  hide: () => void;
  openSettings: () => void;
}

type Handled = boolean;

const isMod = (event: KeyboardEvent) => (isMac ? event.metaKey : event.ctrlKey);
const plainMod = (event: KeyboardEvent) => isMod(event) && !event.altKey;

/**
 * Keys taken before anything else sees them. Handling ends at the first key
 * that matches even when its condition fails, so that key can still reach
 * the second listener.
 */
export function firstListenerKey(event: KeyboardEvent, state: PopupState, actions: PopupKeyActions): Handled {
  if (!plainMod(event)) return false;
  const key = event.key;
  if (event.shiftKey && key.toLowerCase() === "a") {
    const allowed =
      state.view === "suggest" && !isBusy(state) && state.removingIndex === null && state.captures.length < MAX_CAPTURES;
    if (allowed) actions.addContext();
    return allowed;
  }
  if (key === "m" && !event.shiftKey) {
    if (state.view === "suggest") actions.toggleMode();
    return state.view === "suggest";
  }
  return false;
}

export function secondListenerKey(event: KeyboardEvent, state: PopupState, actions: PopupKeyActions): Handled {
  if (event.key === "Escape" && !isMod(event)) {
    if (state.view === "refine") actions.back();
    else actions.hide();
    return true;
  }
  if (!plainMod(event) || event.shiftKey) return false;
  if (event.key === "w") {
    actions.hide();
    return true;
  }
  if (event.key === ",") {
    actions.openSettings();
    return true;
  }
  return false;
}

/** Installs both listeners on the window for as long as the page lives. */
export function usePopupKeys(state: PopupState, actions: PopupKeyActions): void {
  const latest = useRef({ state, actions });
  latest.current = { state, actions };
  const refineView = state.view === "refine";

  useEffect(() => {
    if (refineView) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      if (firstListenerKey(event, latest.current.state, latest.current.actions)) event.preventDefault();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [refineView]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // A menu or field that took the key (an open tone menu on Escape) keeps it.
      if (event.defaultPrevented) return;
      if (secondListenerKey(event, latest.current.state, latest.current.actions)) event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
