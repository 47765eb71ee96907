// The one-line "Clear …?" question of History and Recent drafts. While it is
// open it takes Escape and its confirm keys before any other handler, so
// Escape backs out instead of hiding the window. It only ever clears what
// the user pointed it at: the question takes the focus on its Cancel button
// when it opens, Enter clears only on the Clear button (on Cancel it cancels,
// on the page itself it does nothing), and the question closes as soon as the
// user turns to anything else, so an Enter meant for another control can
// never erase everything.
//
// The question comes up where the button that asked was, under the pointer
// and under the key that pressed it: the rest of a double click, or a second
// Return right behind the first, must not answer. So nothing that comes
// within the desktop's double-click time of the question opening is a yes (a
// key is swallowed, a click ignored), nor is a click counted as part of a
// double click, nor a held Enter repeating. Hiding the window, however it is
// hidden, answers no: a question left open would take the first Enter after
// the next showing.
import { useCallback, useLayoutEffect, useRef, type MouseEvent, type RefObject } from "react";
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

/** Whether a click on Clear belongs to what opened the question, rather than answering it. */
export function isOpeningClick(detail: number, sinceOpenMs: number, doubleClickMs: number): boolean {
  return detail > 1 || sinceOpenMs < doubleClickMs;
}

/** Where the focus is, as the question's keys see it. */
export type QuestionFocus =
  | "confirm" // the Clear button
  | "cancel" // the Cancel button
  | "question" // elsewhere in the question, on nothing that takes keys
  | "page" // the page itself: nothing that acts on keys has it
  | "control"; // a control outside the question

/**
 * What a key does while the question is open:
 * "confirm" and "cancel" answer it and take the key; "hold" takes the key
 * and leaves the question as it is; "leave" closes it unanswered and lets
 * the key go on to its control; "pass" leaves both alone.
 */
export type QuestionKeyAnswer = "confirm" | "cancel" | "hold" | "leave" | "pass";

export interface QuestionKey {
  readonly key: string;
  readonly repeat: boolean;
  readonly metaKey: boolean;
}

export function answerToKey(
  event: QuestionKey,
  focus: QuestionFocus,
  sinceOpenMs: number,
  doubleClickMs: number,
  mac: boolean = isMac,
): QuestionKeyAnswer {
  if (event.key === "Escape") return "cancel";
  const onButton = focus === "confirm" || focus === "cancel";
  const enter = event.key === "Enter";
  // The desktop's own clear chord, shown beside Clear; it is never a stray Return.
  const chord = mac && event.metaKey && event.key === "Backspace";
  // Space presses the focused button; it is an answer like Enter there.
  const space = event.key === " " && onButton;
  // Any other key but those that only move the focus is the user turning to something else.
  if (!enter && !chord && !space) return PASSIVE_KEYS.has(event.key) ? "pass" : "leave";
  if (focus === "control") return "leave";
  // Held down, or right behind the key that asked: not an answer either way.
  if (event.repeat || sinceOpenMs < doubleClickMs) return "hold";
  if (focus === "cancel") return chord ? "confirm" : "cancel";
  if (focus === "confirm" || chord) return "confirm";
  return "hold";
}

export function useClearQuestion({ open, root, busy, confirm, close }: ClearQuestion): ClearQuestionAnswers {
  const latest = useRef({ busy, confirm, close });
  latest.current = { busy, confirm, close };
  const openedAt = useRef(0);

  const onConfirmClick = useCallback((event: Pick<MouseEvent, "detail">) => {
    if (isOpeningClick(event.detail, performance.now() - openedAt.current, doubleClickTime())) return;
    latest.current.confirm();
  }, []);

  // Laid out with the question, so its keys are taken from the very next event on.
  useLayoutEffect(() => {
    if (!open) return;
    openedAt.current = performance.now();
    const inside = (node: EventTarget | null) => node instanceof Node && (root.current?.contains(node) ?? false);
    const closeUnlessBusy = () => {
      if (!latest.current.busy()) latest.current.close();
    };
    const focusOf = (focused: Element | null): QuestionFocus => {
      if (inside(focused)) {
        const action = focused?.closest(`[${QUESTION_ACTION}]`)?.getAttribute(QUESTION_ACTION);
        return action === "confirm" || action === "cancel" ? action : actsOnKeys(focused) ? "control" : "question";
      }
      return actsOnKeys(focused) ? "control" : "page";
    };

    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing) return;
      const answer = answerToKey(event, focusOf(document.activeElement), performance.now() - openedAt.current, doubleClickTime());
      if (answer === "pass") return;
      if (answer === "leave") {
        closeUnlessBusy();
        return;
      }
      event.preventDefault();
      event.stopImmediatePropagation();
      if (answer === "confirm") latest.current.confirm();
      else if (answer === "cancel") closeUnlessBusy();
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
    // The button that asked is gone; the focus goes to Cancel rather than
    // falling to the page, so the next Return can only say no.
    root.current?.querySelector<HTMLElement>(`[${QUESTION_ACTION}="cancel"]`)?.focus();
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("focusin", onFocus, true);
      document.removeEventListener("visibilitychange", onHidden);
    };
  }, [open, root]);

  return { onConfirmClick };
}
