import { Check, CircleNotch, Copy } from "@phosphor-icons/react";
import { AnimatePresence, motion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { copyText } from "@/lib/clipboard";
import { cn } from "@/lib/cn";
import { usePageReducedMotion } from "@/lib/reduced-motion";

type CopyState = "idle" | "loading" | "success";

const LABELS: Record<CopyState, string> = { idle: "Copy", loading: "Copying...", success: "Copied" };

export interface CopyButtonProps {
  text: string;
  /** How long "Copying..." shows at least. */
  loadingMs?: number;
  /** How long "Copied" shows before the button is ready again. */
  displayMs?: number;
  className?: string;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Writes a text to the clipboard and says so. */
export function CopyButton({ text, loadingMs = 1000, displayMs = 2000, className }: CopyButtonProps) {
  const [state, setState] = useState<CopyState>("idle");
  const reducedMotion = usePageReducedMotion();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const copy = async () => {
    if (state !== "idle") return;
    setState("loading");
    const started = Date.now();
    try {
      await copyText(text);
    } catch {
      // Nothing was copied: offer the button again rather than claim success.
      if (mounted.current) setState("idle");
      return;
    }
    await wait(Math.max(0, loadingMs - (Date.now() - started)));
    if (!mounted.current) return;
    setState("success");
    await wait(displayMs);
    if (mounted.current) setState("idle");
  };

  const Icon = state === "idle" ? Copy : state === "loading" ? CircleNotch : Check;
  return (
    <button
      type="button"
      aria-label={LABELS[state]}
      data-state={state}
      onClick={() => void copy()}
      className={cn(
        "relative inline-flex size-7 shrink-0 items-center justify-center overflow-hidden rounded-md text-ink-dim outline-none hover:bg-surface-hover hover:text-ink focus-visible:ring-[3px] focus-visible:ring-brand/40",
        className,
      )}
    >
      <AnimatePresence mode="popLayout" initial={false}>
        <motion.span
          key={state}
          className={cn("inline-flex", state === "success" && "text-brand")}
          initial={reducedMotion ? false : { y: -25, opacity: 0, filter: "blur(10px)" }}
          animate={{ y: 0, opacity: 1, filter: "blur(0px)" }}
          exit={reducedMotion ? { opacity: 0, transition: { duration: 0 } } : { y: 25, opacity: 0, filter: "blur(10px)" }}
          transition={{ type: "spring", duration: 0.25, bounce: 0 }}
        >
          <Icon size={14} className={cn(state === "loading" && "animate-spin")} weight={state === "success" ? "bold" : "regular"} />
        </motion.span>
      </AnimatePresence>
    </button>
  );
}
