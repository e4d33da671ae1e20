#!/usr/bin/env python3
"""make_seeds.py: writes the seed corpus of the fuzz targets: small valid
images in every format (plain and raw, 8- and 16-bit samples, comments, two
images in one stream; PAM of every tuple type, with and without alpha; PNG
of every colour type and bit depth; JPEG baseline and progressive, grey and
colour, with restart markers and metadata markers; TIFF of every kind the
reader takes, in strips and tiles, both byte orders and BigTIFF; WebP lossy
and lossless, with alpha and metadata chunks, kept in webp_seeds/) for the
reader, whole runs
built from them for the run target, and command lines for the option target.

Usage: make_seeds.py OUTDIR   (makes OUTDIR/reader, OUTDIR/run, OUTDIR/options,
                               OUTDIR/jpeg_patch, OUTDIR/exif, OUTDIR/heif,
                               OUTDIR/png_write, OUTDIR/deflate_end, OUTDIR/colour)
"""
import os
import struct
import sys
import zlib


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
    seeds.update(png_seeds())
    return seeds


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Adam7: first row, row step, first column, column step of each pass.
ADAM7 = ((0, 8, 0, 8), (0, 8, 4, 8), (4, 8, 0, 4), (0, 4, 2, 4), (2, 4, 0, 2), (0, 2, 1, 2), (1, 2, 0, 1))


def png_chunk(name, data):
    body = name + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_scanlines(samples, cols, rows, channels, depth, rows_taken, cols_taken):
    """Scanlines (filter byte 0) of the given rows and columns of samples."""
    out = b""
    if not cols_taken:
        return out
    for r in rows_taken:
        line = bytearray(b"\0")
        acc, bits = 0, 0
        for c in cols_taken:
            for k in range(channels):
                v = samples[(r * cols + c) * channels + k]
                if depth == 16:
                    line += struct.pack(">H", v)
                elif depth == 8:
                    line.append(v)
                else:
                    acc, bits = acc << depth | v, bits + depth
                    if bits == 8:
                        line.append(acc)
                        acc, bits = 0, 0
        if bits:
            line.append(acc << (8 - bits) & 0xFF)
        out += bytes(line)
    return out


