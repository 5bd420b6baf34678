#!/usr/bin/env python3
"""Draws the three tray glyphs and writes them as .ico files (16 and 32 px).

The glyphs differ in shape as well as colour so that they can be told apart
without colour vision: armed is a ring with a centre dot, triggered a solid
burst with rays, error a disc crossed out.

Usage: make_tray_icons.py OUTPUT_DIR
"""

import math
import struct
import sys
from pathlib import Path

SUPERSAMPLE = 4


def ring(x, y, inner, outer):
    r = math.hypot(x, y)
    return inner <= r <= outer


def armed(x, y):
    # Green ring with a centre dot on a dark disc.
    if ring(x, y, 0.62, 0.92) or math.hypot(x, y) <= 0.28:
        return (40, 200, 70)
    if math.hypot(x, y) <= 0.92:
        return (20, 45, 25)
    return None


def triggered(x, y):
    # Amber disc with eight rays: a flash.
    r = math.hypot(x, y)
    if r <= 0.5:
        return (255, 190, 20)
    angle = math.atan2(y, x)
    ray = abs(math.sin(4 * angle))
    if r <= 0.98 and ray < 0.45 * (1.0 - r) + 0.14:
        return (255, 215, 60)
    return None


def error(x, y):
    # Red disc with a white diagonal cross.
    if math.hypot(x, y) > 0.95:
        return None
    if abs(x - y) < 0.24 or abs(x + y) < 0.24:
        if math.hypot(x, y) < 0.62:
            return (255, 255, 255)
    return (215, 35, 35)


def render(shape, size):
    """Returns rows top to bottom of (b, g, r, a) tuples."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = ((px + (sx + 0.5) / SUPERSAMPLE) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SUPERSAMPLE) / size) * 2 - 1
                    colour = shape(x, y)
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            samples = SUPERSAMPLE * SUPERSAMPLE
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                r, g, b = (round(c / acc[3]) for c in acc[:3])
                row.append((b, g, r, round(255 * acc[3] / samples)))
        rows.append(row)
    return rows


def dib(rows, size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(pixel) for row in reversed(rows) for pixel in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)
    return header + pixels + mask


def ico(shape, sizes=(16, 32)):
    images = [dib(render(shape, size), size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    for name, shape in (("armed", armed), ("triggered", triggered), ("error", error)):
        (target / f"tray_{name}.ico").write_bytes(ico(shape))


if __name__ == "__main__":
    main()
