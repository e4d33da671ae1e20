// pam_test.cpp: PAM (P7) images through the library's row interface
// in-process: every tuple type and sample width written and read back,
// the bytes the writer lays down, the header syntax the reader accepts, and
// several images on one stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/image.h"
#include "library_io.h"
#include "pam_bytes.h"
#include "tool_runner.h"

namespace {

// Builds small images in memory, sends them through the library's row calls by way of temporary
// files, and compares the result with a second description of the same image encoded by the test
// helpers. A generated image goes either to the library writer, whose bytes are checked against
// that encoder, or through the encoder to the library reader, whose rows are checked against the
// original. Pixels and alpha sit in flat row-major vectors, and the alpha vector stays empty when
// the header says there is no alpha. Within each image the library calls run in a fixed order:
// init, rows from the top, end.
struct RowImage {
    image_header header;
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;
};

// A 5 x 3 image with 0, 1, maxval - 1 and maxval among its samples and no
// two neighbouring samples alike, so that a transpose, a swapped channel, a
// misplaced alpha sample or a lost high byte shows.
RowImage testImage(bool colour, bool alpha, pnm_sample maxval) {
    RowImage im;
    im.header.container = IMAGE_CONTAINER_PAM;
    im.header.cols = 5;
    im.header.rows = 3;
    im.header.format = colour ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    im.header.maxval = maxval;
    im.header.hasAlpha = alpha;
    // Indexed by sample, not by pixel, so the extremes spread over channels: with colour and alpha
    // the first pixel is (maxval, 0, 1) with alpha maxval - 1, while in grey with alpha the first
    // pixel is maxval with alpha 0.
    const pnm_sample fixed[] = {maxval, 0, 1, maxval - 1};
    unsigned state = 977;
    auto next = [&](std::size_t i) -> pnm_sample {
        if (i < 4) return fixed[i];
        state = state * 1103515245u + 12345u;
        // The modulus is maxval + 1, so that maxval itself can occur. The seed is fixed, so each
        // call with the same arguments gives the same image.
        return (state >> 8) % (maxval + 1);
    };
    std::size_t i = 0;
    for (int p = 0; p < 15; ++p) {
        pnm_pixel px;
        px.r = next(i++);
        // Grey repeats the one sample in all three channels without advancing i, which keeps the
        // sample sequence equal to what a grey raster stores.
        px.g = colour ? next(i++) : px.r;
        px.b = colour ? next(i++) : px.r;
        im.pixels.push_back(px);
        if (alpha) im.alpha.push_back(next(i++));
    }
    return im;
}

// The same image as the test's own PAM encoder lays it out.
PamImage asPam(const RowImage& im) {
    const bool colour = pnm_formattype(im.header.format) == PNM_TYPE_PPM;
    PamImage pam;
    pam.cols = im.header.cols;
    pam.rows = im.header.rows;
    // Colour with alpha gives 3 + 1 = 4 samples a tuple, grey alone gives 1. This must agree with
    // the number of samples pushed per pixel below.
    pam.depth = (colour ? 3 : 1) + (im.header.hasAlpha ? 1 : 0);
    pam.maxval = im.header.maxval;
    pam.tupleType = std::string(colour ? "RGB" : "GRAYSCALE") + (im.header.hasAlpha ? "_ALPHA" : "");
    for (std::size_t p = 0; p < im.pixels.size(); ++p) {
        pam.samples.push_back(im.pixels[p].r);
        if (colour) {
            pam.samples.push_back(im.pixels[p].g);
            pam.samples.push_back(im.pixels[p].b);
        }
        if (im.header.hasAlpha) pam.samples.push_back(im.alpha[p]);
    }
    return pam;
}

// Writes im with the library and returns the file's bytes. The file is closed before it is read
// back, so no output is still waiting in a buffer.
std::string writeRows(const RowImage& im) {
    const std::string path = makeTempDir() + "/out.pam";
    pm_file* file = pm_openw(path.c_str());
    image_writeoptions options;
    image_writeinit(file, &im.header, &options);
    for (int r = 0; r < im.header.rows; ++r)
        image_writerow(file, &im.header, im.pixels.data() + r * im.header.cols,
                       im.header.hasAlpha ? im.alpha.data() + r * im.header.cols : nullptr);
    image_writeend(file, &im.header);
    pm_close(file);
    return readFile(path);
}

// Reads the next image of file whole through the row interface.
RowImage readRows(pm_file* file) {
    RowImage im;
    image_readinit(file, &im.header);
    // The header has to be read first, since it gives the sizes. The cast comes before the
    // multiplication so that the product is computed as size_t, not int.
    im.pixels.resize(static_cast<std::size_t>(im.header.cols) * im.header.rows);
    if (im.header.hasAlpha) im.alpha.resize(im.pixels.size());
    for (int r = 0; r < im.header.rows; ++r)
        image_readrow(file, &im.header, im.pixels.data() + r * im.header.cols,
                      im.header.hasAlpha ? im.alpha.data() + r * im.header.cols : nullptr);
    image_readend(file, &im.header);
    return im;
}

// Takes the bytes through a real file, because the reader works on an open pm_file. Only the first
// image in bytes is read.
RowImage readBytes(const std::string& bytes) {
    const std::string path = makeTempDir() + "/in";
    writeFile(path, bytes);
    pm_file* file = pm_openr(path.c_str());
    RowImage im = readRows(file);
    pm_close(file);
    return im;
}

// Uses EXPECT, not ASSERT, so one mismatch does not hide the others. Without alpha both alpha
// vectors must be empty.
void expectSameImage(const RowImage& got, const RowImage& want) {
    EXPECT_EQ(got.header.container, want.header.container);
    EXPECT_EQ(got.header.cols, want.header.cols);
    EXPECT_EQ(got.header.rows, want.header.rows);
    EXPECT_EQ(got.header.format, want.header.format);
    EXPECT_EQ(got.header.maxval, want.header.maxval);
    EXPECT_EQ(got.header.hasAlpha, want.header.hasAlpha);
    EXPECT_EQ(got.pixels, want.pixels);
    EXPECT_EQ(got.alpha, want.alpha);
}

struct RoundTrip {
    bool colour;
    bool alpha;
    pnm_sample maxval;
};

class PamRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The bytes are compared with the separate encoder as well as read back; a round trip alone would
// pass if writer and reader shared the same mistake, such as swapped bytes.
TEST_P(PamRoundTrip, WrittenBytesAndReadBack) {
    const RoundTrip& c = GetParam();
    const RowImage im = testImage(c.colour, c.alpha, c.maxval);
    const std::string bytes = writeRows(im);
    EXPECT_EQ(bytes, encodePam(asPam(im)));
    expectSameImage(readBytes(bytes), im);
}

// The maxvals 255 and 256 stand on either side of the change from one byte a sample to two. The
// generated names, such as RGB_ALPHA_maxval_300, use only letters, digits and underscores, as the
// framework requires, and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Table, PamRoundTrip,
                         ::testing::Values(RoundTrip{false, false, 1}, RoundTrip{false, false, 7},
                                           RoundTrip{false, false, 255}, RoundTrip{false, false, 256},
                                           RoundTrip{false, false, 65535}, RoundTrip{true, false, 1},
                                           RoundTrip{true, false, 255}, RoundTrip{true, false, 1000},
                                           RoundTrip{true, false, 65535}, RoundTrip{false, true, 1},
                                           RoundTrip{false, true, 100}, RoundTrip{false, true, 65535},
                                           RoundTrip{true, true, 3}, RoundTrip{true, true, 255},
                                           RoundTrip{true, true, 300}, RoundTrip{true, true, 65535}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             return std::string(info.param.colour ? "RGB" : "GRAYSCALE") +
                                    (info.param.alpha ? "_ALPHA" : "") + "_maxval_" +
                                    std::to_string(info.param.maxval);
                         });

