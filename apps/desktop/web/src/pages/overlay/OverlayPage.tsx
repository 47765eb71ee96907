import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type AnimationEvent,
  type PointerEvent,
  type SyntheticEvent,
} from "react";
import { cn } from "@/lib/cn";
import { invoke, listen } from "@/shell";
import { insetOf, isLargeEnough, normalizeRect, toFramePixels, type Point, type Rect } from "./geometry";
import { OverlayToast } from "./OverlayToast";
import { drawSelection, syncCanvasSize } from "./selection-canvas";

/** "hidden": no frame shown yet; "intro": entry animation running; "settled": ready for a drag. */
type Phase = "hidden" | "intro" | "settled";

/** Longest time the entry animation may hold the page before it settles anyway. */
const INTRO_MS = 700;

// What the pointer handlers and the shell's answers share. Kept out of React
// state: a drag updates it on every move, and answers must see it as it is now,
// not as it was when they were requested.
interface Capture {
  /** Bumped by every frame load; an answer that belongs to an older one is ignored. */
  generation: number;
  /** Whether a failed frame load ends the capture (not at mount, where none is running). */
  cancelOnFailure: boolean;
  /** A selection was sent and not refused: later releases send nothing. */
  submitted: boolean;
  anchor: Point | null;
  current: Point | null;
  selection: Rect | null;
  /** The animation frame that will redraw the selection. */
  pendingFrame: number | null;
  frameUrl: string | null;
  mounted: boolean;
}

const ignore = (): void => {};


