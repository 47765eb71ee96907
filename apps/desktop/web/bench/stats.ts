// Figures for the benchmark's summary: nearest-rank percentiles of latencies
// and the dropped frames of requestAnimationFrame timestamps.

export interface LatencyStats {
  readonly count: number;
  readonly median: number;
  readonly p95: number;
  readonly max: number;
  /** How many exceeded the limit given. */
  readonly over: number;
}

export interface FrameStats {
  readonly frames: number;
  readonly medianInterval: number;
  /** Intervals longer than 1.5 times the median one. */
  readonly dropped: number;
  /** Frames that should have been drawn inside those long intervals. */
  readonly missedVsyncs: number;
  readonly longest: number;
}

/** The nearest-rank percentile `p` (0 to 100) of sorted values; 0 when there are none. */
export function percentile(sorted: readonly number[], p: number): number {
  if (sorted.length === 0) return 0;
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[Math.min(sorted.length, rank) - 1]!;
}

export function latencyStats(values: readonly number[], limit: number): LatencyStats {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    count: sorted.length,
    median: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    max: sorted.at(-1) ?? 0,
    over: sorted.filter((value) => value > limit).length,
  };
}

/** Frame intervals are taken within each run; a run's first frame has none. */
export function frameStats(runs: readonly (readonly number[])[]): FrameStats {
  const intervals = runs.flatMap((times) => times.slice(1).map((time, i) => time - times[i]!));
  const median = percentile([...intervals].sort((a, b) => a - b), 50);
  const long = intervals.filter((interval) => interval > median * 1.5);
  return {
    frames: runs.reduce((sum, times) => sum + times.length, 0),
    medianInterval: median,
    dropped: long.length,
    missedVsyncs: long.reduce((sum, interval) => sum + Math.max(1, Math.round(interval / median) - 1), 0),
    longest: intervals.length === 0 ? 0 : Math.max(...intervals),
  };
}
