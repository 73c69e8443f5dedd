#!/usr/bin/env python3
"""Draws the studio's icon: a lime rounded square holding a dark "T", 512x512 RGBA.

Run: make_icon.py OUTPUT.png  (the build does, so the artwork lives here as code).
"""
import struct
import sys
import zlib

SIZE = 512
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


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
