// The one-line "Clear …?" question of History and Recent drafts. While it is
// open it takes Escape and its confirm keys before any other handler, so
// Escape backs out instead of hiding the window. It only ever clears what
// the user pointed it at: Enter clears when the Clear button has the focus or
// nothing that acts on keys has it, Enter on Cancel cancels, and the question
// closes as soon as the user turns to anything else, so an Enter meant for
// another control can never erase everything.
//
// The Clear button appears where the button that asked was, under the
// pointer: the rest of a double click on that button must not answer. So a
// click counted as part of a double click, or one that comes within the
// desktop's double-click time of the question, is not a yes; nor is a held
// Enter repeating. Hiding the window, however it is hidden, answers no: a
// question left open would take the first Enter after the next showing.
import { useCallback, useEffect, useRef, type MouseEvent, type RefObject } from "react";
import { doubleClickTime } from "@/shell";
import { isMac } from "./platform";

// The question's two buttons carry data-question-action="confirm" or "cancel",
// so the keys know which one has the focus.
const QUESTION_ACTION = "data-question-action";

// What a key press on it does something with: a focused one of these owns Enter.
const ACTS_ON_KEYS = [
  "a[href]",
  "button",
  "input",
  "select",
  "textarea",
  "summary",
  "[contenteditable]:not([contenteditable='false'])",
  ...["button", "link", "checkbox", "radio", "switch", "menuitem", "option", "tab", "combobox", "textbox", "slider"].map(
    (role) => `[role='${role}']`,
  ),
].join(", ");

/** Whether the focused element handles keys itself; the page body and plain containers do not. */
export function actsOnKeys(element: Element | null): boolean {
  if (element === null || element === document.body || element === document.documentElement) return false;
  return element.matches(ACTS_ON_KEYS);
}

// Keys that only move the focus or wait for a combination are not a change of mind.
const PASSIVE_KEYS = new Set(["Tab", "Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "Fn"]);

export interface ClearQuestion {
  /** The question is shown. */
  readonly open: boolean;
  /** The element holding the question and its two buttons. */
  readonly root: RefObject<HTMLElement | null>;
  /** A clear is running: the question stays until it ends. */
  readonly busy: () => boolean;
  readonly confirm: () => void;
  readonly close: () => void;
}

export interface ClearQuestionAnswers {
  /** The Clear button's click handler. */
  readonly onConfirmClick: (event: Pick<MouseEvent, "detail">) => void;
}

/** Whether a click on Clear belongs to the click that opened the question. */
function isOpeningClick(detail: number, sinceOpenMs: number, doubleClickMs: number): boolean {
  // A key press on the button counts as no click at all and always answers.
  if (detail === 0) return false;
  return detail > 1 || sinceOpenMs < doubleClickMs;
}

export function useClearQuestion({ open, root, busy, confirm, close }: ClearQuestion): ClearQuestionAnswers {
  const latest = useRef({ busy, confirm, close });
  latest.current = { busy, confirm, close };
  const openedAt = useRef(0);

  const onConfirmClick = useCallback((event: Pick<MouseEvent, "detail">) => {
    if (isOpeningClick(event.detail, performance.now() - openedAt.current, doubleClickTime())) return;
    latest.current.confirm();
  }, []);

  useEffect(() => {
    if (!open) return;
    openedAt.current = performance.now();
    const inside = (node: EventTarget | null) => node instanceof Node && (root.current?.contains(node) ?? false);
    const closeUnlessBusy = () => {
      if (!latest.current.busy()) latest.current.close();
    };
    const take = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
    };

    const onKey = (event: KeyboardEvent) => {
      const focused = document.activeElement;
      if (event.key === "Escape") {
        take(event);
        closeUnlessBusy();
        return;
      }
      const confirmKey = event.key === "Enter" || (isMac && event.metaKey && event.key === "Backspace");
      if (confirmKey) {
        // Enter held down on the button that asked would answer at its first repeat.
        if (event.repeat) {
          take(event);
          return;
        }
        const action = inside(focused) ? focused?.closest(`[${QUESTION_ACTION}]`)?.getAttribute(QUESTION_ACTION) : null;
        if (action === "cancel") {
          take(event);
          closeUnlessBusy();
        } else if (action === "confirm" || !actsOnKeys(focused)) {
          take(event);
          latest.current.confirm();
        } else {
          // Enter on another control is that control's: the question goes away unanswered.
          closeUnlessBusy();
        }
        return;
      }
      if (!PASSIVE_KEYS.has(event.key) && !inside(focused)) closeUnlessBusy();
    };
    const onPointer = (event: PointerEvent) => {
      if (!inside(event.target)) closeUnlessBusy();
    };
    const onFocus = (event: FocusEvent) => {
      if (!inside(event.target)) closeUnlessBusy();
    };

    const onHidden = () => {
      if (document.visibilityState === "hidden") closeUnlessBusy();
    };

    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("focusin", onFocus, true);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("focusin", onFocus, true);
      document.removeEventListener("visibilitychange", onHidden);
    };
  }, [open, root]);

  return { onConfirmClick };
}
