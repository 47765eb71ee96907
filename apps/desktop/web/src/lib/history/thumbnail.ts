import type { HistoryThumbnail } from "./entry";

export const THUMBNAIL_LONGEST_SIDE = 480;
export const THUMBNAIL_QUALITY = 0.75;

/** The size an image is drawn at: never enlarged, each side at least 1 px. */
export function thumbnailSize(
  width: number,
  height: number,
  longestSide = THUMBNAIL_LONGEST_SIDE,
): { width: number; height: number } {
  const scale = Math.min(1, longestSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/**
 * A small JPEG of a captured PNG (base64), for the history file: at most
 * `longestSide` px on its longer side, quality 0.75.
 */
export async function makeThumbnail(base64Png: string, longestSide = THUMBNAIL_LONGEST_SIDE): Promise<HistoryThumbnail> {
  if (!Number.isFinite(longestSide) || longestSide < 1) {
    throw new Error(`invalid thumbnail size: ${String(longestSide)}`);
  }
  const image = new Image();
  const canvas = document.createElement("canvas");
  // Both let go of their pixels on the way out (a capture decodes to several
  // MB): dropped objects would hold them until the page collects garbage.
  try {
    image.src = `data:image/png;base64,${base64Png}`;
    try {
      await image.decode();
    } catch {
      throw new Error("failed to decode capture image");
    }
    if (image.naturalWidth === 0 || image.naturalHeight === 0) throw new Error("failed to decode capture image");
    const { width, height } = thumbnailSize(image.naturalWidth, image.naturalHeight, longestSide);
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (context === null) throw new Error("2d canvas context unavailable");
    context.drawImage(image, 0, 0, width, height);
    return { dataUrl: canvas.toDataURL("image/jpeg", THUMBNAIL_QUALITY), width, height };
  } finally {
    image.removeAttribute("src");
    canvas.width = 0;
    canvas.height = 0;
  }
}
