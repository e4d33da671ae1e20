// growing_buffers_test.cpp: the buffers that grow with the data read, in
// process: a growing row reads what a full-width row reads, in every format;
// after a file that ends early it holds about what the file held, not what
// its header claimed; and image arrays keep every row apart and intact, over
// many blocks and many rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "library_io.h"
#include "tool_runner.h"

namespace {

// Wider than the stream buffer in every raw format and than a plain row's
// stretch of pixels, so that gathering and growth both happen.
constexpr int WIDE = 400000;

struct Unwound {};
[[noreturn]] void unwind() { throw Unwound{}; }

// Runs body with pm_error unwinding instead of exiting; true when it failed.
// The library is reset afterwards, which releases the files a failure left
// open.
template <typename Body>
bool failsWith(Body body) {
    pm_setexithandler(unwind);
    bool failed = false;
    try {
        body();
    } catch (const Unwound&) {
        failed = true;
    }
    pm_resetstate();
    pm_setexithandler(nullptr);
    return failed;
}

// An image of cols x rows whose samples vary along the row, between rows
// and between channels, up to maxval.
Image patterned(int format, int cols, int rows, pnm_sample maxval) {
    Image im;
    im.cols = cols;
    im.rows = rows;
    im.maxval = maxval;
    im.format = format;
    const bool colour = pnm_formattype(format) == PNM_TYPE_PPM;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const std::uint64_t i = static_cast<std::uint64_t>(r) * 7919 + static_cast<std::uint64_t>(c) * 31;
            const pnm_sample v = static_cast<pnm_sample>(i % (maxval + 1));
            im.pixels.push_back(colour ? pnm_pixel{v, static_cast<pnm_sample>((i / 3) % (maxval + 1)),
                                                   static_cast<pnm_sample>((i * 5 + 1) % (maxval + 1))}
                                       : pnm_pixel{v, v, v});
        }
    return im;
}

std::string tempFileWith(const std::string& bytes) {
    const std::string path = makeTempDir() + "/image";
    writeFile(path, bytes);
    return path;
}

struct FormatCase {
    int format;
    pnm_sample maxval;
};

const FormatCase FORMATS[] = {
    {PNM_FORMAT_PBM_PLAIN, 1},   {PNM_FORMAT_PBM_RAW, 1},     {PNM_FORMAT_PGM_PLAIN, 1000},
    {PNM_FORMAT_PGM_RAW, 200},   {PNM_FORMAT_PGM_RAW, 255},   {PNM_FORMAT_PGM_RAW, 65535},
    {PNM_FORMAT_PPM_PLAIN, 255}, {PNM_FORMAT_PPM_RAW, 254},   {PNM_FORMAT_PPM_RAW, 1000},
};

// Row by row into one growing buffer, from empty, the rows are the image's.
TEST(GrowingRow, ReadsWhatTheImageHolds) {
    for (const FormatCase& f : FORMATS) {
        SCOPED_TRACE(f.format);
        SCOPED_TRACE(f.maxval);
        // A narrow row after the wide ones: a large buffer is used as it is.
        const Image wide = patterned(f.format, WIDE, 2, f.maxval);
        const Image narrow = patterned(f.format, 3, 2, f.maxval);
        pm_file* file = pm_openr(tempFileWith(writeImageBytes(wide) + writeImageBytes(narrow)).c_str());
        pnm_rowbuffer row = {};
        for (const Image* im : {&wide, &narrow}) {
            int cols, rows, format;
            pnm_sample maxval;
            pnm_readpnminit(file, &cols, &rows, &maxval, &format);
            ASSERT_EQ(cols, im->cols);
            for (int r = 0; r < rows; ++r) {
                pnm_readrowbuffer(file, &row, cols, maxval, format);
                ASSERT_GE(row.capacity, static_cast<std::size_t>(cols));
                const pnm_pixel* expected = im->pixels.data() + static_cast<std::size_t>(r) * cols;
                ASSERT_TRUE(std::equal(expected, expected + cols, row.pixels)) << "row " << r;
            }
        }
        EXPECT_GE(row.capacity, static_cast<std::size_t>(WIDE));
        pnm_freerowbuffer(&row);
        EXPECT_EQ(row.pixels, nullptr);
        EXPECT_EQ(row.capacity, 0u);
        pm_close(file);
    }
}

// Raw rows as bytes into a growing buffer are the bytes of the file.
TEST(GrowingRow, RawBytesAreTheFilesBytes) {
    for (const FormatCase& f : FORMATS) {
        if (!pnm_formatisraw(f.format)) continue;
        SCOPED_TRACE(f.format);
        SCOPED_TRACE(f.maxval);
        const std::string bytes = writeImageBytes(patterned(f.format, WIDE, 3, f.maxval));
        pm_file* file = pm_openr(tempFileWith(bytes).c_str());
        int cols, rows, format;
        pnm_sample maxval;
        pnm_readpnminit(file, &cols, &rows, &maxval, &format);
        const std::size_t n = pnm_rawrowbytes(cols, maxval, format);
        const std::size_t rasterStart = bytes.size() - n * static_cast<std::size_t>(rows);
        pnm_bytebuffer row = {};
        for (int r = 0; r < rows; ++r) {
            pnm_readrawrowbuffer(file, &row, cols, maxval, format);
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(row.bytes), n), bytes.substr(rasterStart + r * n, n))
                << "row " << r;
        }
        pnm_freebytebuffer(&row);
        pm_close(file);
    }
}

