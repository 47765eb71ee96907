// The selection as drawn over the frozen frame: the frame dimmed everywhere but
// inside the selection, with a thin outline around the hole.
import { canvasPixelSize, outlineRect, usableRatio, type Rect } from "./geometry";

const DIM_COLOUR = "rgba(0, 0, 0, 0.45)";
const FALLBACK_OUTLINE_COLOUR = "rgb(77 150 255)";

let outlineColour: string | null = null;

// Read once: the overlay never re-themes, so the brand colour cannot change
// under us, and a style lookup per drawn frame would be wasted work.
function selectionOutlineColour(): string {
  if (outlineColour === null) {
    const brand = getComputedStyle(document.documentElement).getPropertyValue("--color-brand").trim();
    outlineColour = brand === "" ? FALLBACK_OUTLINE_COLOUR : brand;
  }
  return outlineColour;
}

/** Gives the canvas one pixel per device pixel of the window; touches it only when that changed. */
export function syncCanvasSize(canvas: HTMLCanvasElement): void {
  const size = canvasPixelSize({ width: window.innerWidth, height: window.innerHeight }, window.devicePixelRatio);
  // Assigning a size clears the canvas even when it is the same, so compare first.
  if (canvas.width !== size.width) canvas.width = size.width;
  if (canvas.height !== size.height) canvas.height = size.height;
}

/** Clears the canvas; with a selection, dims everything around it and outlines it. */
export function drawSelection(canvas: HTMLCanvasElement, selection: Rect | null): void {
  const context = canvas.getContext("2d");
  if (context === null) return;
  syncCanvasSize(canvas);
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, canvas.width, canvas.height);
  if (selection === null) return;

  // Draw in CSS px; the transform maps them onto device pixels.
  const ratio = usableRatio(window.devicePixelRatio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.fillStyle = DIM_COLOUR;
  context.fillRect(0, 0, canvas.width / ratio, canvas.height / ratio);
  context.clearRect(selection.x, selection.y, selection.width, selection.height);
  const outline = outlineRect(selection);
  context.strokeStyle = selectionOutlineColour();
  context.lineWidth = 1;
  context.strokeRect(outline.x, outline.y, outline.width, outline.height);
}
