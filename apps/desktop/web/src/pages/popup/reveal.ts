// The typewriter reveal of a reply card, counted in code points so that an
// emoji or an accented letter never shows half-drawn.
//
// The revealed text is written straight into the card's text node from the
// shared frame loop, so each step is on screen in the frame that computed it
// and a step costs no React render. React only hears about the reveal when a
// finished reply has been shown whole (that makes the card copyable).
import { useCallback, useLayoutEffect, useRef, useState, type RefCallback } from "react";
import { cardFrames, type FrameLoop } from "./frame-loop";

/** The next shown count: a tenth of the backlog per frame while streaming, a third once done. */
export function revealStep(shown: number, length: number, done: boolean): number {
  if (shown >= length) return length;
  const step = Math.max(1, Math.ceil((length - shown) / (done ? 3 : 10)));
  return Math.min(length, shown + step);
}

/** How much of a growing text is shown, in code points. */
export class Typewriter {
  private source = "";
  private points: string[] = [];
  private done = false;
  private shownPoints = 0;
  /** UTF-16 length of the shown part, so that reading it is a plain slice. */
  private shownUnits = 0;

  /** Takes the current text; a text shorter than what is shown is a new reply and starts over. */
  update(text: string, done: boolean): void {
    if (text !== this.source) {
      const grown = text.startsWith(this.source);
      this.points = Array.from(text);
      this.source = text;
      // Another text of the same length or longer keeps the count, not the old units.
      if (!grown && this.shownPoints <= this.points.length) {
        const count = this.shownPoints;
        this.shownPoints = 0;
        this.shownUnits = 0;
        this.advanceTo(count);
      }
    }
    this.done = done;
    if (this.shownPoints > this.points.length) {
      this.shownPoints = 0;
      this.shownUnits = 0;
    }
  }

  /** One animation frame's worth of reveal. */
  step(): void {
    this.advanceTo(revealStep(this.shownPoints, this.points.length, this.done));
  }

  showAll(): void {
    this.advanceTo(this.points.length);
  }

  get complete(): boolean {
    return this.shownPoints >= this.points.length;
  }

  get shown(): string {
    return this.source.slice(0, this.shownUnits);
  }

  private advanceTo(count: number): void {
    for (let i = this.shownPoints; i < count; i++) this.shownUnits += this.points[i]!.length;
    this.shownPoints = count;
  }
}

export interface TypewriterView {
  /** For the element whose text the reveal owns; render it without children. */
  textRef: RefCallback<HTMLSpanElement>;
  /** The item is done and all of its text is on screen. */
  finished: boolean;
}

/** Reveals `text` into the element given to `textRef`; the whole text at once under reduced motion. */
export function useTypewriter(
  text: string,
  done: boolean,
  reduced: boolean,
  frames: FrameLoop = cardFrames,
): TypewriterView {
  const [typewriter] = useState(() => new Typewriter());
  const target = useRef<{ element: HTMLSpanElement | null; written: string | null }>({ element: null, written: null });
  const [finishedShown, setFinishedShown] = useState(false);

  const show = useCallback(() => {
    const { element, written } = target.current;
    const shown = typewriter.shown;
    if (element === null || shown === written) return;
    target.current.written = shown;
    const node = element.firstChild;
    if (node instanceof Text && node.nextSibling === null) node.data = shown;
    else element.textContent = shown;
  }, [typewriter]);
  // An element that React puts in place of the old one gets the text shown so far.
  const textRef = useCallback(
    (element: HTMLSpanElement | null) => {
      target.current = { element, written: null };
      show();
    },
    [show],
  );

  // A layout effect, so that a new text and its first step are in the DOM
  // before the frame that shows the card is drawn.
  useLayoutEffect(() => {
    typewriter.update(text, done);
    if (reduced) typewriter.showAll();
    show();
    setFinishedShown(done && typewriter.complete);
    if (typewriter.complete) return;
    return frames.add(() => {
      typewriter.step();
      show();
      if (!typewriter.complete) return true;
      if (done) setFinishedShown(true);
      return false;
    });
  }, [typewriter, show, frames, text, done, reduced]);

  return { textRef, finished: done && (reduced || finishedShown) };
}
