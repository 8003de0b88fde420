#!/usr/bin/env python3
"""Draws Loam's application icon (a sprout in a band of soil) and writes the bundle's icon files.

Standard library only. Run from anywhere: python3 packaging/macos/make_icons.py
Writes icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.icns, icons/icon.ico
beside this script.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "icons")


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


BODY_TOP = hex_rgb("#2c2c33")
BODY_BOTTOM = hex_rgb("#141416")
SOIL = hex_rgb("#6b4528")
SOIL_DARK = hex_rgb("#4b2f1b")
STEM = hex_rgb("#3fae74")
LEAF_LEFT = hex_rgb("#4cc38a")
LEAF_RIGHT = hex_rgb("#6fdca5")


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - r


def leaf(x, y, cx, cy, length, width, angle):
    """Inside test for a pointed leaf: the intersection of two offset circles."""
    c, s = math.cos(angle), math.sin(angle)
    u = (x - cx) * c + (y - cy) * s
    v = -(x - cx) * s + (y - cy) * c
    radius = (length * length / 4 + width * width) / (2 * width)
    off = radius - width
    return math.hypot(u, v - off) <= radius and math.hypot(u, v + off) <= radius


def sample(x, y):
    """Colour (r, g, b, a) of one point of the unit square, y downwards."""
    if rounded_rect(x, y, 0.098, 0.098, 0.902, 0.902, 0.18) > 0:
        return (0, 0, 0, 0)
    t = (y - 0.098) / 0.804
    colour = tuple(BODY_TOP[i] + (BODY_BOTTOM[i] - BODY_TOP[i]) * t for i in range(3))
    soil_top = 0.70 + 0.012 * math.sin(x * 18.0)
    if y >= soil_top:
        band = math.sin((y - soil_top) * 60.0 + x * 6.0) > 0.55
        colour = SOIL_DARK if band else SOIL
    elif abs(x - 0.5 - 0.02 * math.sin((y - 0.45) * 6)) <= 0.022 and y >= 0.40:
        colour = STEM
    elif leaf(x, y, 0.385, 0.415, 0.25, 0.06, math.radians(-28)):
        colour = LEAF_LEFT
    elif leaf(x, y, 0.625, 0.345, 0.30, 0.07, math.radians(-152)):
        colour = LEAF_RIGHT
    return (colour[0], colour[1], colour[2], 255)


def render(size):
    """RGBA rows of the icon at one size, 4 x 4 samples per pixel."""
    n = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if alpha > 0:
                row += bytes(round(acc[i] / acc[3]) for i in range(3)) + bytes([round(alpha)])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(pngs):
    # Entry types holding PNG data, by pixel size.
    kinds = [(b"icp4", 16), (b"icp5", 32), (b"ic11", 32), (b"icp6", 64), (b"ic12", 64),
             (b"ic07", 128), (b"ic08", 256), (b"ic13", 256), (b"ic09", 512), (b"ic14", 512),
             (b"ic10", 1024)]
    body = b"".join(k + struct.pack(">I", 8 + len(pngs[s])) + pngs[s] for k, s in kinds)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(pngs):
    sizes = [16, 32, 48, 256]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries, data = b"", b""
    for s in sizes:
        blob = pngs[s]
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def main():
    os.makedirs(OUT, exist_ok=True)
    pngs = {s: png(s, render(s)) for s in (16, 32, 48, 64, 128, 256, 512, 1024)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns(pngs),
        "icon.ico": ico(pngs),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
