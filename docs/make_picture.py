#!/usr/bin/env python3
"""Makes docs/example.png, the README's picture: the shipped example underlying
image, overlay and alpha map, and the result of compositing them with the built
inlayer, side by side and labelled. Standard library only (zlib and struct
write the PNG).

Usage: docs/make_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/example.png, from the repository)
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")

# The README's set-up command composites with these options.
OPTIONS = ["-opacity", "0.8", "-alpha", os.path.join(EXAMPLES, "logo-alpha.pgm"),
           "-align", "RIGHT", "-valign", "BOTTOM"]

BACKGROUND = (236, 236, 236)
INK = (40, 40, 40)
MARGIN = 16
GAP = 32
LABEL_SCALE = 2
LABEL_HEIGHT = 7 * LABEL_SCALE + 10

# A 5 x 7 capital font, only the letters the labels use; "#" is ink.
GLYPHS = {
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "G": [".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "Y": ["#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."],
    " ": ["....."] * 7,
}


def read_raw_pnm(path):
    """Reads a raw PGM or PPM with maxval 255 (what the examples and inlayer's
    result are) into (width, height, rows of RGB tuples)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic not in (b"P5", b"P6") or maxval != 255:
        sys.exit("make_picture: %s: expected a raw PGM or PPM with maxval 255" % path)
    channels = 3 if magic == b"P6" else 1
    raster = data[pos:pos + width * height * channels]
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            i = (y * width + x) * channels
            row.append(tuple(raster[i:i + 3]) if channels == 3 else (raster[i],) * 3)
        rows.append(row)
    return width, height, rows


def text_width(text):
    return (6 * len(text) - 1) * LABEL_SCALE


def draw_text(canvas, left, top, text):
    for n, ch in enumerate(text):
        for gy, line in enumerate(GLYPHS[ch]):
            for gx, cell in enumerate(line):
                if cell != "#":
                    continue
                for dy in range(LABEL_SCALE):
                    for dx in range(LABEL_SCALE):
                        canvas[top + gy * LABEL_SCALE + dy][left + (n * 6 + gx) * LABEL_SCALE + dx] = INK


def write_png(path, width, height, canvas):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = bytearray()
    for row in canvas:
        raw.append(0)  # filter type None
        for pixel in row:
            raw += bytes(pixel)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def arguments(picture):
    """The inlayer binary and the picture's path from the command line (by
    default the release build's and docs/PICTURE), once the example images
    are made."""
    inlayer = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "inlayer")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", picture)
    subprocess.run([sys.executable, os.path.join(EXAMPLES, "make_examples.py")], check=True)
    return inlayer, output


def write_panels(output, panels):
    """Writes (label, (width, height, rows)) panels side by side to a PNG."""
    # Each panel is as wide as its image or its label; images sit at their
    # true size, centred vertically on the tallest one.
    tallest = max(h for _, (_, h, _) in panels)
    widths = [max(w, text_width(label)) for label, (w, _, _) in panels]
    width = MARGIN + sum(widths) + GAP * (len(panels) - 1) + MARGIN
    height = MARGIN + LABEL_HEIGHT + tallest + MARGIN
    canvas = [[BACKGROUND] * width for _ in range(height)]
    left = MARGIN
    for (label, (w, h, rows)), panel_width in zip(panels, widths):
        draw_text(canvas, left + (panel_width - text_width(label)) // 2, MARGIN, label)
        image_left = left + (panel_width - w) // 2
        image_top = MARGIN + LABEL_HEIGHT + (tallest - h) // 2
        for y in range(h):
            canvas[image_top + y][image_left:image_left + w] = rows[y]
        left += panel_width + GAP
    write_png(output, width, height, canvas)
    print("wrote %s (%d x %d)" % (output, width, height))


def main():
    inlayer, output = arguments("example.png")
    with tempfile.TemporaryDirectory() as scratch:
        result_path = os.path.join(scratch, "result.ppm")
        subprocess.run([inlayer] + OPTIONS + [os.path.join(EXAMPLES, "logo.ppm"),
                                              os.path.join(EXAMPLES, "photo.ppm"), result_path], check=True)
        panels = [
            ("UNDERLYING", read_raw_pnm(os.path.join(EXAMPLES, "photo.ppm"))),
            ("OVERLAY", read_raw_pnm(os.path.join(EXAMPLES, "logo.ppm"))),
            ("ALPHA MAP", read_raw_pnm(os.path.join(EXAMPLES, "logo-alpha.pgm"))),
            ("RESULT", read_raw_pnm(result_path)),
        ]

    write_panels(output, panels)


if __name__ == "__main__":
    main()
