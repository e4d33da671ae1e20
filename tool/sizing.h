// sizing.h: what -width, -height, a percentage -margin and -gap come to on
// one underlying image, and the overlay at that size.
//
// A percentage p of a length L is L * p / 100 rounded to the nearest whole
// pixel, halves away from zero, worked out exactly in integers (p is held as
// a decimal fraction, options.h's OptionMeasure). Sizes are of the
// underlying image's width or height; margins and gaps of its shorter side.
#ifndef INLAYER_TOOL_SIZING_H
#define INLAYER_TOOL_SIZING_H

#include <cstdint>
#include <memory>

#include "imagelib/image.h"
#include "command_line.h"
#include "compositor.h"
#include "overlay.h"

// The sizes and spacings for one underlying image, in pixels.
struct FrameSizes {
    int overlayCols, overlayRows;  // the overlay as placed: its own size unless -width, -height or -fit
    int margin;                    // in from the edge a keyword names
    int gap;                       // tiled: between copies, on both axes
};

// The one place that says which lengths percentages are of: the underlying
// image's width and height as it is displayed (swapped for orientations 5
// to 8, orientation.h).
void referenceSize(const image_header* underlying, int orientation, int* colsP, int* rowsP);

// A measure in pixels on a side of length pixels: as given, or its
// percentage of length, rounded as above.
std::int64_t measurePixels(const OptionMeasure* measure, int length);

// The sizes for an underlying image whose displayed size is referenceCols x
// referenceRows, for an overlay of overlayCols x overlayRows. With -width
// (-height) alone, the overlay's width (height) is the value given and the
// other follows at its aspect ratio; with both, the largest size at its
// aspect ratio within both; either way at least 1 pixel. Then, with -fit,
// an overlay larger than the image less its margins (at both ends of each
// axis a keyword places) is made the largest size at its own aspect ratio
// that fits there; never larger. An empty overlay keeps its size. Errors,
// naming underlyingName: a size, margin or gap beyond 2147483647 pixels.
void computeFrameSizes(const CommandLine* cmdline, const char* underlyingName, int referenceCols, int referenceRows,
                       int overlayCols, int overlayRows, FrameSizes* sizes);

// The overlay and its weights at the size that a frame asks for, resampled
// from the overlay as read (resample.h) and kept while the size stays the
// same: a stream of frames of one size resamples once.
struct SizedOverlay {
    SamplePlane pixels = {};
    SamplePlane alpha = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> pixelsHeld{&pixels};
    std::unique_ptr<SamplePlane, PlaneReleaser> alphaHeld{&alpha};
    bool valid = false;
    unsigned long long generation = 0;  // counts the resamples, for caches built on the result
};

// Sets *overlayP and *weightsP to the overlay and weights at cols x rows:
// overlay and *weights themselves when that is the overlay's size, the
// resampled copies in *sized otherwise (resampled only when the size
// differs from the last one asked for). A resampling that would hold more
// than the limit on an image held whole is refused, naming overlayName.
void overlayAtSize(SizedOverlay* sized, const char* overlayName, const SamplePlane* overlay,
                   const OverlayWeights* weights, int cols, int rows, const SamplePlane** overlayP,
                   OverlayWeights* weightsP);

// For a run on one image: replaces *overlay, and *alpha when weights->alpha
// points to it, by their copies resampled to cols x rows, releasing the
// originals; nothing when that is their size already. Refused as
// overlayAtSize refuses it.
void resizeOverlay(const char* overlayName, SamplePlane* overlay, SamplePlane* alpha, const OverlayWeights* weights,
                   int cols, int rows);

#endif
