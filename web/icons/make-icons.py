#!/usr/bin/env python3
"""Draws the program's icons (a rounded tile with three sound bars) as RGBA PNG files.

Run it again after changing the drawing; the PNG files are kept in the tree so the build
needs no image tools. Writes 32x32.png, 128x128.png, 128x128@2x.png and icon.ico.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def sample(u, v):
    """Colour of the unit-square point (u, v) as (r, g, b, a) floats."""
    if not inside_rounded(u, v, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0, 0, 0, 0)
    t = (u + v) / 2
    bg = (0x3a + (0x8b - 0x3a) * t, 0x2d + (0x3f - 0x2d) * t, 0xa8 + (0xd6 - 0xa8) * t)
    bars = [(0.27, 0.40, 0.58), (0.44, 0.24, 0.76), (0.61, 0.33, 0.67)]
    for x0, top, bottom in bars:
        if inside_rounded(u, v, x0, top, x0 + 0.12, bottom, 0.06):
            return (250, 248, 255, 255)
    return (bg[0], bg[1], bg[2], 255)


def render(size, ss=4):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = sample((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if acc[3] > 0:
                px = [acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], alpha]
            else:
                px = [0, 0, 0, 0]
            row.extend(int(round(min(max(c, 0), 255))) for c in px)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b"")


def ico(pngs):
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, blobs = b"", b""
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def main():
    made = {}
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        made[size] = png(size)
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(made[size])
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(ico([(32, made[32]), (128, made[128]), (256, made[256])]))


if __name__ == "__main__":
    main()
