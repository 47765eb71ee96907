// The eight windows the shell opens, each loading `<label>.html`. Shared by the
// build (one entry per page) and the page tests.
export interface PageInfo {
  readonly label: string;
  readonly title: string;
  /** The root carries "dark" from the first paint so the window never flashes white. */
  readonly darkFromStart: boolean;
}

export const PAGES: readonly PageInfo[] = [
  { label: "settings", title: "Quillory Settings", darkFromStart: true },
  { label: "onboarding", title: "Welcome to Quillory", darkFromStart: true },
  { label: "history", title: "Quillory History", darkFromStart: true },
  { label: "feedback", title: "Give Feedback", darkFromStart: true },
  { label: "report-issue", title: "Report Issue", darkFromStart: true },
  { label: "popup", title: "Quillory", darkFromStart: true },
  { label: "compose-history", title: "Recent drafts", darkFromStart: false },
  { label: "overlay", title: "Select region", darkFromStart: true },
];
