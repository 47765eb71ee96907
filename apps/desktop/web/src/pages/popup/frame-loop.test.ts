import { describe, expect, it } from "vitest";
import { FrameLoop, type FrameScheduler } from "./frame-loop";

/** A scheduler whose frames the test draws by hand. */
function manualFrames() {
  let next = 1;
  const pending = new Map<number, (time: number) => void>();
  let batches = 0;
  let inBatch = false;
  const scheduler: FrameScheduler = {
    request: (callback) => {
      pending.set(next, callback);
      return next++;
    },
    cancel: (handle) => void pending.delete(handle),
    batch: (run) => {
      batches += 1;
      inBatch = true;
      try {
        run();
      } finally {
        inBatch = false;
      }
    },
  };
  return {
    scheduler,
    get requested() {
      return pending.size;
    },
    get batches() {
      return batches;
    },
    get inBatch() {
      return inBatch;
    },
    draw(time: number) {
      const due = [...pending.values()];
      pending.clear();
      due.forEach((callback) => callback(time));
    },
  };
}

describe("FrameLoop", () => {
  it("runs every task once per frame from one frame request, inside one batch", () => {
    const frames = manualFrames();
    const loop = new FrameLoop(frames.scheduler);
    const runs: string[] = [];
    let left = 2;
    loop.add(() => {
      runs.push(`a${frames.inBatch ? "" : " outside the batch"}`);
      return true;
    });
    loop.add(() => {
      runs.push("b");
      return --left > 0;
    });
    expect(frames.requested).toBe(1);

    frames.draw(16);
    frames.draw(32);
    frames.draw(48);
    expect(runs).toEqual(["a", "b", "a", "b", "a"]);
    expect(frames.batches).toBe(3);
    expect(frames.requested).toBe(1);
  });

  it("stops asking for frames once no task wants one", () => {
    const frames = manualFrames();
    const loop = new FrameLoop(frames.scheduler);
    loop.add(() => false);
    frames.draw(16);
    expect(frames.requested).toBe(0);

    const stop = loop.add(() => true);
    expect(frames.requested).toBe(1);
    stop();
    expect(frames.requested).toBe(0);
  });

  it("starts a task added or stopped during a frame with the next frame", () => {
    const frames = manualFrames();
    const loop = new FrameLoop(frames.scheduler);
    const runs: string[] = [];
    let stopLate = () => {};
    loop.add(() => {
      runs.push("first");
      // A card that renders again mid-frame replaces its task.
      stopLate();
      loop.add(() => {
        runs.push("added");
        return false;
      });
      return false;
    });
    stopLate = loop.add(() => {
      runs.push("stopped");
      return true;
    });

    frames.draw(16);
    expect(runs).toEqual(["first"]);
    frames.draw(32);
    expect(runs).toEqual(["first", "added"]);
    expect(frames.requested).toBe(0);
  });

  it("drops a task that throws and keeps the others going", () => {
    const frames = manualFrames();
    const loop = new FrameLoop(frames.scheduler);
    let runs = 0;
    loop.add(() => {
      throw new Error("broken card");
    });
    loop.add(() => {
      runs += 1;
      return true;
    });

    expect(() => frames.draw(16)).toThrow("broken card");
    frames.draw(32);
    frames.draw(48);
    expect(runs).toBe(2);
    expect(frames.requested).toBe(1);
  });
});
