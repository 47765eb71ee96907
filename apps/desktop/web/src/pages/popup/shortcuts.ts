import { isMac } from "@/lib/platform";

// Key hints as the popup shows them; these are written out rather than
// formatted because their order differs from the system's accelerator order.
export const SHORTCUTS = isMac
  ? { addContext: "⌘⇧A", regenerate: "⌘R", mode: "⌘M", edit: "⌘E", escape: "esc", copyRefined: "⌘⏎" }
  : { addContext: "Ctrl+Shift+A", regenerate: "Ctrl+R", mode: "Ctrl+M", edit: "Ctrl+E", escape: "Esc", copyRefined: "Ctrl ⏎" };

const SEPARATOR = "\u2002·\u2002";

/** The hint line under the composer while there are replies. */
export const SHORTCUT_HINT_LINE = (
  isMac
    ? ["⌘↑↓ ↩ select", "⌘1–3 copy", "⌘E edit", "⌘R redo", "esc close"]
    : ["Ctrl+↑↓ ↩ select", "Ctrl+1–3 copy", "Ctrl+E edit", "Ctrl+R redo", "Esc close"]
).join(SEPARATOR);
