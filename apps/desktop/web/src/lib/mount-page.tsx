import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { isMac } from "./platform";
import { startTheme } from "./theme";

export interface MountOptions {
  /** Follow the stored theme (every page but the overlay, which is always dark). */
  readonly theme?: boolean;
}

/** The start of every page: platform class, theme, then the page in strict mode. */
export function mountPage(page: ReactNode, { theme = true }: MountOptions = {}): void {
  document.documentElement.classList.toggle("is-mac", isMac);
  // Pages live as long as the app (their windows are only hidden), so the
  // theme subscription is never stopped.
  if (theme) startTheme();
  const container = document.getElementById("root");
  if (container === null) throw new Error('page shell has no element with id "root"');
  createRoot(container).render(<StrictMode>{page}</StrictMode>);
}
