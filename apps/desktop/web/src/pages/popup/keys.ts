// The popup's keyboard map. "mod" is Command on macOS and Control elsewhere.
// The first listener runs in the capturing phase, before any text area, and
// is not installed in the refine view; the second bubbles and always runs.
import { useEffect, useRef } from "react";
import { isMac } from "@/lib/platform";
import { MAX_CAPTURES, isBusy, isFinishedReply, type PopupState } from "./state";

export interface PopupKeyActions {
  addContext: () => void;
  toggleMode: () => void;
  back: () => void;
  hide: () => void;
  openSettings: () => void;
  /** Copies card `index` (from 0). */
  copyCard: (index: number) => void;
  /** Suggest again keeping the steer text (suggest view), or variations (compose view). */
  redo: () => void;
  edit: (text: string) => void;
  select: (index: number) => void;
  retry: () => void;
  newCompose: () => void;
  copyRefined: () => void;
}

type Handled = boolean;

const isMod = (event: KeyboardEvent) => (isMac ? event.metaKey : event.ctrlKey);

// A composer's text is where the hint line "↩ select" is read and typed.
const COMPOSER_TEXT = '[data-slot="message-composer"] textarea';
const CONTROL =
  'button, a[href], input, select, textarea, [contenteditable=""], [contenteditable="true"], [role="button"], [role="switch"], [role="combobox"], [role="listbox"], [role="option"], [role="menu"], [role="menuitem"]';

/**
 * Whether Enter at `target` (the focused element) may copy the selected
 * card: in a composer's text or on the cards, yes; on any other control
 * (a button, the mode switch, an open tone menu) Enter is that control's.
 */
export function enterCopiesAt(target: EventTarget | null): boolean {
  const element = target as Element | null | undefined;
  // The window or the document itself: nothing has the focus.
  if (typeof element?.closest !== "function") return true;
  if (element.matches(COMPOSER_TEXT)) return true;
  return element.closest(CONTROL) === null;
}
const plainMod = (event: KeyboardEvent) => isMod(event) && !event.altKey;

/**
 * Keys taken before anything else sees them. Handling ends at the first key
 * that matches even when its condition fails, so that key can still reach
 * the second listener.
 */
export function firstListenerKey(event: KeyboardEvent, state: PopupState, actions: PopupKeyActions): Handled {
  const busy = isBusy(state);
  const hasItems = state.items.length > 0;
  if (event.key === "Enter" && !isMod(event) && !event.shiftKey && !event.altKey && !event.isComposing) {
    if (!hasItems || busy || state.selectedIndex < 0 || !enterCopiesAt(event.target)) return false;
    // Taken even when the card is empty or cut off, so the composer does not submit.
    if (isFinishedReply(state.items[state.selectedIndex])) actions.copyCard(state.selectedIndex);
    return true;
  }
  if (!plainMod(event)) return false;
  const key = event.key;
  if (!event.shiftKey && (key === "1" || key === "2" || key === "3")) {
    const index = Number(key) - 1;
    // The shortcut only needs the reply finished, not its reveal.
    const allowed = isFinishedReply(state.items[index]);
    if (allowed) actions.copyCard(index);
    return allowed;
  }
  if (key === "r" && !event.shiftKey) {
    const allowed =
      !busy &&
      state.status !== "error" &&
      ((state.view === "suggest" && state.captures.length > 0) || state.view === "compose");
    if (allowed) actions.redo();
    return allowed;
  }
  if (key === "e" && !event.shiftKey) {
    const item = state.items[state.selectedIndex >= 0 ? state.selectedIndex : 0];
    // A cut-off fragment has no Edit button, and no key edits it either.
    const allowed = !busy && state.status !== "error" && isFinishedReply(item);
    if (allowed) actions.edit(item.text);
    return allowed;
  }
  if ((key === "ArrowDown" || key === "ArrowUp") && !event.shiftKey) {
    if (!hasItems || busy) return false;
    actions.select(movedSelection(state.selectedIndex, state.items.length, key === "ArrowDown" ? 1 : -1));
    return true;
  }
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
  if (plainMod(event) && event.key.toLowerCase() === "n") {
    if (state.composeSessionId === null) return false;
    actions.newCompose();
    return true;
  }
  if (event.key === "Enter" && isMod(event) && !event.shiftKey && !event.altKey) {
    const allowed = state.view === "refine" && state.status !== "streaming" && state.refineText.trim() !== "";
    if (allowed) actions.copyRefined();
    return allowed;
  }
  if (!plainMod(event) || event.shiftKey) return false;
  if (event.key === "r") {
    if (state.status !== "error") return false;
    actions.retry();
    return true;
  }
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

/**
 * The next selection: from none, Down takes the first card and Up the last;
 * Up on the first clears it; Down on the last stays.
 */
export function movedSelection(current: number, count: number, step: 1 | -1): number {
  if (count === 0) return -1;
  if (current < 0) return step === 1 ? 0 : count - 1;
  if (step === -1) return current - 1;
  return Math.min(count - 1, current + 1);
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
