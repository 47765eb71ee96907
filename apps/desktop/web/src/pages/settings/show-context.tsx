// What the Account and About tabs need of the page frame: the About view and
// the sign-in request that a "settings-show" event may carry.
import { createContext, useContext } from "react";
import type { AboutView } from "./tabs";

export interface SettingsShowContextValue {
  readonly aboutView: AboutView;
  setAboutView(view: AboutView): void;
  /** Return to the popup (`resume_popup`) once the user has signed in. */
  readonly resumePopup: boolean;
  /** A showing asked to start the sign-in; cleared by the Account tab once it acted. */
  readonly pendingSignIn: boolean;
  /** Increases with every showing that asks for a sign-in. */
  readonly signInRequests: number;
  clearPendingSignIn(): void;
}

export const SettingsShowContext = createContext<SettingsShowContextValue>({
  aboutView: "overview",
  setAboutView: () => {},
  resumePopup: false,
  pendingSignIn: false,
  signInRequests: 0,
  clearPendingSignIn: () => {},
});

export const useSettingsShow = (): SettingsShowContextValue => useContext(SettingsShowContext);