def encode_png(cols, rows, depth, colour_type, samples, extra=b"", interlaced=False):
    """One PNG file; samples hold the stored values (palette indices for a
    palette image), row by row; extra holds chunks to put before IDAT."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    if interlaced:
        raw = b"".join(png_scanlines(samples, cols, rows, channels, depth, range(r0, rows, rs), range(c0, cols, cs))
                       for r0, rs, c0, cs in ADAM7)
    else:
        raw = png_scanlines(samples, cols, rows, channels, depth, range(rows), range(cols))
    ihdr = struct.pack(">IIBBBBB", cols, rows, depth, colour_type, 0, 0, 1 if interlaced else 0)
    return (PNG_SIGNATURE + png_chunk(b"IHDR", ihdr) + extra + png_chunk(b"IDAT", zlib.compress(raw)) +
            png_chunk(b"IEND", b""))


def png_seeds():
    """Every colour type and bit depth, plain and interlaced; palettes and
    tRNS; the colour chunks and eXIf that are kept; two PNGs and a PNG then a
    PNM in one stream."""
    seeds = {}
    types = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
    for colour_type, depths in types.items():
        channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
        for depth in depths:
            for interlaced in (False, True):
                cols, rows = (5, 3) if not interlaced else (9, 7)
                top = min(1 << depth, 5) if colour_type == 3 else 1 << depth
                samples = [(i * 7919 + 13) % top for i in range(cols * rows * channels)]
                extra = b""
                if colour_type == 3:
                    extra = png_chunk(b"PLTE", bytes((i * 37 + k * 91) % 256 for i in range(top) for k in range(3)))
                    extra += png_chunk(b"tRNS", bytes([0, 128]))
                elif colour_type in (0, 2):
                    extra = png_chunk(b"tRNS", b"".join(struct.pack(">H", v) for v in samples[:channels]))
                name = "png_t%d_d%d%s" % (colour_type, depth, "_i" if interlaced else "")
                seeds[name] = encode_png(cols, rows, depth, colour_type, samples, extra, interlaced)
    profile = bytes((i * 151 + 7) % 256 for i in range(300))
    colour_chunks = (png_chunk(b"iCCP", b"ICC Profile\0\0" + zlib.compress(profile)) +
                     png_chunk(b"gAMA", struct.pack(">I", 45455)) +
                     png_chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)) +
                     png_chunk(b"eXIf", b"MM\0*\0\0\0\x08\0\0") +
                     png_chunk(b"tEXt", b"Comment\0a seed"))
    rgb = [(i * 31) % 256 for i in range(4 * 2 * 3)]
    seeds["png_colour_chunks"] = encode_png(4, 2, 8, 2, rgb, colour_chunks)
    seeds["png_srgb"] = encode_png(4, 2, 8, 2, rgb, png_chunk(b"sRGB", b"\0"))
    seeds["png_then_png"] = encode_png(4, 2, 8, 2, rgb) + encode_png(2, 2, 16, 4, [1, 2, 300, 4, 5, 60000, 7, 8])
    seeds["png_then_pnm"] = encode_png(3, 1, 8, 0, [1, 2, 3]) + encode(5, 2, 1, 255, [7, 9])
    # eXIf after the image data and an iCCP chunk of another name, both kept
    # as read; an interlaced header over the limit on an image held whole.
    plain = encode_png(4, 2, 8, 2, rgb, png_chunk(b"iCCP", b"ICCProfile\0\0" + zlib.compress(profile, 1)))
    seeds["png_exif_after_data"] = plain[:-12] + png_chunk(b"eXIf", b"II*\0\x08\0\0\0") + plain[-12:]
    seeds["png_interlaced_bomb"] = (b"\x89PNG\r\n\x1a\n" +
                                    png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1000000, 1000, 16, 6, 0, 0, 1)) +
                                    png_chunk(b"IDAT", zlib.compress(bytes(4096))) + png_chunk(b"IEND", b""))
    # Every filter type, and the image data in chunks of all sizes, empty
    # ones among them: the reader's unfilter and its walk through the IDAT
    # chunks; a picture large enough for real Huffman blocks.
    for colour_type, depth, channels in ((2, 8, 3), (6, 8, 4), (6, 16, 4), (0, 4, 1)):
        cols, rows = 24, 16
        line_bytes = (cols * channels * depth + 7) // 8
        raw = b"".join(bytes([r % 5]) + bytes((r * 29 + i * 7 + (i * i) % 13) % 256 for i in range(line_bytes))
                       for r in range(rows))
        data = zlib.compress(raw, 9)
        cuts = [0, 1, 2, 7, 7, 40, len(data) - 3, len(data)]
        idats = b"".join(png_chunk(b"IDAT", data[a:b]) for a, b in zip(cuts, cuts[1:]))
        ihdr = struct.pack(">IIBBBBB", cols, rows, depth, colour_type, 0, 0, 0)
        seeds["png_filters_t%d_d%d" % (colour_type, depth)] = (PNG_SIGNATURE + png_chunk(b"IHDR", ihdr) + idats +
                                                              png_chunk(b"IEND", b""))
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
    # A progressive header claiming 65500 x 65500, over the limit on an image
    # held whole: the frame's height and width follow its marker, length and
    # precision.
    bomb = bytearray(seeds["jpeg_progressive_420"])
    at = bomb.index(b"\xff\xc2") + 5
    bomb[at:at + 4] = struct.pack(">HH", 65500, 65500)
    seeds["jpeg_progressive_bomb"] = bytes(bomb)
    seeds["jpeg_then_ppm"] = seeds["jpeg_444"] + encode(6, 2, 1, 255, picture(6, 2, 1, 255))
    return seeds


OUTPUT_PNM, OUTPUT_PAM, OUTPUT_PNG, OUTPUT_JPEG = range(4)


SIZING_NONE, SIZING_WIDTH_PERCENT, SIZING_HEIGHT_PIXELS, SIZING_WIDTH_AND_GAP = range(4)


def run_tail(flags, keywords=0, opacity=125, xoff=0, yoff=0, overlay_len=0, alpha_len=0, output=OUTPUT_PNM,
             sizing=SIZING_NONE):
    """The option bytes the run target takes from the end of its input, in
    file order (it reads them last byte first). The output file's name, and
    so its container, rides in the top two bits of the overlay's length; a
    resize of the overlay in the top two bits of the alpha map's."""
    assert overlay_len < 1 << 14 and alpha_len < 1 << 14
    taken = [flags, keywords, opacity]
    taken += list(struct.pack("<i", xoff)) + list(struct.pack("<i", yoff))
    taken += list(struct.pack("<H", overlay_len | output << 14)) + list(struct.pack("<H", alpha_len | sizing << 14))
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
    # The job people bring: an RGBA PNG logo on a JPEG photo, out as JPEG,
    # PNG or PNM; and a PNG on a PNG with alpha.
    logo = encode_png(3, 2, 8, 6, [v * 40 % 256 for v in range(24)])
    photo = jpeg_seeds()["jpeg_420"]
    for i, output in enumerate((OUTPUT_JPEG, OUTPUT_PNG, OUTPUT_PNM)):
        seeds["run_logo_on_photo%d" % i] = logo + photo + run_tail(narrow | align, 2, 125, 0, 1, len(logo), 0, output)
    backdrop = encode_png(5, 4, 16, 6, [v * 3001 % 65536 for v in range(80)])
    seeds["run_png_over_png"] = logo + backdrop + run_tail(narrow, 0, 200, 1, 1, len(logo), 0, OUTPUT_PNG)
    # The logo resized: by percent onto the JPEG (its coefficient path), by
    # pixels onto the PNG, and tiled with a gap and a margin in percent.
    seeds["run_logo_resized_on_photo"] = logo + photo + run_tail(
        narrow | align | valign, 2 | 2 << 2, 40, 0, 0, len(logo), 0, OUTPUT_JPEG, SIZING_WIDTH_PERCENT)
    seeds["run_logo_resized_on_png"] = logo + backdrop + run_tail(
        narrow, 0, 9, 1, 1, len(logo), 0, OUTPUT_PNG, SIZING_HEIGHT_PIXELS)
    seeds["run_logo_resized_tiled"] = logo + backdrop + run_tail(
        narrow | align, 2 | 64, 7, 0, 0, len(logo), 0, OUTPUT_PAM, SIZING_WIDTH_AND_GAP)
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
        ["-orientation", "stored", "-or=DISPLAY", "o", "u"],
        ["-lossless", "-quality=50", "o", "u", "out.webp"],
        ["-f", "-t", "text", "-i=-7", "-r", "2.5", "--integer", "+4", "pos"],
        ["-width", "12.5%", "-height=40", "-tile", "-gap", "2%", "-margin=-1.5%", "-align", "RIGHT", "o"],
        ["-m", "3", "-wid", "%", "-hei=0.0000000001%", "-gap", "7", "o"],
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
    the overlay's settings, as libjpeg wrote them, and a few made hostile
    from them (a Huffman table repeating its symbols up to 256 values, one
    of only the symbols no block needs, bytes before the end of image,
    12-bit samples, a bad code or stray bytes in a restart interval above the
    overlay, which is copied as it stands): kept in jpeg_seeds/."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jpeg_seeds")
    seeds = {}
    for name in sorted(os.listdir(here)):
        with open(os.path.join(here, name), "rb") as f:
            seeds[name] = f.read()
    return seeds


