import { writeText } from "@/shell";

/**
 * How long the shell may take to take the text. A write that never answers
 * (a clipboard owner that hangs) would otherwise keep a copy waiting forever.
 */
export const COPY_TIMEOUT_MS = 5_000;

export const COPY_TIMED_OUT = "the clipboard did not answer";

/** Puts plain text on the clipboard; a refusal, or no answer in time, reaches the caller. */
export function copyText(text: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(COPY_TIMED_OUT)), COPY_TIMEOUT_MS);
    writeText(text)
      .then(resolve, reject)
      .finally(() => clearTimeout(timer));
  });
}
