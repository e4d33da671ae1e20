#!/usr/bin/env python3
"""Every PNG compression level and colour type, decoded by a second decoder.

The C++ tests read the writer's output back through libpng; this one gives
it to Pillow, whose PNG decoder is its own (zlib for the data, its own
unfiltering), so that a stream that only libpng accepts would show. Each
image (grey, grey and alpha, RGB, RGBA, at 8 and 16 bits) goes through the
tool at every level, under a fully transparent 1 x 1 overlay that leaves
every pixel as it is, and must decode to the samples written: exactly,
except that Pillow keeps only the high byte of 16-bit images with more
than one channel (and gives 16-bit grey and alpha as RGBA). One RGBA image is large enough to span two compression
segments, so that the joins between segments are decoded too.

Usage: png_pillow_test.py INLAYER
Exits 77 (skipped) when Pillow is not installed.
"""
import os
import struct
import subprocess
import sys
import tempfile

try:
    from PIL import Image
except ImportError:
    print("Pillow is not installed: skipped")
    sys.exit(77)

TUPLE_TYPES = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}


def samples_of(width, height, channels, maxval, seed):
    """Flat areas, gradients and noise: rows that each filter and each
    deflate treat differently."""
    state = seed
    out = []
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                if y % 7 < 2:
                    v = (c * 97 + 40) * maxval // 400  # flat band
                elif y % 7 < 5:
                    v = (x * 131 + y * 17 + c * 1000) * maxval // (width * 131 + height * 17 + 4000)
                else:
                    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                    v = state % (maxval + 1)
                out.append(v)
    return out


def write_pam(path, width, height, channels, maxval, samples):
    header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
        width, height, channels, maxval, TUPLE_TYPES[channels])
    packing = ">%dH" % len(samples) if maxval > 255 else "%dB" % len(samples)
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(struct.pack(packing, *samples))


def write_clear_overlay(path, colour):
    channels = 4 if colour else 2
    write_pam(path, 1, 1, channels, 255, [0] * channels)
    return path


def decoded_samples(path, channels, sixteen):
    image = Image.open(path)
    image.load()
    if channels == 1 and sixteen:
        # Pillow's 16-bit grey: one integer a pixel.
        return list(image.getdata()), False
    per_pixel = list(image.getdata())
    if channels == 2 and image.mode == "RGBA":
        # Pillow's 16-bit grey and alpha: RGBA of the high bytes.
        per_pixel = [(p[0], p[3]) for p in per_pixel]
    flat = []
    for p in per_pixel:
        flat.extend(p if isinstance(p, tuple) else (p,))
    return flat, sixteen


def main():
    inlayer = sys.argv[1]
    cases = []
    for channels in (1, 2, 3, 4):
        for maxval in (255, 65535):
            cases.append((173, 37, channels, maxval))
    cases.append((700, 400, 4, 255))  # 1.1 MB of rows: two segments
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        grey_clear = write_clear_overlay(os.path.join(scratch, "clear-grey.pam"), False)
        colour_clear = write_clear_overlay(os.path.join(scratch, "clear-colour.pam"), True)
        for seed, (width, height, channels, maxval) in enumerate(cases, start=1):
            samples = samples_of(width, height, channels, maxval, seed)
            source = os.path.join(scratch, "in.pam")
            write_pam(source, width, height, channels, maxval, samples)
            sixteen = maxval == 65535
            for level in range(10):
                name = "%dx%d, %d channel(s), maxval %d, level %d" % (width, height, channels, maxval, level)
                output = os.path.join(scratch, "out.png")
                overlay = grey_clear if channels <= 2 else colour_clear
                run = subprocess.run([inlayer, "-compression", str(level), overlay, source, output],
                                     capture_output=True, text=True)
                if run.returncode != 0:
                    print("FAIL %s: the tool failed: %s" % (name, run.stderr.strip()))
                    failures += 1
                    continue
                try:
                    got, high_bytes_only = decoded_samples(output, channels, sixteen)
                except Exception as error:  # Pillow's own refusal is the finding
                    print("FAIL %s: Pillow cannot decode it: %s" % (name, error))
                    failures += 1
                    continue
                expected = [v >> 8 for v in samples] if high_bytes_only else samples
                if got != expected:
                    first = next(i for i, (a, b) in enumerate(zip(got, expected)) if a != b) if len(got) == len(
                        expected) else -1
                    print("FAIL %s: Pillow decodes other samples (%d against %d; first difference at %d)" % (
                        name, len(got), len(expected), first))
                    failures += 1
    if failures:
        print("%d of %d decodes failed" % (failures, len(cases) * 10))
        return 1
    print("all %d decodes match" % (len(cases) * 10))
    return 0


if __name__ == "__main__":
    sys.exit(main())
