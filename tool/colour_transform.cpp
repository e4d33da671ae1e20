// colour_transform.cpp: an overlay's samples from one colour space into
// another through Little CMS, in a context of its own whose allocations are
// counted against the limit on memory held whole and whose messages are
// kept quiet.
#include "colour_transform.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#ifdef INLAYER_HAVE_LCMS2
#include <lcms2.h>
#include <lcms2_plugin.h>
#endif

#ifndef INLAYER_HAVE_LCMS2

bool colour_available() { return false; }

bool colour_transformplane(const SamplePlane*, const ColourSpace*, const ColourSpace*, const char* name,
                           SamplePlane*) {
    pm_error("%s: the overlay's colours need a transform into this image's colour profile, and this build has no "
             "colour management (Little CMS): give -icc off to blend the overlay's numbers as they are",
             name);
    return false;
}

struct ColourRowTransform {};

ColourRowTransform* colour_openrows(const ColourSpace*, bool, const char* name) {
    pm_error("%s: its colours need a transform through its colour profile, and this build has no colour management "
             "(Little CMS): give -icc off to take its numbers by the plain formula",
             name);
    return nullptr;
}

void colour_transformrow(ColourRowTransform*, const unsigned char*, unsigned char*, int) {}

void colour_closerows(ColourRowTransform*) {}

#else

namespace {

// What the colour library holds, counted by the allocator it is given. A
// transform is built, used and released on one thread, so each thread's
// account serves (runs may be on several threads at once).
struct MemoryAccount {
    std::size_t held = 0;
    std::size_t limit = 0;
    bool refused = false;  // an allocation was refused for the limit
};
thread_local MemoryAccount account;

// Each block carries its size in front, so that freeing it can count it;
// 16 bytes keep the block aligned as malloc's are.
constexpr std::size_t BLOCK_HEADER = 16;

void* countedMalloc(cmsContext, cmsUInt32Number size) {
    // size is 32 bits, so size + BLOCK_HEADER fits a size_t.
    if (size > account.limit - account.held) {
        account.refused = true;
        return nullptr;
    }
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size + BLOCK_HEADER));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    account.held += size;
    return block + BLOCK_HEADER;
}

void countedFree(cmsContext, void* ptr) {
    if (!ptr) return;
    unsigned char* block = static_cast<unsigned char*>(ptr) - BLOCK_HEADER;
    cmsUInt32Number size;
    std::memcpy(&size, block, sizeof size);
    account.held -= size;
    std::free(block);
}

void* countedRealloc(cmsContext context, void* ptr, cmsUInt32Number size) {
    void* grown = countedMalloc(context, size);
    if (!grown || !ptr) return grown;
    cmsUInt32Number old;
    std::memcpy(&old, static_cast<unsigned char*>(ptr) - BLOCK_HEADER, sizeof old);
    std::memcpy(grown, ptr, old < size ? old : size);
    countedFree(context, ptr);
    return grown;
}

cmsPluginMemHandler countedMemory = {
    {cmsPluginMagicNumber, 2000, cmsPluginMemHandlerSig, nullptr},
    countedMalloc, countedFree, countedRealloc, nullptr, nullptr, nullptr};

// The library's messages are the caller's to turn into one line, or none.
void quietErrors(cmsContext, cmsUInt32Number, const char*) {}

struct ContextCloser {
    void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
using ContextHolder = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextCloser>;
struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(static_cast<cmsHPROFILE>(profile)); }
};
struct TransformCloser {
    void operator()(void* transform) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform)); }
};
struct CurveCloser {
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};

