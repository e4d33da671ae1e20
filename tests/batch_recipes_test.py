#!/usr/bin/env python3
"""batch_recipes_test.py: the README's recipes for many images, as written
there, on the file names that break careless scripts: a space, an
apostrophe, upper-case extensions, a subfolder with both. Each recipe marks
every photo and exits 0; with a broken photo among them it still marks the
others, and fails loudly: its exit status is not 0.

The recipes are the ```sh blocks of the README's "### Many images" section,
run one by one with `sh -e` in a fresh folder holding logo.png and photos/.
The many-machines recipe's ssh is a stand-in that runs the command here, in
a shell of its own, as ssh runs it on the host; its results must equal the
first recipe's, byte for byte.

Usage: batch_recipes_test.py INLAYER_BINARY SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Below photos/: each is marked by every recipe.
PHOTOS = ["Anna's party.JPG", "IMG_0001.JPG", "two  words.jpeg", "sub dir/O'Brien's dog.PNG"]
BROKEN = "Broken one.JPG"

STAND_IN_SSH = """#!/bin/sh
# ssh HOST COMMAND: COMMAND run by a shell of its own, here.
shift
exec sh -c "$*"
"""


def recipes(readme):
    """The sh blocks of the Many images section, in order."""
    section = readme.split("### Many images\n", 1)[1]
    section = re.split(r"\n## ", section, 1)[0]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


def make_folder(scratch, source_dir, binary, broken):
    work = tempfile.mkdtemp(dir=scratch)
    shutil.copy(os.path.join(source_dir, "examples", "logo.png"), os.path.join(work, "logo.png"))
    photo = os.path.join(source_dir, "examples", "photo.jpg")
    for name in PHOTOS:
        path = os.path.join(work, "photos", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if name.endswith(".PNG"):
            subprocess.run([binary, "-width", "10", os.path.join(work, "logo.png"), photo, path], check=True)
        else:
            shutil.copy(photo, path)
    with open(os.path.join(work, "photos", "notes.txt"), "w") as f:
        f.write("not an image\n")
    if broken:
        with open(photo, "rb") as f:
            data = f.read()
        with open(os.path.join(work, "photos", BROKEN), "wb") as f:
            f.write(data[:len(data) // 2])
    return work


def tree(root):
    files = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def stem(name):
    base = os.path.basename(name)
    return base[:base.rindex(".")]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: batch_recipes_test.py INLAYER_BINARY SOURCE_DIR")
    binary, source_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(os.path.join(source_dir, "README.md")) as f:
        blocks = recipes(f.read())
    failures = []
    if len(blocks) < 3:
        failures.append("found %d recipes in the Many images section, expected at least 3" % len(blocks))
    with tempfile.TemporaryDirectory() as scratch:
        tools = os.path.join(scratch, "bin")
        os.mkdir(tools)
        os.symlink(binary, os.path.join(tools, "inlayer"))
        with open(os.path.join(tools, "ssh"), "w") as f:
            f.write(STAND_IN_SSH)
        os.chmod(os.path.join(tools, "ssh"), 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        marked = {}
        for number, block in enumerate(blocks, 1):
            for broken in (False, True):
                work = make_folder(scratch, source_dir, binary, broken)
                before = tree(work)
                run = subprocess.run(["sh", "-e", "-c", block], cwd=work, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=300)
                err = run.stderr.decode(errors="replace")
                what = "recipe %d%s" % (number, " with a broken photo" if broken else "")
                if broken and run.returncode == 0:
                    failures.append("%s: exit status 0" % what)
                if not broken and run.returncode != 0:
                    failures.append("%s: exit status %d: %s" % (what, run.returncode, err))
                if broken and BROKEN not in err:
                    failures.append("%s: the broken photo is not named: %s" % (what, err))
                after = tree(work)
                for name, data in before.items():
                    if after.get(name) != data:
                        failures.append("%s: %s was changed or removed" % (what, name))
                made = [name for name in after if name not in before]
                for photo in PHOTOS:
                    if not any(os.path.basename(name).startswith(stem(photo)) for name in made):
                        failures.append("%s: no result for %s among %s" % (what, photo, made))
                if any("notes" in name for name in made):
                    failures.append("%s: a result for the text file" % what)
                if not broken and os.path.isdir(os.path.join(work, "marked")):
                    marked[number] = tree(os.path.join(work, "marked"))
        # The recipes that write marked/ with the same options write the same.
        if len(marked) >= 2 and len(set(tuple(sorted(t.items())) for t in marked.values())) != 1:
            failures.append("the recipes' marked/ folders differ: %s" % {n: sorted(t) for n, t in marked.items()})
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("all %d recipes passed, with and without a broken photo" % len(blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
