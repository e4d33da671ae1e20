#!/usr/bin/env python3
"""terminal_test.py: inlayer refuses to wait for an image on a terminal and to
write a raw image to one, with one line and status 1, and otherwise runs as
before when a terminal is attached: a plain image may go to it, and files
named on the command line make the terminal irrelevant. A batch draws its
progress line only on a terminal, never into another line, and clears it.

Standard input and standard output are made terminals through a
pseudo-terminal, case by case; a run that waits on the terminal is killed
after a few seconds and counted as a failure.

Usage: terminal_test.py INLAYER_BINARY
"""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

# Longer than any of these runs takes, short enough that a run that waits on
# the terminal fails the test quickly.
PATIENCE_SECONDS = 10

STDIN_MESSAGE = "inlayer: standard input is a terminal: give %s as a file, or pipe it in\n"
STDOUT_MESSAGE = ("inlayer: will not write a raw image to a terminal: name an output file, "
                  "redirect, or use -plain\n")

# A 2x1 raw PPM overlay onto a 3x1 raw PPM underlying image, and a 2x1 alpha
# map; distinct samples, so that a plain result can be checked.
OVERLAY = b"P6\n2 1\n255\n" + bytes([200, 201, 202, 210, 211, 212])
UNDERLYING = b"P6\n3 1\n255\n" + bytes([1, 2, 3, 4, 5, 6, 7, 8, 9])
ALPHA = b"P5\n2 1\n255\n" + bytes([255, 255])
PLAIN_RESULT = "P3\n3 1\n255\n200 201 202 210 211 212 7 8 9\n"


class Case:
    def __init__(self, name, args, stdin_tty, stdout_tty, status, err, tty_text=None, stdin_data=None,
                 tty_start=None):
        self.name = name
        self.args = args              # "@O", "@U", "@A", "@OUT" stand for the files
        self.stdin_tty = stdin_tty    # otherwise stdin_data, or /dev/null
        self.stdout_tty = stdout_tty  # otherwise a file
        self.status = status
        self.err = err                # standard error, exactly
        self.tty_text = tty_text      # what the terminal shows, when stdout is one
        self.tty_start = tty_start    # or how it starts
        self.stdin_data = stdin_data


CASES = [
    # Waiting for an image nobody types.
    Case("underlying image from a terminal", ["@O"], True, False, 1, STDIN_MESSAGE % "the underlying image"),
    Case("underlying image from a terminal, explicit -", ["@O", "-", "@OUT"], True, False, 1,
         STDIN_MESSAGE % "the underlying image"),
    Case("frames from a terminal", ["-frames", "@O"], True, False, 1, STDIN_MESSAGE % "the underlying image"),
    Case("overlay from a terminal", ["-", "@U", "@OUT"], True, False, 1, STDIN_MESSAGE % "the overlay"),
    Case("overlay and underlying image from a terminal", ["-", "-", "@OUT"], True, False, 1,
         STDIN_MESSAGE % "the overlay"),
    Case("alpha map from a terminal", ["-alpha", "-", "@O", "@U", "@OUT"], True, False, 1,
         STDIN_MESSAGE % "the alpha map"),
    # Binary on the screen.
    Case("raw image to a terminal", ["@O", "@U"], False, True, 1, STDOUT_MESSAGE, tty_text=""),
    Case("raw image to a terminal, explicit -", ["@O", "@U", "-"], False, True, 1, STDOUT_MESSAGE, tty_text=""),
    Case("raw frames to a terminal", ["-frames", "@O", "@U"], False, True, 1, STDOUT_MESSAGE, tty_text=""),
    Case("raw image from a pipe to a terminal", ["@O"], False, True, 1, STDOUT_MESSAGE, tty_text="",
         stdin_data=UNDERLYING),
    # Both: the wait is the one reported, it comes first.
    Case("both ends terminals", ["@O"], True, True, 1, STDIN_MESSAGE % "the underlying image", tty_text=""),
    # What still works with a terminal attached.
    Case("plain image to a terminal", ["-plain", "@O", "@U"], False, True, 0, "", tty_text=PLAIN_RESULT),
    Case("plain image from a pipe to a terminal", ["-plain", "@O"], False, True, 0, "", tty_text=PLAIN_RESULT,
         stdin_data=UNDERLYING),
    Case("files named, terminals unused", ["@O", "@U", "@OUT"], True, True, 0, "", tty_text=""),
    Case("help to a terminal", ["-help"], True, True, 0, "", tty_start="Usage: inlayer"),
    # The command line is checked before the terminals.
    Case("option error first", ["-xoff", "abc", "@O"], True, True, 1,
         "inlayer: Invalid value for option '-xoff': 'abc' is not a whole number from -2147483648 to 2147483647\n",
         tty_text=""),
    Case("missing overlay first", [], True, True, 1,
         "inlayer: Need at least one argument: file specification of the overlay image.\n", tty_text=""),
]


