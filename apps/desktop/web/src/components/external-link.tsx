import { ArrowSquareOut } from "@phosphor-icons/react";
import { openUrl } from "@/shell";
import { cn } from "@/lib/cn";

export interface ExternalLinkProps {
  label: string;
  url: string;
  className?: string;
  /** Show the arrow always, not only on hover and keyboard focus. */
  showArrow?: boolean;
}

/** A link that opens in the default browser: pages never navigate away from themselves. */
export function ExternalLink({ label, url, className, showArrow = false }: ExternalLinkProps) {
  return (
    <button
      type="button"
      data-slot="external-link"
      onClick={() => {
        // Nothing to tell the user that they would not see anyway: no browser opened.
        openUrl(url).catch(() => {});
      }}
      className={cn(
        "group inline-flex items-center gap-0.5 rounded-sm text-brand underline underline-offset-2 outline-none",
        "focus-visible:ring-[3px] focus-visible:ring-brand/40",
        className,
      )}
    >
      {label}
      <ArrowSquareOut
        size={12}
        aria-hidden="true"
        className={cn(
          "shrink-0 transition-opacity duration-150 motion-off:transition-none",
          showArrow ? "opacity-100" : "opacity-0 group-hover:opacity-100 group-focus-visible:opacity-100",
        )}
      />
    </button>
  );
}
