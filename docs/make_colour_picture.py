#!/usr/bin/env python3
"""Makes docs/colour.png, the README's picture of colour management: the
example logo composited by the built inlayer onto the example photo as sRGB,
and onto the same photo stored as Display P3 (its numbers converted, a P3
profile in its iCCP chunk) with -icc off and on, each shown as a viewer shows
it: the P3 results converted back to sRGB through the profile. Standard
library only; it draws with docs/make_picture.py's helpers and writes the
profile with fuzz/make_seeds.py's.

Usage: docs/make_colour_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/colour.png, from the repository)
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from make_picture import EXAMPLES, GLYPHS, ROOT, arguments, read_raw_pnm, write_panels

sys.path.insert(0, os.path.join(ROOT, "fuzz"))
from make_seeds import icc_profile, icc_srgb_curve, icc_xyz  # noqa: E402

GLYPHS.update({
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    "3": ["####.", "....#", "....#", ".###.", "....#", "....#", "####."],
})

# Display P3's colorants adapted to D50, as its profile carries them.
P3_COLORANTS = [(0.5151, 0.2412, -0.0011), (0.2920, 0.6922, 0.0419), (0.1571, 0.0666, 0.7841)]

# Linear sRGB to linear Display P3 (both D65), and back.
SRGB_TO_P3 = [(0.8225, 0.1774, 0.0000), (0.0332, 0.9669, 0.0000), (0.0171, 0.0724, 0.9108)]
P3_TO_SRGB = [(1.2249, -0.2247, 0.0000), (-0.0420, 1.0419, 0.0000), (-0.0197, -0.0786, 1.0979)]

LOGO_OPTIONS = ["-opacity", "0.9", "-alpha", os.path.join(EXAMPLES, "logo-alpha.pgm"),
                "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "12"]


def to_linear(v):
    v /= 255
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


def from_linear(v):
    v = min(max(v, 0.0), 1.0)
    return round(255 * (12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055))


def convert(rows, matrix):
    """Pixels from one space to the other, both on the sRGB curve."""
    cache = {}
    out = []
    for row in rows:
        converted = []
        for pixel in row:
            if pixel not in cache:
                linear = [to_linear(v) for v in pixel]
                cache[pixel] = tuple(from_linear(sum(m * c for m, c in zip(line, linear))) for line in matrix)
            converted.append(cache[pixel])
        out.append(converted)
    return out


def write_tagged_png(path, width, rows, profile):
    """An RGB PNG of the rows with the profile in an iCCP chunk."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, len(rows), 8, 2, 0, 0, 0)) +
                chunk(b"iCCP", b"Display P3\0\0" + zlib.compress(profile)) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                chunk(b"IEND", b""))


def main():
    inlayer, output = arguments("colour.png")
    curve = icc_srgb_curve()
    tags = [(b"wtpt", icc_xyz(0.9642, 1.0, 0.8249))]
    tags += [(name, icc_xyz(*c)) for name, c in zip((b"rXYZ", b"gXYZ", b"bXYZ"), P3_COLORANTS)]
    tags += [(name, curve) for name in (b"rTRC", b"gTRC", b"bTRC")]
    p3 = icc_profile(b"RGB ", tags)
    logo = os.path.join(EXAMPLES, "logo.ppm")
    panels = []
    with tempfile.TemporaryDirectory() as scratch:
        srgb_result = os.path.join(scratch, "srgb.ppm")
        subprocess.run([inlayer] + LOGO_OPTIONS + [logo, os.path.join(EXAMPLES, "photo.ppm"), srgb_result], check=True)
        panels.append(("SRGB PHOTO", read_raw_pnm(srgb_result)))
        # The same photo as a P3 camera stores it: other numbers, the same
        # colours through its profile.
        width, height, rows = read_raw_pnm(os.path.join(EXAMPLES, "photo.ppm"))
        photo_p3 = os.path.join(scratch, "photo-p3.png")
        write_tagged_png(photo_p3, width, convert(rows, SRGB_TO_P3), p3)
        for label, icc in (("P3 PHOTO ICC OFF", "off"), ("P3 PHOTO ICC ON", "on")):
            # A PNM output holds the P3 numbers without the profile: shown
            # here as a viewer shows the PNG output, through it.
            result = os.path.join(scratch, "p3-%s.ppm" % icc)
            subprocess.run([inlayer, "-icc", icc] + LOGO_OPTIONS + [logo, photo_p3, result], check=True)
            w, h, result_rows = read_raw_pnm(result)
            panels.append((label, (w, h, convert(result_rows, P3_TO_SRGB))))
    write_panels(output, panels)


if __name__ == "__main__":
    main()
