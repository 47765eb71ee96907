// The page the browser shows after the sign-in redirect, served by the
// shell's loopback receiver. It is one self-contained document (styles,
// script, marks and favicon inline) because the receiver answers exactly one
// request. The failure reason comes from the address bar, so it is set as
// text, never as markup.

/** Comments out, white space collapsed, no spaces between tags, ends trimmed. */
export function compactSvg(svg: string): string {
  return svg
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/\s+/g, " ")
    .replace(/>\s+</g, "><")
    .trim();
}

interface MarkColours {
  readonly sweepId: string;
  readonly dotId: string;
  readonly base: string;
  readonly baseOpacity?: number;
  /** Colours of the sweep's start, middle and end. */
  readonly sweep: readonly [string, string, string];
}

function markBody({ sweepId, dotId, base, baseOpacity, sweep }: MarkColours): string {
  const strokes = (stroke: string, extra = "") => `
    <g stroke="${stroke}" stroke-width="6" stroke-linecap="round"${extra}>
      <line x1="17" y1="14" x2="40" y2="14"/>
      <line x1="12" y1="24" x2="35" y2="24"/>
      <line x1="7" y1="34" x2="24" y2="34"/>
    </g>`;
  return `
    <defs>
      <linearGradient id="${sweepId}" x1="6" y1="0" x2="42" y2="0" gradientUnits="userSpaceOnUse">
        <stop offset="0" stop-color="${sweep[0]}" stop-opacity="0"/>
        <stop offset="0.5" stop-color="${sweep[1]}" stop-opacity="0.95"/>
        <stop offset="1" stop-color="${sweep[2]}" stop-opacity="0"/>
      </linearGradient>
      <radialGradient id="${dotId}">
        <stop offset="0" stop-color="#4D96FF"/>
        <stop offset="0.55" stop-color="#0060FF"/>
        <stop offset="1" stop-color="#0348B8"/>
      </radialGradient>
    </defs>
    ${strokes(base, baseOpacity === undefined ? "" : ` stroke-opacity="${baseOpacity}"`)}
    ${strokes(`url(#${sweepId})`)}
    <circle cx="34" cy="34" r="4.5" fill="url(#${dotId})"/>`;
}

const DARK_SWEEP = ["#4D96FF", "#FAFAFB", "#4D96FF"] as const;

const svg = (attributes: string, body: string) =>
  compactSvg(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48" ${attributes}>${body}</svg>`);

export const MARK_LIGHT_SVG = svg(
  'width="40" height="40" class="mark mark-light" aria-hidden="true"',
  markBody({ sweepId: "qy-sweep-l", dotId: "qy-dot-l", base: "#16161D", sweep: ["#D6DFF0", "#D6DFF0", "#D6DFF0"] }),
);

export const MARK_DARK_SVG = svg(
  'width="40" height="40" class="mark mark-dark" aria-hidden="true"',
  markBody({ sweepId: "qy-sweep-d", dotId: "qy-dot-d", base: "#FAFAFB", baseOpacity: 0.28, sweep: DARK_SWEEP }),
);

/** The application icon chip: the dark mark on a rounded square. */
export const ICON_CHIP_SVG = svg(
  'width="48" height="48"',
  `<rect width="48" height="48" rx="10" fill="#16161D"/>` +
    markBody({ sweepId: "qy-icon-sweep", dotId: "qy-icon-dot", base: "#FAFAFB", baseOpacity: 0.28, sweep: DARK_SWEEP }),
);

export const FAVICON_URL = `data:image/svg+xml,${encodeURIComponent(ICON_CHIP_SVG)}`;

export const LANDING_TEXTS = Object.freeze({
  cancelledReason: "Sign-in was cancelled. Head back to Quillory to try again.",
  genericReason: "Head back to Quillory and try again.",
  ok: { pill: "Connected", heading: "You're signed in", line: "You can close this tab and head back to Quillory." },
  error: { pill: "Not signed in", heading: "Couldn't sign you in" },
  idle: { heading: "You can close this tab", line: "Head back to Quillory to finish up." },
});

// Runs before the body: picks the state from the page's own query, and puts
// the reason in as text once the document is there.
const SCRIPT = `(function () {
  var query = new URLSearchParams(location.search);
  var description = query.get("error_description") || "";
  var error = query.get("error") || "";
  var reason = description !== "" ? description
    : error === "access_denied" ? ${JSON.stringify(LANDING_TEXTS.cancelledReason)}
    : error !== "" ? ${JSON.stringify(LANDING_TEXTS.genericReason)} : "";
  var state = reason !== "" ? "error" : (query.get("code") || "") !== "" ? "ok" : "idle";
  document.documentElement.setAttribute("data-state", state);
  if (reason !== "") {
    document.addEventListener("DOMContentLoaded", function () {
      var element = document.getElementById("reason");
      if (element) element.textContent = reason;
    });
  }
})();`;

const STYLE = `
:root { color-scheme: light dark; --bg: #fafafb; --text: #1a1a22; --dim: #6a6f7e;
  --accent: #0348b8; --accent-bg: rgb(0 96 255 / 0.09); --error: #b42318; --error-bg: rgb(180 35 24 / 0.09); }
@media (prefers-color-scheme: dark) {
  :root { --bg: #16161d; --text: #fafafb; --dim: #9a9fae;
    --accent: #4d96ff; --accent-bg: rgb(77 150 255 / 0.14); --error: #ff9c92; --error-bg: rgb(255 107 92 / 0.14); }
}
html, body { margin: 0; min-height: 100%; background: var(--bg); color: var(--text); }
body { font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; display: flex; min-height: 100vh;
  align-items: center; justify-content: center; }
main { max-width: 30rem; padding: 24px; display: flex; flex-direction: column; align-items: center; text-align: center; }
@media (prefers-reduced-motion: no-preference) {
  main { animation: rise 0.45s cubic-bezier(0.16, 1, 0.3, 1) both; }
}
@keyframes rise { from { opacity: 0; transform: translateY(6px); } to { opacity: 1; transform: none; } }
.mark { margin-bottom: 28px; }
.mark-dark { display: none; }
@media (prefers-color-scheme: dark) { .mark-light { display: none; } .mark-dark { display: block; } }
.state { display: none; flex-direction: column; align-items: center; }
html[data-state="ok"] .state-ok, html[data-state="error"] .state-error { display: flex; }
html:not([data-state="ok"]):not([data-state="error"]) .state-idle { display: flex; }
h1 { font-family: ui-serif, Georgia, "Times New Roman", serif; font-size: 30px; font-weight: 500; margin: 12px 0 8px; }
p { font-size: 14px; color: var(--dim); margin: 0; }
.pill { display: inline-flex; align-items: center; gap: 6px; font-size: 12px; font-weight: 500;
  border-radius: 9999px; padding: 2px 10px; }
.pill::before { content: ""; width: 6px; height: 6px; border-radius: 50%; background: currentColor; }
.pill-ok { color: var(--accent); background: var(--accent-bg); }
.pill-error { color: var(--error); background: var(--error-bg); }
`;

export const SIGN_IN_LANDING_PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Quillory</title>
<link rel="icon" href="${FAVICON_URL}">
<style>${STYLE}</style>
<script>${SCRIPT}</script>
</head>
<body>
<main>
${MARK_LIGHT_SVG}${MARK_DARK_SVG}
<section class="state state-ok">
<span class="pill pill-ok">${LANDING_TEXTS.ok.pill}</span>
<h1>${LANDING_TEXTS.ok.heading}</h1>
<p>${LANDING_TEXTS.ok.line}</p>
</section>
<section class="state state-error">
<span class="pill pill-error">${LANDING_TEXTS.error.pill}</span>
<h1>${LANDING_TEXTS.error.heading}</h1>
<p id="reason">${LANDING_TEXTS.genericReason}</p>
</section>
<section class="state state-idle">
<h1>${LANDING_TEXTS.idle.heading}</h1>
<p>${LANDING_TEXTS.idle.line}</p>
</section>
</main>
</body>
</html>
`;
