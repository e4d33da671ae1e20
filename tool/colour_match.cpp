// colour_match.cpp: the overlay in the underlying image's colour space, for
// one image or, cached by space, for a stream.
#include "colour_match.h"

#include <utility>

#include "colour_transform.h"

namespace {

// Spaces kept transformed at once for a stream: a stream whose frames
// alternate between a few profiles transforms each once, and the memory
// held stays a few overlays' worth.
constexpr std::size_t CACHED_SPACES = 4;

}  // namespace

void colourspace_offile(const pm_file* file, int format, ColourSpace* space) {
    const int model = pnm_formattype(format) == PNM_TYPE_PPM ? COLOUR_RGB : COLOUR_GREY;
    colourspace_of(image_metadataof(file), model, space);
}

bool matchOverlayColours(const ColourSpace* overlaySpace, const ColourSpace* underlyingSpace,
                         const char* underlyingName, SamplePlane* overlay) {
    ColourSpace target;
    if (!colourspace_target(overlaySpace, underlyingSpace, &target)) return false;
    SamplePlane moved = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> held(&moved);
    if (!colour_transformplane(overlay, overlaySpace, &target, underlyingName, &moved)) return false;
    std::swap(*overlay, moved);
    return true;
}

const SamplePlane* overlayInSpace(ColourCache* cache, const SamplePlane* overlay, const ColourSpace* overlaySpace,
                                  const ColourSpace* underlyingSpace, const char* underlyingName) {
    ColourSpace target;
    if (!colourspace_target(overlaySpace, underlyingSpace, &target)) return overlay;
    auto& entries = cache->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!colourspace_same(&entries[i]->target, &target)) continue;
        std::unique_ptr<ColourCacheEntry> used = std::move(entries[i]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        entries.push_back(std::move(used));
        return entries.back()->transformed ? &entries.back()->plane : overlay;
    }
    if (entries.size() >= CACHED_SPACES) entries.erase(entries.begin());
    auto entry = std::make_unique<ColourCacheEntry>();
    entry->target = target;
    entry->transformed = colour_transformplane(overlay, overlaySpace, &target, underlyingName, &entry->plane);
    entries.push_back(std::move(entry));
    return entries.back()->transformed ? &entries.back()->plane : overlay;
}