def exif_block(orientation, big_endian=False, entry_type=3, count=1, ifd_offset=8, claimed=None, next_ifd=0):
    """A TIFF header and IFD0 with Make, Orientation and XResolution entries,
    as a camera writes them (or damaged, by the arguments)."""
    e = ">" if big_endian else "<"
    entries = [(0x010F, 2, 6, struct.pack(e + "I", 0x40)),
               (0x0112, entry_type, count, struct.pack(e + "HH", orientation, 0)),
               (0x011A, 5, 1, struct.pack(e + "I", 0x48))]
    out = (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, ifd_offset)
    out += struct.pack(e + "H", len(entries) if claimed is None else claimed)
    for tag, kind, n, value in entries:
        out += struct.pack(e + "HHI", tag, kind, n) + value
    return out + struct.pack(e + "I", next_ifd)


def exif_seeds():
    seeds = {}
    for o in range(1, 9):
        seeds["exif_le_%d" % o] = exif_block(o)
        seeds["exif_be_%d" % o] = exif_block(o, big_endian=True)
    seeds["exif_truncated"] = exif_block(6)[:27]
    seeds["exif_ifd_out_of_range"] = exif_block(6, ifd_offset=0xFFFFFFF0)
    seeds["exif_claims_65535_entries"] = exif_block(8, big_endian=True, claimed=65535)
    seeds["exif_loops"] = exif_block(3, next_ifd=8)
    seeds["exif_long"] = exif_block(6, entry_type=4)
    seeds["exif_text_fields"] = exif_text_block()
    return seeds


