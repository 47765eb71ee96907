// What's New, fixed when the application is built.
export const WHATS_NEW = {
  version: "0.1.4",
  title: "Meet Quillory",
  highlights: [
    "Capture any conversation and get ready-to-send reply suggestions.",
    "Compose a rough message and turn it into polished versions without a screenshot.",
    "Refine, copy, and paste replies without breaking your writing flow.",
  ],
} as const;
