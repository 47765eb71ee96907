// How quickly the popup's reply cards show streamed text, and whether the
// page keeps its frame rate while three cards stream at once.
//
//   cd apps/desktop/web && npm run bench:cards
//
// It builds the pages with the in-memory shell into .bench-dist (apart from
// the page tests' build), serves them on 127.0.0.1, starts the generation
// service stand-in with a scripted suggest stream of three replies whose
// deltas are released at a steady pace, round-robin across the cards, and
// drives a signed-in popup through that generation in headless Chromium.
// It prints figures with their targets next to them; it never fails on a
// figure, only when the run itself goes wrong.
//
// Knobs (environment): QY_BENCH_ROUNDS (generations, default 3),
// QY_BENCH_PACE_MS (time between two deltas of the stream, default 16),
// QY_BENCH_DELTAS (deltas per card, default 30), CHROMIUM_PATH, and
// QY_BENCH_CPUPROFILE=<file> to write the first generation's CPU profile
// (open it in the browser's developer tools to see where the frames go).
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type CDPSession } from "playwright-core";
import { build } from "vite";
import { expect, test } from "vitest";
import { startServiceFixture, type ServiceFixture, type StreamItem } from "../../../../tests/fixtures/service/server.mjs";
import { signedInSeed } from "../src/testing/fake-service.ts";
import { CHROMIUM_ARGS } from "../tests/pages/harness/browser.ts";
import { crop } from "../tests/pages/images.ts";
import { PAGETEST_MODE } from "../vite.config.ts";
import { installCardsProbe, PROBE_KEY, type ProbeResult } from "./page-probe.ts";
import { serveBench } from "./serve.ts";
import { frameStats, latencyStats, type FrameStats, type LatencyStats } from "./stats.ts";

const WEB_ROOT = fileURLToPath(new URL("..", import.meta.url));
const OUT_DIR = resolve(WEB_ROOT, ".bench-dist");
const CARDS = 3;
const FRAME_MS = 1000 / 60;

function knob(name: string, fallback: number): number {
  const raw = process.env[name];
  if (raw === undefined || raw.trim() === "") return fallback;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < 1) throw new Error(`${name} must be a whole number above 0, got "${raw}"`);
  return value;
}

const ROUNDS = knob("QY_BENCH_ROUNDS", 3);
const PACE_MS = knob("QY_BENCH_PACE_MS", 16);
const DELTAS = knob("QY_BENCH_DELTAS", 30);
const PROFILE = process.env.QY_BENCH_CPUPROFILE?.trim() || undefined;

// Short, word-sized pieces as a model streams them; varied so the cards wrap differently.
const WORDS = ["Sounds", "good,", "see", "you", "at", "five.", "I'll", "bring", "the", "notes", "from", "Tuesday", "and", "we", "can", "go", "over", "the", "plan", "together."];
const pieceFor = (card: number, n: number) =>
  ` ${WORDS[(n * 3 + card * 7) % WORDS.length]} ${WORDS[(n * 5 + card) % WORDS.length]}`;

/** The suggest stream of one round: three cards, each delta behind its own hold. */
function scriptedStream(round: number): { events: StreamItem[]; holds: string[] } {
  const events: StreamItem[] = [
    { event: "meta", data: { requestId: `bench-${round}`, provider: "fixture", model: "fixture-1", task: "suggest" } },
  ];
  for (let card = 0; card < CARDS; card++) events.push({ event: "item_start", data: { index: card, label: `Option ${card + 1}` } });
  const holds: string[] = [];
  for (let n = 0; n < DELTAS; n++) {
    for (let card = 0; card < CARDS; card++) {
      const hold = `round-${round}-delta-${holds.length}`;
      holds.push(hold);
      events.push({ hold }, { event: "item_delta", data: { index: card, text: pieceFor(card, n) } });
    }
  }
  for (let card = 0; card < CARDS; card++) events.push({ event: "item_done", data: { index: card } });
  events.push({ event: "done", data: { itemCount: CARDS, medium: "slack" } });
  return { events, holds };
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, Math.max(0, ms)));

async function until(what: string, check: () => boolean, timeoutMs = 20_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(2);
  }
}

