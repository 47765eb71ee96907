/**
 * Folds any number of "capture-ready" notifications into as few passes as
 * needed: a request while a pass runs only asks for one more pass, and never
 * starts a second loop beside the first.
 */
export class CaptureDrainLoop {
  private requested = false;
  private running: Promise<boolean> | null = null;

  /** `pass` answers whether it took a hand-over (or failed trying). */
  constructor(private readonly pass: () => Promise<boolean>) {}

  /** Resolves with whether any pass of the loop took something or failed. */
  request(): Promise<boolean> {
    this.requested = true;
    if (this.running !== null) return this.running;
    const loop = this.run();
    this.running = loop;
    return loop;
  }

  private async run(): Promise<boolean> {
    let outcome = false;
    try {
      while (this.requested) {
        this.requested = false;
        // A pass reports its own failures; a throw here still counts as one.
        const took = await this.pass().catch(() => true);
        outcome = outcome || took;
      }
    } finally {
      this.running = null;
    }
    return outcome;
  }
}
