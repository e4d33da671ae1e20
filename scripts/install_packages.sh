#!/usr/bin/env bash
# install_packages.sh: installs, from Debian's packages, whatever the full
# build and its tests need and this machine lacks; does nothing when all is
# there. Run as root (or through sudo); the README's set-up and .ci/run call it.
#
# Usage: scripts/install_packages.sh [--build-only]
#   --build-only  just what building the tool with every container needs
set -euo pipefail

# The compilers, CMake and the codec libraries the containers link: libpng and
# zlib (PNG), libjpeg-turbo (JPEG), libwebp (WebP), libtiff (TIFF), libheif
# with its decoders and encoders (HEIC, AVIF), libdeflate and ISA-L (fast
# deflate for PNG output), Little CMS (colour profiles), librsvg (SVG logos),
# Pango with Cairo (text lines) and the DejaVu fonts that text uses by default.
build=(cmake g++ pkg-config libpng-dev zlib1g-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libheif-dev
       libdeflate-dev libisal-dev liblcms2-dev librsvg2-dev libpango1.0-dev fonts-dejavu-core)
# The tests: GoogleTest, clang and its sanitizer runtime (the fuzz build),
# Python, groff for the manual page's check, the peers that interop tests and
# bench/run compare against, GNU time, Google Benchmark, and the codecs'
# own command-line tools that make and check test files; Pillow, a second
# PNG decoder that checks every level's output.
tests=(clang libclang-rt-14-dev libgtest-dev python3 imagemagick groff-base ffmpeg graphicsmagick libvips-tools time
       libbenchmark-dev webp libtiff-tools libheif-examples python3-pil)

wanted=("${build[@]}")
[ "${1:-}" = "--build-only" ] || wanted+=("${tests[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install_packages.sh: as root, install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
