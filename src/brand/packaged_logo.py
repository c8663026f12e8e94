#!/usr/bin/env python3
"""Draws the packaged brand logo and writes it as an 8-bit RGBA PNG (394 x 352, not interlaced).

The logo is a rounded tile with a diagonal teal-to-indigo gradient carrying a white "H" whose
crossbar ends in a small spark. Shapes are signed distance fields, so every edge is anti-aliased
with one sample per pixel. Uses the standard library only; the output is deterministic.

    python3 src/brand/packaged_logo.py src/brand/packaged_logo.png
"""
import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 394, 352


def rounded_box(px, py, cx, cy, half_w, half_h, radius):
    """Signed distance from (px, py) to a rounded rectangle centred on (cx, cy)."""
    qx = abs(px - cx) - (half_w - radius)
    qy = abs(py - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def circle(px, py, cx, cy, radius):
    return math.hypot(px - cx, py - cy) - radius


def coverage(distance):
    return min(max(0.5 - distance, 0.0), 1.0)


def mix(a, b, t):
    return a + (b - a) * t


TEAL = (18, 168, 160)
INDIGO = (58, 64, 178)


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    tile = coverage(rounded_box(px, py, WIDTH / 2, HEIGHT / 2, WIDTH / 2 - 2, HEIGHT / 2 - 2, 64))
    if tile == 0.0:
        return (0, 0, 0, 0)
    # Diagonal gradient, quantised to whole steps so rows repeat and compress well.
    t = round(((px / WIDTH) * 0.6 + (py / HEIGHT) * 0.4) * 48) / 48
    base = [mix(TEAL[i], INDIGO[i], t) for i in range(3)]
    mark = max(
        coverage(rounded_box(px, py, 137, 176, 22, 98, 14)),   # left bar
        coverage(rounded_box(px, py, 257, 176, 22, 98, 14)),   # right bar
        coverage(rounded_box(px, py, 197, 176, 60, 16, 10)),   # crossbar
        coverage(circle(px, py, 318, 96, 17)),                 # spark
    )
    rgb = [round(mix(channel, 255, mark)) for channel in base]
    return (rgb[0], rgb[1], rgb[2], round(255 * tile))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered_rows(rows):
    """Each row with the PNG filter that gives the smallest sum of absolute byte values."""
    previous = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for kind in range(5):
            out = bytearray([kind])
            for i, value in enumerate(row):
                left = row[i - 4] if i >= 4 else 0
                up = previous[i]
                up_left = previous[i - 4] if i >= 4 else 0
                predictor = (0, left, up, (left + up) // 2, paeth(left, up, up_left))[kind]
                out.append((value - predictor) & 0xFF)
            candidates.append(out)
        yield min(candidates, key=lambda c: sum(v if v < 128 else 256 - v for v in c[1:]))
        previous = row


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = [bytes(v for x in range(WIDTH) for v in pixel(x, y)) for y in range(HEIGHT)]
    raw = b"".join(filtered_rows(rows))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9))
           + chunk(b"IEND", b""))
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
