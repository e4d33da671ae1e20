// fuzz_jpeg_patch.cpp: fuzz target for a JPEG changed in its coefficients.
// The input is a JPEG file; the placement, size and opacity of an overlay
// come from its last bytes. The JPEG is read, the overlay blended into the
// MCUs it touches and the result written; a successful run must have
// written a JPEG that reads back, of the same size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "imagelib/image.h"
#include "imagelib/jpeg_patch.h"
#include "imagelib/pnm.h"
#include "tool/jpeg_patch_compositor.h"

namespace {

// Option bits, taken from the end of the input.
struct PatchSettings {
    std::uint8_t flags;
    std::uint8_t opacity;
    std::int16_t xoff;
    std::int16_t yoff;
    std::uint8_t cols;
    std::uint8_t rows;
};

enum : std::uint8_t {
    WITH_ALPHA = 1,
    GREY_OVERLAY = 2,
    MAXVAL_15 = 4,  // the overlay at maxval 15, converted to 255 first
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    TailReader tail = {data, size};
    PatchSettings s;
    s.flags = tail.byte();
    s.opacity = tail.byte();
    s.xoff = static_cast<std::int16_t>(tail.u16());
    s.yoff = static_cast<std::int16_t>(tail.u16());
    s.cols = tail.byte();
    s.rows = tail.byte();
    const std::string inPath = scratchDir() + "/in.jpg";
    const std::string outPath = scratchDir() + "/out.jpg";
    writeScratchFile(inPath, data, tail.size);

    // An asymmetric overlay and alpha map of the asked-for size.
    const int cols = s.cols % 40;
    const int rows = s.rows % 40;
    const pnm_sample maxval = s.flags & MAXVAL_15 ? 15 : 255;
    const bool grey = s.flags & GREY_OVERLAY;
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;
    for (int i = 0; i < cols * rows; ++i) {
        const pnm_sample v = static_cast<pnm_sample>(i * 7919 + 13) % (maxval + 1);
        pixels.push_back(grey ? pnm_pixel{v, v, v} : pnm_pixel{v, (v * 3) % (maxval + 1), maxval - v});
        alpha.push_back(static_cast<pnm_sample>(i * 31) % 256);
    }
    std::vector<pnm_pixel*> pixelRows;
    std::vector<pnm_sample*> alphaRows;
    for (int r = 0; r < rows; ++r) {
        pixelRows.push_back(pixels.data() + r * cols);
        alphaRows.push_back(alpha.data() + r * cols);
    }

    // The overlay as the tool holds it, released however the run ends.
    SamplePlane overlayPlane = {}, alphaPlane = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld(&overlayPlane), alphaHeld(&alphaPlane);
    int jpegCols = 0, jpegRows = 0;
    const bool completed = runGuarded([&] {
        pm_file* in = pm_openr(inPath.c_str());
        jpeg_patch patch;
        image_header header;
        jpegpatch_readinit(in, &header, &patch);
        jpegCols = header.cols;
        jpegRows = header.rows;
        pm_file* out = pm_openw(outPath.c_str());
        plane_frompixels(pixelRows.data(), cols, rows, maxval, grey ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW,
                         &overlayPlane);
        plane_fromsamples(alphaRows.data(), cols, rows, 255, &alphaPlane);
        compositeJpegPatch(&patch, out, s.xoff, s.yoff, &overlayPlane, s.flags & WITH_ALPHA ? &alphaPlane : nullptr,
                           255, s.flags & 8, static_cast<float>(s.opacity) / 255.0f);
        pm_close(in);
        pm_close(out);
    });
    if (!completed) return 0;
    const bool readBack = runGuarded([&] {
        pm_file* in = pm_openr(outPath.c_str());
        jpeg_patch patch;
        image_header header;
        jpegpatch_readinit(in, &header, &patch);
        pm_close(in);
        if (header.cols != jpegCols || header.rows != jpegRows) {
            std::fprintf(stderr, "the output is %d x %d, the input %d x %d\n", header.cols, header.rows, jpegCols,
                         jpegRows);
            std::abort();
        }
    });
    if (!readBack) {
        std::fprintf(stderr, "a successful run wrote a JPEG that does not read back\n");
        std::abort();
    }
    return 0;
}
