// The shell's commands behind Onboarding as this build answers them: both
// permissions held (the display and XTest are there), System Settings links
// that open nothing, and a test capture of a small non-black picture.
type Json = unknown;
type Handler = (args: Record<string, Json>) => Json;

// 8 × 6 pixels of one mid blue.
const TEST_PICTURE =
  "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAGCAIAAABxZ0isAAAAEUlEQVR4nGPQiDqBFTEMpAQABEQ94WnIgDsAAAAASUVORK5CYII=";

const SURFACES = new Set(["desktop_onboarding", "desktop_settings"]);

export function fakeOnboardingShell() {
  const handlers: Record<string, Handler> = {
    hide_onboarding: () => null,
    accessibility_status: () => true,
    screen_recording_status: () => true,
    request_accessibility: () => true,
    request_screen_recording: () => true,
    open_accessibility_settings: () => null,
    open_screen_recording_settings: () => null,
    relaunch_app: () => null,
    test_capture: () => ({ base64: TEST_PICTURE, width: 8, height: 6, allBlack: false }),
    accept_terms_locally: (args) => {
      if (typeof args.surface !== "string" || !SURFACES.has(args.surface)) throw "invalid args `surface`";
      return null;
    },
    track_analytics: (args) => {
      if (typeof args.event !== "object" || args.event === null) throw "invalid args `event`";
      return null;
    },
  };
  return { handlers };
}
