// fuzz_reader.cpp: fuzz target for the image readers of every container. The
// input is one file; it is read as the tool reads the overlay (whole, any
// container, with its alpha channel), as it reads an alpha map (whole, any
// grey image), and as it streams the underlying image (header, then row by
// row, converted and written out again), up to a few images one after
// another in the same stream.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "imagelib/image.h"

namespace {

// Enough images in one stream to reach the between-images paths without
// letting a long input of tiny images dominate the run time.
constexpr int MAX_IMAGES_PER_STREAM = 4;

struct RowDeleter {
    void operator()(void* row) const { pm_freerow(row); }
};

struct ArrayDeleter {
    void operator()(void* array) const { pnm_freearray(array, 0); }
};

void readWhole(const std::string& path) {
    pm_file* in = pm_openr(path.c_str());
    image_header header;
    pnm_pixel** pixels;
    pnm_sample** alpha;
    image_readwhole(in, &header, &pixels, &alpha);
    std::unique_ptr<pnm_pixel*, ArrayDeleter> image(pixels);
    std::unique_ptr<pnm_sample*, ArrayDeleter> alphaImage(alpha);
    pm_close(in);
    // What came back must hold what the header promised.
    const pnm_sample maxval = header.maxval;
    if (maxval < 1 || maxval > PNM_MAXMAXVAL || header.cols < 0 || header.rows < 0) std::abort();
    if (header.hasAlpha != (alpha != nullptr)) std::abort();
    if (header.cols > 0)
        for (int r = 0; r < header.rows; ++r)
            for (int c = 0; c < header.cols; ++c) {
                const pnm_pixel& p = image.get()[r][c];
                if (p.r > maxval || p.g > maxval || p.b > maxval) std::abort();
                if (alpha && alpha[r][c] > maxval) std::abort();
            }
}

void readGraymap(const std::string& path) {
    pm_file* in = pm_openr(path.c_str());
    image_header header;
    std::unique_ptr<pnm_sample*, ArrayDeleter> image(image_readgrey(in, &header));
    pm_close(in);
    if (header.cols > 0)
        for (int r = 0; r < header.rows; ++r)
            for (int c = 0; c < header.cols; ++c)
                if (image.get()[r][c] > header.maxval) std::abort();
}

// Streams each image through row buffers, converted to the largest maxval
// (the widest conversion the compositor makes), into a raw pixmap or, for an
// image with alpha, a PAM image with alpha.
void streamRows(const std::string& path, const std::string& outPath) {
    pm_file* in = pm_openr(path.c_str());
    pm_file* out = pm_openw(outPath.c_str());
    for (int image = 0; image < MAX_IMAGES_PER_STREAM; ++image) {
        if (image > 0) {
            bool eof;
            image_nextimage(in, &eof);
            if (eof) break;
        }
        image_header header;
        image_readinit(in, &header);
        std::unique_ptr<pnm_pixel, RowDeleter> row(
            static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(header.cols), sizeof(pnm_pixel))));
        std::unique_ptr<pnm_sample, RowDeleter> alpha(
            static_cast<pnm_sample*>(pm_allocrow(static_cast<std::size_t>(header.cols), sizeof(pnm_sample))));
        image_header outHeader = header;
        outHeader.container = header.hasAlpha ? IMAGE_CONTAINER_PAM : IMAGE_CONTAINER_PNM;
        outHeader.format = PNM_FORMAT_PPM_RAW;
        outHeader.maxval = PNM_MAXMAXVAL;
        image_writeoptions options;
        options.metadata = image_metadataof(in);
        image_writeinit(out, &outHeader, &options);
        const int streamed = header.cols == 0 ? 0 : header.rows;
        for (int r = 0; r < streamed; ++r) {
            image_readrow(in, &header, row.get(), header.hasAlpha ? alpha.get() : nullptr);
            pnm_promoteformatrow(row.get(), header.cols, header.maxval, header.format, PNM_MAXMAXVAL,
                                 PNM_FORMAT_PPM_RAW);
            if (header.hasAlpha)
                pnm_rescalesamples(alpha.get(), static_cast<std::size_t>(header.cols), header.maxval, PNM_MAXMAXVAL);
            image_writerow(out, &outHeader, row.get(), header.hasAlpha ? alpha.get() : nullptr);
        }
        image_readend(in, &header);
        image_writeend(out, &outHeader);
    }
    pm_close(in);
    pm_close(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    const std::string path = scratchDir() + "/image";
    const std::string outPath = scratchDir() + "/streamed.ppm";
    writeScratchFile(path, data, size);
    runGuarded([&] { readWhole(path); });
    runGuarded([&] { readGraymap(path); });
    runGuarded([&] { streamRows(path, outPath); });
    return 0;
}
