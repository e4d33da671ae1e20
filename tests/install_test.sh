#!/bin/sh
# install_test.sh: `cmake --install` into a fresh prefix puts the binary and
# the video script (as inlayer-video) in bin/ and the manual page in
# share/man/man1/, and the installed binary runs on its own: it reports the
# project's version, composites a small image, and writes and reads a PNG
# (whose deflate libraries it opens at run time). Where ffmpeg is installed,
# the installed script marks a short clip with the inlayer beside it, with no
# other inlayer on the PATH.
#
# Usage: install_test.sh CMAKE_COMMAND BUILD_DIR VERSION
set -u
cmake=$1
build_dir=$2
version=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

"$cmake" --install "$build_dir" --prefix "$prefix" > "$prefix/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$prefix/install.log")"
[ -x "$prefix/bin/inlayer" ] || fail "no executable bin/inlayer under the prefix"
[ -f "$prefix/share/man/man1/inlayer.1" ] || fail "no share/man/man1/inlayer.1 under the prefix"
[ -x "$prefix/bin/inlayer-video" ] || fail "no executable bin/inlayer-video under the prefix"

got=$("$prefix/bin/inlayer" -version) || fail "the installed inlayer -version exited with status $?"
[ "$got" = "inlayer $version" ] || fail "the installed inlayer -version printed '$got', expected 'inlayer $version'"

# A 2 x 1 overlay at column 1 of a 3 x 1 underlying image from standard input,
# half opaque: 1 stays, (2 + 20) / 2 + 0.5 gives 11, (3 + 40) / 2 + 0.5 gives 22.
printf 'P2\n2 1\n255\n20 40\n' > "$prefix/over.pgm"
got=$(printf 'P2\n3 1\n255\n1 2 3\n' | "$prefix/bin/inlayer" -plain -xoff 1 -opacity 0.5 "$prefix/over.pgm") ||
    fail "the installed inlayer failed to composite (status $?)"
expected=$(printf 'P2\n3 1\n255\n1 11 22')
[ "$got" = "$expected" ] || fail "the installed inlayer wrote '$got', expected '$expected'"

# A PNG written and read back by the installed binary: PNG's deflate
# libraries are opened at run time, by name, from the installed binary too.
printf 'P2\n3 1\n255\n1 2 3\n' > "$prefix/under.pgm"
"$prefix/bin/inlayer" -xoff 1 -opacity 0.5 "$prefix/over.pgm" "$prefix/under.pgm" "$prefix/out.png" \
    > "$prefix/png.log" 2>&1 || fail "the installed inlayer could not write a PNG: $(cat "$prefix/png.log")"
"$prefix/bin/inlayer" -plain -opacity 0 "$prefix/over.pgm" "$prefix/out.png" "$prefix/back.pgm" \
    > "$prefix/png.log" 2>&1 || fail "the installed inlayer could not read its PNG back: $(cat "$prefix/png.log")"
back=$(cat "$prefix/back.pgm")
[ "$back" = "$expected" ] || fail "the installed inlayer's PNG read back as '$back', expected '$expected'"

# The script names itself in its usage line.
usage=$("$prefix/bin/inlayer-video" 2>&1) && fail "inlayer-video with no arguments exited with status 0"
case $usage in
    "usage: inlayer-video IN OVERLAY OUT"*) ;;
    *) fail "inlayer-video with no arguments said '$usage', expected its usage line" ;;
esac

# Run from the prefix with only the system's directories on the PATH, the
# script must find the inlayer installed beside it.
video="no ffmpeg here, so the video script's run was not tried"
if command -v ffmpeg > /dev/null 2>&1 && command -v ffprobe > /dev/null 2>&1; then
    system_path=$(dirname "$(command -v ffmpeg)"):$(dirname "$(command -v ffprobe)"):/usr/bin:/bin
    printf 'P6\n4 4\n255\n' > "$prefix/logo.ppm"
    head -c 48 /dev/zero >> "$prefix/logo.ppm"
    ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=10:duration=0.5 -pix_fmt yuv420p \
        "$prefix/in.mp4" > "$prefix/ffmpeg.log" 2>&1 || fail "ffmpeg could not make a test clip: $(cat "$prefix/ffmpeg.log")"
    PATH=$system_path "$prefix/bin/inlayer-video" "$prefix/in.mp4" "$prefix/logo.ppm" "$prefix/out.mp4" \
        -align RIGHT > "$prefix/video.log" 2>&1 || fail "the installed inlayer-video failed: $(cat "$prefix/video.log")"
    [ -s "$prefix/out.mp4" ] || fail "the installed inlayer-video wrote no out.mp4"
    video="bin/inlayer-video marked a clip"
fi
echo "installed under a temporary prefix: bin/inlayer ($got), bin/inlayer-video and share/man/man1/inlayer.1; $video"
