// Thumbnails for the history file and the voice-match chip, in Chromium: both
// need a real canvas or a real DOM.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { solidPng } from "./images.ts";
import { buildAndServeLab } from "./lab/build.ts";

let browser: Browser;
let page: Page;
let lab: Awaited<ReturnType<typeof buildAndServeLab>>;
const problems: string[] = [];

beforeAll(async () => {
  lab = await buildAndServeLab();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage({ viewport: { width: 560, height: 400 } });
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(lab.url);
  await page.waitForFunction(() => Reflect.has(window, "__LAB__"));
});
afterAll(async () => {
  await browser?.close();
  await lab?.close();
});

interface Made {
  ok: boolean;
  error?: string;
  width?: number;
  height?: number;
  prefix?: string;
  decoded?: [number, number];
}

/** Runs makeThumbnail in the page and decodes what it made. */
function thumbnail(base64: string, longestSide?: number): Promise<Made> {
  return page.evaluate(
    async ([data, side]) => {
      const { makeThumbnail } = Reflect.get(window, "__LAB__") as {
        makeThumbnail: (b: string, s?: number) => Promise<{ dataUrl: string; width: number; height: number }>;
      };
      try {
        const made = await makeThumbnail(data, side ?? undefined);
        const image = new Image();
        image.src = made.dataUrl;
        await image.decode();
        return {
          ok: true,
          width: made.width,
          height: made.height,
          prefix: made.dataUrl.slice(0, 23),
          decoded: [image.naturalWidth, image.naturalHeight] as [number, number],
        };
      } catch (error) {
        return { ok: false, error: error instanceof Error ? error.message : String(error) };
      }
    },
    [base64, longestSide ?? null] as const,
  );
}

describe("makeThumbnail", () => {
  it.each([
    [100, 50, undefined, [100, 50]],
    [1920, 1080, undefined, [480, 270]],
    [4000, 1, undefined, [480, 1]],
    [1080, 1920, undefined, [270, 480]],
    [300, 200, 150, [150, 100]],
  ])("makes %i x %i (longest side %s) into %j, a JPEG of that size", async (w, h, side, [tw, th]) => {
    const made = await thumbnail(solidPng(w, h), side);
    expect(made).toEqual({ ok: true, width: tw, height: th, prefix: "data:image/jpeg;base64,", decoded: [tw, th] });
  });

  it("encodes at quality 0.75", async () => {
    const same = await page.evaluate(async (data) => {
      const { makeThumbnail } = Reflect.get(window, "__LAB__") as {
        makeThumbnail: (b: string) => Promise<{ dataUrl: string }>;
      };
      const made = await makeThumbnail(data);
      // The same drawing encoded here; the quality tables travel in the JPEG header.
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      canvas.getContext("2d")!.drawImage(image, 0, 0);
      return [0.75, 0.92, 0.5].map((quality) => canvas.toDataURL("image/jpeg", quality) === made.dataUrl);
    }, solidPng(97, 61));
    expect(same).toEqual([true, false, false]);
  });

  it.each([
    ["made", solidPng(1400, 788)],
    ["refused", "bm90IGFuIGltYWdl"],
  ])("lets go of the decoded capture and the canvas once a thumbnail is %s", async (_name, data) => {
    const left = await page.evaluate(async (input) => {
      const { makeThumbnail } = Reflect.get(window, "__LAB__") as { makeThumbnail: (b: string) => Promise<unknown> };
      // Records the image and canvas the call makes for itself.
      const images: HTMLImageElement[] = [];
      const canvases: HTMLCanvasElement[] = [];
      const NativeImage = window.Image;
      const createElement = document.createElement.bind(document);
      window.Image = class extends NativeImage {
        constructor() {
          super();
          images.push(this);
        }
      };
      document.createElement = ((name: string) => {
        const made = createElement(name);
        if (made instanceof HTMLCanvasElement) canvases.push(made);
        return made;
      }) as typeof document.createElement;
      try {
        await makeThumbnail(input).catch(() => {});
      } finally {
        window.Image = NativeImage;
        document.createElement = createElement;
      }
      return {
        images: images.map((image) => image.hasAttribute("src")),
        canvases: canvases.map((canvas) => canvas.width * canvas.height),
      };
    }, data);
    expect(left).toEqual({ images: [false], canvases: [0] });
  });

  it.each([
    ["text that is not base64 of an image", "bm90IGFuIGltYWdl", "failed to decode capture image"],
    ["an empty text", "", "failed to decode capture image"],
  ])("fails on %s", async (_name, data, error) => {
    expect(await thumbnail(data)).toEqual({ ok: false, error });
  });
});

describe("which thumbnails are shown", () => {
  it.each([
    ["data:image/jpeg;base64,/9j/4AAQ", true],
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["DATA:IMAGE/WEBP;base64,UklGR", true],
    ["data:text/html;base64,PHNjcmlwdD4=", false],
    ["data:image/svg+xml,<svg onload=alert(1)>", false],
    ["https://tracker.example/pixel.png", false],
    ["javascript:alert(1)", false],
    ["data:image/jpeg;base64,not base64!", false],
  ])("%s: %s", async (url, shown) => {
    const answer = await page.evaluate(
      (u) => (Reflect.get(window, "__LAB__") as { isImageDataUrl: (v: unknown) => boolean }).isImageDataUrl(u),
      url,
    );
    expect(answer).toBe(shown);
  });
});

describe("voice-match chip", () => {
  it("shows the label, names itself with the whole explanation, and never reaches the card", async () => {
    const chips = page.locator('[data-slot="voice-match-chip"]');
    await expect.poll(() => chips.count()).toBe(2);
    const mixed = chips.nth(0);
    expect(await mixed.textContent()).toBe("Voice match 2/5");
    expect(await mixed.getAttribute("data-status")).toBe("mixed");
    expect(await mixed.getAttribute("aria-label")).toBe(
      "Voice match 2/5. Based on 4 How you write samples. Matches emoji and sentence length. Differs on capitalization, periods, and exclamation marks",
    );
    expect(await chips.nth(1).textContent()).toBe("Sounds like you");
    expect(await chips.nth(1).getAttribute("data-status")).toBe("full");

    await mixed.hover();
    const tip = page.locator('[data-slot="tooltip-content"]');
    await tip.waitFor();
    expect(await tip.innerText()).toBe(
      "Based on 4 How you write samples\nMatches emoji and sentence length\nDiffers on capitalization, periods, and exclamation marks",
    );
    // The chip sits on a card that copies when clicked.
    await mixed.click();
    expect(await page.getByTestId("card").getAttribute("data-clicks")).toBe("0");
    await page.getByTestId("card").click({ position: { x: 2, y: 2 } });
    expect(await page.getByTestId("card").getAttribute("data-clicks")).toBe("1");
    expect(problems).toEqual([]);
  });
});
