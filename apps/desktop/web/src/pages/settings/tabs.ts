// The window's tabs and how a "settings-show" event changes what is shown.
export const TAB_IDS = ["general", "writing", "shortcuts", "account", "about"] as const;
export type TabId = (typeof TAB_IDS)[number];
export type AboutView = "overview" | "whats-new";

export const TAB_LABELS: Readonly<Record<TabId, string>> = {
  general: "General",
  writing: "Writing",
  shortcuts: "Shortcuts",
  account: "Account",
  about: "About",
};

export const isTabId = (value: unknown): value is TabId =>
  typeof value === "string" && (TAB_IDS as readonly string[]).includes(value);

/** What a showing of the window can change; the rest of the page survives hiding. */
export interface ShowState {
  readonly tab: TabId;
  readonly aboutView: AboutView;
  readonly resumePopup: boolean;
  readonly pendingSignIn: boolean;
  /** Increased by every showing that asks for a sign-in, so a repeat request is noticed. */
  readonly signInRequests: number;
  /** Increased by every showing: what is shown from the account is read again. */
  readonly showings: number;
}

export const INITIAL_SHOW_STATE: ShowState = {
  tab: "general",
  aboutView: "overview",
  resumePopup: false,
  pendingSignIn: false,
  signInRequests: 0,
  showings: 0,
};

const field = (payload: unknown, key: string): unknown =>
  typeof payload === "object" && payload !== null ? Reflect.get(payload, key) : undefined;

/** Applies a "settings-show" payload; anything malformed reads as "not given". */
export function applyShowPayload(state: ShowState, payload: unknown): ShowState {
  const tab = field(payload, "tab");
  const startSignIn = field(payload, "startSignIn") === true;
  return {
    tab: isTabId(tab) ? tab : state.tab,
    aboutView: field(payload, "aboutView") === "whats-new" ? "whats-new" : "overview",
    resumePopup: field(payload, "resumePopup") === true,
    pendingSignIn: startSignIn ? true : state.pendingSignIn,
    signInRequests: startSignIn ? state.signInRequests + 1 : state.signInRequests,
    showings: state.showings + 1,
  };
}
