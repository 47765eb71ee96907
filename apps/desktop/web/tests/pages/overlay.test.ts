// The region-select overlay in headless Chromium with the fake shell, at device
// pixel ratios 1 and 2. Each ratio gets its own browser context, since the
// ratio is fixed when a context is made.
import { crc32, deflateSync } from "node:zlib";
import { chromium, type Browser, type BrowserContext, type ElementHandle, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inject } from "vitest";
import type { FakeSeed, FakeShellControl } from "../../src/testing/fake-shell/control.ts";

const WINDOW = { width: 400, height: 300 };

/** A solid-colour PNG, small enough to seed into the page. */
function solidPng(width: number, height: number): string {
  const chunk = (type: string, data: Buffer) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  const row = Buffer.alloc(1 + width * 3, 0x60);
  row[0] = 0; // filter: none
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels)),
    chunk("IEND", Buffer.alloc(0)),
  ]).toString("base64");
}

// As after start-up: no capture session yet, so the frame fetched at mount fails.
const IDLE_SHELL: FakeSeed = {
  answers: { overlay_ready: null, select_region: null, cancel_capture: null },
  failures: { get_frame: "no capture session" },
};

let browser: Browser;
const contexts = new Map<number, BrowserContext>();

beforeAll(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  for (const ratio of [1, 2]) {
    contexts.set(ratio, await browser.newContext({ viewport: WINDOW, deviceScaleFactor: ratio }));
  }
});
afterAll(async () => {
  await browser?.close();
});

interface Overlay {
  readonly page: Page;
  readonly problems: string[];
  readonly ratio: number;
  callsOf(cmd: string): Promise<Array<Readonly<Record<string, unknown>>>>;
  /** Hands the shell a frame and announces a capture, as the capture hot key does. */
  startCapture(options?: CaptureOptions): Promise<void>;
  /** The same, then waits until this capture's frame is shown and ready for a drag. */
  captureAndSettle(options?: CaptureOptions): Promise<void>;
  /** The phases the page went through since it loaded, in order. */
  phases(): Promise<string[]>;
  /** One device pixel of the selection canvas, [r, g, b, a]. */
  canvasPixel(x: number, y: number): Promise<number[]>;
  drag(from: [number, number], to: [number, number]): Promise<void>;
  toast(): ReturnType<Page["getByTestId"]>;
}

interface CaptureOptions {
  readonly inset?: unknown;
  readonly png?: string;
  readonly frameFails?: string;
}

interface OpenOptions {
  readonly seed?: FakeSeed;
  /** Press Escape the moment the entry animation starts. */
  readonly escapeOnIntro?: boolean;
  readonly userAgent?: string;
  readonly reducedMotion?: "reduce" | "no-preference";
}

