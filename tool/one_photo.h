// one_photo.h: the overlay read once, and one photo composited with it: the
// work of a single run, which a batch repeats for every photo.
#ifndef INLAYER_TOOL_ONE_PHOTO_H
#define INLAYER_TOOL_ONE_PHOTO_H

#include <memory>

#include "imagelib/image.h"
#include "command_line.h"
#include "compositor.h"
#include "overlay.h"

// The overlay and its weights as read, before they are fitted to any photo.
// weights.alpha points into the record itself (at alpha, or null), so it
// stays where it was made; the planes are released with it however the
// run ends.
struct LoadedOverlay {
    image_header header;
    SamplePlane overlay = {};
    SamplePlane alpha = {};
    OverlayWeights weights;
    std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld{&overlay};
    std::unique_ptr<SamplePlane, PlaneReleaser> alphaHeld{&alpha};
};

// Reads cmdline's overlay whole, and its alpha map when one is named (which
// then takes the place of the overlay's own alpha channel). Errors: those of
// reading either, and an alpha map of another size than the overlay.
void loadOverlay(const CommandLine* cmdline, LoadedOverlay* loaded);

// Composites the overlay onto cmdline's underlying image and writes the
// result to its output, closing both: the rest of a single run. The
// overlay's planes are changed in place (resampled, turned, converted to
// the output's maxval), so a second photo needs a fresh copy of them.
void compositeOnePhoto(const CommandLine* cmdline, LoadedOverlay* loaded);

#endif
