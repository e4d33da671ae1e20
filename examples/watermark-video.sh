#!/bin/sh
# watermark-video.sh: composites an overlay onto every frame of a video with
# inlayer -frames, keeping the video's frame rate and its sound. `cmake
# --install` installs it beside inlayer as inlayer-video.
#
# Usage: inlayer-video IN OVERLAY OUT [inlayer options...]
#   inlayer-video in.mp4 examples/logo.ppm out.mp4 -opacity 0.6 -align RIGHT -valign BOTTOM
#
# ffmpeg decodes IN into a stream of PPM frames, inlayer composites OVERLAY
# onto each, and ffmpeg encodes them again. A stream of images carries no
# timing, so the encoder is told the input's frame rate (which ffprobe reads),
# and the decoder is held to that same rate so that every frame it writes is
# one frame of that rate. The audio, if IN has any, is copied unchanged from
# IN. The video is encoded as yuv420p, the pixel format that every player
# takes. OUT's container and codecs follow its name, as ffmpeg chooses them.
#
# Needs ffmpeg and ffprobe on the PATH, and inlayer beside the script (where
# it is installed) or else on the PATH. OUT is written beside its
# final name and moved into place only when every step succeeded, so a
# failure leaves no partial OUT and an existing OUT as it was. Exit status 0
# on success, 1 on any failure.
set -u

me=${0##*/}
if [ $# -lt 3 ]; then
    echo "usage: $me IN OVERLAY OUT [inlayer options...]" >&2
    exit 1
fi
in=$1
overlay=$2
out=$3
shift 3

# Installed, the script runs the inlayer installed with it, whatever else the
# PATH holds; in the sources there is none beside it.
inlayer=inlayer
case $0 in
    */*) [ -x "${0%/*}/inlayer" ] && inlayer=${0%/*}/inlayer ;;
esac

for tool in ffmpeg ffprobe "$inlayer"; do
    command -v "$tool" > /dev/null 2>&1 || {
        echo "$me: $tool is not on the PATH" >&2
        exit 1
    }
done

# avg_frame_rate is the rate over the whole video; a stream that does not
# know it says 0/0, and then r_frame_rate, its base rate, has to do.
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate,r_frame_rate \
    -of default=noprint_wrappers=1 "$in") || {
    echo "$me: ffprobe cannot read $in" >&2
    exit 1
}
average=$(printf '%s\n' "$rate" | sed -n 's/^avg_frame_rate=//p')
base=$(printf '%s\n' "$rate" | sed -n 's/^r_frame_rate=//p')
case $average in
    '' | 0/* | */0) rate=$base ;;
    *) rate=$average ;;
esac
case $rate in
    '' | 0/* | */0)
        echo "$me: $in has no video stream with a frame rate" >&2
        exit 1
        ;;
esac

# OUT keeps its name inside a private directory beside it, so that ffmpeg
# picks the container by the same extension.
case $out in
    /*/* | [!/]*/*) outdir=${out%/*} ;;
    /*) outdir=/ ;;
    *) outdir=. ;;
esac
work=$(mktemp -d "$outdir/.watermark-video.XXXXXX") || {
    echo "$me: cannot create a temporary directory in $outdir" >&2
    exit 1
}
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
partial=$work/${out##*/}

# In a pipeline the shell reports only the last command's status: each stage
# leaves a note when it fails.
{
    ffmpeg -nostdin -v error -i "$in" -map 0:v:0 -r "$rate" -f image2pipe -vcodec ppm - ||
        echo "ffmpeg could not decode $in" >> "$work/failed"
} | {
    "$inlayer" -frames "$@" "$overlay" ||
        echo "inlayer failed" >> "$work/failed"
} | {
    ffmpeg -nostdin -v error -framerate "$rate" -f image2pipe -vcodec ppm -i - -i "$in" \
        -map 0:v -map '1:a?' -c:a copy -pix_fmt yuv420p "$partial" ||
        echo "ffmpeg could not encode $out" >> "$work/failed"
}

if [ -s "$work/failed" ]; then
    sed "s/^/$me: /" "$work/failed" >&2
    exit 1
fi
mv -f "$partial" "$out" || exit 1
exit 0
