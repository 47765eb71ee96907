// The popup's capture session: takes hand-overs from the shell, reveals the
// popup beside the selection, and runs add, remove, "Capture again" and hide.
//
// Every shell call is a wait during which another flow can replace what the
// screen shows. `generation` is the guard: each flow that replaces the subject
// raises it, and a result computed for an older value is dropped.
import { CaptureDrainLoop } from "./drain-loop";
import { logPageError } from "./error-log";
import type { SessionIdentity } from "./identity";
import type { PopupShell } from "./shell-commands";
import type { PopupAction, PopupMode } from "./state";

export const CAPTURE_AGAIN_PAUSE_MS = 150;

export interface PopupSessionOptions {
  /** Formats the time of a hand-over for the captured-context strip. */
  readonly clock?: () => string;
  /** Moves the focus to the footer composer once the screen has been drawn. */
  readonly focusComposer?: () => void;
  readonly sleep?: (ms: number) => Promise<void>;
  readonly logError?: (message: string, error: unknown) => unknown;
  /** Saves the open compose session before the popup hides. */
  readonly saveCompose?: () => Promise<void>;
}

const errorText = (error: unknown) =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error);

export function handOverTime(date = new Date()): string {
  return new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" }).format(date);
}

export class PopupSession {
  /** Mirror of the "defaultMode" setting; a hand-over puts the mode back to it. */
  defaultMode: PopupMode = "steer";

  private lastRevealed = 0;
  private removing = false;
  private requestSeq = 0;
  private readonly drain = new CaptureDrainLoop(() => this.drainPass());
  private readonly clock: () => string;
  private readonly focusComposer: () => void;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly logError: (message: string, error: unknown) => unknown;
  private readonly saveCompose: () => Promise<void>;

  constructor(
    private readonly dispatch: (action: PopupAction) => void,
    private readonly shell: PopupShell,
    private readonly identity: SessionIdentity,
    options: PopupSessionOptions = {},
  ) {
    this.saveCompose = options.saveCompose ?? (async () => {});
    this.clock = options.clock ?? (() => handOverTime());
    this.focusComposer = options.focusComposer ?? (() => {});
    this.sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    // Called directly, so the log names the session method that failed.
    this.logError = options.logError ?? logPageError;
  }

  /** A new id for a request the screen asks for. */
  nextRequestId(): number {
    return ++this.requestSeq;
  }

  /** Asks for a drain; resolves with whether the loop took a hand-over or failed. */
  requestDrain(): Promise<boolean> {
    return this.drain.request();
  }

  /**
   * Page start: drain whatever was queued while the page loaded. A start that
   * finds the first one's drain still running (a remount) joins it instead of
   * asking the shell a second time.
   */
  async start(): Promise<void> {
    const took = await (this.drain.current ?? this.requestDrain());
    if (!took) this.dispatch({ type: "startupDrainEmpty" });
  }

  /** The page goes away: nothing computed before now may land. */
  teardown(): void {
    this.identity.teardown();
  }

  private async drainPass(): Promise<boolean> {
    let g: number | null = null;
    try {
      const handOver = await this.shell.takeCaptureReady();
      if (handOver === null) return false;
      g = this.identity.captureHandOver(handOver.additive);
      this.dispatch({ type: "handOverReset", additive: handOver.additive, defaultMode: this.defaultMode });
      // The reveal runs meanwhile, as soon as this reset is drawn.
      const [captures, mediumHint] = await Promise.all([this.shell.getCaptures(), this.shell.getMediumHint()]);
      if (this.identity.generation !== g) return true;
      this.identity.mediumHintRead(mediumHint);
      this.dispatch({
        type: "capturesArrived",
        requestId: this.nextRequestId(),
        additive: handOver.additive,
        captures,
        capturedAt: this.clock(),
        mediumHint,
      });
      this.focusComposer();
      return true;
    } catch (error) {
      if (g === null || this.identity.generation === g) this.dispatch({ type: "failed", message: errorText(error) });
      return true;
    }
  }

  /** Shows the popup beside the selection, once per hand-over. */
  async reveal(token: number): Promise<void> {
    if (token === 0 || token === this.lastRevealed) return;
    this.lastRevealed = token;
    let failure: unknown = null;
    try {
      await this.shell.revealCapturePopup();
    } catch (error) {
      failure = error;
    }
    this.identity.revealEnded(token);
    // A reveal superseded by a newer hand-over, compose start or hide says nothing.
    if (failure !== null && token === this.identity.generation) this.dispatch({ type: "failed", message: errorText(failure) });
  }

  /** Starts an additive capture; the new region comes back as a hand-over. */
  async addContext(): Promise<void> {
    try {
      await this.shell.addContext();
    } catch (error) {
      this.logError("Could not start additive capture", error);
    }
  }

  async removeCapture(index: number): Promise<void> {
    if (this.removing) return;
    this.removing = true;
    this.dispatch({ type: "removeStarted", index });
    try {
      await this.shell.removeCapture(index);
      this.identity.captureRemoved();
      this.dispatch({ type: "captureRemoved", index });
    } catch (error) {
      this.logError("Could not remove captured context", error);
      this.dispatch({ type: "removeFailed" });
    } finally {
      this.removing = false;
    }
  }

  /** Hides the popup and starts a fresh capture; the screen waits for its hand-over. */
  async captureAgain(): Promise<void> {
    try {
      await this.shell.hidePopup();
      await this.sleep(CAPTURE_AGAIN_PAUSE_MS);
      await this.shell.startCapture();
    } catch (error) {
      // The popup is gone by now: nothing on screen could show this.
      this.logError("Could not start a new capture", error);
    }
  }

  /**
   * Hides the popup (and the compose sidebar), pasting a copied reply when
   * asked. Nothing in flight may land once the hide began, so the subject is
   * replaced before the compose session's save is waited for; and the
   * request the hide cancels has ended first, so the save keeps what the
   * screen is left with (a refine cut short has its previous text back).
   */
  async hidePopup(paste = false): Promise<void> {
    this.identity.hide();
    this.dispatch({ type: "hidden" });
    await this.saveCompose();
    try {
      await this.shell.hidePopup(paste);
    } catch (error) {
      this.logError("Could not hide the popup", error);
    }
  }
}