async function openOverlay(ratio: number, options: OpenOptions = {}): Promise<Overlay> {
  const { seed = IDLE_SHELL, escapeOnIntro = false, userAgent, reducedMotion } = options;
  const page = await contexts.get(ratio)!.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  if (userAgent !== undefined) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setUserAgentOverride", { userAgent });
  }
  if (reducedMotion !== undefined) await page.emulateMedia({ reducedMotion });
  await page.addInitScript(
    ([seed, escapeOnIntro]) => {
      Reflect.set(window, "__QUILLORY_FAKE_SEED__", seed);
      const phases: string[] = [];
      Reflect.set(window, "__OVERLAY_PHASES__", phases);
      new MutationObserver((records) => {
        for (const record of records) {
          const phase = (record.target as Element).getAttribute("data-phase") ?? "";
          phases.push(phase);
          if (phase !== "intro") continue;
          const image = document.querySelector("img");
          Reflect.set(window, "__OVERLAY_ENTRY_DURATION__", image === null ? "" : getComputedStyle(image).animationDuration);
          if (escapeOnIntro) window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-phase"] });
    },
    [seed, escapeOnIntro] as const,
  );
  await page.goto(`${inject("pagesOrigin")}/overlay.html`, { waitUntil: "load" });
  const frame = solidPng(WINDOW.width * ratio, WINDOW.height * ratio);
  const phases = () => page.evaluate(() => [...(Reflect.get(window, "__OVERLAY_PHASES__") as string[])]);
  const startCapture = async ({ inset = 0, png = frame, frameFails }: CaptureOptions = {}) => {
    await page.evaluate(
      ([inset, png, frameFails]) => {
        const shell = Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl;
        if (frameFails !== undefined) shell.fail("get_frame", frameFails);
        else shell.answerBytes("get_frame", png);
        shell.dispatch("capture-start", inset);
      },
      [inset, png, frameFails] as const,
    );
  };

  const callsOf = (cmd: string) =>
    page.evaluate((c) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl).callsOf(c), cmd);
  // The page asks for a frame as it mounts, in the same step that subscribes to
  // "capture-start" and Escape: from then on it hears everything we send.
  await expect.poll(async () => (await callsOf("get_frame")).length).toBeGreaterThan(0);

  return {
    page,
    problems,
    ratio,
    callsOf,
    startCapture,
    async captureAndSettle(options) {
      // The phase may still read "settled" from the last capture: wait for a new one.
      const seen = (await phases()).length;
      await startCapture(options);
      await expect.poll(async () => (await phases()).slice(seen)).toContain("settled");
    },
    phases,
    canvasPixel: (x, y) =>
      page.evaluate(
        ([x, y]) => [...document.querySelector("canvas")!.getContext("2d")!.getImageData(x, y, 1, 1).data],
        [x, y] as const,
      ),
    async drag(from, to) {
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(...to, { steps: 4 });
      await page.mouse.up();
    },
    toast: () => page.getByTestId("overlay-toast"),
  };
}

/** Whether a URL still loads as an image: the page's policy lets images, not fetches, read blob: URLs. */
function imageLoads(page: Page, url: string | null): Promise<boolean> {
  return page.evaluate(
    (u) =>
      new Promise<boolean>((resolve) => {
        const image = new Image();
        image.onload = () => resolve(true);
        image.onerror = () => resolve(false);
        image.src = u!;
      }),
    url,
  );
}

async function capturedAndSettled(ratio: number, options?: OpenOptions): Promise<Overlay> {
  const overlay = await openOverlay(ratio, options);
  await overlay.captureAndSettle();
  return overlay;
}

describe.each([1, 2])("at device pixel ratio %i", (ratio) => {
  it("shows the frame after capture-start, reports it drawn, then plays the entry", async () => {
    const overlay = await openOverlay(ratio);
    const { page } = overlay;
    // Nothing to show at start-up, and no capture to cancel either.
    expect(await page.locator("img").count()).toBe(0);

    await overlay.captureAndSettle();
    const image = await page.locator("img").evaluate((img: HTMLImageElement) => ({
      src: img.src,
      natural: [img.naturalWidth, img.naturalHeight],
      shown: [img.getBoundingClientRect().width, img.getBoundingClientRect().height],
    }));
    expect(image.src).toMatch(/^blob:/);
    expect(image.natural).toEqual([WINDOW.width * ratio, WINDOW.height * ratio]);
    expect(image.shown).toEqual([WINDOW.width, WINDOW.height]);
    expect(await overlay.callsOf("overlay_ready")).toHaveLength(1);
    expect(await overlay.phases()).toEqual(["intro", "settled"]);
    expect(await overlay.toast().textContent()).toBe("Select a region · Esc to cancel");
    expect(await overlay.callsOf("cancel_capture")).toEqual([]);
    expect(overlay.problems).toEqual([]);
    await page.close();
  });

  it("sends a drag as a rectangle in frame pixels, the same whichever way it went", async () => {
    const overlay = await capturedAndSettled(ratio);
    await overlay.drag([100, 100], [300, 200]);
    const expected = { x: 100 * ratio, y: 100 * ratio, width: 200 * ratio, height: 100 * ratio };
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([expected]);

    // The next capture starts afresh, and a backwards drag lands on the same rectangle.
    await overlay.captureAndSettle();
    expect(await overlay.phases()).toEqual(["intro", "settled", "hidden", "intro", "settled"]);
    await overlay.drag([300, 200], [100, 100]);
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([expected, expected]);
    expect(overlay.problems).toEqual([]);
    await overlay.page.close();
  });

  it("keeps a drag that leaves the window inside the frame", async () => {
    const overlay = await capturedAndSettled(ratio);
    await overlay.drag([300, 200], [-40, -30]);
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([
      { x: 0, y: 0, width: 300 * ratio, height: 200 * ratio },
    ]);

    await overlay.captureAndSettle();
    await overlay.drag([100, 50], [WINDOW.width + 80, WINDOW.height + 60]);
    await expect.poll(async () => (await overlay.callsOf("select_region"))[1]).toEqual({
      x: 100 * ratio,
      y: 50 * ratio,
      width: 300 * ratio,
      height: 250 * ratio,
    });
    await overlay.page.close();
  });

  it("draws the shade, the hole and the outline on device pixels while dragging", async () => {
    const overlay = await capturedAndSettled(ratio);
    const { page } = overlay;
    const canvasSize = () => page.locator("canvas").evaluate((c: HTMLCanvasElement) => [c.width, c.height]);
    expect(await canvasSize()).toEqual([WINDOW.width * ratio, WINDOW.height * ratio]);

    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.move(300, 200, { steps: 4 });
    const at = (x: number, y: number) => overlay.canvasPixel(x * ratio, y * ratio);
    const SHADE = [0, 0, 0, 115]; // black at 45 %
    const OUTLINE = [77, 150, 255, 255];
    // The right edge appears only once the last move is drawn.
    await expect.poll(() => at(299, 150)).toEqual(OUTLINE);
    expect(await at(50, 50)).toEqual(SHADE);
    expect(await at(200, 150)).toEqual([0, 0, 0, 0]);
    expect(await at(101, 150)).toEqual([0, 0, 0, 0]);
    expect(await at(100, 150)).toEqual(OUTLINE);
    expect(await at(200, 100)).toEqual(OUTLINE);
    expect(await at(200, 199)).toEqual(OUTLINE);
    expect(await at(200, 200)).toEqual(SHADE);
    // While a selection is shown, the full-window shade and the toast step aside.
    expect(await overlay.toast().count()).toBe(0);

    // A resize wipes the canvas; the selection is drawn again at the new size.
    await page.setViewportSize({ width: 500, height: 320 });
    await expect.poll(canvasSize).toEqual([500 * ratio, 320 * ratio]);
    await expect.poll(() => at(50, 50)).toEqual(SHADE);
    expect(await at(200, 150)).toEqual([0, 0, 0, 0]);
    await page.mouse.up();
    expect(overlay.problems).toEqual([]);
    await page.close();
  });
});

describe("selections too small to send", () => {
  it.each<[string, number, { x: number; y: number; width: number; height: number } | null]>([
    ["a click", 0, null],
    ["3 CSS px (6 frame px)", 3, null],
    ["4 CSS px (8 frame px)", 4, { x: 200, y: 200, width: 8, height: 8 }],
  ])("at ratio 2, %s", async (_, length, sent) => {
    const overlay = await capturedAndSettled(2);
    await overlay.drag([100, 100], [100 + length, 100 + length]);
    if (sent !== null) {
      await expect.poll(() => overlay.callsOf("select_region")).toEqual([sent]);
    } else {
      // Dropped: the selection is cleared and the toast is back for another try.
      await overlay.toast().waitFor();
      expect(await overlay.canvasPixel(10, 10)).toEqual([0, 0, 0, 0]);
      expect(await overlay.callsOf("select_region")).toEqual([]);
      await overlay.drag([100, 100], [150, 150]);
      await expect.poll(() => overlay.callsOf("select_region")).toHaveLength(1);
    }
    await overlay.page.close();
  });
});

describe("sending a selection", () => {
  it("sends once: a second release before the window hides sends nothing", async () => {
    const overlay = await capturedAndSettled(1);
    await overlay.drag([10, 10], [110, 60]);
    await expect.poll(() => overlay.callsOf("select_region")).toHaveLength(1);
    await overlay.drag([150, 150], [250, 250]);
    await overlay.page.mouse.click(20, 20);
    // A round trip through the page, so any send of those releases would be recorded by now.
    await overlay.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    expect(await overlay.callsOf("select_region")).toHaveLength(1);
    await overlay.page.close();
  });

  it("lets the user try again after the shell refused the selection", async () => {
    const overlay = await capturedAndSettled(1, {
      seed: { ...IDLE_SHELL, failures: { ...IDLE_SHELL.failures, select_region: "crop failed" } },
    });
    await overlay.drag([10, 10], [110, 60]);
    await expect.poll(() => overlay.callsOf("select_region")).toHaveLength(1);
    // The refused selection disappears and the page is ready for a new drag.
    await overlay.toast().waitFor();
    expect(await overlay.canvasPixel(50, 30)).toEqual([0, 0, 0, 0]);
    await overlay.drag([20, 20], [220, 120]);
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([
      { x: 10, y: 10, width: 100, height: 50 },
      { x: 20, y: 20, width: 200, height: 100 },
    ]);
    expect(overlay.problems).toEqual([]);
    await overlay.page.close();
  });
});

describe("presses that start nothing", () => {
  it("ignores a press before a frame is shown and a press of the right button", async () => {
    const overlay = await openOverlay(1);
    await overlay.drag([50, 50], [250, 250]);
    await overlay.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    expect(await overlay.canvasPixel(10, 10)).toEqual([0, 0, 0, 0]);

    await overlay.captureAndSettle();
    await overlay.page.mouse.move(50, 50);
    await overlay.page.mouse.down({ button: "right" });
    await overlay.page.mouse.move(250, 250, { steps: 4 });
    await overlay.page.mouse.up({ button: "right" });
    await overlay.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    expect(await overlay.canvasPixel(10, 10)).toEqual([0, 0, 0, 0]);
    expect(await overlay.toast().count()).toBe(1);
    expect(await overlay.callsOf("select_region")).toEqual([]);
    await overlay.page.close();
  });
});

describe("a press as the window appears", () => {
  it("starts a drag on the drawn frame before the shell has answered overlay_ready, with no entry after it", async () => {
    const overlay = await openOverlay(1);
    const shell = (action: "hold" | "release") =>
      overlay.page.evaluate((a) => (Reflect.get(window, "__QUILLORY_FAKE__") as FakeShellControl)[a]("overlay_ready"), action);
    await shell("hold");
    await overlay.startCapture();
    // The frame is drawn and reported: the shell shows the window now, and the user presses at once.
    await expect.poll(() => overlay.callsOf("overlay_ready")).toHaveLength(1);
    expect(await overlay.page.locator("img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
    await overlay.drag([10, 10], [110, 60]);
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([{ x: 10, y: 10, width: 100, height: 50 }]);

    await shell("release");
    await overlay.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await overlay.phases()).not.toContain("intro");
    expect(overlay.problems).toEqual([]);
    await overlay.page.close();
  });
});

describe("Escape", () => {
  it("cancels the capture before a frame, mid-drag and once settled", async () => {
    const overlay = await openOverlay(1);
    const { page } = overlay;
    await page.keyboard.press("Escape");
    await expect.poll(() => overlay.callsOf("cancel_capture")).toHaveLength(1);

    await overlay.captureAndSettle();
    await page.keyboard.press("Escape");
    await expect.poll(() => overlay.callsOf("cancel_capture")).toHaveLength(2);

    await page.mouse.move(50, 50);
    await page.mouse.down();
    await page.mouse.move(150, 150, { steps: 2 });
    await page.keyboard.press("Escape");
    await expect.poll(() => overlay.callsOf("cancel_capture")).toHaveLength(3);
    await page.mouse.up();
    expect(overlay.problems).toEqual([]);
    await page.close();
  });

  it("cancels the capture during the entry animation", async () => {
    const overlay = await openOverlay(1, { escapeOnIntro: true });
    await overlay.startCapture();
    await expect.poll(() => overlay.callsOf("cancel_capture")).toHaveLength(1);
    expect((await overlay.phases())[0]).toBe("intro");
    await overlay.page.close();
  });
});

describe("entry animation", () => {
  const MAC_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  it.each<[string, string | undefined, "reduce" | "no-preference", string]>([
    ["plays in full", undefined, "no-preference", "0.42s"],
    ["ignores reduced motion off macOS", undefined, "reduce", "0.42s"],
    ["is instant under reduced motion on macOS", MAC_AGENT, "reduce", "1e-05s"],
  ])("%s, and the page still settles", async (_, userAgent, reducedMotion, duration) => {
    const overlay = await openOverlay(1, { userAgent, reducedMotion });
    await overlay.captureAndSettle();
    expect(await overlay.phases()).toEqual(["intro", "settled"]);
    expect(await overlay.page.evaluate(() => Reflect.get(window, "__OVERLAY_ENTRY_DURATION__"))).toBe(duration);
    await overlay.page.close();
  });
});

describe("redrawing", () => {
  it("coalesces a burst of pointer moves into one redraw per frame", async () => {
    const overlay = await capturedAndSettled(1);
    const { page } = overlay;
    await page.mouse.move(20, 20);
    await page.mouse.down();
    const draws = await page.evaluate(async () => {
      const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      await nextFrame();
      let count = 0;
      const fill = CanvasRenderingContext2D.prototype.fillRect;
      CanvasRenderingContext2D.prototype.fillRect = function (...args) {
        count++;
        fill.apply(this, args);
      };
      const root = document.querySelector("[data-phase]")!;
      for (let i = 1; i <= 50; i++) {
        root.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, isPrimary: true, clientX: 20 + i, clientY: 20 + i }));
      }
      const beforeFrame = count;
      await nextFrame();
      return [beforeFrame, count];
    });
    expect(draws).toEqual([0, 1]);
    await page.mouse.up();
    await overlay.page.close();
  });
});

