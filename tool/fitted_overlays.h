// fitted_overlays.h: a batch's overlay resampled and turned once for each
// size and orientation its photos ask for, before their runs start, so that
// a folder of photos of one size resamples the logo once, not per photo.
#ifndef INLAYER_TOOL_FITTED_OVERLAYS_H
#define INLAYER_TOOL_FITTED_OVERLAYS_H

#include <cstddef>
#include <map>
#include <memory>

#include "command_line.h"
#include "one_photo.h"

struct FittedOverlays {
    std::map<FitKey, std::unique_ptr<FittedOverlay>> fits;
    std::size_t bytes = 0;  // the planes of all fits
};

// The fitted overlay for the photo named input, made on first use of its key
// and kept in *fitted. nullptr when there is nothing to share or it cannot
// be made here: the overlay is a text or an SVG (drawn for each photo),
// the photo's header cannot be read (image_probe), the
// overlay needs neither resampling nor turning on it, -frames is given
// (each frame is sized as it comes), the fit fails, or keeping it would
// take the fits past -ramlimit together. The photo's own run then fits the
// overlay itself, and reports any error in doing so.
FittedOverlay* fittedOverlayFor(const CommandLine* cmdline, const char* input, const LoadedOverlay* loaded,
                                FittedOverlays* fitted);

#endif
