// One animation-frame loop for every reply card that is still revealing text.
// All cards step inside the same frame callback, and whatever React state they
// change there is committed before that frame is drawn rather than in a task
// after it.
import { flushSync } from "react-dom";

/** Runs once per frame; answers whether it wants the next frame too. */
export type FrameTask = (time: number) => boolean;

export interface FrameScheduler {
  request(callback: (time: number) => void): number;
  cancel(handle: number): void;
  /** Commits the state changes made by `run` before returning. */
  batch(run: () => void): void;
}

const browserScheduler: FrameScheduler = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
  batch: (run) => flushSync(run),
};

export class FrameLoop {
  private readonly tasks = new Set<FrameTask>();
  private handle: number | null = null;

  constructor(private readonly scheduler: FrameScheduler = browserScheduler) {}

  /** Runs `task` from the next frame on until it answers false or the returned stop is called. */
  add(task: FrameTask): () => void {
    this.tasks.add(task);
    this.schedule();
    return () => this.remove(task);
  }

  private remove(task: FrameTask): void {
    this.tasks.delete(task);
    if (this.tasks.size === 0 && this.handle !== null) {
      this.scheduler.cancel(this.handle);
      this.handle = null;
    }
  }

  private schedule(): void {
    if (this.handle === null && this.tasks.size > 0) this.handle = this.scheduler.request((time) => this.run(time));
  }

  private run(time: number): void {
    this.handle = null;
    // Tasks added while this frame runs start with the next one.
    const due = [...this.tasks];
    try {
      this.scheduler.batch(() => {
        for (const task of due) {
          if (!this.tasks.has(task)) continue;
          let again = false;
          try {
            again = task(time);
          } finally {
            // A task that throws is dropped, so one card's fault cannot stop the others.
            if (!again) this.tasks.delete(task);
          }
        }
      });
    } finally {
      this.schedule();
    }
  }
}

export const cardFrames = new FrameLoop();