// A header that claims a width of 2147483647 over a few hundred thousand
// pixels of data: the read fails, and the buffer holds about what arrived
// (twice it at most, and a stretch or a step more), not the claim.
TEST(GrowingRow, FollowsTheDataOfAFileThatEndsEarly) {
    std::string plainSamples;
    for (int i = 0; i < 300000; ++i) plainSamples += "7 ";
    const struct {
        const char* name;
        std::string header;
        std::string raster;  // what there is of the first row
        std::size_t pixelsRead;
    } cases[] = {
        {"plain graymap", "P2\n2147483647 1\n255\n", plainSamples, 300000},
        {"plain bitmap", "P1\n2147483647 1\n", std::string(300000, '1'), 300000},
        {"raw pixmap", "P6\n2147483647 1\n255\n", std::string(3000000, 'x'), 1000000},
        {"raw pixmap at maxval 254", "P6\n2147483647 1\n254\n", std::string(3000000, 'x'), 1000000},
        {"raw bitmap", "P4\n2147483647 1\n", std::string(3000000, 'x'), 24000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& raster = c.raster;
        const std::size_t pixels = c.pixelsRead;
        const std::string path = tempFileWith(c.header + raster);
        pnm_rowbuffer row = {};
        EXPECT_TRUE(failsWith([&] {
            pm_file* file = pm_openr(path.c_str());
            int cols, rows, format;
            pnm_sample maxval;
            pnm_readpnminit(file, &cols, &rows, &maxval, &format);
            pnm_readrowbuffer(file, &row, cols, maxval, format);
        }));
        // A raw row is decoded only once all its bytes are there, so its
        // pixels never grew; a plain one grew a stretch at a time.
        EXPECT_LE(row.capacity, 2 * pixels + (1 << 15));
        pnm_freerowbuffer(&row);

        if (c.header[1] < '4') continue;
        pnm_bytebuffer bytes = {};
        EXPECT_TRUE(failsWith([&] {
            pm_file* file = pm_openr(path.c_str());
            int cols, rows, format;
            pnm_sample maxval;
            pnm_readpnminit(file, &cols, &rows, &maxval, &format);
            pnm_readrawrowbuffer(file, &bytes, cols, maxval, format);
        }));
        EXPECT_GE(bytes.capacity, raster.size());
        EXPECT_LE(bytes.capacity, 2 * raster.size() + (2 << 20));
        pnm_freebytebuffer(&bytes);
    }
}

// Every row of an array is its own: rows filled with their own pattern read
// back intact, over many blocks (a large image) and many rows (a tall,
// narrow one), for every element size the readers and the tool use.
TEST(ImageArray, RowsStayApartAndZeroed) {
    const struct {
        int cols, rows;
        std::size_t size;
    } cases[] = {
        {1, 300000, sizeof(pnm_pixel)}, {1, 300000, sizeof(pnm_sample)}, {3, 5000, 1},
        {9000, 700, sizeof(pnm_pixel)}, {100000, 3, sizeof(pnm_sample)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " of " + std::to_string(c.size));
        unsigned char** rows = static_cast<unsigned char**>(pnm_allocarray(c.cols, c.rows, c.size));
        const std::size_t bytes = static_cast<std::size_t>(c.cols) * c.size;
        bool zeroed = true;
        for (int r = 0; r < c.rows; ++r) {
            for (std::size_t i = 0; i < bytes; ++i) zeroed = zeroed && rows[r][i] == 0;
            for (std::size_t i = 0; i < bytes; ++i) rows[r][i] = static_cast<unsigned char>(r * 13 + i);
        }
        EXPECT_TRUE(zeroed);
        bool intact = true;
        for (int r = 0; r < c.rows; ++r)
            for (std::size_t i = 0; i < bytes; ++i)
                intact = intact && rows[r][i] == static_cast<unsigned char>(r * 13 + i);
        EXPECT_TRUE(intact);
        pnm_freearray(rows, c.rows);
    }
    // Without columns there are no rows to index.
    pnm_freearray(pnm_allocarray(0, 2147483647, sizeof(pnm_pixel)), 2147483647);
    pnm_freearray(nullptr, 0);
}

// An image read whole over several blocks, and one over many more rows than
// the row table starts with, as a graymap and as pixels.
TEST(ImageArray, ImagesReadWholeAreIntact) {
    const Image cases[] = {
        patterned(PNM_FORMAT_PPM_RAW, 3000, 1000, 255),
        patterned(PNM_FORMAT_PGM_RAW, 1, 200000, 65535),
        patterned(PNM_FORMAT_PBM_RAW, 2, 5000, 1),
    };
    for (const Image& im : cases) {
        SCOPED_TRACE(std::to_string(im.cols) + "x" + std::to_string(im.rows));
        const std::string path = tempFileWith(writeImageBytes(im));
        pm_file* file = pm_openr(path.c_str());
        EXPECT_EQ(readNextImage(file), im);
        pm_close(file);
        if (pnm_formattype(im.format) == PNM_TYPE_PPM) continue;
        file = pm_openr(path.c_str());
        int cols, rows;
        pnm_sample maxval;
        pnm_sample** samples = pgm_readpgm(file, &cols, &rows, &maxval);
        pm_close(file);
        bool same = true;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                same = same && samples[r][c] == im.pixels[static_cast<std::size_t>(r) * cols + c].r;
        EXPECT_TRUE(same);
        pnm_freearray(samples, rows);
    }
}

// A file that ends in the middle of an image read whole releases what was
// taken (the sanitizer build checks for leaks) and names the row.
TEST(ImageArray, AnImageThatEndsEarlyIsReleased) {
    const std::string full = writeImageBytes(patterned(PNM_FORMAT_PPM_RAW, 3000, 1000, 255));
    const std::string path = tempFileWith(full.substr(0, full.size() / 2));
    EXPECT_TRUE(failsWith([&] {
        pm_file* file = pm_openr(path.c_str());
        readNextImage(file);
    }));
}

}  // namespace