/** Releases the holds one by one on a fixed schedule (not drifting with timer lateness). */
async function pace(fixture: ServiceFixture, holds: readonly string[]): Promise<void> {
  const start = performance.now();
  for (const [n, hold] of holds.entries()) {
    await sleep(start + n * PACE_MS - performance.now());
    fixture.release(hold);
  }
}

/** Main-thread time the page spent, from Chromium's own counters, in ms. */
interface MainThreadTime {
  readonly wall: number;
  readonly task: number;
  readonly script: number;
  readonly style: number;
  readonly layout: number;
}

type Metrics = Record<string, number>;
const readMetrics = async (cdp: CDPSession): Promise<Metrics> =>
  Object.fromEntries(
    ((await cdp.send("Performance.getMetrics")) as { metrics: Array<{ name: string; value: number }> }).metrics.map(
      ({ name, value }) => [name, value],
    ),
  );
const spent = (before: Metrics, after: Metrics, name: string) => ((after[name] ?? 0) - (before[name] ?? 0)) * 1000;

async function runRound(
  context: BrowserContext,
  origin: string,
  fixture: ServiceFixture,
  round: number,
): Promise<{ probe: ProbeResult; time: MainThreadTime }> {
  const { events, holds } = scriptedStream(round);
  fixture.script("/v1/suggest", { events });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript((seed) => {
    Reflect.set(window, "__QUILLORY_FAKE_SEED__", seed);
  }, { ...signedInSeed(), handOver: { captures: [crop(40, 30, [200, 40, 40])] } });
  await page.addInitScript(installCardsProbe, PROBE_KEY);
  const response = await page.goto(`${origin}/popup.html`, { waitUntil: "load" });
  if (response?.status() !== 200) throw new Error(`popup.html answered ${response?.status()}`);

  // The hand-over starts the suggest request by itself; the stream waits at its first hold.
  await until("the popup's suggest request", () => fixture.waiting(holds[0]!) > 0);
  // The browser driver injects its helper script into the page on the first
  // wait; that one long task would otherwise land mid-stream and count as a
  // dropped frame of the page's own.
  await page.waitForFunction(() => true);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const before = await readMetrics(cdp);
  if (round === 0 && PROFILE !== undefined) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  await pace(fixture, holds);
  await page.waitForFunction((key) => (Reflect.get(window, key) as { finished(): boolean }).finished(), PROBE_KEY, {
    timeout: 20_000,
    polling: 100,
  });
  const after = await readMetrics(cdp);
  if (round === 0 && PROFILE !== undefined) {
    const { profile } = (await cdp.send("Profiler.stop")) as { profile: unknown };
    await writeFile(PROFILE, JSON.stringify(profile));
    console.log(`CPU profile of the first generation written to ${PROFILE}`);
  }
  const probe = await page.evaluate((key) => (Reflect.get(window, key) as { result(): ProbeResult }).result(), PROBE_KEY);
  await page.close();
  expect(problems, "the popup reported problems").toEqual([]);
  const time: MainThreadTime = {
    wall: spent(before, after, "Timestamp"),
    task: spent(before, after, "TaskDuration"),
    script: spent(before, after, "ScriptDuration"),
    style: spent(before, after, "RecalcStyleDuration"),
    layout: spent(before, after, "LayoutDuration"),
  };
  return { probe, time };
}

const ms = (value: number) => `${value.toFixed(1)} ms`;
const verdict = (met: boolean) => (met ? "meets target" : "MISSES target");