TEST(PamRead, BlackAndWhiteIsABitmapWithWhiteOne) {
    PamImage pam{3, 2, 1, 1, "BLACKANDWHITE", {1, 0, 0, 1, 1, 0}};
    RowImage im = readBytes(encodePam(pam));
    EXPECT_EQ(im.header.format, PNM_FORMAT_PBM_RAW);
    EXPECT_EQ(im.header.maxval, 1u);
    EXPECT_FALSE(im.header.hasAlpha);
    const std::vector<pnm_pixel> want = {{1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}};
    EXPECT_EQ(im.pixels, want);

    // Samples alternate between value and alpha: 0, 1 is an opaque black pixel and 1, 0 a fully
    // transparent white one.
    PamImage withAlpha{2, 1, 2, 1, "BLACKANDWHITE_ALPHA", {0, 1, 1, 0}};
    im = readBytes(encodePam(withAlpha));
    EXPECT_EQ(im.header.format, PNM_FORMAT_PBM_RAW);
    EXPECT_TRUE(im.header.hasAlpha);
    EXPECT_EQ(im.pixels, (std::vector<pnm_pixel>{{0, 0, 0}, {1, 1, 1}}));
    EXPECT_EQ(im.alpha, (std::vector<pnm_sample>{1, 0}));
}

