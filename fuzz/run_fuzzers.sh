#!/usr/bin/env bash
# run_fuzzers.sh: runs each fuzz target of a fuzz build for a bounded time,
# from the seed corpus, and fails on the first finding (a crash, a sanitizer
# report, a leak, a hang or running out of memory).
#
# Usage: fuzz/run_fuzzers.sh [BUILD_DIR [SECONDS]]   (default build/fuzz, 60)
# FUZZ_TARGETS="run reader" runs only those targets; FUZZ_KEEP=DIR keeps
# the inputs of every finding there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build/fuzz}"
seconds="${2:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/make_seeds.py" "$work/seeds"
# The reader target reads PNG as well as the anymap formats: both
# dictionaries (libFuzzer takes one).
cat "$here/pnm.dict" "$here/png.dict" > "$work/reader.dict"
status=0
default_targets="reader run options jpeg_patch exif png_write deflate_end colour"
[ -x "$build/fuzz/fuzz_heif" ] && default_targets="$default_targets heif"
for target in ${FUZZ_TARGETS:-$default_targets}; do
  dict=(-dict="$here/pnm.dict")
  [ "$target" = reader ] && dict=(-dict="$work/reader.dict")
  [ "$target" = options ] && dict=(-dict="$here/options.dict")
  [ "$target" = jpeg_patch ] && dict=()
  [ "$target" = exif ] && dict=()
  [ "$target" = png_write ] && dict=()
  [ "$target" = deflate_end ] && dict=()
  [ "$target" = colour ] && dict=(-dict="$here/icc.dict")
  [ "$target" = heif ] && dict=(-dict="$here/heif.dict")
  mkdir -p "$work/corpus/$target" "$work/artifacts/$target" "$work/scratch"
  echo "== fuzzing $target for ${seconds}s"
  # -close_fd_mask=3 silences the expected error messages of the library;
  # libFuzzer and the sanitizers keep their own report stream.
  if ! TMPDIR="$work/scratch" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$work/artifacts/$target/" "$work/corpus/$target" "$work/seeds/$target" \
      > "$work/$target.log" 2>&1; then
    status=1
    echo "fuzz target $target found a fault:"
    grep -E "ERROR|SUMMARY|Test unit written|^stray|^a (failed|successful) run" "$work/$target.log" || tail -40 "$work/$target.log"
    # Every artifact whole (head would end the script through SIGPIPE
    # under pipefail, before the later ones), and kept where FUZZ_KEEP
    # names a directory.
    for f in "$work/artifacts/$target"/*; do
      [ -f "$f" ] || continue
      echo "-- $f (base64):"
      base64 "$f"
      if [ -n "${FUZZ_KEEP:-}" ]; then mkdir -p "$FUZZ_KEEP/$target" && cp "$f" "$FUZZ_KEEP/$target/"; fi
    done
  fi
  grep -E "^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units" "$work/$target.log" || true
done
exit $status
