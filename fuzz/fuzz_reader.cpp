// fuzz_reader.cpp: fuzz target for the image reader. The input is one file;
// it is read as the tool reads the overlay (whole, any format), as it reads an
// alpha map (whole, graymap or bitmap), and as it streams the underlying image
// (header, then row by row, converted and written out again), up to a few
// images one after another in the same stream.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "imagelib/pnm.h"

namespace {

// Enough images in one stream to reach the between-images paths without
// letting a long input of tiny images dominate the run time.
constexpr int MAX_IMAGES_PER_STREAM = 4;

struct RowBufferReleaser {
    void operator()(pnm_rowbuffer* buffer) const { pnm_freerowbuffer(buffer); }
};

struct ArrayDeleter {
    void operator()(void* array) const { pnm_freearray(array, 0); }
};

void readWhole(const std::string& path) {
    pm_file* in = pm_openr(path.c_str());
    int cols, rows, format;
    pnm_sample maxval;
    std::unique_ptr<pnm_pixel*, ArrayDeleter> image(pnm_readpnm(in, &cols, &rows, &maxval, &format));
    pm_close(in);
    // What came back must hold what the header promised.
    if (maxval < 1 || maxval > PNM_MAXMAXVAL || cols < 0 || rows < 0) std::abort();
    if (cols > 0)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const pnm_pixel& p = image.get()[r][c];
                if (p.r > maxval || p.g > maxval || p.b > maxval) std::abort();
            }
}

void readGraymap(const std::string& path) {
    pm_file* in = pm_openr(path.c_str());
    int cols, rows;
    pnm_sample maxval;
    std::unique_ptr<pnm_sample*, ArrayDeleter> image(pgm_readpgm(in, &cols, &rows, &maxval));
    pm_close(in);
    if (cols > 0)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (image.get()[r][c] > maxval) std::abort();
}

// Streams each image through a growing row buffer, as the compositor does,
// into a raw pixmap at the largest maxval, the widest conversion it makes.
void streamRows(const std::string& path, const std::string& outPath) {
    pm_file* in = pm_openr(path.c_str());
    pm_file* out = pm_openw(outPath.c_str());
    pnm_rowbuffer row = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> held(&row);
    for (int image = 0; image < MAX_IMAGES_PER_STREAM; ++image) {
        int cols, rows, format;
        pnm_sample maxval;
        pnm_readpnminit(in, &cols, &rows, &maxval, &format);
        pnm_writepnminit(out, cols, rows, PNM_MAXMAXVAL, PNM_FORMAT_PPM_RAW, 0);
        const int streamed = cols == 0 ? 0 : rows;
        for (int r = 0; r < streamed; ++r) {
            pnm_readrowbuffer(in, &row, cols, maxval, format);
            if (row.capacity < static_cast<std::size_t>(cols)) std::abort();
            pnm_promoteformatrow(row.pixels, cols, maxval, format, PNM_MAXMAXVAL, PNM_FORMAT_PPM_RAW);
            pnm_writepnmrow(out, row.pixels, cols, PNM_MAXMAXVAL, PNM_FORMAT_PPM_RAW, 0);
        }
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
