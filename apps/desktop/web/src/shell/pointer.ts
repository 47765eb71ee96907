// What the desktop says about the pointer, as the shell handed it to the page
// with its identity at document start.

/** Used when the shell did not say, as in a page opened outside Quillory. */
export const DEFAULT_DOUBLE_CLICK_MS = 500;
// A desktop set to an odd, very long value must not hold a button back for long.
const LONGEST_DOUBLE_CLICK_MS = 2_000;

/** The desktop's double-click time in milliseconds (GTK's "gtk-double-click-time"). */
export function doubleClickTime(): number {
  const identity: unknown = Reflect.get(globalThis, "__QUILLORY_IPC__");
  const ms: unknown = typeof identity === "object" && identity !== null ? Reflect.get(identity, "doubleClickMs") : undefined;
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return DEFAULT_DOUBLE_CLICK_MS;
  return Math.min(ms, LONGEST_DOUBLE_CLICK_MS);
}
