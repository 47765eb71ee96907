import { useId } from "react";
import logoDark from "@/assets/logo-dark.svg";
import logoLight from "@/assets/logo-light.svg";
import { cn } from "@/lib/cn";

/** The word mark; the artwork follows the page's "dark" class. */
export function Logo({ height = 20, className }: { height?: number; className?: string }) {
  const width = Math.round((height * 215) / 48);
  const common = { alt: "Quillory", width, height, draggable: false } as const;
  return (
    <>
      <img src={logoLight} {...common} className={cn("inline-block dark:hidden", className)} />
      <img src={logoDark} {...common} className={cn("hidden dark:inline-block", className)} />
    </>
  );
}

/** The square mark. Without a variant it follows the page's "dark" class. */
export function LogoMark({
  size = 24,
  variant,
  className,
}: {
  size?: number;
  variant?: "light" | "dark";
  className?: string;
}) {
  const gradient = `logo-mark-${useId().replace(/:/g, "")}`;
  const from =
    variant === "dark" ? "[stop-color:#F4F4F8]" : variant === "light" ? "[stop-color:#1E1B2E]" : "[stop-color:#1E1B2E] dark:[stop-color:#F4F4F8]";
  const to =
    variant === "dark" ? "[stop-color:#8F93AB]" : variant === "light" ? "[stop-color:#6B6F86]" : "[stop-color:#6B6F86] dark:[stop-color:#8F93AB]";
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 48 48"
      role="img"
      aria-label="Quillory"
      className={cn("shrink-0", className)}
    >
      <defs>
        <linearGradient id={gradient} x1="4" y1="10" x2="40" y2="38" gradientUnits="userSpaceOnUse">
          <stop offset="0" className={from} />
          <stop offset="1" className={to} />
        </linearGradient>
      </defs>
      <rect x="5" y="10" width="34" height="6" rx="3" fill={`url(#${gradient})`} />
      <rect x="5" y="21" width="25" height="6" rx="3" fill={`url(#${gradient})`} />
      <rect x="5" y="32" width="16" height="6" rx="3" fill={`url(#${gradient})`} />
      <circle cx="37" cy="35" r="4.5" fill="#3B6CF6" />
    </svg>
  );
}
