#!/usr/bin/env python3
"""make_seeds.py: writes the seed corpus of the fuzz targets: small valid
images in every format (plain and raw, 8- and 16-bit samples, comments, two
images in one stream; PAM of every tuple type, with and without alpha) for
the reader, whole runs built from them for the run
target, and command lines for the option target.

Usage: make_seeds.py OUTDIR   (makes OUTDIR/reader, OUTDIR/run, OUTDIR/options)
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


PAM_DEPTHS = {"BLACKANDWHITE": 1, "GRAYSCALE": 1, "RGB": 3,
              "BLACKANDWHITE_ALPHA": 2, "GRAYSCALE_ALPHA": 2, "RGB_ALPHA": 4}


def encode_pam(tupltype, cols, rows, maxval, comment=False, with_type=True):
    """One PAM image of the tuple type, its samples all different where the
    maxval allows."""
    depth = PAM_DEPTHS[tupltype]
    head = "P7\n"
    if comment:
        head += "# a comment\n"
    head += "WIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\n" % (cols, rows, depth, maxval)
    if with_type:
        head += "TUPLTYPE %s\n" % tupltype
    out = (head + "ENDHDR\n").encode()
    for i in range(cols * rows * depth):
        v = (i * 7919 + 13) % (maxval + 1)
        out += struct.pack(">H", v) if maxval > 255 else bytes([v])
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
    for tupltype in PAM_DEPTHS:
        bitmap = tupltype.startswith("BLACKANDWHITE")
        for maxval in ([1] if bitmap else [1, 100, 255, 256, 65535]):
            for cols, rows in ((3, 2), (1, 3)):
                name = "pam_%s_m%d_%dx%d" % (tupltype.lower(), maxval, cols, rows)
                seeds[name] = encode_pam(tupltype, cols, rows, maxval)
    seeds["pam_comment"] = encode_pam("RGB", 2, 2, 255, comment=True)
    seeds["pam_without_tupltype"] = encode_pam("GRAYSCALE_ALPHA", 2, 2, 255, with_type=False)
    seeds["pam_two_images"] = encode_pam("RGB_ALPHA", 2, 1, 255) + encode_pam("GRAYSCALE", 1, 2, 1000)
    seeds["pam_then_ppm"] = encode_pam("RGB", 2, 1, 255) + encode(6, 1, 2, 300, picture(6, 1, 2, 300))
    return seeds


OUTPUT_PNM, OUTPUT_PAM, OUTPUT_PNG, OUTPUT_JPEG = range(4)


def run_tail(flags, keywords=0, opacity=125, xoff=0, yoff=0, overlay_len=0, alpha_len=0, output=OUTPUT_PNM):
    """The option bytes the run target takes from the end of its input, in
    file order (it reads them last byte first). The output file's name, and
    so its container, rides in the top two bits of the overlay's length."""
    assert overlay_len < 1 << 14
    taken = [flags, keywords, opacity]
    taken += list(struct.pack("<i", xoff)) + list(struct.pack("<i", yoff))
    taken += list(struct.pack("<H", overlay_len | output << 14)) + list(struct.pack("<H", alpha_len))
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
        (6, 255, 6, 255, narrow | alpha_flag, 64),                  # tiled
        (5, 255, 3, 7, narrow | align | valign, 2 | 2 << 2 | 128),   # a margin from the bottom-right
        (4, 1, 5, 255, align | opacity_flag, 2 | 64 | 128),          # both
    ]
    for i, (om, omax, um, umax, flags, keys) in enumerate(cases):
        overlay = encode(om, 3, 2, omax, picture(om, 3, 2, omax))
        alpha = encode(5, 3, 2, 255, picture(5, 3, 2, 255)) if flags & alpha_flag else b""
        under = encode(um, 5, 4, umax, picture(um, 5, 4, umax))
        seeds["run%d" % i] = overlay + alpha + under + run_tail(
            flags, keys, 125, 1, 2, len(overlay), len(alpha))
    # PAM: an overlay with its own alpha, an underlying image with alpha
    # ("over"), an alpha map in PAM, and outputs named for PAM, PNG or JPEG,
    # or on standard output.
    pam_cases = [
        ("RGB_ALPHA", 255, "RGB", 255, narrow, 0, OUTPUT_PNM),
        ("GRAYSCALE", 1000, "RGB_ALPHA", 65535, narrow | opacity_flag, 0, OUTPUT_PNG),
        ("RGB_ALPHA", 255, "GRAYSCALE_ALPHA", 255, narrow | alpha_flag | invert, 0, OUTPUT_PAM),
        ("BLACKANDWHITE_ALPHA", 1, "BLACKANDWHITE", 1, narrow, 32, OUTPUT_PNM),
        ("RGB", 7, "RGB_ALPHA", 255, align | valign | narrow, 2 | 2 << 2, OUTPUT_PAM),
        ("GRAYSCALE_ALPHA", 255, "RGB_ALPHA", 255, narrow, 16 | 32, OUTPUT_PNM),
        ("RGB_ALPHA", 255, "RGB", 255, narrow, 0, OUTPUT_JPEG),
    ]
    for i, (otype, omax, utype, umax, flags, keys, output) in enumerate(pam_cases):
        overlay = encode_pam(otype, 3, 2, omax)
        alpha = encode_pam("GRAYSCALE", 3, 2, 255) if flags & alpha_flag else b""
        under = encode_pam(utype, 5, 4, umax)
        seeds["run_pam%d" % i] = overlay + alpha + under + run_tail(
            flags, keys, 125, 1, 2, len(overlay), len(alpha), output)
    return seeds


def option_seeds():
    lines = [
        ["-xoff", "3", "-yoff=-2", "over.ppm"],
        ["-align=CENTER", "-valign", "bottom", "o", "u", "out"],
        ["--opacity", "0.5", "-alpha", "a.pgm", "-invert", "o"],
        ["-plain", "--", "-xoff", "o"],
        ["-xo", "2147483647", "-yo", "-2147483648", "o"],
        ["-opacity=1e-3", "-opacity", "nan", "o"],
        ["-quality", "101", "-compression=9", "o", "u", "out.jpg"],
        ["-qual=1", "-comp", "-1", "o"],
        ["-f", "-t", "text", "-i=-7", "-r", "2.5", "--integer", "+4", "pos"],
    ]
    seeds = {}
    for i, args in enumerate(lines):
        body = b"\0".join(a.encode() for a in args)
        seeds["tool%d" % i] = body + bytes([1])
        seeds["table%d" % i] = body + bytes([2 | (4 if i % 2 else 0)])
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    for target, seeds in (("reader", reader_seeds()), ("run", run_seeds()), ("options", option_seeds())):
        d = os.path.join(sys.argv[1], target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