describe("failures", () => {
  it.each<[string, { png?: string; frameFails?: string }]>([
    ["the frame cannot be fetched", { frameFails: "no capture session" }],
    ["the frame is not an image", { png: Buffer.from("not a png").toString("base64") }],
  ])("cancels the capture when %s", async (_, frame) => {
    const overlay = await openOverlay(1);
    await overlay.startCapture(frame);
    await expect.poll(() => overlay.callsOf("cancel_capture")).toEqual([{}]);
    expect(await overlay.callsOf("overlay_ready")).toEqual([]);
    expect(await overlay.phases()).toEqual([]);
    await overlay.page.close();
  });

  it("settles at once without the entry when overlay_ready fails", async () => {
    const overlay = await openOverlay(1, {
      seed: { ...IDLE_SHELL, failures: { ...IDLE_SHELL.failures, overlay_ready: "overlay window missing" } },
    });
    await overlay.captureAndSettle();
    expect(await overlay.phases()).toEqual(["settled"]);
    await overlay.drag([10, 10], [110, 60]);
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([{ x: 10, y: 10, width: 100, height: 50 }]);
    expect(overlay.problems).toEqual([]);
    await overlay.page.close();
  });
});

describe("toast", () => {
  it.each<[unknown, number]>([
    [32, 46],
    [0, 24],
    ["not a number", 24],
  ])("with the top inset %j sits at %i px", async (inset, top) => {
    const overlay = await openOverlay(1);
    await overlay.captureAndSettle({ inset });
    const toast = overlay.toast();
    await expect.poll(async () => (await toast.boundingBox())?.y).toBe(top);
    const box = (await toast.boundingBox())!;
    expect(box.x + box.width / 2).toBeCloseTo(WINDOW.width / 2, 0);
    await overlay.page.close();
  });
});

