#!/usr/bin/env python3
"""Makes the sample images in this folder: a photo-like underlying image, a
logo to paste on it, and a soft-edged alpha map of the logo's size; and the
same logo as a PNG whose alpha channel is that map. photo.jpg is photo.ppm
written as a JPEG by inlayer itself (an overlay at opacity 0 changes nothing):

    build/release/inlayer -opacity 0 examples/logo.ppm examples/photo.ppm examples/photo.jpg

logo.svg, the logo as a vector drawing for SVG overlays, is written by hand.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_ppm(name, cols, rows, pixel):
    data = bytearray(b"P6\n%d %d\n255\n" % (cols, rows))
    for y in range(rows):
        for x in range(cols):
            data += bytes(pixel(x, y))
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def write_pgm(name, cols, rows, value):
    data = bytearray(b"P5\n%d %d\n255\n" % (cols, rows))
    for y in range(rows):
        for x in range(cols):
            data.append(value(x, y))
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def write_rgba_png(name, cols, rows, pixel, alpha):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = bytearray()
    for y in range(rows):
        raw.append(0)  # no filter
        for x in range(cols):
            raw += bytes(pixel(x, y)) + bytes([alpha(x, y)])
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", cols, rows, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def landscape(x, y):
    # A sky gradient over rolling green hills.
    hill = 150 + 25 * math.sin(x / 23.0) + 12 * math.sin(x / 7.0 + 1.3)
    if y > hill:
        shade = int(90 + 60 * ((x * 7 + y * 13) % 17) / 17)
        return (40, shade, 30)
    return (int(110 + y / 2), int(160 + y / 3), 235)


def logo(x, y):
    # A red disc with a white "F", asymmetric so that a flip shows at once.
    in_f = (20 <= x < 28 and 12 <= y < 48) or (20 <= x < 52 and 12 <= y < 20) or (20 <= x < 44 and 27 <= y < 34)
    if in_f:
        return (255, 255, 255)
    return (200, 30, 40)


def soft_edge(x, y):
    # Opaque in the middle, fading to transparent at the logo's rim.
    d = math.hypot(x - 39.5, y - 29.5) / 30.0
    return max(0, min(255, int(255 * (1.4 - d) / 0.5)))


if __name__ == "__main__":
    write_ppm("photo.ppm", 320, 240, landscape)
    write_ppm("logo.ppm", 80, 60, logo)
    write_pgm("logo-alpha.pgm", 80, 60, soft_edge)
    write_rgba_png("logo.png", 80, 60, logo, soft_edge)