def exif_text_block():
    """IFD0 with Artist, Make (four bytes, in the entry) and a pointer to an
    Exif IFD holding DateTimeOriginal, for the text fields."""
    data_at = 8 + 2 + 3 * 12 + 4 + 2 + 12 + 4
    artist = b"Jane Doe\0"
    date = b"2026:03:05 14:07:09\0"
    ifd0 = struct.pack("<H", 3)
    ifd0 += struct.pack("<HHII", 0x013B, 2, len(artist), data_at)
    ifd0 += struct.pack("<HHI", 0x010F, 2, 4) + b"Leo\0"
    ifd0 += struct.pack("<HHII", 0x8769, 4, 1, 8 + 2 + 3 * 12 + 4) + struct.pack("<I", 0)
    sub = struct.pack("<H", 1) + struct.pack("<HHII", 0x9003, 2, len(date), data_at + len(artist))
    sub += struct.pack("<I", 0)
    return b"II" + struct.pack("<HI", 42, 8) + ifd0 + sub + artist + date


def tagged_run_seeds():
    """Runs onto photos with an EXIF orientation: a JPEG (APP1) turned a
    quarter, a PNG (eXIf) mirrored and transposed, placed by keywords with a
    margin and tiled."""
    seeds = {}
    logo = encode_png(3, 2, 8, 6, [v * 40 % 256 for v in range(24)])
    photo = jpeg_seeds()["jpeg_420"]
    app1 = b"Exif\0\0" + exif_block(6)
    tagged = photo[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + photo[2:]
    narrow, align, valign = 128, 8, 16
    for i, output in enumerate((OUTPUT_JPEG, OUTPUT_PNG, OUTPUT_PNM)):
        seeds["run_tagged_jpeg%d" % i] = logo + tagged + run_tail(narrow | align | valign, 2 | 2 << 2 | 128, 125, 0,
                                                                   1, len(logo), 0, output)
    backdrop = encode_png(5, 4, 8, 2, [v * 7 % 256 for v in range(60)], png_chunk(b"eXIf", exif_block(5, True)))
    seeds["run_tagged_png"] = logo + backdrop + run_tail(narrow | align, 2 | 64, 125, 0, 1, len(logo), 0, OUTPUT_PNG)
    return seeds


def heif_box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def heif_grid(tiles, side, primary=1):
    """The boxes the HEIF reader walks before decoding, for a primary item
    derived from tiles items, each side x side: nothing for a decoder."""
    full = b"\0\0\0\0"
    ftyp = heif_box(b"ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heic")
    dimg = struct.pack(">HH", primary, tiles) + b"".join(struct.pack(">H", 2 + t) for t in range(tiles))
    iref = heif_box(b"iref", full + heif_box(b"dimg", dimg))
    ipco = heif_box(b"ipco", heif_box(b"ispe", full + struct.pack(">II", side, side)) +
                    heif_box(b"hvcC", bytes(16) + b"\xfc" + bytes(6)))
    ipma = full + struct.pack(">I", tiles) + b"".join(struct.pack(">HBBB", 2 + t, 2, 0x81, 0x82) for t in range(tiles))
    pitm = heif_box(b"pitm", full + struct.pack(">H", primary))
    return ftyp + heif_box(b"meta", full + pitm + iref + heif_box(b"iprp", ipco + heif_box(b"ipma", ipma)))


def heif_seeds():
    """Small HEIC and AVIF files (8, 10 and 12 bits, alpha, grey, odd sizes
    as the tool writes them), as libheif wrote them: kept in heif_seeds/; and
    grids described by their boxes alone, within the limits and past them."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "heif_seeds")
    seeds = {}
    for name in sorted(os.listdir(here)):
        with open(os.path.join(here, name), "rb") as f:
            seeds[name] = f.read()
    seeds["grid_4_tiles"] = heif_grid(4, 512)
    seeds["grid_2000_tiles"] = heif_grid(2000, 16)
    seeds["grid_large_tiles"] = heif_grid(8, 65535)
    return seeds


def tiff(cols, rows, bits, spp, photometric, samples, compression=1, extra=None, colour_map=None,
         tile=None, rows_per_strip=None, big_endian=False, big_tiff=False, icc=None):
    """One TIFF page, the directory after the image data; samples as
    stored, spp a pixel, packed most significant bit first below 8 bits."""
    e = ">" if big_endian else "<"

    def pack_rows(rows_samples, width):
        out = b""
        for row in rows_samples:
            if bits == 16:
                out += b"".join(struct.pack(e + "H", v) for v in row)
            elif bits == 8:
                out += bytes(row)
            else:
                packed = bytearray((width * spp * bits + 7) // 8)
                for k, v in enumerate(row):
                    packed[k * bits // 8] |= v << (8 - bits - (k * bits) % 8)
                out += bytes(packed)
        return out

    def squeeze(raw):
        if compression == 8:
            return zlib.compress(raw)
        if compression == 32773:  # PackBits, literal runs of up to 128 bytes (a row a strip)
            out = b""
            for i in range(0, len(raw), 128):
                chunk = raw[i:i + 128]
                out += bytes([len(chunk) - 1]) + chunk
            return out
        return raw

    per_row = cols * spp
    grid = [samples[r * per_row:(r + 1) * per_row] for r in range(rows)]
    pieces = []
    if tile:
        tw, tl = tile
        for y in range(0, rows, tl):
            for x in range(0, cols, tw):
                block = []
                for r in range(tl):
                    row = grid[y + r][x * spp:(x + tw) * spp] if y + r < rows else []
                    block.append(row + [0] * (tw * spp - len(row)))
                pieces.append(squeeze(pack_rows(block, tw)))
    else:
        rps = rows_per_strip or rows
        for y in range(0, rows, rps):
            pieces.append(squeeze(pack_rows(grid[y:y + rps], cols)))
    header_size = 16 if big_tiff else 8
    data = b"".join(pieces)
    offsets, at = [], header_size
    for p in pieces:
        offsets.append(at)
        at += len(p)
    blobs = b""
    entries = []  # (tag, type, values)
    entries.append((256, 4, [cols]))
    entries.append((257, 4, [rows]))
    entries.append((258, 3, [bits] * spp))
    entries.append((259, 3, [compression]))
    entries.append((262, 3, [photometric]))
    entries.append((277, 3, [spp]))
    if tile:
        entries += [(322, 4, [tile[0]]), (323, 4, [tile[1]]), (324, 4, offsets), (325, 4, [len(p) for p in pieces])]
    else:
        entries += [(273, 4, offsets), (278, 4, [rows_per_strip or rows]), (279, 4, [len(p) for p in pieces])]
    if extra is not None:
        entries.append((338, 3, [extra]))
    if colour_map is not None:
        entries.append((320, 3, colour_map))
    if icc is not None:
        entries.append((34675, 7, list(icc)))
    entries.sort()
    sizes = {3: 2, 4: 4, 7: 1, 16: 8}
    slot = 8 if big_tiff else 4
    dir_at = at + len(blobs)
    # Values that do not fit in the entry go after the directory.
    count_size, entry_size = (8, 20) if big_tiff else (2, 12)
    after = dir_at + count_size + entry_size * len(entries) + slot
    body, extra_data = b"", b""
    for tag, kind, values in entries:
        if big_tiff and kind == 4:
            kind = 16
        fmt = {3: "H", 4: "I", 7: "B", 16: "Q"}[kind]
        raw = b"".join(struct.pack(e + fmt, v) for v in values)
        body += struct.pack(e + "HH", tag, kind) + struct.pack(e + ("Q" if big_tiff else "I"), len(values))
        if len(raw) <= slot:
            body += raw + b"\0" * (slot - len(raw))
        else:
            body += struct.pack(e + ("Q" if big_tiff else "I"), after + len(extra_data))
            extra_data += raw
            if len(extra_data) % 2:
                extra_data += b"\0"
    directory = (struct.pack(e + ("Q" if big_tiff else "H"), len(entries)) + body +
                 struct.pack(e + ("Q" if big_tiff else "I"), 0))
    order = b"MM" if big_endian else b"II"
    if big_tiff:
        head = order + struct.pack(e + "HHHQ", 43, 8, 0, dir_at)
    else:
        head = order + struct.pack(e + "HI", 42, dir_at)
    return head + data + blobs + directory + extra_data


def tiff_seeds():
    def pic(n, top):
        return [(i * 7919 + 13) % (top + 1) for i in range(n)]
    seeds = {
        "tiff_grey8": tiff(5, 3, 8, 1, 1, pic(15, 255)),
        "tiff_grey16_deflate_be": tiff(4, 3, 16, 1, 1, pic(12, 65535), compression=8, rows_per_strip=2,
                                       big_endian=True),
        "tiff_miniswhite1_packbits": tiff(11, 3, 1, 1, 0, pic(33, 1), compression=32773, rows_per_strip=1),
        "tiff_grey4_tiled": tiff(20, 18, 4, 1, 1, pic(360, 15), tile=(16, 16)),
        "tiff_rgb8_deflate": tiff(4, 4, 8, 3, 2, pic(48, 255), compression=8, rows_per_strip=3),
        "tiff_rgb16_bigtiff": tiff(3, 2, 16, 3, 2, pic(18, 65535), big_tiff=True),
        "tiff_rgba8_unassociated_tiled": tiff(17, 17, 8, 4, 2, pic(17 * 17 * 4, 255), extra=2, tile=(16, 16),
                                              compression=8),
        "tiff_greyalpha16_associated": tiff(3, 3, 16, 2, 1, pic(18, 65535), extra=1),
        "tiff_rgb_unspecified_extra": tiff(3, 2, 8, 4, 2, pic(24, 255), extra=0),
        "tiff_palette4": tiff(5, 2, 4, 1, 3, pic(10, 15), colour_map=[(i * 4099) % 65536 for i in range(48)]),
        "tiff_rgb8_icc": tiff(2, 2, 8, 3, 2, pic(12, 255), icc=b"profile bytes"),
    }
    return seeds


def webp_seeds():
    """Small WebP files (lossy and lossless, with and without alpha, with
    ICC, EXIF and XMP chunks), as libwebp's cwebp and webpmux wrote them: kept
    in webp_seeds/."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webp_seeds")
    seeds = {}
    for name in sorted(os.listdir(here)):
        with open(os.path.join(here, name), "rb") as f:
            seeds["webp_" + name] = f.read()
    return seeds


