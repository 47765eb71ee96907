// Deleting is immediate, and the next entry's trash button can land right
// under the pointer. The second click of a double click (the browser counts
// it against the system's double-click time) is therefore not a second
// delete. A key press on the button counts as zero clicks and always acts.
import type { MouseEvent } from "react";

export function isRepeatClick(event: Pick<MouseEvent, "detail">): boolean {
  return event.detail > 1;
}
