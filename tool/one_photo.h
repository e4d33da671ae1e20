// one_photo.h: the overlay read once, and one photo composited with it: the
// work of a single run, which a batch repeats for every photo.
#ifndef INLAYER_TOOL_ONE_PHOTO_H
#define INLAYER_TOOL_ONE_PHOTO_H

#include <memory>

#include "imagelib/image.h"
#include "colour_profile.h"
#include "command_line.h"
#include "compositor.h"
#include "overlay.h"
#include "sizing.h"
#include "svg_overlay.h"

// The overlay and its weights as read, before they are fitted to any photo.
// weights.alpha points into the record itself (at alpha, or null), so it
// stays where it was made; the planes are released with it however the
// run ends. An SVG overlay is kept as its document (svg.document), drawn
// once its size on a photo is known; a text (-text) is drawn for each photo;
// both fill the planes then. space: the overlay's colour space (an SVG's
// and a text's are sRGB).
struct LoadedOverlay {
    image_header header;
    SvgOverlay svg;
    ColourSpace space;
    SamplePlane overlay = {};
    SamplePlane alpha = {};
    OverlayWeights weights;
    std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld{&overlay};
    std::unique_ptr<SamplePlane, PlaneReleaser> alphaHeld{&alpha};
};

// What the overlay is fitted to on a photo: its size there and the photo's
// orientation (orientation.h), the overlay being resampled to the one and
// turned by the other. Photos of one key take the same fitted overlay.
struct FitKey {
    int cols = 0;
    int rows = 0;
    int orientation = 1;
};
inline bool operator==(const FitKey& a, const FitKey& b) {
    return a.cols == b.cols && a.rows == b.rows && a.orientation == b.orientation;
}
inline bool operator<(const FitKey& a, const FitKey& b) {
    if (a.cols != b.cols) return a.cols < b.cols;
    if (a.rows != b.rows) return a.rows < b.rows;
    return a.orientation < b.orientation;
}

// The overlay and its alpha plane fitted for a key, made before a photo is
// read (fitted_overlays.h).
struct FittedOverlay {
    FitKey key;
    SamplePlane overlay = {};
    SamplePlane alpha = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld{&overlay};
    std::unique_ptr<SamplePlane, PlaneReleaser> alphaHeld{&alpha};
};

// Reads cmdline's overlay whole (an SVG overlay as its document; with -text,
// opens the text's libraries and checks its font), and its alpha map when
// one is named (which then takes the place of the overlay's own alpha
// channel). Errors: those of reading either, and an alpha map of another
// size than the overlay or with an SVG overlay.
void loadOverlay(const CommandLine* cmdline, LoadedOverlay* loaded);

// The sizes on an underlying image whose header is underlying, with the
// given orientation (its name for errors), and the key the overlay is
// fitted by there. Errors: computeFrameSizes's.
void fitKeyFor(const CommandLine* cmdline, const char* underlyingName, const image_header* underlying, int orientation,
               const image_header* overlayHeader, FrameSizes* sizes, FitKey* key);

// Resamples the overlay (a raster overlay or a drawn text: not an SVG) and
// the alpha plane, when weights has one, to the key's size and turns them by
// its orientation, in place. Errors: those of resizeOverlay (sizing.h).
void fitOverlayPlanes(const CommandLine* cmdline, const FitKey* key, SamplePlane* overlay, SamplePlane* alpha,
                      const OverlayWeights* weights);

// Composites the overlay onto cmdline's underlying image and writes the
// result to its output, closing both: the rest of a single run. The
// overlay's planes are changed in place (resampled, turned, converted to
// the output's maxval), so a second photo needs a fresh copy of them. When
// prefit is not null and was made for the key the photo turns out to have,
// its planes are taken (swapped with the overlay's) instead of being
// fitted anew: the same planes, as the fit is the same computation. A
// prefit is of the overlay as read, so it is not taken when the overlay is
// first transformed into the photo's colour space.
void compositeOnePhoto(const CommandLine* cmdline, LoadedOverlay* loaded, FittedOverlay* prefit = nullptr);

#endif
