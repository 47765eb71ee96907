import { writeText } from "@/shell";

/** Puts plain text on the clipboard; a refusal reaches the caller. */
export function copyText(text: string): Promise<void> {
  return writeText(text);
}
