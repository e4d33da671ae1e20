#!/usr/bin/env python3
"""make_seeds.py: writes the seed corpus of the fuzz targets: small valid
images in every format (plain and raw, 8- and 16-bit samples, comments, two
images in one stream; JPEG baseline and progressive, grey and colour, with
restart markers and metadata markers) for the reader, whole runs built from them for the run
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


def jpeg(cols, rows, sampling, progressive=False, restart=0, markers=b""):
    """A small JPEG of flat 8 x 8 blocks (each the mean of a gradient), with
    quantisation 1 and a fixed DC table, so that the encoder stays short:
    sampling holds (h, v) a component (one: grey; three: YCbCr, the first
    the luma's). Baseline, or progressive with a DC scan and one AC scan a
    component; restart is the restart interval in MCUs; markers go after the
    start of image."""
    ncomp = len(sampling)
    maxh = max(h for h, v in sampling)
    maxv = max(v for h, v in sampling)

    def seg(code, payload):
        return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload

    def level(c, bx, by, h, v):
        # the block's value, from a gradient that differs per component
        x, y = bx * 8 * maxh // h, by * 8 * maxv // v
        return [(x * 5 + 40) % 256, (y * 7 + 90) % 256, (x + y + 160) % 256][c]

    out = b"\xFF\xD8" + markers
    out += seg(0xDB, b"\x00" + bytes([1] * 64))
    sof = struct.pack(">BHHB", 8, rows, cols, ncomp)
    for i, (h, v) in enumerate(sampling):
        sof += bytes([i + 1, h << 4 | v, 0])
    out += seg(0xC2 if progressive else 0xC0, sof)
    # DC: categories 0 to 11, codes of 4 bits; AC: only end of block, code "0".
    out += seg(0xC4, b"\x00" + bytes([0, 0, 0, 12] + [0] * 12) + bytes(range(12)))
    out += seg(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    if restart:
        out += seg(0xDD, struct.pack(">H", restart))

    class Bits:
        def __init__(self):
            self.data, self.acc, self.n = bytearray(), 0, 0

        def put(self, value, length):
            for i in range(length - 1, -1, -1):
                self.acc = self.acc << 1 | (value >> i) & 1
                self.n += 1
                if self.n == 8:
                    self.data.append(self.acc)
                    if self.acc == 0xFF:
                        self.data.append(0)
                    self.acc, self.n = 0, 0

        def flush(self):
            while self.n:
                self.put(1, 1)

    def dc(bits, diff):
        cat = abs(diff).bit_length()
        bits.put(cat, 4)
        if cat:
            bits.put(diff if diff > 0 else diff + (1 << cat) - 1, cat)

    def scan(comps, ss, se, blocks_of_mcu, mcus):
        head = bytes([len(comps)])
        for c in comps:
            head += bytes([c + 1, 0x00])
        out_scan = seg(0xDA, head + bytes([ss, se, 0]))
        bits, pred, count = Bits(), [0] * ncomp, 0
        for m in range(mcus):
            if restart and m and m % restart == 0:
                bits.flush()
                out_scan += bytes(bits.data) + bytes([0xFF, 0xD0 + count % 8])
                bits, pred, count = Bits(), [0] * ncomp, count + 1
            for c, bx, by in blocks_of_mcu(m):
                if ss == 0:
                    h, v = sampling[c]
                    value = 8 * (level(c, bx, by, h, v) - 128)
                    dc(bits, value - pred[c])
                    pred[c] = value
                if se > 0:
                    bits.put(0, 1)
        bits.flush()
        return out_scan + bytes(bits.data)

    mcux = (cols + 8 * maxh - 1) // (8 * maxh)
    mcuy = (rows + 8 * maxv - 1) // (8 * maxv)

    def interleaved(m):
        mx, my = m % mcux, m // mcux
        return [(c, mx * h + i, my * v + j) for c, (h, v) in enumerate(sampling)
                for j in range(v) for i in range(h)]

    def alone(c):
        h, v = sampling[c]
        across = ((cols * h + maxh - 1) // maxh + 7) // 8
        down = ((rows * v + maxv - 1) // maxv + 7) // 8
        return across * down, lambda m: [(c, m % across, m // across)]

    everything = list(range(ncomp))
    if ncomp == 1:
        n, blocks = alone(0)
        scans = [scan(everything, 0, 0 if progressive else 63, blocks, n)]
        if progressive:
            scans.append(scan(everything, 1, 63, blocks, n))
    else:
        scans = [scan(everything, 0, 0 if progressive else 63, interleaved, mcux * mcuy)]
        if progressive:
            for c in everything:
                n, blocks = alone(c)
                scans.append(scan([c], 1, 63, blocks, n))
    return out + b"".join(scans) + b"\xFF\xD9"


def jpeg_seeds():
    def marker(code, payload):
        return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload

    icc = b"ICC_PROFILE\0"
    markers = (marker(0xE0, b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0") +
               marker(0xE1, b"Exif\0\0MM\0*\0\0\0\x08\0\0") +
               marker(0xE2, icc + b"\x01\x02first ") + marker(0xE2, icc + b"\x02\x02second") +
               marker(0xFE, b"a comment"))
    yc420, yc422, yc444 = [(2, 2), (1, 1), (1, 1)], [(2, 1), (1, 1), (1, 1)], [(1, 1)] * 3
    seeds = {
        "jpeg_grey": jpeg(8, 8, [(1, 1)]),
        "jpeg_grey_odd": jpeg(13, 5, [(1, 1)]),
        "jpeg_420": jpeg(16, 16, yc420),
        "jpeg_422_odd": jpeg(19, 9, yc422),
        "jpeg_444": jpeg(9, 7, yc444),
        "jpeg_progressive_grey": jpeg(12, 10, [(1, 1)], progressive=True),
        "jpeg_progressive_420": jpeg(20, 18, yc420, progressive=True),
        "jpeg_restarts": jpeg(40, 16, yc420, restart=1),
        "jpeg_restarts_progressive": jpeg(24, 24, yc422, progressive=True, restart=2),
        "jpeg_markers": jpeg(16, 8, yc420, markers=markers),
    }
    seeds["jpeg_two_images"] = seeds["jpeg_grey"] + seeds["jpeg_progressive_420"]
    seeds["jpeg_then_ppm"] = seeds["jpeg_444"] + encode(6, 2, 1, 255, picture(6, 2, 1, 255))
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    reader = reader_seeds()
    reader.update(jpeg_seeds())
    for target, seeds in (("reader", reader), ("run", run_seeds()), ("options", option_seeds())):
        d = os.path.join(sys.argv[1], target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
