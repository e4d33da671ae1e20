// fuzz_reader.cpp: fuzz target for the image readers of every container. The
// input is one file; it is read as the tool reads the overlay (whole, any
// container, with its alpha channel), as it reads an alpha map (whole, any
// grey image), and as it streams the underlying image (header, then row by
// row, converted and written out again), up to a few images one after
// another in the same stream. The streamed PNG's image data is read on a
// thread of its own however small the image, as a large one's is, so that
// both ways of reading it are fuzzed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "imagelib/image.h"
#include "imagelib/png/png_read.h"

namespace {

// Enough images in one stream to reach the between-images paths without
// letting a long input of tiny images dominate the run time.
constexpr int MAX_IMAGES_PER_STREAM = 4;

struct RowBufferReleaser {
    void operator()(pnm_rowbuffer* buffer) const { pnm_freerowbuffer(buffer); }
};

struct AlphaBufferReleaser {
    void operator()(image_alphabuffer* buffer) const { image_freealphabuffer(buffer); }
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

// Streams each image through growing row buffers, as the compositor does,
// converted to the largest maxval (the widest conversion the compositor
// makes), into a raw pixmap or, for an image with alpha, a PAM image with
// alpha.
void streamRows(const std::string& path, const std::string& outPath) {
    pm_file* in = pm_openr(path.c_str());
    pm_file* out = pm_openw(outPath.c_str());
    pnm_rowbuffer row = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> rowHeld(&row);
    image_alphabuffer alpha = {};
    std::unique_ptr<image_alphabuffer, AlphaBufferReleaser> alphaHeld(&alpha);
    for (int image = 0; image < MAX_IMAGES_PER_STREAM; ++image) {
        if (image > 0) {
            bool eof;
            image_nextimage(in, &eof);
            if (eof) break;
        }
        image_header header;
        image_readinit(in, &header);
        image_header outHeader = header;
        outHeader.container = header.hasAlpha ? IMAGE_CONTAINER_PAM : IMAGE_CONTAINER_PNM;
        outHeader.format = PNM_FORMAT_PPM_RAW;
        outHeader.maxval = PNM_MAXMAXVAL;
        image_writeoptions options;
        options.metadata = image_metadataof(in);
        image_writeinit(out, &outHeader, &options);
        const int streamed = header.cols == 0 ? 0 : header.rows;
        const std::size_t cols = static_cast<std::size_t>(header.cols);
        for (int r = 0; r < streamed; ++r) {
            image_readrowbuffer(in, &header, &row, header.hasAlpha ? &alpha : nullptr);
            if (row.capacity < cols || (header.hasAlpha && alpha.capacity < cols)) std::abort();
            pnm_promoteformatrow(row.pixels, header.cols, header.maxval, header.format, PNM_MAXMAXVAL,
                                 PNM_FORMAT_PPM_RAW);
            if (header.hasAlpha) pnm_rescalesamples(alpha.samples, cols, header.maxval, PNM_MAXMAXVAL);
            image_writerow(out, &outHeader, row.pixels, header.hasAlpha ? alpha.samples : nullptr);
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
    pngread_setreadahead(0);
    runGuarded([&] { streamRows(path, outPath); });
    pngread_setreadahead(PNG_READ_AHEAD_DEFAULT);
    return 0;
}
