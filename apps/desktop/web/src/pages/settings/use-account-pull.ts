// The Writing tab's reads of the account: at every visit and at every showing
// of the window, since the account may have changed on another computer
// while the tab stayed mounted behind a hidden window.
import { useEffect, useRef } from "react";
import type { AccountSync } from "@/lib/auth";

/**
 * Runs `pull` whenever `showings` changes and hands each answer to `apply`
 * while the section is mounted. Every answer counts, an earlier showing's
 * too: each tells what its own sync changed.
 */
export function useAccountPull<T>(
  pull: () => Promise<AccountSync<T> | null>,
  showings: number,
  apply: (done: AccountSync<T>) => void,
): void {
  const mounted = useRef(true);
  const latest = useRef(apply);
  latest.current = apply;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    pull()
      .then((pulled) => mounted.current && pulled !== null && latest.current(pulled))
      .catch(() => {});
  }, [pull, showings]);
}
