#!/usr/bin/env python3
"""make_seeds.py: writes the seed corpus of the fuzz targets: small valid
images in every format (plain and raw, 8- and 16-bit samples, comments, two
images in one stream) for the reader, whole runs built from them for the run
target, and command lines for the option target.

Usage: make_seeds.py OUTDIR   (makes OUTDIR/reader, OUTDIR/run, OUTDIR/options,
                               OUTDIR/jpeg_patch)
"""
import os
import struct
import sys


def encode(magic, cols, rows, maxval, samples, comment=False):
    """One image; samples hold one value per pixel (bitmaps: 1 white, 0 black)
    or three for a pixmap, row by row."""
    bitmap = magic in (1, 4)
    channels = 3 if magic in (3, 6) else 1
    head = "P%d\n" % magic
    if comment:
        head += "# a comment\n"
    head += "%d %d\n" % (cols, rows)
    if not bitmap:
        head += "%d\n" % maxval
    out = head.encode()
    per_row = cols * channels
    for r in range(rows):
        row = samples[r * per_row:(r + 1) * per_row]
        if magic == 4:
            bits = bytearray((cols + 7) // 8)
            for c, v in enumerate(row):
                if v == 0:
                    bits[c // 8] |= 0x80 >> (c % 8)
            out += bytes(bits)
        elif magic == 1:
            out += (" ".join("0" if v else "1" for v in row) + "\n").encode()
        elif magic in (5, 6):
            for v in row:
                out += struct.pack(">H", v) if maxval > 255 else bytes([v])
        else:
            out += (" ".join(str(v) for v in row) + "\n").encode()
    return out


def picture(magic, cols, rows, maxval):
    """An asymmetric picture: every sample different where the maxval allows."""
    channels = 3 if magic in (3, 6) else 1
    if magic in (1, 4):
        return [(c * 3 + r) % 2 for r in range(rows) for c in range(cols)]
    return [(i * 7919 + 13) % (maxval + 1) for i in range(cols * rows * channels)]


def reader_seeds():
    seeds = {}
    for magic in range(1, 7):
        for maxval in ([1] if magic in (1, 4) else [1, 3, 255, 256, 65535]):
            for cols, rows in ((3, 2), (9, 1), (1, 3), (0, 2)):
                name = "p%d_m%d_%dx%d" % (magic, maxval, cols, rows)
                seeds[name] = encode(magic, cols, rows, maxval, picture(magic, cols, rows, maxval))
        seeds["p%d_comment" % magic] = encode(magic, 2, 2, 255, picture(magic, 2, 2, 255), comment=True)
    seeds["two_images"] = encode(3, 2, 1, 7, picture(3, 2, 1, 7)) + encode(6, 1, 2, 300, picture(6, 1, 2, 300))
    seeds["plain_bitmap_run_together"] = b"P1\n5 2\n01011\n10100\n"
    return seeds


def run_tail(flags, keywords=0, opacity=125, xoff=0, yoff=0, overlay_len=0, alpha_len=0):
    """The option bytes the run target takes from the end of its input, in
    file order (it reads them last byte first)."""
    taken = [flags, keywords, opacity]
    taken += list(struct.pack("<i", xoff)) + list(struct.pack("<i", yoff))
    taken += list(struct.pack("<H", overlay_len)) + list(struct.pack("<H", alpha_len))
    return bytes(reversed(taken))


def run_seeds():
    seeds = {}
    alpha_flag, invert, plain, align, valign, opacity_flag, exists, narrow = 1, 2, 4, 8, 16, 32, 64, 128
    cases = [
        (5, 255, 6, 255, 0, 0),
        (4, 1, 6, 65535, narrow, 0),
        (3, 100, 2, 7, narrow | alpha_flag | invert | opacity_flag, 0),
        (6, 300, 5, 1000, align | valign | plain, 1 | 2 << 2),
        (1, 1, 1, 1, alpha_flag | exists | narrow, 0),
        (2, 65535, 3, 2, opacity_flag | align, 2),
        (5, 255, 2, 255, narrow, 16),       # both images from standard input
        (6, 255, 4, 1, narrow | plain, 32),  # output to standard output
        (3, 9, 6, 9, narrow | exists, 48),
    ]
    for i, (om, omax, um, umax, flags, keys) in enumerate(cases):
        overlay = encode(om, 3, 2, omax, picture(om, 3, 2, omax))
        alpha = encode(5, 3, 2, 255, picture(5, 3, 2, 255)) if flags & alpha_flag else b""
        under = encode(um, 5, 4, umax, picture(um, 5, 4, umax))
        seeds["run%d" % i] = overlay + alpha + under + run_tail(
            flags, keys, 125, 1, 2, len(overlay), len(alpha))
    return seeds


def option_seeds():
    lines = [
        ["-xoff", "3", "-yoff=-2", "over.ppm"],
        ["-align=CENTER", "-valign", "bottom", "o", "u", "out"],
        ["--opacity", "0.5", "-alpha", "a.pgm", "-invert", "o"],
        ["-plain", "--", "-xoff", "o"],
        ["-xo", "2147483647", "-yo", "-2147483648", "o"],
        ["-opacity=1e-3", "-opacity", "nan", "o"],
        ["-f", "-t", "text", "-i=-7", "-r", "2.5", "--integer", "+4", "pos"],
    ]
    seeds = {}
    for i, args in enumerate(lines):
        body = b"\0".join(a.encode() for a in args)
        seeds["tool%d" % i] = body + bytes([1])
        seeds["table%d" % i] = body + bytes([2 | (4 if i % 2 else 0)])
    return seeds


def jpeg_patch_seeds():
    """Small JPEGs (grey, 4:2:0 with restart markers, progressive 4:2:2 with
    an EXIF marker, 4:4:4 with libjpeg's standard tables), each followed by
    the overlay's settings, as libjpeg wrote them: kept in jpeg_seeds/."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jpeg_seeds")
    seeds = {}
    for name in sorted(os.listdir(here)):
        with open(os.path.join(here, name), "rb") as f:
            seeds[name] = f.read()
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    for target, seeds in (("reader", reader_seeds()), ("run", run_seeds()), ("options", option_seeds()),
                          ("jpeg_patch", jpeg_patch_seeds())):
        d = os.path.join(sys.argv[1], target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
