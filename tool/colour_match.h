// colour_match.h: the overlay's colours made to show as they are meant on
// each underlying image: the two images' colour spaces compared, and the
// overlay transformed when they differ, once per distinct space.
#ifndef INLAYER_TOOL_COLOUR_MATCH_H
#define INLAYER_TOOL_COLOUR_MATCH_H

#include <memory>
#include <vector>

#include "colour_profile.h"
#include "overlay.h"

// The colour space of an image just read (its header and metadata) whose
// samples are of format's type: grey for a bitmap or graymap, RGB otherwise.
void colourspace_offile(const pm_file* file, int format, ColourSpace* space);

// For a run on one image: replaces *overlay by its colours in the
// underlying image's space (colour_transform.h: maxval 255 or 65535, grey when the
// underlying image has a grey profile), releasing the original; nothing
// when its numbers are blended as they are (colour_profile.h's
// colourspace_target). Returns whether it replaced it. Errors, naming
// underlyingName: those of colour_transformplane.
bool matchOverlayColours(const ColourSpace* overlaySpace, const ColourSpace* underlyingSpace,
                         const char* underlyingName, SamplePlane* overlay);

// For a stream of images: the overlay in each distinct space asked for,
// transformed once and kept (the last few spaces; an older one is
// transformed again when it comes back).
struct ColourCacheEntry {
    ColourSpace target;
    bool transformed = false;  // false: the colour library refused a profile; the overlay as read serves
    SamplePlane plane = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> held{&plane};
};
struct ColourCache {
    std::vector<std::unique_ptr<ColourCacheEntry>> entries;  // the most recently used last
};

// The overlay (as read, in overlaySpace) to blend onto an image in
// underlyingSpace: overlay itself, or its transformed copy held by cache.
// Errors as matchOverlayColours.
const SamplePlane* overlayInSpace(ColourCache* cache, const SamplePlane* overlay, const ColourSpace* overlaySpace,
                                  const ColourSpace* underlyingSpace, const char* underlyingName);

#endif
