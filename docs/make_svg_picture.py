#!/usr/bin/env python3
"""Makes docs/svg.png, the README's picture of an SVG logo: the shipped
example logo, as a 64 x 64 raster and as the SVG it was drawn from, each put
at 70 % of the example photo's width by the built inlayer. The raster is
resampled to that size and comes out soft; the SVG is drawn at it and stays
sharp. The raster is the SVG drawn by inlayer itself at its own size onto a
transparent PAM canvas, so both panels show the same logo. Standard library
only; it draws with docs/make_picture.py's helpers.

Usage: docs/make_svg_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/svg.png, from the repository)
"""
import os
import subprocess
import tempfile

from make_picture import EXAMPLES, arguments, read_raw_pnm, write_panels

# The one placement both logos get.
COMMAND = ["-width", "70%", "-align", "CENTER", "-valign", "MIDDLE"]


def main():
    inlayer, output = arguments("svg.png")
    svg = os.path.join(EXAMPLES, "logo.svg")
    photo = os.path.join(EXAMPLES, "photo.ppm")
    panels = []
    with tempfile.TemporaryDirectory() as scratch:
        canvas = os.path.join(scratch, "canvas.pam")
        raster = os.path.join(scratch, "logo.pam")
        with open(canvas, "wb") as f:
            f.write(b"P7\nWIDTH 64\nHEIGHT 64\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n")
            f.write(bytes(64 * 64 * 4))
        subprocess.run([inlayer, svg, canvas, raster], check=True)
        for label, logo in (("PNG LOGO RESAMPLED", raster), ("SVG LOGO", svg)):
            result = os.path.join(scratch, "result.ppm")
            subprocess.run([inlayer] + COMMAND + [logo, photo, result], check=True)
            panels.append((label, read_raw_pnm(result)))

    write_panels(output, panels)


if __name__ == "__main__":
    main()
