#!/usr/bin/env python3
"""Draws the studio's icon: a lime rounded square holding a dark "T", 512x512 RGBA.

Run: make_icon.py OUTPUT.png  (the build does, so the artwork lives here as code).
     make_icon.py --hicolor DIR NAME  the icon theme's sizes, as DIR/16x16/apps/NAME.png
                                      and so on up to DIR/512x512/apps/NAME.png
"""
import math
import os
import struct
import sys
import zlib

SIZE = 512
# The sizes of the hicolor theme that desktops ask for, from menus and panels to
# software centres. 512 is the drawing itself, byte for byte.
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
LIME = (0x4D, 0xFF, 0x8A)
INK = (0x06, 0x21, 0x0F)


def inside_rounded_square(x, y, margin=24, radius=110):
    lo, hi = margin, SIZE - margin - 1
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def inside_letter(x, y):
    bar = 136 <= x <= 375 and 132 <= y <= 196  # the T's arm
    stem = 224 <= x <= 287 and 132 <= y <= 384  # and its stem
    return bar or stem


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    return (*INK, 255) if inside_letter(x, y) else (*LIME, 255)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def scaled(rows, size):
    """The drawing at size x size: each pixel averages the drawing's pixels it covers, sampled
    n x n. Colours are weighted by their alpha, so the clear corners do not darken the edge."""
    n = math.ceil(SIZE / size)
    offsets = [(k + 0.5) / n for k in range(n)]
    out = []
    for y in range(size):
        sample_rows = [rows[int((y + dy) * SIZE / size)] for dy in offsets]
        row = []
        for x in range(size):
            columns = [int((x + dx) * SIZE / size) for dx in offsets]
            r = g = b = a = 0
            for source in sample_rows:
                for column in columns:
                    pr, pg, pb, pa = source[column]
                    r, g, b, a = r + pr * pa, g + pg * pa, b + pb * pa, a + pa
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / a), round(g / a), round(b / a), round(a / (n * n))))
        out.append(row)
    return out


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    if sys.argv[1] != "--hicolor":
        with open(sys.argv[1], "wb") as out:
            out.write(png(SIZE, SIZE, rows))
        return
    theme, name = sys.argv[2], sys.argv[3]
    for size in HICOLOR_SIZES:
        folder = os.path.join(theme, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as out:
            out.write(png(size, size, rows if size == SIZE else scaled(rows, size)))


if __name__ == "__main__":
    main()
