#!/usr/bin/env python3
"""Makes docs/orientation.png, the README's picture of a phone photo with an
EXIF orientation: a portrait part of the shipped example photo stored as
landscape pixels with Orientation 6 (shown turned a quarter clockwise), as a
phone stores it, marked bottom-right by the built inlayer; on the left the
pixels as the file holds them, on the right the photo as a viewer shows it.
Standard library only; it draws with docs/make_picture.py's helpers.

Usage: docs/make_orientation_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/orientation.png, from the repository)
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from make_picture import EXAMPLES, GLYPHS, ROOT, read_raw_pnm, write_panels, write_png

# The letters these labels need beyond make_picture.py's.
GLYPHS.update({
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
})

OPTIONS = ["-opacity", "0.8", "-alpha", os.path.join(EXAMPLES, "logo-alpha.pgm"),
           "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "10"]

# The portrait part of the photo that the phone "took": columns 70 to 249.
CROP_LEFT, CROP_WIDTH = 70, 180


def exif_orientation_6():
    """A little-endian TIFF header and IFD0 holding Orientation = 6 alone."""
    return (b"II" + struct.pack("<HI", 42, 8) + struct.pack("<H", 1) +
            struct.pack("<HHIHH", 0x0112, 3, 1, 6, 0) + struct.pack("<I", 0))


def turned_clockwise(w, h, rows):
    """The picture turned a quarter clockwise, as a viewer shows Orientation 6."""
    return h, w, [[rows[h - 1 - x][y] for x in range(h)] for y in range(w)]


def turned_anticlockwise(w, h, rows):
    return h, w, [[rows[x][w - 1 - y] for x in range(h)] for y in range(w)]


def write_tagged_png(path, width, height, rows):
    """A PNG of the rows with an eXIf chunk before its image data."""
    write_png(path, width, height, rows)
    with open(path, "rb") as f:
        png = f.read()
    body = exif_orientation_6()
    chunk = struct.pack(">I", len(body)) + b"eXIf" + body + struct.pack(">I", zlib.crc32(b"eXIf" + body))
    at = png.index(b"IDAT") - 4
    with open(path, "wb") as f:
        f.write(png[:at] + chunk + png[at:])


def main():
    inlayer = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "inlayer")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "orientation.png")

    subprocess.run([sys.executable, os.path.join(EXAMPLES, "make_examples.py")], check=True)
    _, photo_h, photo = read_raw_pnm(os.path.join(EXAMPLES, "photo.ppm"))
    upright = [row[CROP_LEFT:CROP_LEFT + CROP_WIDTH] for row in photo]
    stored_w, stored_h, stored = turned_anticlockwise(CROP_WIDTH, photo_h, upright)
    with tempfile.TemporaryDirectory() as scratch:
        phone = os.path.join(scratch, "phone.png")
        write_tagged_png(phone, stored_w, stored_h, stored)
        result_path = os.path.join(scratch, "result.ppm")
        subprocess.run([inlayer] + OPTIONS + [os.path.join(EXAMPLES, "logo.ppm"), phone, result_path], check=True)
        result = read_raw_pnm(result_path)
    panels = [("IN THE FILE", result), ("AS SHOWN", turned_clockwise(*result))]

    write_panels(output, panels)

if __name__ == "__main__":
    main()
