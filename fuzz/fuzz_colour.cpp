// fuzz_colour.cpp: fuzz target for colour profiles, through the tool's own
// path: the checks and sRGB recognition of colour_profile.h, then, for a
// profile they let through, transforms of a small overlay into it and out
// of it through the colour library. The input is a profile; its last byte
// picks the image's kind (grey, RGB, CMYK). Whatever the profile, the
// recogniser never reads outside it, a transform either is refused or fills
// a plane of the asked size (8-bit samples in, 8-bit out), and the library's allocations stay within the
// limit set here (a refusal past it is a pm_error, which the guard turns
// into a return).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/harness.h"
#include "tool/colour_profile.h"
#include "tool/colour_transform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    TailReader tail = {data, size};
    static const int models[3] = {COLOUR_GREY, COLOUR_RGB, COLOUR_CMYK};
    const int model = models[tail.byte() % 3];
    // A copy of exactly the profile's size, so that AddressSanitizer sees a
    // read past it.
    std::vector<unsigned char> icc(data, data + tail.size);
    int profileModel = 0;
    const bool usable = colourprofile_usable(icc.data(), icc.size(), &profileModel);
    const bool srgb = colourprofile_issrgb(icc.data(), icc.size());
    if (srgb && (!usable || (profileModel != COLOUR_RGB && profileModel != COLOUR_GREY))) std::abort();
    ColourSpace space;
    colourspace_ofprofile(icc.data(), icc.size(), model, &space);
    if (space.model != model) std::abort();
    if (space.kind != COLOURSPACE_ICC || !colour_available()) return 0;

    image_setheldlimit(64 << 20, "the fuzz target's limit");
    runGuarded([&] {
        // An overlay of every corner of the cube and a grey ramp.
        SamplePlane overlay = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> held(&overlay);
        const int channels = model == COLOUR_GREY ? 1 : 3;
        plane_allocate(&overlay, 4, 4, channels, 255, channels == 1 ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW);
        for (std::size_t i = 0; i < 16 * static_cast<std::size_t>(channels); ++i)
            overlay.bytes[i] = static_cast<unsigned char>(i * 37);
        ColourSpace standard;
        standard.model = channels == 1 ? COLOUR_GREY : COLOUR_RGB;
        SamplePlane into = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> intoHeld(&into);
        if (colour_transformplane(&overlay, &standard, &space, "profile", &into) &&
            (into.cols != 4 || into.rows != 4 || into.channels != model || into.maxval != 255))
            std::abort();
        if (model == COLOUR_CMYK) return;
        SamplePlane back = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> backHeld(&back);
        if (colour_transformplane(&overlay, &space, &standard, "profile", &back) &&
            (back.cols != 4 || back.rows != 4 || back.channels != standard.model || back.maxval != 255))
            std::abort();
    });
    return 0;
}
