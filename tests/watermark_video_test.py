#!/usr/bin/env python3
"""watermark_video_test.py: examples/watermark-video.sh keeps a video's frame
count, duration, frame rate and sound, writes yuv420p, puts the overlay on the
frames, and on a failure leaves an existing output as it was.

Runs where ffmpeg and ffprobe are installed; exits 77 (skipped) otherwise.

Usage: watermark_video_test.py INLAYER_BINARY SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
from fractions import Fraction

# A black square in the bottom-right corner, where testsrc is bright.
LOGO_SIZE = 16


def run(args, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)


def make_clip(path, rate, with_audio):
    """A 3 s testsrc clip (frames numbered in the picture) and a sine tone."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
            "testsrc=size=128x96:rate=%s:duration=3" % rate]
    if with_audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-shortest"]
    args += ["-pix_fmt", "yuv420p", path]
    result = run(args)
    if result.returncode != 0:
        sys.exit("cannot make the test clip: " + result.stderr.decode(errors="replace"))


def probe(path):
    """The video stream's frame count, rate and pixel format, the length of
    the whole file, and how many audio streams it has."""
    video = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_frames,avg_frame_rate,pix_fmt", "-of", "default=noprint_wrappers=1", path])
    audio = run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0",
                 path])
    length = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path])
    fields = dict(line.split("=", 1) for line in video.stdout.decode().split())
    return {
        "frames": int(fields["nb_read_frames"]),
        "rate": Fraction(fields["avg_frame_rate"]),
        "pix_fmt": fields["pix_fmt"],
        "duration": float(length.stdout.decode().strip()),
        "audio_streams": len(audio.stdout.decode().split()),
    }


def corner_mean(path):
    """The mean sample of the logo's corner in the first frame, inside a
    margin that the encoder's blur does not reach."""
    frame = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f", "image2pipe", "-vcodec",
                 "ppm", "-"]).stdout
    # ffmpeg writes "P6\nW H\n255\n" with no comments.
    magic, size, maxval, pixels = frame.split(b"\n", 3)
    cols, rows = (int(v) for v in size.split())
    total, count = 0, 0
    for r in range(rows - LOGO_SIZE + 4, rows - 4):
        for c in range(cols - LOGO_SIZE + 4, cols - 4):
            i = (r * cols + c) * 3
            total += sum(pixels[i:i + 3])
            count += 3
    return total / count


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: watermark_video_test.py INLAYER_BINARY SOURCE_DIR")
    binary, source = sys.argv[1], sys.argv[2]
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("SKIP: ffmpeg or ffprobe is not installed")
        return 77
    script = os.path.join(source, "examples", "watermark-video.sh")
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(binary)) + os.pathsep + os.environ["PATH"])
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory() as scratch:
        logo = os.path.join(scratch, "logo.ppm")
        with open(logo, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (LOGO_SIZE, LOGO_SIZE) + b"\x00" * (3 * LOGO_SIZE * LOGO_SIZE))
        # A 30 fps clip with sound, which ffmpeg's image pipe would slow to 25
        # fps and strip; a silent one at a fractional rate.
        for rate, with_audio in (("30", True), ("24000/1001", False)):
            name = "%s fps%s" % (rate, " with sound" if with_audio else ", silent")
            clip = os.path.join(scratch, "in.mp4")
            out = os.path.join(scratch, "out.mp4")
            for path in (clip, out):
                if os.path.exists(path):
                    os.remove(path)
            make_clip(clip, rate, with_audio)
            result = run(["sh", script, clip, logo, out, "-align", "RIGHT", "-valign", "BOTTOM"], env=env)
            if result.returncode != 0 or not os.path.exists(out):
                failures.append("%s: the script failed (status %d): %s" %
                                (name, result.returncode, result.stderr.decode(errors="replace")))
                continue
            before, after = probe(clip), probe(out)
            frame = 1 / before["rate"]
            check(after["frames"] == before["frames"],
                  "%s: %d frames became %d" % (name, before["frames"], after["frames"]))
            check(after["rate"] == before["rate"], "%s: %s fps became %s" % (name, before["rate"], after["rate"]))
            check(abs(after["duration"] - before["duration"]) <= frame,
                  "%s: %.3f s became %.3f s" % (name, before["duration"], after["duration"]))
            check(after["audio_streams"] == before["audio_streams"],
                  "%s: %d audio streams became %d" % (name, before["audio_streams"], after["audio_streams"]))
            check(after["pix_fmt"] == "yuv420p", "%s: pixel format %s, not yuv420p" % (name, after["pix_fmt"]))
            check(corner_mean(clip) > 100 and corner_mean(out) < 20,
                  "%s: the corner's mean went from %.0f to %.0f, not to the black logo" %
                  (name, corner_mean(clip), corner_mean(out)))
            check(not [n for n in os.listdir(scratch) if n.startswith(".")],
                  "%s: a temporary file was left behind" % name)

        # A failure (a missing overlay) leaves the existing output alone.
        out = os.path.join(scratch, "out.mp4")
        previous = b"the previous output"
        with open(out, "wb") as f:
            f.write(previous)
        result = run(["sh", script, os.path.join(scratch, "in.mp4"), os.path.join(scratch, "none.ppm"), out], env=env)
        check(result.returncode == 1, "a missing overlay gave status %d, not 1" % result.returncode)
        check(b"inlayer: cannot open" in result.stderr,
              "a missing overlay: inlayer's message is not shown: %r" % result.stderr)
        with open(out, "rb") as f:
            check(f.read() == previous, "a failed run changed the existing output")
        check(not [n for n in os.listdir(scratch) if n.startswith(".")],
              "a failed run left a temporary file behind")

    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("frame count, duration, rate, sound, yuv420p and the logo kept; a failure keeps the old output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