TEST(PamRead, HeaderSyntax) {
    // Every header below describes exactly these six one-byte samples: 3 x 2 x 1, 3 x 1 x 2 or 1 x
    // 2 x 3.
    const std::string raster = "\x01\x02\x03\x04\x05\x06";
    struct Case {
        const char* name;
        std::string header;
        int format;
        bool alpha;
    };
    const std::vector<Case> cases = {
        {"comments and blank lines",
         "P7\n# made by hand\nWIDTH 3\n\n  HEIGHT 2  \n#DEPTH 9\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
         PNM_FORMAT_PGM_RAW, false},
        {"lines ended by CR LF", "P7\r\nWIDTH 3\r\nHEIGHT 2\r\nDEPTH 1\r\nMAXVAL 255\r\nENDHDR\r\n", PNM_FORMAT_PGM_RAW,
         false},
        {"tabs between keyword and value", "P7\nWIDTH\t3\nHEIGHT\t2\nDEPTH\t1\nMAXVAL\t255\nENDHDR\n",
         PNM_FORMAT_PGM_RAW, false},
        {"fields in any order", "P7\nTUPLTYPE GRAYSCALE\nMAXVAL 255\nDEPTH 1\nHEIGHT 2\nWIDTH 3\nENDHDR\n",
         PNM_FORMAT_PGM_RAW, false},
        {"no tuple type, depth 2: grey and alpha", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n",
         PNM_FORMAT_PGM_RAW, true},
        {"no tuple type, depth 3: colour", "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n",
         PNM_FORMAT_PPM_RAW, false},
    };
    for (const Case& c : cases) {
        RowImage im = readBytes(c.header + raster);
        EXPECT_EQ(im.header.format, c.format) << c.name;
        EXPECT_EQ(im.header.hasAlpha, c.alpha) << c.name;
        EXPECT_EQ(im.header.cols * im.header.rows * (c.format == PNM_FORMAT_PPM_RAW ? 3 : 1) * (c.alpha ? 2 : 1), 6)
            << c.name;
        // The first sample is 1 only if the raster starts right after the ENDHDR line; taking the
        // LF of a CR LF ending as data would give 10 instead.
        EXPECT_EQ(im.pixels[0].r, 1u) << c.name;
    }
}

TEST(PamRead, ImagesOneAfterAnotherOnAStream) {
    const RowImage first = testImage(true, true, 255);
    const RowImage second = testImage(false, false, 65535);
    const std::string path = makeTempDir() + "/stream";
    // The two images differ in depth and sample width, so state kept from the first would spoil
    // the second. The newline at the end must not count as a further image.
    writeFile(path, encodePam(asPam(first)) + encodePam(asPam(second)) + "\n");
    pm_file* file = pm_openr(path.c_str());
    expectSameImage(readRows(file), first);
    // Starts as the opposite of the expected answer, so the check fails if the call leaves it
    // unset.
    bool eof = true;
    image_nextimage(file, &eof);
    EXPECT_FALSE(eof);
    expectSameImage(readRows(file), second);
    image_nextimage(file, &eof);
    EXPECT_TRUE(eof);
    pm_close(file);
}

TEST(PamWrite, BitmapTypeIsWrittenGrey) {
    RowImage im = testImage(false, false, 1);
    // Only the format changes; the samples are already 0 or 1 because maxval is 1. asPam treats
    // whatever is not PPM as grey, so it describes the image as GRAYSCALE.
    im.header.format = PNM_FORMAT_PBM_RAW;
    PamImage want = asPam(im);
    EXPECT_EQ(writeRows(im), encodePam(want));
    EXPECT_EQ(want.tupleType, "GRAYSCALE");
}

TEST(PamRead, WholeImageAndItsAlphaPlane) {
    const RowImage im = testImage(true, true, 1000);
    const std::string path = makeTempDir() + "/in.pam";
    writeFile(path, encodePam(asPam(im)));
    pm_file* file = pm_openr(path.c_str());
    image_header header;
    pnm_pixel** pixels;
    pnm_sample** alpha;
    image_readwhole(file, &header, &pixels, &alpha);
    pm_close(file);
    // Stops the test here, since the loop below would otherwise dereference a null pointer.
    ASSERT_NE(alpha, nullptr);
    for (int r = 0; r < header.rows; ++r)
        for (int c = 0; c < header.cols; ++c) {
            // The library returns an array of rows while the test image is flat: row 1, column 2
            // is compared with index 1 * 5 + 2 = 7.
            EXPECT_EQ(pixels[r][c], im.pixels[r * header.cols + c]);
            EXPECT_EQ(alpha[r][c], im.alpha[r * header.cols + c]);
        }
    // The caller owns both arrays, which outlive the closed file, and freeing them takes the row
    // count.
    pnm_freearray(pixels, header.rows);
    pnm_freearray(alpha, header.rows);
}

}  // namespace
