// fitted_overlays.cpp: each photo's header read ahead of its run, quietly,
// for the key its overlay is fitted by, and the fit made once per key.
#include "fitted_overlays.h"

#include "imagelib/image.h"
#include "imagelib/pnm.h"
#include "orientation.h"

namespace {

// What computeKey takes and gives back, behind the single pointer that pm_try hands to the
// function it runs; key holds a result only once pm_try has succeeded.
struct KeyWork {
    const CommandLine* cmdline;
    const char* input;
    const image_header* underlying;
    int orientation;
    const image_header* overlayHeader;
    FitKey key;
};

void computeKey(void* context) {
    KeyWork* work = static_cast<KeyWork*>(context);
    FrameSizes sizes;
    fitKeyFor(work->cmdline, work->input, work->underlying, work->orientation, work->overlayHeader, &sizes, &work->key);
}

struct FitWork {
    const CommandLine* cmdline;
    const LoadedOverlay* loaded;
    FittedOverlay* fit;
};

// Works on copies, because the loaded planes are the source for every other key's fit too. The
// caller sets fit->key first, as the fitting reads it.
void makeFit(void* context) {
    FitWork* work = static_cast<FitWork*>(context);
    const LoadedOverlay* loaded = work->loaded;
    FittedOverlay* fit = work->fit;
    plane_copy(&loaded->overlay, &fit->overlay);
    OverlayWeights weights = loaded->weights;
    if (loaded->weights.alpha) {
        plane_copy(&loaded->alpha, &fit->alpha);
        // The local weights must point at the copy, or the fitting would be given the loaded alpha
        // plane.
        weights.alpha = &fit->alpha;
    }
    fitOverlayPlanes(work->cmdline, &fit->key, &fit->overlay, &fit->alpha, &weights);
}

std::size_t planeBytes(const SamplePlane* plane) { return plane->bytes ? plane->capacity : 0; }

}  // namespace

FittedOverlay* fittedOverlayFor(const CommandLine* cmdline, const char* input, const LoadedOverlay* loaded,
                                FittedOverlays* fitted) {
    // A text is drawn for each photo (its fields are the photo's), an SVG
    // at each size: nothing resampled to share.
    if (cmdline->frames || cmdline->text || loaded->svg.document) return nullptr;
    image_header underlying;
    image_metadata metadata;
    if (!image_probe(input, &underlying, &metadata)) return nullptr;
    KeyWork keyWork = {cmdline, input, &underlying, metadataOrientation(&metadata, cmdline), &loaded->header, {}};
    if (!pm_try(computeKey, &keyWork)) return nullptr;
    const FitKey key = keyWork.key;
    if (key.orientation == 1 && key.cols == loaded->header.cols && key.rows == loaded->header.rows) return nullptr;

    const auto known = fitted->fits.find(key);
    if (known != fitted->fits.end()) return known->second.get();
    std::unique_ptr<FittedOverlay> fit(new FittedOverlay);
    fit->key = key;
    FitWork fitWork = {cmdline, loaded, fit.get()};
    // On failure nothing has entered the map, so a later photo with the same key tries again.
    if (!pm_try(makeFit, &fitWork)) return nullptr;
    const std::size_t bytes = planeBytes(&fit->overlay) + planeBytes(&fit->alpha);
    // MiB to bytes: a ramLimit of 1024 gives 1073741824. The size is known only after the fit is
    // made; one that would pass the limit is dropped and not counted, so a smaller one may still
    // be kept later.
    if (fitted->bytes + bytes > static_cast<std::size_t>(cmdline->ramLimit) << 20) return nullptr;
    fitted->bytes += bytes;
    // Taken before the move empties fit; the map owns the object, and its address stays the same
    // as more fits are added.
    FittedOverlay* made = fit.get();
    fitted->fits.emplace(key, std::move(fit));
    return made;
}