describe("frame lifetime", () => {
  it("lets the frame go once the selection is taken or the capture is cancelled", async () => {
    const overlay = await capturedAndSettled(1);
    const { page } = overlay;
    // The element itself loses its source, so its decoded pixels go at once
    // rather than whenever the dropped element is collected.
    const sourceless = (element: ElementHandle<HTMLImageElement>) => element.evaluate((img) => !img.hasAttribute("src"));
    const taken = await page.locator("img").getAttribute("src");
    const takenElement = (await page.locator("img").elementHandle()) as ElementHandle<HTMLImageElement>;
    await overlay.drag([10, 10], [110, 60]);
    await expect.poll(() => page.locator("img").count()).toBe(0);
    expect(await imageLoads(page, taken)).toBe(false);
    expect(await sourceless(takenElement)).toBe(true);
    expect(await overlay.callsOf("select_region")).toHaveLength(1);

    await overlay.captureAndSettle();
    const cancelled = await page.locator("img").getAttribute("src");
    const cancelledElement = (await page.locator("img").elementHandle()) as ElementHandle<HTMLImageElement>;
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator("img").count()).toBe(0);
    expect(await imageLoads(page, cancelled)).toBe(false);
    expect(await sourceless(cancelledElement)).toBe(true);
    // The next capture shows its frame as usual.
    await overlay.captureAndSettle();
    expect(await page.locator("img").count()).toBe(1);
    await page.close();
  });

  it("replaces the frame on the next capture and lets the old one go", async () => {
    const overlay = await capturedAndSettled(1);
    const { page } = overlay;
    const first = await page.locator("img").getAttribute("src");
    await overlay.captureAndSettle({ png: solidPng(800, 600) });
    expect(await page.locator("img").evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(800);
    const second = await page.locator("img").getAttribute("src");
    expect(second).not.toBe(first);
    expect(await imageLoads(page, first)).toBe(false);
    expect(await imageLoads(page, second)).toBe(true);
    // A 2× frame in a 1× window still converts to the frame's own pixels.
    await overlay.drag([100, 100], [300, 200]);
    await expect.poll(() => overlay.callsOf("select_region")).toEqual([{ x: 200, y: 200, width: 400, height: 200 }]);
    await page.close();
  });
});