export function OverlayPage() {
  const [frameUrl, setFrameUrl] = useState<string | null>(null);
  const [phase, setPhaseState] = useState<Phase>("hidden");
  const [selecting, setSelecting] = useState(false);
  const [topInset, setTopInset] = useState(0);

  const phaseRef = useRef<Phase>("hidden");
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const imageRef = useRef<HTMLImageElement>(null);
  const capture = useRef<Capture>({
    generation: 0,
    cancelOnFailure: false,
    submitted: false,
    anchor: null,
    current: null,
    selection: null,
    pendingFrame: null,
    frameUrl: null,
    mounted: false,
  });

  const setPhase = useCallback((next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);

  const cancelPendingFrame = useCallback(() => {
    const c = capture.current;
    if (c.pendingFrame !== null) cancelAnimationFrame(c.pendingFrame);
    c.pendingFrame = null;
  }, []);

  const draw = useCallback(() => {
    const c = capture.current;
    c.selection = c.anchor !== null && c.current !== null ? normalizeRect(c.anchor, c.current) : c.selection;
    if (canvasRef.current !== null) drawSelection(canvasRef.current, c.selection);
  }, []);

  const resetSelection = useCallback(() => {
    const c = capture.current;
    cancelPendingFrame();
    c.anchor = null;
    c.current = null;
    c.selection = null;
    if (canvasRef.current !== null) drawSelection(canvasRef.current, null);
    setSelecting(false);
  }, [cancelPendingFrame]);

  // Once the shell has hidden the window the frozen frame is never shown
  // again: let its bytes and decoded pixels go (a 4K frame is 33 MB decoded)
  // rather than hold them until the next capture.
  const releaseFrame = useCallback(
    (generation: number) => {
      const c = capture.current;
      if (!c.mounted || generation !== c.generation || c.frameUrl === null) return;
      // Without a source the image lets go of its decoded pixels at once;
      // an element that is only dropped keeps them until the page's next
      // garbage collection, which a few captures do not bring about.
      imageRef.current?.removeAttribute("src");
      URL.revokeObjectURL(c.frameUrl);
      c.frameUrl = null;
      setFrameUrl(null);
      resetSelection();
      setPhase("hidden");
    },
    [resetSelection, setPhase],
  );

  const cancelCapture = useCallback(() => {
    const generation = capture.current.generation;
    // The shell cannot refuse a cancel; there is nothing to tell the user either way.
    invoke("cancel_capture").then(() => releaseFrame(generation), ignore);
  }, [releaseFrame]);

  const loadFrame = useCallback(
    (cancelOnFailure: boolean, inset: number) => {
      const c = capture.current;
      const generation = ++c.generation;
      c.cancelOnFailure = cancelOnFailure;
      c.submitted = false;
      resetSelection();
      setPhase("hidden");
      setTopInset(inset);

      const current = () => c.mounted && generation === c.generation;
      const fail = () => {
        if (current() && cancelOnFailure) cancelCapture();
      };
      invoke<unknown>("get_frame").then((bytes) => {
        if (!current()) return;
        if (!(bytes instanceof Uint8Array) || bytes.byteLength === 0) {
          fail();
          return;
        }
        const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "image/png" }));
        if (c.frameUrl !== null) URL.revokeObjectURL(c.frameUrl);
        c.frameUrl = url;
        setFrameUrl(url);
      }, fail);
    },
    [resetSelection, setPhase, cancelCapture],
  );

  // Mount: a frame may already be waiting (the page was reloaded during a
  // capture); usually there is none and the failure is expected. Then every
  // capture announces itself with the display's top inset.
  useEffect(() => {
    const c = capture.current;
    c.mounted = true;
    if (canvasRef.current !== null) syncCanvasSize(canvasRef.current);
    loadFrame(false, 0);
    const unlisten = listen("capture-start", (event) => loadFrame(true, insetOf(event.payload)));
    return () => {
      c.mounted = false;
      unlisten();
      cancelPendingFrame();
      if (c.frameUrl !== null) URL.revokeObjectURL(c.frameUrl);
      c.frameUrl = null;
    };
  }, [loadFrame, cancelPendingFrame]);

  useEffect(() => {
    const onResize = () => {
      const canvas = canvasRef.current;
      if (canvas === null) return;
      syncCanvasSize(canvas);
      // A new size wipes the canvas; put a visible selection back.
      if (capture.current.selection !== null) draw();
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [draw]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      cancelCapture();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [cancelCapture]);

  useEffect(() => {
    if (phase !== "intro") return;
    const timer = window.setTimeout(() => {
      if (phaseRef.current === "intro") setPhase("settled");
    }, INTRO_MS);
    return () => window.clearTimeout(timer);
  }, [phase, setPhase]);

  const isCurrentFrame = (image: HTMLImageElement) => {
    const c = capture.current;
    return c.mounted && c.frameUrl !== null && image.src === c.frameUrl;
  };

  const onFrameLoad = (event: SyntheticEvent<HTMLImageElement>) => {
    if (!isCurrentFrame(event.currentTarget)) return;
    const c = capture.current;
    const generation = c.generation;
    const current = () => c.mounted && generation === c.generation;
    invoke("overlay_ready").then(
      () => {
        // Two frames: the shell has revealed the window before the entry begins.
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            // Not once a press settled it, nor once the selection let the frame go.
            if (current() && phaseRef.current === "hidden" && c.frameUrl !== null) setPhase("intro");
          }),
        );
      },
      () => {
        if (current()) setPhase("settled");
      },
    );
  };

  // Bytes that are not a picture leave nothing to select from; the window is
  // still hidden, so end the capture rather than leave it hanging.
  const onFrameError = (event: SyntheticEvent<HTMLImageElement>) => {
    if (!isCurrentFrame(event.currentTarget)) return;
    if (capture.current.cancelOnFailure) cancelCapture();
  };

  const onFrameAnimationEnd = (event: AnimationEvent<HTMLImageElement>) => {
    if (event.target === event.currentTarget && phaseRef.current === "intro") setPhase("settled");
  };

  // The shell shows the window as soon as the page reports the frame drawn,
  // before its answer starts the entry: a press in between is on the frame
  // the user sees and starts a drag like any other.
  const frameDrawn = () => {
    const image = imageRef.current;
    return image !== null && isCurrentFrame(image) && image.complete && image.naturalWidth > 0;
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || !event.isPrimary) return;
    if (phaseRef.current === "hidden" && !frameDrawn()) return;
    // The user is already at work: no entry over the drag.
    if (phaseRef.current !== "settled") setPhase("settled");
    event.preventDefault();
    // Keep receiving the drag when the pointer leaves the window.
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // Not capturable (already released): the drag still works inside the window.
    }
    const c = capture.current;
    const point = { x: event.clientX, y: event.clientY };
    cancelPendingFrame();
    c.anchor = point;
    c.current = point;
    c.selection = null;
    setSelecting(true);
    draw();
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const c = capture.current;
    if (c.anchor === null) return;
    c.current = { x: event.clientX, y: event.clientY };
    if (c.pendingFrame !== null) return;
    c.pendingFrame = requestAnimationFrame(() => {
      c.pendingFrame = null;
      draw();
    });
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const c = capture.current;
    if (c.anchor === null) return;
    c.current = { x: event.clientX, y: event.clientY };
    cancelPendingFrame();
    draw();
    c.anchor = null;

    const selection = c.selection;
    const image = imageRef.current;
    if (selection === null || image === null || c.frameUrl === null || c.submitted) return;
    const rect = toFramePixels(
      { x: selection.x, y: selection.y },
      { x: selection.x + selection.width, y: selection.y + selection.height },
      image.getBoundingClientRect(),
      { width: image.naturalWidth, height: image.naturalHeight },
    );
    if (rect === null || !isLargeEnough(rect)) {
      resetSelection();
      return;
    }

    c.submitted = true;
    const generation = c.generation;
    invoke("select_region", { x: rect.x, y: rect.y, width: rect.width, height: rect.height }).then(
      () => releaseFrame(generation),
      () => {
        // Refused: let the user try again. Nothing to show; the shell logged why.
        if (!c.mounted || generation !== c.generation) return;
        c.submitted = false;
        resetSelection();
      },
    );
  };

  // The window lost the pointer mid-drag (hidden, grabbed by the system): drop it.
  const onPointerCancel = () => {
    if (capture.current.anchor !== null) resetSelection();
  };

  return (
    <div
      data-phase={phase}
      className="fixed inset-0 cursor-crosshair overflow-hidden bg-black select-none"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
    >
      {/* The screen's name for assistive technology; sighted users have the toast. */}
      <h1 className="sr-only">Select region</h1>
      {phase === "intro" && (
        <div className="overlay-backdrop pointer-events-none absolute inset-0 overflow-hidden" aria-hidden="true">
          <div className="overlay-sheen" />
        </div>
      )}
      {frameUrl !== null && (
        <img
          ref={imageRef}
          src={frameUrl}
          alt=""
          draggable={false}
          className={cn("absolute inset-0 h-full w-full max-w-none", phase === "intro" && "overlay-frame-in")}
          onLoad={onFrameLoad}
          onError={onFrameError}
          onAnimationEnd={onFrameAnimationEnd}
        />
      )}
      {phase === "intro" && <div className="overlay-flash pointer-events-none absolute inset-0" aria-hidden="true" />}
      {phase !== "hidden" && <div className="overlay-edge-glow pointer-events-none absolute inset-0" aria-hidden="true" />}
      <canvas ref={canvasRef} className="pointer-events-none absolute inset-0 h-full w-full" />
      {!selecting && (
        <>
          <div
            className={cn(
              "pointer-events-none absolute inset-0 bg-black/45 transition-opacity duration-150",
              phase === "settled" ? "opacity-100" : "opacity-0",
            )}
          />
          {phase === "settled" && <OverlayToast inset={topInset} />}
        </>
      )}
    </div>
  );
}