cmsToneCurve* buildCurve(cmsContext context, int transfer) {
    switch (transfer) {
        case COLOUR_TRANSFER_LINEAR: return cmsBuildGamma(context, 1.0);
        case COLOUR_TRANSFER_GAMMA22: return cmsBuildGamma(context, 2.2);
        case COLOUR_TRANSFER_GAMMA28: return cmsBuildGamma(context, 2.8);
        default: {
            // The sRGB curve: (a x + b)^g above d, c x below.
            const cmsFloat64Number parameters[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
            return cmsBuildParametricToneCurve(context, 4, parameters);
        }
    }
}

// A profile for the space, or null where the library refuses it.
cmsHPROFILE openProfile(cmsContext context, const ColourSpace* space) {
    if (space->kind == COLOURSPACE_ICC)
        return cmsOpenProfileFromMemTHR(context, space->icc.data(), static_cast<cmsUInt32Number>(space->icc.size()));
    static const double SRGB[8] = {0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290};
    const double* chromaticities = space->kind == COLOURSPACE_NCLX ? space->primaries : SRGB;
    const int transfer = space->kind == COLOURSPACE_NCLX ? space->transfer : COLOUR_TRANSFER_SRGB;
    std::unique_ptr<cmsToneCurve, CurveCloser> curve(buildCurve(context, transfer));
    if (!curve) return nullptr;
    const cmsCIExyY white = {chromaticities[6], chromaticities[7], 1.0};
    if (space->model == COLOUR_GREY) return cmsCreateGrayProfileTHR(context, &white, curve.get());
    if (space->model != COLOUR_RGB) return nullptr;
    const cmsCIExyYTRIPLE primaries = {{chromaticities[0], chromaticities[1], 1.0},
                                       {chromaticities[2], chromaticities[3], 1.0},
                                       {chromaticities[4], chromaticities[5], 1.0}};
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    return cmsCreateRGBProfileTHR(context, &white, &primaries, curves);
}

// The library's formats for samples of a model, one or two bytes each.
cmsUInt32Number formatOf(int model, int sampleBytes) {
    if (model == COLOUR_GREY) return sampleBytes == 1 ? TYPE_GRAY_8 : TYPE_GRAY_16;
    if (model == COLOUR_CMYK) return sampleBytes == 1 ? TYPE_CMYK_8 : TYPE_CMYK_16;
    return sampleBytes == 1 ? TYPE_RGB_8 : TYPE_RGB_16;
}

// Pixels handed to the library at a time: its count is 32 bits, and a
// plane at a maxval it does not take is scaled through a buffer this long.
constexpr std::size_t CHUNK = 4096;

// Overlays of at least this many pixels are transformed on two threads:
// 800000 pixels take the library about 14 ms, a twentieth of a run that
// changes a 12-megapixel JPEG in place, while starting a thread costs tens
// of microseconds.
constexpr std::size_t SPLIT_PIXELS = 1 << 18;

// Transforms the plane's pixels first to first + count - 1 into out's,
// whose samples take outBytes each. Samples of one byte at maxval 255 and of
// two at 65535 go in as they are; any other maxval is first scaled to 16
// bits, rounded.
void transformPixels(cmsHTRANSFORM transform, const SamplePlane* in, std::size_t first, std::size_t count,
                     int outChannels, int outBytes, unsigned char* out) {
    const std::size_t inChannels = static_cast<std::size_t>(in->channels);
    const bool direct = in->maxval == (in->sampleBytes == 1 ? 255u : 65535u);
    std::uint16_t scaled[CHUNK * 3];
    for (std::size_t done = first; done < first + count; done += CHUNK) {
        const std::size_t n = first + count - done < CHUNK ? first + count - done : CHUNK;
        const void* source = in->bytes + done * inChannels * static_cast<std::size_t>(in->sampleBytes);
        if (!direct) {
            for (std::size_t i = 0; i < n * inChannels; ++i) {
                const std::size_t at = done * inChannels + i;
                const std::uint64_t v =
                    in->sampleBytes == 1 ? in->bytes[at] : reinterpret_cast<const std::uint16_t*>(in->bytes)[at];
                scaled[i] = static_cast<std::uint16_t>((v * 65535 + in->maxval / 2) / in->maxval);
            }
            source = scaled;
        }
        cmsDoTransform(transform, source, out + done * static_cast<std::size_t>(outChannels * outBytes),
                       static_cast<cmsUInt32Number>(n));
    }
}

}  // namespace

bool colour_available() { return true; }

