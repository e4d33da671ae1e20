#!/bin/sh
# install_test.sh: `cmake --install` into a fresh prefix puts the binary in
# bin/ and the manual page in share/man/man1/, and the installed binary runs on
# its own: it reports the project's version and composites a small image.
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

got=$("$prefix/bin/inlayer" -version) || fail "the installed inlayer -version exited with status $?"
[ "$got" = "inlayer $version" ] || fail "the installed inlayer -version printed '$got', expected 'inlayer $version'"

# A 2 x 1 overlay at column 1 of a 3 x 1 underlying image from standard input,
# half opaque: 1 stays, (2 + 20) / 2 + 0.5 gives 11, (3 + 40) / 2 + 0.5 gives 22.
printf 'P2\n2 1\n255\n20 40\n' > "$prefix/over.pgm"
got=$(printf 'P2\n3 1\n255\n1 2 3\n' | "$prefix/bin/inlayer" -plain -xoff 1 -opacity 0.5 "$prefix/over.pgm") ||
    fail "the installed inlayer failed to composite (status $?)"
expected=$(printf 'P2\n3 1\n255\n1 11 22')
[ "$got" = "$expected" ] || fail "the installed inlayer wrote '$got', expected '$expected'"
echo "installed under a temporary prefix: bin/inlayer ($got) and share/man/man1/inlayer.1"
