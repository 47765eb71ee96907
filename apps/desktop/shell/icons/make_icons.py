#!/usr/bin/env python3
"""Draws Quillory's icons: three rounded blue bars of decreasing length (lines
of text) and a blue dot at lower right, on a white rounded square.

Standard library only, so anyone can regenerate the files:
    python3 apps/desktop/shell/icons/make_icons.py
Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns and
tray.png (a black-on-transparent template for the tray) beside this script.
The output is deterministic: rerunning it changes no bytes.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BLUE = (37, 99, 235)
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)

# Shapes in unit coordinates (0..1 across the canvas).
BARS = [  # (x0, x1, centre y); all bars share one thickness
    (0.20, 0.80, 0.32),
    (0.20, 0.66, 0.50),
    (0.20, 0.50, 0.68),
]
BAR_HALF = 0.065
DOT = (0.75, 0.68, 0.085)  # centre x, centre y, radius
BACKGROUND_RADIUS = 0.22


def capsule_distance(px, py, x0, x1, cy, r):
    """Signed distance to a horizontal capsule spanning x0..x1."""
    ax, bx = x0 + r, x1 - r
    qx = min(max(px, ax), bx)
    return math.hypot(px - qx, py - cy) - r


def rounded_square_distance(px, py, radius):
    qx = abs(px - 0.5) - (0.5 - radius)
    qy = abs(py - 0.5) - (0.5 - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def coverage(distance_units, size):
    """Anti-aliased coverage of a pixel from a signed distance in unit space."""
    return min(max(0.5 - distance_units * size, 0.0), 1.0)


def over(dst, colour, alpha):
    """Straight-alpha 'source over' of a flat colour onto an RGBA float pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = [
        (c * alpha + d * a * (1.0 - alpha)) / out_a
        for c, d in zip(colour, (r, g, b))
    ]
    return (mix[0], mix[1], mix[2], out_a)


def foreground_distance(px, py):
    d = min(capsule_distance(px, py, x0, x1, cy, BAR_HALF) for x0, x1, cy in BARS)
    cx, cy, r = DOT
    return min(d, math.hypot(px - cx, py - cy) - r)


def render(size, template=False):
    """Returns size*size*4 RGBA bytes."""
    out = bytearray()
    for y in range(size):
        for x in range(size):
            px, py = (x + 0.5) / size, (y + 0.5) / size
            pixel = (0.0, 0.0, 0.0, 0.0)
            if template:
                pixel = over(pixel, BLACK, coverage(foreground_distance(px, py), size))
            else:
                pixel = over(pixel, WHITE, coverage(rounded_square_distance(px, py, BACKGROUND_RADIUS), size))
                pixel = over(pixel, BLUE, coverage(foreground_distance(px, py), size))
            out += bytes(int(round(min(max(c, 0.0), 255.0))) for c in pixel[:3])
            out.append(int(round(pixel[3] * 255.0)))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[row * stride:(row + 1) * stride] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rgba):
    """An ICO image entry as a bottom-up 32-bit BGRA bitmap with its AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(range(size)):
        for col in range(size):
            i = (row * size + col) * 4
            r, g, b, a = rgba[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all opaque: the alpha channel decides
    return header + bytes(pixels) + mask


def ico(images):
    """images: list of (size, bytes); a size of 256 is stored as 0 in the directory."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def icns(entries):
    """entries: list of (four-character type, png bytes)."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    renders = {size: render(size) for size in (16, 32, 48, 128, 256, 512)}
    pngs = {size: png(size, rgba) for size, rgba in renders.items()}

    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(16, dib(16, renders[16])), (32, dib(32, renders[32])),
                           (48, dib(48, renders[48])), (256, pngs[256])]))
    write("icon.icns", icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic07", pngs[128]),
                             (b"ic08", pngs[256]), (b"ic09", pngs[512])]))
    write("tray.png", png(32, render(32, template=True)))


if __name__ == "__main__":
    main()
