// The typewriter reveal of a reply card, counted in code points so that an
// emoji or an accented letter never shows half-drawn.
import { useEffect, useRef, useState } from "react";

/** The next shown count: a tenth of the backlog per frame while streaming, a third once done. */
export function revealStep(shown: number, length: number, done: boolean): number {
  if (shown >= length) return length;
  const step = Math.max(1, Math.ceil((length - shown) / (done ? 3 : 10)));
  return Math.min(length, shown + step);
}

/** How much of `text` is on screen; the whole text at once under reduced motion. */
export function useTypewriter(text: string, done: boolean, reduced: boolean): { shown: string; complete: boolean } {
  const points = Array.from(text);
  const length = points.length;
  const [count, setCount] = useState(reduced ? length : 0);
  // A text that got shorter than what is shown is a new reply: start over.
  const shownCount = reduced ? length : count > length ? 0 : count;
  const latest = useRef({ length, done });
  latest.current = { length, done };

  useEffect(() => {
    if (reduced || shownCount >= length) return;
    let frame = requestAnimationFrame(function tick() {
      setCount((previous) => {
        const base = previous > latest.current.length ? 0 : previous;
        const next = revealStep(base, latest.current.length, latest.current.done);
        if (next < latest.current.length) frame = requestAnimationFrame(tick);
        return next;
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [reduced, shownCount, length]);

  return { shown: points.slice(0, shownCount).join(""), complete: shownCount >= length };
}