function report(
  latency: LatencyStats,
  inDom: LatencyStats,
  frames: FrameStats,
  backlog: LatencyStats,
  total: number,
  time: MainThreadTime,
  gaps: LatencyStats,
): string {
  const share = (part: number) => `${((100 * part) / time.wall).toFixed(0)}%`;
  const perCard = PACE_MS * CARDS;
  return [
    "",
    "Popup reply cards, streamed",
    `  ${ROUNDS} generation(s) of ${CARDS} cards streaming at once, ${DELTAS} deltas each;`,
    `  one delta every ${PACE_MS} ms, round-robin (each card every ${perCard} ms);\n  production build of the pages, headless Chromium with software rendering`,
    `  deltas reached the page every ${ms(gaps.median)} (median), p95 ${ms(gaps.p95)}`,
    "",
    `  Delta arrival -> its first characters painted   (${latency.count} of ${total} deltas)`,
    `    median ${ms(latency.median)}   p95 ${ms(latency.p95)}   max ${ms(latency.max)}`,
    `    over one frame (${ms(FRAME_MS)}): ${latency.over} of ${latency.count}`,
    `    target: within one animation frame (${ms(FRAME_MS)})   -> ${verdict(latency.over === 0 && latency.count === total)}`,
    `    (arrival -> in the DOM: median ${ms(inDom.median)}, p95 ${ms(inDom.p95)}, max ${ms(inDom.max)};`,
    `     typewriter backlog of the card when a delta arrives: median ${backlog.median}, p95 ${backlog.p95}, max ${backlog.max} code points)`,
    "",
    "  Frames while the three cards stream   (first delta -> every card fully shown)",
    `    frames ${frames.frames}   median interval ${ms(frames.medianInterval)}   dropped ${frames.dropped} (${frames.missedVsyncs} vsyncs missed)   longest ${ms(frames.longest)}`,
    `    target: no dropped frames   -> ${verdict(frames.dropped === 0)}`,
    `    main thread busy ${share(time.task)} of the streaming time: script ${share(time.script)}, style ${share(time.style)}, layout ${share(time.layout)},`,
    `    the rest (paint, compositing updates, other tasks) ${share(time.task - time.script - time.style - time.layout)}`,
    "",
  ].join("\n");
}

test("popup reply cards: delta-to-screen latency and dropped frames", async () => {
  const fixture = await startServiceFixture();
  const profile = await mkdtemp(join(tmpdir(), "quillory-bench-"));
  let server: Awaited<ReturnType<typeof serveBench>> | undefined;
  let context: BrowserContext | undefined;
  try {
    // The popup talks straight to the stand-in, so the stream reaches it as the service paces it.
    process.env.VITE_API_ORIGIN = fixture.url;
    // The runner sets NODE_ENV to "test", which would build React's development
    // code into the pages; measure the production code that ships instead.
    const nodeEnv = process.env.NODE_ENV;
    process.env.NODE_ENV = "production";
    try {
      await build({
        configFile: resolve(WEB_ROOT, "vite.config.ts"),
        mode: PAGETEST_MODE,
        logLevel: "warn",
        build: { outDir: OUT_DIR },
      });
    } finally {
      process.env.NODE_ENV = nodeEnv;
    }
    server = await serveBench(OUT_DIR, fixture.url);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 560, height: 528 },
    });

    const rounds: Array<{ probe: ProbeResult; time: MainThreadTime }> = [];
    for (let round = 0; round < ROUNDS; round++) rounds.push(await runRound(context, server.origin, fixture, round));
    const results = rounds.map((round) => round.probe);
    const sum = (pick: (time: MainThreadTime) => number) => rounds.reduce((total, round) => total + pick(round.time), 0);
    const time: MainThreadTime = {
      wall: sum((t) => t.wall),
      task: sum((t) => t.task),
      script: sum((t) => t.script),
      style: sum((t) => t.style),
      layout: sum((t) => t.layout),
    };

    const deltas = results.flatMap((result) => result.deltas);
    const expected = ROUNDS * CARDS * DELTAS;
    expect(deltas.length, "deltas the page received").toBe(expected);
    const unseen = deltas.filter((delta) => delta.paintedAt === null).length;
    expect(unseen, "deltas never painted").toBe(0);
    const painted = deltas.map((delta) => delta.paintedAt! - delta.arrivedAt);
    const inDom = deltas.map((delta) => delta.shownAt! - delta.arrivedAt);
    const backlog = deltas.map((delta) => delta.backlog);
    // How the stream really reached the page: a paced stream, not one burst.
    const gaps = results.flatMap(({ deltas: run }) => run.slice(1).map((delta, i) => delta.arrivedAt - run[i]!.arrivedAt));
    console.log(
      report(
        latencyStats(painted, FRAME_MS),
        latencyStats(inDom, FRAME_MS),
        frameStats(results.map((result) => result.frames)),
        latencyStats(backlog, Number.POSITIVE_INFINITY),
        expected,
        time,
        latencyStats(gaps, Number.POSITIVE_INFINITY),
      ),
    );
  } finally {
    await context?.close();
    await server?.close();
    await fixture.close();
    await rm(profile, { recursive: true, force: true });
  }
});