def png_write_seeds():
    """Samples, then the width less one (2 bytes, high byte first), the
    level and the flags (colour 1, 16 bits 2, alpha 4, two
    segments 8) as fuzz_png_write reads them from the end."""
    seeds = {}
    photo = bytes((i * 7 + (i * i >> 5)) & 0xFF for i in range(3000))
    flat = bytes([200] * 900 + [10, 20, 30] * 300 + [200] * 900)
    for level in range(10):
        for flags in (0, 1, 3, 5, 7):
            seeds["png_write_l%d_f%d" % (level, flags)] = photo + bytes([0, 40, level, flags])
        seeds["png_write_flat_l%d" % level] = flat + bytes([0, 200, level, 1])
    seeds["png_write_two_segments"] = photo + bytes([1, 0, 6, 9])
    seeds["png_write_two_segments_flat"] = flat + bytes([1, 0, 3, 13])
    seeds["png_write_empty"] = bytes([0, 0, 1, 0])
    return seeds


def deflate_end_seeds():
    """Raw deflate streams of every block type (stored, fixed and dynamic
    codes, one block or several) for the walk to a stream's final block."""
    seeds = {}
    text = b"the quick brown fox jumps over the lazy dog " * 40
    noise = bytes((i * 131 + (i * i >> 3)) & 0xFF for i in range(3000))
    for name, data in (("text", text), ("noise", noise), ("empty", b"")):
        for level in (0, 1, 6, 9):
            z = zlib.compressobj(level, zlib.DEFLATED, -15)
            seeds["deflate_%s_l%d" % (name, level)] = z.compress(data) + z.flush()
        z = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_FIXED)
        seeds["deflate_%s_fixed" % name] = z.compress(data) + z.flush()
        z = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_HUFFMAN_ONLY)
        seeds["deflate_%s_huffman_only" % name] = z.compress(data) + z.flush()
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    seeds["deflate_flushed_blocks"] = z.compress(text) + z.flush(zlib.Z_FULL_FLUSH) + z.compress(noise) + z.flush()
    return seeds


