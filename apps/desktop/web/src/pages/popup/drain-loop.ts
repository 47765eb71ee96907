/**
 * Folds any number of "capture-ready" notifications into as few passes as
 * needed: a request while a pass runs only asks for one more pass, and never
 * starts a second loop beside the first.
 */
export class CaptureDrainLoop {
  private drainRequested = false;
  private drainRun: Promise<boolean> | null = null;

  /** `pass` answers whether it took a hand-over (or failed trying). */
  constructor(private readonly pass: () => Promise<boolean>) {}

  /** The loop now running, if any. */
  get current(): Promise<boolean> | null {
    return this.drainRun;
  }

  /** Resolves with whether any pass of the loop took something or failed. */
  request(): Promise<boolean> {
    this.drainRequested = true;
    if (this.drainRun !== null) return this.drainRun;
    const loop = this.run();
    this.drainRun = loop;
    return loop;
  }

  private async run(): Promise<boolean> {
    let outcome = false;
    try {
      while (this.drainRequested) {
        this.drainRequested = false;
        // A pass reports its own failures; a throw here still counts as one.
        const took = await this.pass().catch(() => true);
        outcome = outcome || took;
      }
    } finally {
      this.drainRun = null;
    }
    return outcome;
  }
}