bool colour_transformplane(const SamplePlane* in, const ColourSpace* from, const ColourSpace* to, const char* name,
                           SamplePlane* out) {
    account = MemoryAccount();
    account.limit = image_heldlimit();
    static std::once_flag quieted;
    std::call_once(quieted, [] { cmsSetLogErrorHandler(quietErrors); });
    ContextHolder context(cmsCreateContext(&countedMemory, nullptr));
    if (!context) pm_error("out of memory");
    cmsSetLogErrorHandlerTHR(context.get(), quietErrors);
    std::unique_ptr<void, ProfileCloser> source(openProfile(context.get(), from));
    std::unique_ptr<void, ProfileCloser> target(source ? openProfile(context.get(), to) : nullptr);
    std::unique_ptr<void, TransformCloser> transform;
    // Samples at a maxval the library does not take go in scaled to 16 bits.
    // An 8-bit overlay comes out at 8 bits, rounded from the library's 16:
    // what converting a 16-bit result to an 8-bit output would give, without
    // holding it twice as large.
    const int inBytes = in->maxval == 255 && in->sampleBytes == 1 ? 1 : 2;
    if (source && target)
        transform.reset(cmsCreateTransformTHR(context.get(), source.get(), formatOf(in->channels, inBytes),
                                              target.get(), formatOf(to->model, inBytes), INTENT_RELATIVE_COLORIMETRIC,
                                              cmsFLAGS_BLACKPOINTCOMPENSATION));
    if (account.refused)
        pm_error("%s: its colour profile would take more than the limit of %zu MiB to use (-ramlimit raises it)",
                 name, image_heldlimit() >> 20);
    if (!transform) return false;

    const int channels = to->model;
    SamplePlane plane = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> held(&plane);
    plane_allocate(&plane, in->cols, in->rows, channels, inBytes == 1 ? 255 : 65535,
                   channels == COLOUR_GREY ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW);
    const std::size_t count = in->cols == 0 ? 0 : static_cast<std::size_t>(in->cols) * static_cast<std::size_t>(in->rows);
    // A large overlay is transformed in two halves at once, here and on one
    // more thread: a transform may be used by several threads together (each
    // call works on its own copy of the library's cache of the last pixel),
    // and the library calls nothing of ours while it transforms. Where no
    // thread can be started, this one does both halves.
    const std::size_t half = count >= SPLIT_PIXELS ? count / 2 : count;
    std::thread other;
    if (half < count) {
        try {
            other = std::thread(transformPixels, transform.get(), in, half, count - half, channels, inBytes,
                                plane.bytes);
        } catch (const std::system_error&) {
        }
    }
    transformPixels(transform.get(), in, 0, half, channels, inBytes, plane.bytes);
    if (other.joinable())
        other.join();
    else if (half < count)
        transformPixels(transform.get(), in, half, count - half, channels, inBytes, plane.bytes);
    *out = plane;
    held.release();
    return true;
}

struct ColourRowTransform {
    ContextHolder context;
    std::unique_ptr<void, TransformCloser> transform;
};

ColourRowTransform* colour_openrows(const ColourSpace* from, bool inverted, const char* name) {
    account = MemoryAccount();
    account.limit = image_heldlimit();
    cmsSetLogErrorHandler(quietErrors);
    std::unique_ptr<ColourRowTransform> rows(new ColourRowTransform());
    rows->context.reset(cmsCreateContext(&countedMemory, nullptr));
    if (!rows->context) pm_error("out of memory");
    cmsContext context = rows->context.get();
    cmsSetLogErrorHandlerTHR(context, quietErrors);
    std::unique_ptr<void, ProfileCloser> source(openProfile(context, from));
    const ColourSpace srgb;
    std::unique_ptr<void, ProfileCloser> target(source ? openProfile(context, &srgb) : nullptr);
    const cmsUInt32Number format = from->model == COLOUR_GREY ? TYPE_GRAY_8
                                   : from->model == COLOUR_CMYK ? (inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8)
                                                                : TYPE_RGB_8;
    if (source && target)
        rows->transform.reset(cmsCreateTransformTHR(context, source.get(), format, target.get(), TYPE_RGB_8,
                                                    INTENT_RELATIVE_COLORIMETRIC,
                                                    cmsFLAGS_BLACKPOINTCOMPENSATION));
    if (account.refused)
        pm_error("%s: its colour profile would take more than the limit of %zu MiB to use (-ramlimit raises it)",
                 name, image_heldlimit() >> 20);
    if (!rows->transform) return nullptr;
    return rows.release();
}

void colour_transformrow(ColourRowTransform* transform, const unsigned char* in, unsigned char* rgb, int count) {
    if (count > 0)
        cmsDoTransform(transform->transform.get(), in, rgb, static_cast<cmsUInt32Number>(count));
}

void colour_closerows(ColourRowTransform* transform) { delete transform; }

#endif