def icc_profile(space, tags, profile_class=b"mntr"):
    """An ICC profile (version 2.1) of a colour space with the given tags, each
    (signature, data); the data are laid out after the tag table, 4-aligned."""
    table_size = 4 + 12 * len(tags)
    offset = 128 + table_size
    table = struct.pack(">I", len(tags))
    data = b""
    for signature, body in tags:
        table += signature + struct.pack(">II", offset + len(data), len(body))
        data += body + b"\0" * (-len(body) % 4)
    size = 128 + table_size + len(data)
    d50 = struct.pack(">iii", 63190, 65536, 54061)
    header = (struct.pack(">I", size) + b"lcms" + struct.pack(">I", 0x02100000) + profile_class + space + b"XYZ " +
              b"\0" * 12 + b"acsp" + b"\0" * 24 + struct.pack(">I", 0) + d50 + b"\0" * 48)
    return header + table + data


def icc_xyz(x, y, z):
    return b"XYZ \0\0\0\0" + struct.pack(">iii", round(x * 65536), round(y * 65536), round(z * 65536))


def icc_gamma(gamma):
    return b"curv\0\0\0\0" + struct.pack(">IH", 1, round(gamma * 256))


def icc_srgb_curve():
    params = (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)
    return b"para\0\0\0\0" + struct.pack(">HH", 3, 0) + b"".join(struct.pack(">i", round(p * 65536)) for p in params)


