import { useEffect, useState, type CSSProperties } from "react";

export interface ScrollFade {
  readonly fadeTop: boolean;
  readonly fadeBottom: boolean;
}

const NO_FADE: ScrollFade = { fadeTop: false, fadeBottom: false };
// Sub-pixel scroll positions must not leave a faint fade at either end.
const SLACK_PX = 2;

export function measureScrollFade(element: {
  scrollTop: number;
  clientHeight: number;
  scrollHeight: number;
}): ScrollFade {
  return {
    fadeTop: element.scrollTop > SLACK_PX,
    fadeBottom: element.scrollTop + element.clientHeight < element.scrollHeight - SLACK_PX,
  };
}

/** Which ends of a scrolling element have content hidden beyond them. */
export function useScrollFade(element: HTMLElement | null): ScrollFade {
  const [fade, setFade] = useState<ScrollFade>(NO_FADE);

  useEffect(() => {
    if (element === null) {
      setFade(NO_FADE);
      return;
    }
    const measure = () => {
      const next = measureScrollFade(element);
      setFade((prev) => (prev.fadeTop === next.fadeTop && prev.fadeBottom === next.fadeBottom ? prev : next));
    };
    const resizes = new ResizeObserver(measure);
    const observeChildren = () => {
      resizes.disconnect();
      resizes.observe(element);
      for (const child of element.children) resizes.observe(child);
    };
    const mutations = new MutationObserver(() => {
      observeChildren();
      measure();
    });
    element.addEventListener("scroll", measure, { passive: true });
    mutations.observe(element, { childList: true });
    observeChildren();
    measure();
    return () => {
      element.removeEventListener("scroll", measure);
      mutations.disconnect();
      resizes.disconnect();
    };
  }, [element]);

  return element === null ? NO_FADE : fade;
}

/** The mask that fades the hidden ends of a scrolling element, `size` px long. */
export function scrollFadeMask({ fadeTop, fadeBottom }: ScrollFade, size = 20): CSSProperties {
  if (!fadeTop && !fadeBottom) return {};
  const top = fadeTop ? `transparent 0, #000 ${size}px` : "#000 0";
  const bottom = fadeBottom ? `#000 calc(100% - ${size}px), transparent 100%` : "#000 100%";
  const image = `linear-gradient(to bottom, ${top}, ${bottom})`;
  return { maskImage: image, WebkitMaskImage: image };
}
