// What the Give Feedback and Report Issue windows share: the life of a form
// that is shown, sent, thanked for and hidden again, and its small pieces.
import { CheckCircle, CircleNotch } from "@phosphor-icons/react";
import { useCallback, useEffect, useRef } from "react";
import { invoke, listen, setTitle } from "@/shell";
import { SUCCESS_HIDE_MS } from "./form-logic";
import { useHideKeys } from "@/lib/use-hide-keys";

export type FormStatus = "idle" | "submitting" | "success";

export interface FormWindow {
  /** The window's title, set once. */
  readonly title: string;
  /** The event that announces the window was shown. */
  readonly showEvent: string;
  /** The command that hides the window; it is never closed. */
  readonly hideCommand: string;
  /** Empties the form after a send. */
  readonly reset: () => void;
}

export interface FormLifecycle {
  /** Hides the window (a failure changes nothing: the user can close it again). */
  readonly hide: () => void;
  /**
   * Marks the start of a send: the returned check tells whether the form is
   * still the one that started it, so an answer for an emptied form is dropped.
   */
  readonly begin: () => () => boolean;
  /** After a success: hide the window a moment later and start again empty. */
  readonly finish: () => void;
}

/**
 * The page lives hidden between uses and keeps its form between shows; a
 * sent form starts again empty once its thanks are over, or at once when the
 * window is shown again meanwhile.
 */
export function useFormWindow({ title, showEvent, hideCommand, reset }: FormWindow): FormLifecycle {
  const generation = useRef(0);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const resetRef = useRef(reset);
  resetRef.current = reset;

  const hide = useCallback(() => void invoke(hideCommand).catch(() => {}), [hideCommand]);

  const restart = useCallback(() => {
    generation.current += 1;
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
    resetRef.current();
  }, []);

  // Once per page, even when the development build runs effects twice.
  const titled = useRef(false);
  useEffect(() => {
    if (titled.current) return;
    titled.current = true;
    setTitle(title).catch(() => {});
  }, [title]);

  // What the user typed stays until it is sent: hiding with Escape or a click
  // on "Report an issue" must not cost them a long report. Only a form that
  // was just sent, and is still saying thanks, starts again empty.
  const shown = useCallback(() => {
    if (hideTimer.current !== null) restart();
  }, [restart]);
  useEffect(() => listen(showEvent, shown), [showEvent, shown]);

  useEffect(
    () => () => {
      if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    },
    [],
  );

  useHideKeys(hide);

  const begin = useCallback(() => {
    const started = generation.current;
    return () => generation.current === started;
  }, []);

  const finish = useCallback(() => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      hide();
      restart();
    }, SUCCESS_HIDE_MS);
  }, [hide, restart]);

  return { hide, begin, finish };
}

export function SuccessView({ text }: { text: string }) {
  return (
    <main
      data-slot="form-success"
      className="flex h-full flex-col items-center justify-center gap-3 bg-surface p-5 text-center"
    >
      <CheckCircle size={32} weight="fill" className="text-brand" aria-hidden />
      <p role="status" className="text-sm font-medium text-ink">
        {text}
      </p>
    </main>
  );
}

export function Spinner() {
  return <CircleNotch className="animate-spin motion-off:animate-none" aria-hidden data-slot="spinner" />;
}

export function FormError({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <p role="alert" data-slot="form-error" className="text-xs text-destructive">
      {text}
    </p>
  );
}
