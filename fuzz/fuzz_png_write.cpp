// fuzz_png_write.cpp: fuzz target for the PNG writer's image data: the
// filters, the choice between them and the deflates of every level. The
// input's last bytes choose the level, the colour type, the depth, the width
// and whether the image runs past one compression segment (then it is written
// twice, deflated on the caller's thread alone and on two workers, and the
// two files must be the same bytes); its other bytes, repeated, are the
// samples. Every image written must read back through libpng to the same
// pixels: any difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "imagelib/image.h"
#include "imagelib/png/png_deflate.h"

namespace {

// The widest image, and the rows of one that stays within a segment.
constexpr int MAX_COLS = 512;
constexpr int MAX_ROWS = 64;
// Raw bytes that make two segments (a segment is 1 MiB).
constexpr std::size_t TWO_SEGMENTS = (1u << 20) + (1u << 16);

struct Picture {
    image_header header;
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;
};

void write(const std::string& path, const Picture& p, int level) {
    image_writeoptions options;
    options.pngCompression = level;
    pm_file* file = pm_openw(path.c_str());
    image_writeinit(file, &p.header, &options);
    const std::size_t cols = static_cast<std::size_t>(p.header.cols);
    for (int r = 0; r < p.header.rows; ++r)
        image_writerow(file, &p.header, p.pixels.data() + r * cols,
                       p.header.hasAlpha ? p.alpha.data() + r * cols : nullptr);
    image_writeend(file, &p.header);
    pm_close(file);
}

void readBackExactly(const std::string& path, const Picture& p) {
    pm_file* file = pm_openr(path.c_str());
    image_header h;
    image_readinit(file, &h);
    if (h.cols != p.header.cols || h.rows != p.header.rows || h.maxval != p.header.maxval ||
        h.hasAlpha != p.header.hasAlpha)
        std::abort();
    const std::size_t cols = static_cast<std::size_t>(h.cols);
    std::vector<pnm_pixel> row(cols);
    std::vector<pnm_sample> alpha(cols);
    for (int r = 0; r < h.rows; ++r) {
        image_readrow(file, &h, row.data(), h.hasAlpha ? alpha.data() : nullptr);
        for (std::size_t c = 0; c < cols; ++c) {
            const pnm_pixel& want = p.pixels[r * cols + c];
            if (row[c].r != want.r || row[c].g != want.g || row[c].b != want.b) std::abort();
            if (h.hasAlpha && alpha[c] != p.alpha[r * cols + c]) std::abort();
        }
    }
    image_readend(file, &h);
    pm_close(file);
}

std::string contentsOf(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TailReader tail{data, size};
    const std::uint8_t flags = tail.byte();
    const int level = tail.byte() % 10;
    int cols = static_cast<int>(tail.u16() % MAX_COLS) + 1;
    const bool colour = flags & 1, sixteen = flags & 2, hasAlpha = flags & 4;
    // Two segments take a while at the slowest levels: only up to 7.
    const bool twoSegments = (flags & 8) && level <= 7;
    // Two segments of rows of one byte would be over a million rows, more
    // than the reader takes back: such an image is two bytes wide at least.
    if (twoSegments && cols < 2) cols = 2;
    Picture p;
    p.header.container = IMAGE_CONTAINER_PNG;
    p.header.format = colour ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    p.header.maxval = sixteen ? 65535 : 255;
    p.header.hasAlpha = hasAlpha;
    p.header.cols = cols;
    const std::size_t bytesPerPixel = ((colour ? 3 : 1) + (hasAlpha ? 1 : 0)) * (sixteen ? 2 : 1);
    const std::size_t rowBytes = bytesPerPixel * static_cast<std::size_t>(cols);
    p.header.rows = twoSegments ? static_cast<int>(TWO_SEGMENTS / rowBytes + 1)
                                : static_cast<int>(std::min<std::size_t>(tail.size / rowBytes + 1, MAX_ROWS));
    // The samples: the input's bytes over and over (zeros without any).
    std::size_t at = 0;
    auto next = [&]() -> pnm_sample {
        pnm_sample v = 0;
        for (int k = 0; k < (sixteen ? 2 : 1); ++k) {
            v = static_cast<pnm_sample>(v << 8 | (tail.size ? data[at] : 0));
            if (tail.size && ++at == tail.size) at = 0;
        }
        return v;
    };
    const std::size_t pixels = static_cast<std::size_t>(cols) * static_cast<std::size_t>(p.header.rows);
    for (std::size_t i = 0; i < pixels; ++i) {
        pnm_pixel px;
        px.r = next();
        px.g = colour ? next() : px.r;
        px.b = colour ? next() : px.r;
        p.pixels.push_back(px);
        if (hasAlpha) p.alpha.push_back(next());
    }
    const std::string first = scratchDir() + "/a.png", second = scratchDir() + "/b.png";
    const bool written = runGuarded([&] {
        write(first, p, level);
        readBackExactly(first, p);
    });
    if (!written) std::abort();  // a valid picture must always be written and read
    if (twoSegments) {
        pngdeflate_setworkers(0);
        runGuarded([&] { write(second, p, level); });
        pngdeflate_setworkers(2);
        if (contentsOf(first) != contentsOf(second)) std::abort();
    }
    return 0;
}
