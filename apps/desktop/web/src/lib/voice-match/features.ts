// Measurable writing habits of a list of texts. Pure and local: a handful of
// regular-expression passes over short texts.

export interface VoiceFeatures {
  messages: number;
  lines: number;
  sentences: number;
  /** Lines that do not end with "!" or "?". */
  periodLines: number;
  words: number;
  capitalStartRate: number;
  terminalPeriodRate: number;
  emojiRate: number;
  exclaimRate: number;
  contractionRate: number;
  hedgeRate: number;
  meanWordsPerSentence: number;
}

// Closing quotes and brackets may follow the final mark: 'he said "ok."'
const CLOSERS = `["'\u2019)\\]]*`;
const ENDS_WITH_QUESTION_OR_EXCLAIM = new RegExp(`[!?]${CLOSERS}$`);
const ENDS_WITH_PERIOD = new RegExp(`\\.${CLOSERS}$`);
const SENTENCE_END = /[.!?]+(?=\s|$)/g;
const LETTER = /\p{L}/u;
const UPPER = /^\p{Lu}$/u;
const EMOJI = /\p{Extended_Pictographic}/u;
// No "u" flag: word boundaries here are ASCII letters, digits and underscore
// only, which is what \b means without it.
const CONTRACTION =
  /\b(?:ain|aren|can|couldn|didn|doesn|don|hadn|hasn|haven|isn|mustn|shouldn|wasn|weren|won|wouldn|he|how|i|it|let|she|that|there|they|we|what|who|you)['\u2019](?:t|s|re|ve|ll|d|m)\b/i;
const HEDGE =
  /\b(?:i\s+think|i\s+guess|i['\u2019]?d\s+say|maybe|perhaps|probably|possibly|might|kind\s+of|sort\s+of|kinda|sorta|not\s+sure)\b/i;

const ratio = (a: number, b: number) => (b === 0 ? 0 : a / b);
const share = <T>(list: readonly T[], test: (item: T) => boolean) => ratio(list.filter(test).length, list.length);

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

export function messagesOf(texts: readonly string[]): string[] {
  return texts.map((t) => t.trim()).filter((t) => t !== "");
}

/** Lines split at line feeds only; a lone carriage return does not start one. */
export function linesOf(messages: readonly string[]): string[] {
  return messages.flatMap((m) => m.split(/\n+/)).map((l) => l.trim()).filter((l) => l !== "");
}

/** Parts of a line ended by ".", "!" or "?" before whitespace or the end; only those of 3 words or more. */
export function sentencesOf(lines: readonly string[]): string[] {
  return lines.flatMap((line) => {
    const parts: string[] = [];
    let start = 0;
    for (const match of line.matchAll(SENTENCE_END)) {
      const end = match.index + match[0].length;
      parts.push(line.slice(start, end));
      start = end;
    }
    parts.push(line.slice(start));
    return parts.map((p) => p.trim()).filter((p) => wordCount(p) >= 3);
  });
}

function startsUpperCase(line: string): boolean {
  const first = LETTER.exec(line)?.[0];
  return first !== undefined && UPPER.test(first);
}

export function featuresOf(texts: readonly string[]): VoiceFeatures {
  const messages = messagesOf(texts);
  const lines = linesOf(messages);
  const sentences = sentencesOf(lines);
  const periodLines = lines.filter((l) => !ENDS_WITH_QUESTION_OR_EXCLAIM.test(l));
  const lettered = lines.filter((l) => LETTER.test(l));
  const sentenceWords = sentences.map(wordCount);
  return {
    messages: messages.length,
    lines: lines.length,
    sentences: sentences.length,
    periodLines: periodLines.length,
    words: messages.reduce((sum, m) => sum + wordCount(m), 0),
    capitalStartRate: share(lettered, startsUpperCase),
    terminalPeriodRate: share(periodLines, (l) => ENDS_WITH_PERIOD.test(l)),
    emojiRate: share(messages, (m) => EMOJI.test(m)),
    exclaimRate: share(messages, (m) => m.includes("!")),
    contractionRate: share(messages, (m) => CONTRACTION.test(m)),
    hedgeRate: share(messages, (m) => HEDGE.test(m)),
    meanWordsPerSentence: ratio(
      sentenceWords.reduce((sum, n) => sum + n, 0),
      sentenceWords.length,
    ),
  };
}
