import type { Unlisten } from "@/shell";

/**
 * Follows a value from now on: the listener gets it as read, then every
 * change. It follows first and reads after, and drops the read once a change
 * has come: the shell's answers and its change events travel apart, so an
 * answer read before a change can arrive after it. A failed read leaves the
 * listener waiting for the next change; a failed follow rejects.
 */
export async function followFromNow<T>(
  follow: (listener: (value: T) => void) => Promise<Unlisten>,
  read: () => Promise<T>,
  listener: (value: T) => void,
): Promise<Unlisten> {
  let changed = false;
  const stop = await follow((value) => {
    changed = true;
    listener(value);
  });
  try {
    const value = await read();
    if (!changed) listener(value);
  } catch {
    // Not loaded rather than wrongly empty; the next change shows it.
  }
  return stop;
}
