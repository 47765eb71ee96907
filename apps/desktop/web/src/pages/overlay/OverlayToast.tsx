import { cn } from "@/lib/cn";
import { toastTop } from "./geometry";

function CropMarksIcon() {
  return (
    <svg
      width="15"
      height="15"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      className="shrink-0 text-brand"
      aria-hidden="true"
    >
      <path d="M4 1v11h11" />
      <path d="M1 4h11v11" />
    </svg>
  );
}

/**
 * The hint pill at the top of the overlay. Below a notch it drops out of the
 * notch's edge; elsewhere it slides in from just above its place.
 */
export function OverlayToast({ inset }: { readonly inset: number }) {
  return (
    <div className="pointer-events-none absolute inset-x-0 flex justify-center" style={{ top: toastTop(inset) }}>
      <div
        data-testid="overlay-toast"
        role="status"
        className={cn(
          "flex items-center gap-2 rounded-full border border-line bg-surface/95 px-4 py-2 text-sm text-ink shadow-lg",
          inset > 0 ? "overlay-toast-drop" : "overlay-toast-in",
        )}
      >
        <CropMarksIcon />
        <span>
          Select a region <span className="text-ink-dim">· Esc to cancel</span>
        </span>
      </div>
    </div>
  );
}
