import { useReducedMotion } from "motion/react";
import { isMac } from "./platform";

/**
 * Whether the page skips animations and typewriter reveals: only on macOS,
 * where the system setting is the user's explicit choice for this app too.
 */
export function usePageReducedMotion(): boolean {
  const prefersReduced = useReducedMotion();
  return isMac && prefersReduced === true;
}
