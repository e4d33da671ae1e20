#!/usr/bin/env python3
"""codec_libraries_test.py: libheif, libwebp, libtiff, and the PNG
container's ISA-L and libdeflate, are opened the first time a run needs
one, never before, and a library missing at run time is refused in one line
naming the file (for HEIF, WebP and TIFF, the line of a build without the
container), status 1, nothing written.

The second binary is the tool built with those libraries' names replaced by
ones that do not exist, as on a machine where they are not installed. The
HEIC, AVIF, WebP, TIFF and PNG files are made by the real tool.

Usage: codec_libraries_test.py INLAYER_BINARY INLAYER_WITHOUT_LIBRARIES_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile

# A 2x2 overlay and a 4x3 underlying image, samples all distinct.
OVERLAY = b"P6\n2 2\n255\n" + bytes(range(200, 212))
UNDERLYING = b"P6\n4 3\n255\n" + bytes(range(0, 36))

# Each container through a library opened on demand: its file extension, and
# the refusal's words after the file's name, naming the library the absent
# build names.
CONTAINERS = [
    ("heic", "this build has no HEIF support (libinlayer-absent-heif.so.0 is not installed)"),
    ("avif", "this build has no HEIF support (libinlayer-absent-heif.so.0 is not installed)"),
    ("webp", "this build has no WebP support (libinlayer-absent-webp.so.0 is not installed)"),
    ("tif", "this build has no TIFF support (libinlayer-absent-tiff.so.0 is not installed)"),
    ("png", "libinlayer-absent-isal.so.0 is not installed"),
]

# The libraries that the real binary must not name in its ELF, nor load on a
# run that meets none of their containers.
ON_DEMAND = ["libheif", "libwebp", "libtiff", "libde265", "libx265", "libaom", "libdav1d", "libisal", "libdeflate"]

failures = []


def run(binary, args, cwd, env=None):
    return subprocess.run([binary] + args, cwd=cwd, capture_output=True, env=env)


def check(name, ok, detail=""):
    if not ok:
        failures.append("%s: %s" % (name, detail))


def main():
    inlayer, without = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp()
    try:
        with open(os.path.join(work, "over.ppm"), "wb") as f:
            f.write(OVERLAY)
        with open(os.path.join(work, "under.ppm"), "wb") as f:
            f.write(UNDERLYING)
        for ext, _ in CONTAINERS:
            r = run(inlayer, ["over.ppm", "under.ppm", "photo." + ext], work)
            if r.returncode != 0:
                print("FAIL: the real tool could not write photo.%s: %s" % (ext, r.stderr.decode()))
                return 1

        # Refusals: the container read as the underlying image and as the
        # overlay, and written as the output.
        for ext, refusal in CONTAINERS:
            for role, args, named in [
                ("read as the underlying image", ["over.ppm", "photo." + ext, "out.ppm"], "photo." + ext),
                ("read as the overlay", ["photo." + ext, "under.ppm", "out.ppm"], "photo." + ext),
                ("written", ["over.ppm", "under.ppm", "out." + ext], "out." + ext),
            ]:
                before = sorted(os.listdir(work))
                r = run(without, args, work)
                case = "%s %s" % (ext, role)
                expected = "inlayer: %s: %s\n" % (named, refusal)
                check(case, r.returncode == 1, "status %d" % r.returncode)
                check(case, r.stderr.decode() == expected, "stderr %r, expected %r" % (r.stderr.decode(), expected))
                check(case, r.stdout == b"", "wrote %d bytes to standard output" % len(r.stdout))
                check(case, sorted(os.listdir(work)) == before,
                      "files left: %s" % sorted(set(os.listdir(work)) - set(before)))

        # Every other container runs as with the libraries: the same bytes as
        # the real tool writes.
        for output in ["out.ppm", "out.jpg", "out.pam"]:
            for under in ["under.ppm", "photo.jpg"]:
                if under != "under.ppm" and not os.path.exists(os.path.join(work, under)):
                    r = run(inlayer, ["over.ppm", "under.ppm", under], work)
                    check("making " + under, r.returncode == 0, r.stderr.decode())
                case = "%s to %s without the libraries" % (under, output)
                expected = run(inlayer, ["over.ppm", under, "real-" + output], work)
                got = run(without, ["over.ppm", under, output], work)
                check(case, got.returncode == 0 and expected.returncode == 0, got.stderr.decode())
                if got.returncode == 0 and expected.returncode == 0:
                    with open(os.path.join(work, output), "rb") as a, open(os.path.join(work, "real-" + output),
                                                                         "rb") as b:
                        check(case, a.read() == b.read(), "output differs from the real tool's")

        # The real binary names none of them as a dependency...
        readelf = shutil.which("readelf")
        if readelf:
            dynamic = subprocess.run([readelf, "-d", inlayer], capture_output=True).stdout.decode()
            needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
            for library in ON_DEMAND:
                check("ELF dependencies", not any(library in line for line in needed),
                      "%s is linked: %s" % (library, needed))
        # ...and loads none on a run that needs none, but libheif on a HEIC
        # and ISA-L on a PNG (the dynamic linker reports each library it
        # loads).
        env = dict(os.environ, LD_DEBUG="files")
        pnm_run = run(inlayer, ["over.ppm", "under.ppm", "plain.ppm"], work, env)
        check("LD_DEBUG run on PNM", pnm_run.returncode == 0, pnm_run.stderr.decode()[-300:])
        loaded = pnm_run.stderr.decode()
        for library in ON_DEMAND:
            check("PNM run", "file=" + library not in loaded, "%s was loaded" % library)
        heic_run = run(inlayer, ["over.ppm", "photo.heic", "plain2.ppm"], work, env)
        check("HEIC run", "file=libheif" in heic_run.stderr.decode(), "libheif was not reported as loaded")
        png_run = run(inlayer, ["over.ppm", "photo.png", "plain3.ppm"], work, env)
        check("PNG run", "file=libisal" in png_run.stderr.decode(), "ISA-L was not reported as loaded")
    finally:
        shutil.rmtree(work)

    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("refused in one line without libheif, libwebp, libtiff and ISA-L; PNM, PAM and JPEG unchanged; "
          "none loaded before a run needs it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
