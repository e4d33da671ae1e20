#!/bin/sh
# manual_test.sh: the manual page formats without a warning, names the
# project's version, and it and -help describe exactly the options the parser
# knows (the tool's table in tool/options.cpp and the common options that
# imagelib/core/init.cpp takes), so a new or renamed option cannot go undocumented.
#
# Usage: manual_test.sh INLAYER_BINARY SOURCE_DIR VERSION
# Exits 77 (skipped) when everything else passed but groff is not installed.
set -u
binary=$1
source_dir=$2
version=$3
manual=$source_dir/docs/inlayer.1
failures=0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# same_options WHERE LIST: LIST (one name a line) is exactly the known options.
same_options() {
    printf '%s\n' "$known" > "$scratch/known"
    printf '%s\n' "$2" > "$scratch/listed"
    diff -u "$scratch/known" "$scratch/listed" > "$scratch/diff" ||
        fail "the options in $1 differ from the parser's ('-' missing, '+' unknown):
$(tail -n +3 "$scratch/diff")"
}

# The option names, from the sources the parser is built from.
tool_options=$(sed -n 's/^ *{0, "\([a-z]*\)", OPTION_[A-Z0-9]*,.*/\1/p' "$source_dir/tool/options.cpp")
common_options=$(sed -n 's/.*isCommonOption(arg, "\([a-z]*\)").*/\1/p' "$source_dir/imagelib/core/init.cpp")
set -- $tool_options
[ $# -ge 7 ] || fail "found only $# options in tool/options.cpp's table: '$tool_options'"
set -- $common_options
[ $# -ge 3 ] || fail "found only $# common options in imagelib/core/init.cpp: '$common_options'"
known=$(printf '%s\n' $tool_options $common_options | sort)

# Options the manual describes: the tag lines of the .TP items under OPTIONS.
manual_options=$(awk '
    /^\.SH/ { in_options = ($0 == ".SH OPTIONS") }
    in_options && tagged && /^\.B[IR]? \\-/ { sub(/^\.B[IR]? \\-/, ""); sub(/[ "].*/, ""); print }
    { tagged = ($0 == ".TP") }' "$manual" | sort)
same_options "the manual's OPTIONS section" "$manual_options"

# Options that -help lists: its lines "  -name ..." or "  -n[ame] ...".
help=$("$binary" -help) || fail "inlayer -help exited with status $?"
help_options=$(printf '%s\n' "$help" | sed -n 's/^  -\([a-z]*\)\[\([a-z]*\)\].*/\1\2/p; t; s/^  -\([a-z]*\).*/\1/p' | sort)
same_options "-help" "$help_options"

# The version that project() declares, in -version and in the page's title.
got=$("$binary" -version) || fail "inlayer -version exited with status $?"
[ "$got" = "inlayer $version" ] || fail "-version printed '$got', expected 'inlayer $version'"
grep -q "^\.TH INLAYER 1 [^ ]* \"inlayer $version\"" "$manual" ||
    fail "the manual's .TH line does not name version $version: $(grep '^\.TH' "$manual")"

# The -help synopsis and the manual's SYNOPSIS agree on the file arguments.
printf '%s\n' "$help" | grep -q '^Usage: inlayer \[OPTION\.\.\.\] OVERLAY \[UNDERLYING \[OUTPUT\]\]$' ||
    fail "-help's usage line is not 'inlayer [OPTION...] OVERLAY [UNDERLYING [OUTPUT]]'"

if ! command -v groff > /dev/null 2>&1; then
    [ $failures -eq 0 ] || exit 1
    echo "SKIP: groff is not installed; the manual was not formatted"
    exit 77
fi
warnings=$(groff -man -ww -z "$manual" 2>&1) || fail "groff exited with status $?"
[ -z "$warnings" ] || fail "groff -man -ww warns:
$warnings"

[ $failures -eq 0 ] || exit 1
echo "manual page and -help describe: $(echo $known)"