def read_terminal(master, proc, deadline):
    """Everything the child writes to the terminal, until it closes it."""
    data = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return data, False
        ready, _, _ = select.select([master], [], [], min(remaining, 0.2))
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every slave end is closed
                return data, True
            if not chunk:
                return data, True
            data += chunk
        elif proc.poll() is not None:
            return data, True


def run_case(binary, files, case):
    args = [files.get(a, a) for a in case.args]
    master = slave = None
    if case.stdin_tty or case.stdout_tty:
        master, slave = pty.openpty()
    if case.stdin_tty:
        stdin = slave
    elif case.stdin_data is not None:
        stdin = subprocess.PIPE
    else:
        stdin = subprocess.DEVNULL
    out_path = files["@OUT"] + ".stdout"
    stdout_file = None
    if case.stdout_tty:
        stdout = slave
    else:
        stdout_file = open(out_path, "wb")
        stdout = stdout_file
    err_file = tempfile.TemporaryFile()
    proc = subprocess.Popen([binary] + args, stdin=stdin, stdout=stdout, stderr=err_file)
    if slave is not None:
        os.close(slave)
    if stdout_file:
        stdout_file.close()
    if case.stdin_data is not None:
        proc.stdin.write(case.stdin_data)
        proc.stdin.close()
    deadline = time.monotonic() + PATIENCE_SECONDS
    shown = b""
    if master is not None:
        shown, _ = read_terminal(master, proc, deadline)
    try:
        status = proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return ["still running after %d s: it waited on the terminal" % PATIENCE_SECONDS]
    finally:
        if master is not None:
            os.close(master)
    err_file.seek(0)
    err = err_file.read().decode(errors="replace")
    problems = []
    if status != case.status:
        problems.append("exit status %d, expected %d" % (status, case.status))
    if err != case.err:
        problems.append("standard error %r, expected %r" % (err, case.err))
    # The terminal turns each line break into CR LF.
    text = shown.decode(errors="replace").replace("\r\n", "\n")
    if case.tty_text is not None and text != case.tty_text:
        problems.append("the terminal shows %r, expected %r" % (text[:200], case.tty_text))
    if case.tty_start is not None and not text.startswith(case.tty_start):
        problems.append("the terminal shows %r, expected it to start %r" % (text[:200], case.tty_start))
    return problems


# A batch's progress on a terminal: enough photos, one at a time, that the
# line is drawn again while they are marked.
BATCH_PHOTOS = 30
CLEAR = "\r\x1b[K"
PROGRESS = re.compile(r"inlayer: \d+/%d photos(, \d+\.\d/s(, \d+:\d\d left)?)?$" % (BATCH_PHOTOS + 1))


