#!/usr/bin/env python3
"""Makes docs/text.png, the README's picture of text watermarks: a (c) line
in the bottom-right corner, two lines with fields and fallbacks in a bold
font with an outline, and a word tiled over the whole photo, each drawn by
the built inlayer's -text onto the example photo and labelled. Standard
library only; it draws with docs/make_picture.py's helpers.

Usage: docs/make_text_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/text.png, from the repository)
"""
import os
import subprocess
import tempfile

from make_picture import EXAMPLES, arguments, read_raw_pnm, write_panels

COPYRIGHT = "\u00a9 2026 Jane Doe"

PANELS = [
    ("LINE", ["-text", COPYRIGHT, "-fontsize", "6%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "3%"]),
    ("OUTLINED", ["-text", "\u00a9 {Artist|Jane Doe}\\n{DateTimeOriginal:%Y|2026}", "-font", "DejaVu Sans Bold",
                  "-fontsize", "8%", "-outline", "#000000A0", "-align", "LEFT", "-valign", "TOP", "-margin", "3%"]),
    ("TILED", ["-text", "PROOF", "-fontsize", "9%", "-color", "#FFFFFF", "-opacity", "0.45", "-tile", "-gap", "9%",
               "-align", "CENTER", "-valign", "MIDDLE"]),
]


def main():
    inlayer, output = arguments("text.png")
    panels = []
    with tempfile.TemporaryDirectory() as scratch:
        for n, (label, options) in enumerate(PANELS):
            result_path = os.path.join(scratch, "result%d.ppm" % n)
            subprocess.run([inlayer] + options + [os.path.join(EXAMPLES, "photo.ppm"), result_path], check=True)
            panels.append((label, read_raw_pnm(result_path)))
    write_panels(output, panels)


if __name__ == "__main__":
    main()
