#!/usr/bin/env python3
"""readme_test.py: every shell example in README.md, and in the notes under
docs/, runs as written from the top of a fresh copy of the repository, after
the README's set-up command.

The ```sh blocks are run in one POSIX shell (so that an `export` carries on
to the blocks after it), the README's first in their order and then each
docs/*.md file's, by name, with `set -e`, in a copy of the
files git tracks (or of the whole tree, less build/, outside a git checkout)
and with HOME pointing into the scratch space, so that an install into
~/.local stays there. A run fails on a block that fails and also when inlayer
reports an error anywhere, since the shell sees only the last command of a
pipeline.

Markers, an HTML comment on the line before a block's opening fence (invisible
on the rendered page):
    <!-- readme-test: first (why) -->        run this block before all others
                                             (the set-up, which the examples
                                             above it assume)
    <!-- readme-test: skip (why) -->         never run it: it needs files that
                                             are not shipped, takes minutes, or
                                             runs the test suite itself
    <!-- readme-test: needs TOOL... -->      run it only where every TOOL is on
                                             the PATH
A block that calls ImageMagick, ffmpeg, man or the video script needs no
marker: it is skipped, and said to be, where those tools are absent. Add a
block to the README or to a note in docs/ and it is tested; give it a marker
if it cannot run here. Anything else a note shows (output, a file's text)
goes in a fence that is not ```sh.

Usage: readme_test.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The whole README, set-up build included, on two busy cores.
TIME_LIMIT_SECONDS = 1200

# Commands that may be absent, and what a block that uses them needs.
OPTIONAL_COMMANDS = {
    "convert": ["convert"],
    "magick": ["magick"],
    "identify": ["identify"],
    "ffmpeg": ["ffmpeg"],
    "ffprobe": ["ffprobe"],
    "watermark-video.sh": ["ffmpeg", "ffprobe"],
    "inlayer-video": ["ffmpeg", "ffprobe"],
    "man": ["man"],
}

MARKER = re.compile(r"^<!--\s*readme-test:\s*(first|skip|needs)\b(.*?)-->\s*$")


class Block:
    def __init__(self, document, line, text, marker, argument):
        self.document = document  # "README" or "docs/NAME.md"
        self.line = line          # of the opening fence, counting from 1
        self.text = text
        self.marker = marker      # "first", "skip", "needs" or None
        self.argument = argument  # the marker's reason, or the tools needed


def extract_blocks(document, readme):
    blocks = []
    lines = readme.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh":
            marker = argument = None
            j = i - 1
            while j >= 0 and not lines[j].strip():
                j -= 1
            match = MARKER.match(lines[j].strip()) if j >= 0 else None
            if match:
                marker, argument = match.group(1), match.group(2).strip()
            start = i
            i += 1
            body = []
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            blocks.append(Block(document, start + 1, "\n".join(body) + "\n", marker, argument))
        i += 1
    return blocks


def missing_tools(block):
    needed = set()
    for word, tools in OPTIONAL_COMMANDS.items():
        # As a command: at the start of a line or after a pipe, "&&", ";" or
        # a path.
        if re.search(r"(^|[|;&]\s*|/)" + re.escape(word) + r"(\s|$)", block.text, re.MULTILINE):
            needed.update(tools)
    if block.marker == "needs":
        needed.update(block.argument.split())
    return sorted(t for t in needed if not shutil.which(t))


def copy_sources(source, clone):
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True, check=True).stdout
        files = [f for f in listed.decode().split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = None
    if files is None:
        shutil.copytree(source, clone, symlinks=True, ignore=shutil.ignore_patterns("build", ".git"))
        return
    for name in files:
        src = os.path.join(source, name)
        if not os.path.lexists(src):  # deleted in the working tree
            continue
        dst = os.path.join(clone, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: readme_test.py SOURCE_DIR")
    source = os.path.abspath(sys.argv[1])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        blocks = extract_blocks("README", f.read())
    if not blocks:
        print("FAIL: no ```sh blocks found in README.md")
        return 1
    notes = os.path.join(source, "docs")
    for name in sorted(os.listdir(notes)):
        if name.endswith(".md"):
            with open(os.path.join(notes, name), encoding="utf-8") as f:
                blocks += extract_blocks("docs/" + name, f.read())
    first = [b for b in blocks if b.marker == "first"]
    order = first + [b for b in blocks if b.marker != "first"]

    with tempfile.TemporaryDirectory() as scratch:
        clone = os.path.join(scratch, "inlayer")
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        copy_sources(source, clone)
        driver = ["set -e"]
        ran, skipped = [], []
        for n, block in enumerate(order):
            if block.marker == "skip":
                skipped.append("%s line %d: %s" % (block.document, block.line,
                                                   block.argument.strip("()") or "marked skip"))
                continue
            missing = missing_tools(block)
            if missing:
                skipped.append("%s line %d: %s not installed" % (block.document, block.line, ", ".join(missing)))
                continue
            path = os.path.join(scratch, "block-%d.sh" % n)
            with open(path, "w", encoding="utf-8") as f:
                f.write(block.text)
            # Sourced, not run in a subshell: its exports reach later blocks.
            # Not inside "||" either, which would switch set -e off in it.
            driver.append("echo '>>> %s line %d' >&2" % (block.document, block.line))
            driver.append(". '%s'" % path)
            ran.append("%s line %d" % (block.document, block.line))
        driver.append("echo '>>> done' >&2")
        env = dict(os.environ, HOME=home)
        env.pop("MANPATH", None)
        try:
            result = subprocess.run(["sh", "-c", "\n".join(driver)], cwd=clone, env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=TIME_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            print("FAIL: the README's blocks took more than %d s" % TIME_LIMIT_SECONDS)
            return 1
        err = result.stderr.decode(errors="replace")
        started = re.findall(r"^>>> (.*)$", err, re.MULTILINE)
        inlayer_errors = [line for line in err.splitlines() if line.startswith("inlayer: ")]
        for s in skipped:
            print("skipped the block at " + s)
        if result.returncode != 0 or not started or started[-1] != "done" or inlayer_errors:
            where = started[-1] if started else "before the first block"
            print("FAIL: status %d; the last block started was at %s" % (result.returncode, where))
            for line in inlayer_errors:
                print("FAIL: " + line)
            print("--- standard error (last 60 lines):")
            print("\n".join(err.splitlines()[-60:]))
            return 1
        print("ran the blocks at %s" % ", ".join(ran))
    return 0


if __name__ == "__main__":
    sys.exit(main())