def run_batch_on_terminal(binary, args):
    """Standard error on a terminal; what it shows, the status, the seconds."""
    master, slave = pty.openpty()
    start = time.monotonic()
    proc = subprocess.Popen([binary] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown, _ = read_terminal(master, proc, time.monotonic() + 60)
    os.close(master)
    status = proc.wait(timeout=60)
    return shown.decode(errors="replace").replace("\r\n", "\n"), status, time.monotonic() - start


def batch_cases(binary, scratch):
    """Problems found in the batch cases, each a line."""
    photos = os.path.join(scratch, "photos")
    os.mkdir(photos)
    row = bytes(range(256)) * 13
    for i in range(BATCH_PHOTOS):
        with open(os.path.join(photos, "photo %02d.PPM" % i), "wb") as f:
            f.write(b"P6\n1024 768\n255\n" + row[i:i + 1024 * 3] * 768)
    bad = os.path.join(photos, "photo 99.PPM")
    with open(bad, "wb") as f:
        f.write(b"P6\n1024 768\n255\n" + row[:100])
    logo = os.path.join(scratch, "over.ppm")
    problems = []

    # The bad photo's line and the closing count come whole, each after the
    # progress line is cleared; the line is drawn at most ten times a
    # second and is cleared at the end.
    shown, status, seconds = run_batch_on_terminal(binary, ["-jobs", "1", "-outdir", os.path.join(scratch, "m1"),
                                                            logo, photos])
    summary = "inlayer: %d written, 1 failed\n" % BATCH_PHOTOS
    if status != 1:
        problems.append("batch on a terminal: status %d, expected 1" % status)
    parts = shown.split(CLEAR)
    # After the last clearing, whole lines only, the count last: the
    # progress line is not left on the screen.
    if len(parts) < 2 or not parts[-1].endswith(summary):
        problems.append("batch on a terminal: ends %r, expected the progress line cleared, then %r" % (
            shown[-160:], summary))
    drawn = [part for part in parts[:-1] if part]
    for part in drawn + [parts[-1][:len(parts[-1]) - len(summary)]]:
        lines_named = part.endswith("\n") and all(line.startswith("inlayer: %s: " % bad)
                                                  for line in part[:-1].split("\n"))
        if part and not PROGRESS.match(part) and not lines_named:
            problems.append("batch on a terminal: %r is neither a progress line nor whole lines" % part)
    if ("inlayer: %s: " % bad) not in shown:
        problems.append("batch on a terminal: no line names %s" % bad)
    draws = [part for part in drawn if PROGRESS.match(part)]
    if not draws or draws[0] != "inlayer: 0/%d photos" % (BATCH_PHOTOS + 1):
        problems.append("batch on a terminal: the first drawing is not the count before any photo: %r" % draws[:1])
    if not any("/s" in d for d in draws):
        problems.append("batch on a terminal: no drawing shows a rate: %r" % draws)
    if len(draws) > seconds * 10 + 2:
        problems.append("batch on a terminal: %d drawings in %.2f s, more than ten a second" % (len(draws), seconds))

    # -noprogress: only the closing line.
    os.unlink(bad)
    shown, status, _ = run_batch_on_terminal(binary, ["-noprogress", "-outdir", os.path.join(scratch, "m2"), logo,
                                                      photos])
    if status != 0 or shown != "inlayer: %d written, 0 failed\n" % BATCH_PHOTOS:
        problems.append("batch with -noprogress: status %d, terminal shows %r" % (status, shown[:200]))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: terminal_test.py INLAYER_BINARY")
    binary = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        files = {"@O": os.path.join(scratch, "over.ppm"), "@U": os.path.join(scratch, "under.ppm"),
                 "@A": os.path.join(scratch, "alpha.pgm"), "@OUT": os.path.join(scratch, "out.ppm")}
        for key, data in (("@O", OVERLAY), ("@U", UNDERLYING), ("@A", ALPHA)):
            with open(files[key], "wb") as f:
                f.write(data)
        for case in CASES:
            problems = run_case(binary, files, case)
            for p in problems:
                print("FAIL: %s (inlayer %s): %s" % (case.name, " ".join(case.args), p))
            failures += 1 if problems else 0
        for p in batch_cases(binary, scratch):
            print("FAIL: %s" % p)
            failures += 1
    if failures:
        print("%d failures" % failures)
        return 1
    print("all %d cases and the batch cases passed" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