def icc_table_curve(n):
    return b"curv\0\0\0\0" + struct.pack(">I", n) + b"".join(
        struct.pack(">H", round(65535 * (i / (n - 1)) ** 2.2)) for i in range(n))


def colour_seeds():
    """Profiles for the colour target: matrix and curves of P3, Adobe RGB and
    sRGB, grey ones, and damaged copies; the last byte picks the image's
    kind (0 grey, 1 RGB, 2 CMYK)."""
    def rgb(colorants, curve):
        return icc_profile(b"RGB ", [(b"wtpt", icc_xyz(0.9642, 1.0, 0.8249)),
                                     (b"rXYZ", icc_xyz(*colorants[0])), (b"gXYZ", icc_xyz(*colorants[1])),
                                     (b"bXYZ", icc_xyz(*colorants[2])),
                                     (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve)])
    p3 = [(0.5151, 0.2412, -0.0011), (0.2920, 0.6922, 0.0419), (0.1571, 0.0666, 0.7841)]
    adobe = [(0.6097, 0.3111, 0.0195), (0.2053, 0.6257, 0.0609), (0.1492, 0.0632, 0.7446)]
    srgb = [(0.4360747, 0.2225045, 0.0139322), (0.3850649, 0.7168786, 0.0971045), (0.1430804, 0.0606169, 0.7141733)]
    seeds = {
        "icc_p3": rgb(p3, icc_srgb_curve()) + b"\1",
        "icc_adobe_rgb": rgb(adobe, icc_gamma(2.2)) + b"\1",
        "icc_srgb": rgb(srgb, icc_srgb_curve()) + b"\1",
        "icc_table_curve": rgb(p3, icc_table_curve(64)) + b"\1",
        "icc_grey": icc_profile(b"GRAY", [(b"wtpt", icc_xyz(0.9642, 1.0, 0.8249)), (b"kTRC", icc_gamma(1.8))]) + b"\0",
        "icc_grey_srgb": icc_profile(b"GRAY", [(b"kTRC", icc_srgb_curve())]) + b"\0",
    }
    whole = seeds["icc_p3"][:-1]
    seeds["icc_truncated"] = whole[:len(whole) // 2] + b"\1"
    seeds["icc_link_class"] = whole[:12] + b"link" + whole[16:] + b"\1"
    seeds["icc_huge_tag_count"] = whole[:128] + struct.pack(">I", 0x7fffffff) + whole[132:] + b"\1"
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    reader = reader_seeds()
    reader.update(jpeg_seeds())
    heif = heif_seeds()
    reader.update(heif)
    reader.update(tiff_seeds())
    reader.update(webp_seeds())
    run = run_seeds()
    run.update(tagged_run_seeds())
    for target, seeds in (("reader", reader), ("run", run), ("options", option_seeds()),
                          ("jpeg_patch", jpeg_patch_seeds()), ("exif", exif_seeds()), ("heif", heif),
                          ("png_write", png_write_seeds()), ("deflate_end", deflate_end_seeds()),
                          ("colour", colour_seeds())):
        d = os.path.join(sys.argv[1], target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
