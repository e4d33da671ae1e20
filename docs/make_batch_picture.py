#!/usr/bin/env python3
"""Makes docs/batch.png, the README's picture of a batch of mixed sizes: three
photos of very different sizes and shapes, each marked by the same command,
the logo at 20 % of the photo's width and 3 % of its shorter side in from the
bottom-right corner, composited by the built inlayer and labelled. The three
photos are the shipped example photo resampled and cropped by inlayer itself
(pasted with -width or -height onto a blank canvas of the size wanted).
Standard library only; it draws with docs/make_picture.py's helpers.

Usage: docs/make_batch_picture.py [INLAYER_BINARY [OUTPUT_PNG]]
(defaults: build/release/inlayer and docs/batch.png, from the repository)
"""
import os
import subprocess
import tempfile

from make_picture import EXAMPLES, arguments, read_raw_pnm, write_panels

# The one command every photo gets.
COMMAND = ["-width", "20%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "3%",
           os.path.join(EXAMPLES, "logo.png")]

# Each photo: its label, its size, and how the example photo is fitted to it
# (sized by one side and centred, the other side cropped).
PHOTOS = [
    ("LARGE", 640, 480, ["-width", "640"]),
    ("PORTRAIT", 240, 320, ["-height", "320"]),
    ("SMALL", 160, 120, ["-width", "160"]),
]


def blank_ppm(path, width, height):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(bytes(width * height * 3))


def main():
    inlayer, output = arguments("batch.png")
    images = []
    with tempfile.TemporaryDirectory() as scratch:
        for n, (label, width, height, fit) in enumerate(PHOTOS):
            canvas = os.path.join(scratch, "canvas%d.ppm" % n)
            photo = os.path.join(scratch, "photo%d.ppm" % n)
            result = os.path.join(scratch, "result%d.ppm" % n)
            blank_ppm(canvas, width, height)
            subprocess.run([inlayer] + fit + ["-align", "CENTER", "-valign", "MIDDLE",
                                              os.path.join(EXAMPLES, "photo.ppm"), canvas, photo], check=True)
            subprocess.run([inlayer] + COMMAND + [photo, result], check=True)
            images.append((label, read_raw_pnm(result)))

    write_panels(output, images)


if __name__ == "__main__":
    main()
