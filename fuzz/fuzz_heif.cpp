// fuzz_heif.cpp: fuzz target for the HEIF container (HEIC and AVIF). The
// input is one file: its boxes are walked as the reader walks them before
// decoding (heif_boxes.h), then it is read whole through image.h as the
// tool reads an overlay, and, when it is small, written again as AVIF and
// HEIC and read back, so that the writer sees whatever the reader gives.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "imagelib/heif/heif_boxes.h"
#include "imagelib/image.h"

namespace {

// Images up to this many pixels are encoded again: a few milliseconds each.
constexpr long long MAX_PIXELS_REWRITTEN = 256;

struct ArrayDeleter {
    void operator()(void* array) const { pnm_freearray(array, 0); }
};

void rewrite(const std::string& path, const image_header& header, pnm_pixel** pixels, pnm_sample** alpha,
             const image_metadata* metadata, int container) {
    image_header out = header;
    out.container = container;
    out.format = pnm_formattype(header.format) == PNM_TYPE_PPM ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    out.maxval = 255;
    pm_file* file = pm_openw(path.c_str());
    image_writeoptions options;
    options.heifQuality = 50;
    options.metadata = metadata;
    image_writeinit(file, &out, &options);
    std::unique_ptr<pnm_pixel[]> row(new pnm_pixel[static_cast<std::size_t>(header.cols)]);
    std::unique_ptr<pnm_sample[]> rowAlpha(new pnm_sample[static_cast<std::size_t>(header.cols)]);
    for (int r = 0; r < header.rows; ++r) {
        for (int c = 0; c < header.cols; ++c) {
            const pnm_pixel& p = pixels[r][c];
            const auto to8 = [&](pnm_sample v) {
                return static_cast<pnm_sample>((v * 255u + header.maxval / 2) / header.maxval);
            };
            row[c] = {to8(p.r), to8(p.g), to8(p.b)};
            if (alpha) rowAlpha[c] = to8(alpha[r][c]);
        }
        image_writerow(file, &out, row.get(), alpha ? rowAlpha.get() : nullptr);
    }
    image_writeend(file, &out);
    pm_close(file);
    // What was written must read again, at the same size.
    pm_file* back = pm_openr(path.c_str());
    image_header again;
    pnm_pixel** pixelsAgain;
    pnm_sample** alphaAgain;
    image_readwhole(back, &again, &pixelsAgain, &alphaAgain);
    pnm_freearray(pixelsAgain, 0);
    if (alphaAgain) pnm_freearray(alphaAgain, 0);
    pm_close(back);
    if (again.cols != header.cols || again.rows != header.rows || again.hasAlpha != header.hasAlpha) std::abort();
}

void readAndRewrite(const std::string& path) {
    pm_file* in = pm_openr(path.c_str());
    image_header header;
    pnm_pixel** pixels;
    pnm_sample** alpha;
    image_readwhole(in, &header, &pixels, &alpha);
    std::unique_ptr<pnm_pixel*, ArrayDeleter> image(pixels);
    std::unique_ptr<pnm_sample*, ArrayDeleter> alphaImage(alpha);
    const image_metadata metadata = *image_metadataof(in);
    pm_close(in);
    // Any container is read (the regression inputs of every target are
    // replayed through this one); only a HEIF image goes on.
    if (header.container != IMAGE_CONTAINER_HEIF && header.container != IMAGE_CONTAINER_AVIF) return;
    if (header.maxval != 255 && header.maxval != 65535) std::abort();
    if (header.hasAlpha != (alpha != nullptr)) std::abort();
    for (int r = 0; r < header.rows; ++r)
        for (int c = 0; c < header.cols; ++c) {
            const pnm_pixel& p = pixels[r][c];
            if (p.r > header.maxval || p.g > header.maxval || p.b > header.maxval) std::abort();
            if (alpha && alpha[r][c] > header.maxval) std::abort();
        }
    if (static_cast<long long>(header.cols) * header.rows > MAX_PIXELS_REWRITTEN) return;
    rewrite(scratchDir() + "/again.avif", header, pixels, alpha, &metadata, IMAGE_CONTAINER_AVIF);
    rewrite(scratchDir() + "/again.heic", header, pixels, alpha, &metadata, IMAGE_CONTAINER_HEIF);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    heif_layout layout;
    heif_readlayout(data, size, &layout);
    if (!layout.found && (layout.tiles != 0 || layout.tilePixels != 0)) std::abort();
    const std::string path = scratchDir() + "/image.heic";
    writeScratchFile(path, data, size);
    runGuarded([&] { readAndRewrite(path); });
    return 0;
}
