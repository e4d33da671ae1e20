#!/usr/bin/env python3
"""Makes docs/watermarks.png, the README's picture of the two watermark
placements: the shipped example logo 12 pixels in from the photo's
bottom-right corner (-margin), and repeated over the whole photo (-tile),
each composited by the built inlayer and labelled. Standard library only; it
draws with docs/make_picture.py's helpers.

Usage: docs/make_watermark_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/watermarks.png, from the repository)
"""
import os
import subprocess
import tempfile

from make_picture import (BACKGROUND, EXAMPLES, GAP, LABEL_HEIGHT, MARGIN, arguments, draw_text, read_raw_pnm,
                          text_width, write_png)

ALPHA = ["-alpha", os.path.join(EXAMPLES, "logo-alpha.pgm")]

# The README's two commands, with the examples' alpha map for soft edges.
PANELS = [
    ("MARGIN", ["-opacity", "0.8"] + ALPHA + ["-align", "RIGHT", "-valign", "BOTTOM", "-margin", "12"]),
    ("TILED", ["-tile", "-opacity", "0.35"] + ALPHA + ["-align", "CENTER", "-valign", "MIDDLE"]),
]


def main():
    inlayer, output = arguments("watermarks.png")
    images = []
    with tempfile.TemporaryDirectory() as scratch:
        for n, (label, options) in enumerate(PANELS):
            result_path = os.path.join(scratch, "result%d.ppm" % n)
            subprocess.run([inlayer] + options + [os.path.join(EXAMPLES, "logo.ppm"),
                                                  os.path.join(EXAMPLES, "photo.ppm"), result_path], check=True)
            images.append((label, read_raw_pnm(result_path)))

    # Both results have the photo's size: side by side, each under its label.
    w, h, _ = images[0][1]
    width = MARGIN + len(images) * w + GAP * (len(images) - 1) + MARGIN
    height = MARGIN + LABEL_HEIGHT + h + MARGIN
    canvas = [[BACKGROUND] * width for _ in range(height)]
    left = MARGIN
    for label, (_, _, rows) in images:
        draw_text(canvas, left + (w - text_width(label)) // 2, MARGIN, label)
        for y in range(h):
            canvas[MARGIN + LABEL_HEIGHT + y][left:left + w] = rows[y]
        left += w + GAP
    write_png(output, width, height, canvas)
    print("wrote %s (%d x %d)" % (output, width, height))


if __name__ == "__main__":
    main()
