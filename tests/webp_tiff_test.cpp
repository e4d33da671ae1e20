// webp_tiff_test.cpp: the WebP and TIFF containers. Files that libtiff and
// libwebp make read to exactly the samples they hold (or, for lossy data,
// exactly what the libraries decode), for every type, depth, compression and
// layout; outputs decode, with those libraries, to exactly the tool's PAM
// output of the same run (lossy WebP: to within the quality libwebp's own
// encode of that result reaches); the metadata travels; a tall TIFF is read
// in little memory; and the choices made for what a container cannot do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/image.h"
#include "pam_bytes.h"
#include "tool_runner.h"
#include "webp_tiff_io.h"

using namespace std::string_literals;

namespace {

// Thrown in place of leaving the process, so that an error raised inside the library unwinds to
// GoogleTest, which reports the test as failed and goes on to the next one.
struct PmErrorThrown {};
// Installed with pm_setexithandler. It is declared to never return, and it keeps that promise by
// throwing.
[[noreturn]] void throwOnError() { throw PmErrorThrown{}; }

// An image as read through image.h: its header, pixels and alpha samples.
struct Read {
    image_header header;
    std::vector<pnm_pixel> pixels;
    // Stays empty when the header has no alpha; otherwise it holds one sample per pixel, in step
    // with pixels.
    std::vector<pnm_sample> alpha;
};

// Reads a whole image through the calls a client of image.h makes: open, header, one row at a time
// from the top, end, close. The rows are joined into flat vectors, so pixel (c, r) is at r * cols
// + c. The last two calls put the library's global state back, so one test's handler does not
// carry over into the next.
Read readThroughLibrary(const std::string& path) {
    pm_setexithandler(throwOnError);
    Read out;
    pm_file* file = pm_openr(path.c_str());
    image_readinit(file, &out.header);
    // The row buffers can only be sized here, after image_readinit has filled in the width.
    std::vector<pnm_pixel> row(static_cast<std::size_t>(out.header.cols));
    std::vector<pnm_sample> alpha(static_cast<std::size_t>(out.header.cols));
    for (int r = 0; r < out.header.rows; ++r) {
        // An alpha buffer is passed for every image, with or without alpha; the test of hasAlpha
        // below decides whether its contents are kept.
        image_readrow(file, &out.header, row.data(), alpha.data());
        out.pixels.insert(out.pixels.end(), row.begin(), row.end());
        if (out.header.hasAlpha) out.alpha.insert(out.alpha.end(), alpha.begin(), alpha.end());
    }
    image_readend(file, &out.header);
    pm_close(file);
    pm_setexithandler(nullptr);
    pm_resetstate();
    return out;
}

// At 1 bit a row is four whole bytes and 5 bits over, and at 2 bits nine bytes and 2 bits, so a
// reader that forgets the padding at the end of a row goes wrong from the second row on.
constexpr int COLS = 37;  // neither a whole number of 16-pixel tiles nor of bytes at 1 bit
constexpr int ROWS = 21;  // a last strip of one row, a last row of tiles of 5

// Distinct, asymmetric stored samples below 2^bits.
std::vector<unsigned> storedSamples(int bits, int spp) {
    std::vector<unsigned> s;
    const unsigned modulus = 1u << bits;
    // The i / 5 term breaks the plain alternation that an odd multiplier gives at 1 bit: samples 0
    // to 4 are 0,1,0,1,0 and sample 5 is 0 again. At 8 bits the first four are 0, 239, 222 and
    // 205. Values must repeat once there are more samples than 2^bits. The largest i here is 3107,
    // so the product does not overflow.
    for (unsigned i = 0; i < static_cast<unsigned>(COLS * ROWS * spp); ++i) s.push_back((i * 7919u + i / 5) % modulus);
    return s;
}

struct TiffCase {
    const char* name;
    TiffLayout layout;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

// Builds a palette image layout whose colour map is one of three kinds, which the reader has to
// tell apart by looking at the entries alone. The map is laid out as TIFF has it: 2^bits reds,
// then as many greens, then as many blues.
TiffLayout paletteLayout(int bits, int compression, int kind) {
    TiffLayout l = tiffLayout(PHOTOMETRIC_PALETTE, bits, 1, -1, compression);
    const int n = 1 << bits;
    for (int i = 0; i < 3 * n; ++i) {
        // Entry 0 is 11 and entry 1 is 48. For entry 1, kind 0 stores 48, kind 1 stores 48 * 257 =
        // 12336 (0x3030, the same byte twice) and kind 2 stores 48 * 251 + 3 = 12051 (0x2F13, two
        // different bytes). The largest possible kind 2 value is 64008, so the cast to 16 bits
        // loses nothing.
        const unsigned v = static_cast<unsigned>(i * 37 + 11) % 256;
        // 0: 8-bit values; 1: 8-bit values repeated in both bytes; 2: 16-bit.
        l.colourMap.push_back(static_cast<std::uint16_t>(kind == 0 ? v : kind == 1 ? v * 257 : v * 251 + 3));
    }
    return l;
}

class TiffRead : public ::testing::TestWithParam<TiffCase> {};

// The stored samples read as the documented rules say: MinIsWhite
// inverted, palette entries looked up (at 8 bits where the map allows),
// associated alpha divided out, unspecified extra samples dropped.
TEST_P(TiffRead, SamplesAsStored) {
    // The file is written from known stored samples and read back through image.h; the expected
    // header and pixels are then worked out here from the layout and those same samples, not taken
    // from another decoder.
    const TiffLayout& l = GetParam().layout;
    const std::string path = makeTempDir() + "/in.tif";
    const std::vector<unsigned> stored = storedSamples(l.bits, l.spp);
    writeTiff(path, l, COLS, ROWS, stored);
    const Read got = readThroughLibrary(path);

    const bool colour = l.photometric == PHOTOMETRIC_RGB;
    // An extra of -1 or EXTRASAMPLE_UNSPECIFIED matches neither constant, so such a layout must
    // read as having no alpha.
    const bool alpha = l.extra == EXTRASAMPLE_ASSOCALPHA || l.extra == EXTRASAMPLE_UNASSALPHA;
    // For anything but a palette the maxval follows the stored depth: 1 at 1 bit, 15 at 4 bits,
    // 65535 at 16 bits.
    unsigned maxval = (1u << l.bits) - 1;
    int paletteShift = 0;
    // With a palette the maxval comes from the map's entries, not from the depth of the indices,
    // so a 1-bit palette image can read at 255 or 65535. One entry that breaks a pattern is enough
    // to rule it out for the whole map.
    if (!l.colourMap.empty()) {
        bool eight = true, doubled = true;
        for (std::uint16_t v : l.colourMap) {
            eight = eight && v < 256;
            doubled = doubled && (v >> 8) == (v & 255);
        }
        maxval = eight || doubled ? 255 : 65535;
        // A doubled map is brought to 8 bits by keeping the high byte: 0x3030 becomes 0x30. A map
        // already below 256 must not be shifted, or every entry would become 0.
        paletteShift = !eight && doubled ? 8 : 0;
    }
    EXPECT_EQ(got.header.container, IMAGE_CONTAINER_TIFF);
    EXPECT_EQ(got.header.cols, COLS);
    EXPECT_EQ(got.header.rows, ROWS);
    EXPECT_EQ(got.header.maxval, maxval);
    EXPECT_EQ(got.header.hasAlpha, alpha);
    // A palette image reads as colour although it stores one sample per pixel, and 1-bit grey
    // reads as PGM, not PBM.
    EXPECT_EQ(got.header.format, colour || !l.colourMap.empty() ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW);
    // This one is an ASSERT because the loop below indexes by the pixel count; the header checks
    // above are EXPECTs, so several mismatches can be reported in one run.
    ASSERT_EQ(got.pixels.size(), static_cast<std::size_t>(COLS * ROWS));
    // Entries per channel in the map, and so the distance from a red entry to its green one. It is
    // 0 without a map and is not used then.
    const std::size_t n = l.colourMap.size() / 3;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
        // The step is the stored sample count, spp, so a fourth sample of unspecified meaning is
        // passed over and never compared.
        const unsigned* s = stored.data() + i * l.spp;
        pnm_pixel want;
        if (!l.colourMap.empty())
            want = {static_cast<pnm_sample>(l.colourMap[s[0]] >> paletteShift),
                    static_cast<pnm_sample>(l.colourMap[n + s[0]] >> paletteShift),
                    static_cast<pnm_sample>(l.colourMap[2 * n + s[0]] >> paletteShift)};
        else if (colour)
            want = {s[0], s[1], s[2]};
        else if (l.photometric == PHOTOMETRIC_MINISWHITE)
            want = {maxval - s[0], maxval - s[0], maxval - s[0]};
        else
            want = {s[0], s[0], s[0]};
        if (alpha) {
            // Alpha is the sample right after the colours: index 3 for RGB, index 1 for grey.
            const unsigned a = s[colour ? 3 : 1];
            if (l.extra == EXTRASAMPLE_ASSOCALPHA) {
                // Undoes the multiplication by alpha, rounding halves up. The stored samples are
                // not true premultiplied data, so a colour can exceed its alpha and the clamp is
                // put to use: the first pixel of an 8-bit RGBA case holds 0, 239, 222 with alpha
                // 205, and 239 * 255 / 205 rounds to 297, which becomes 255. Zero alpha is
                // answered first, to avoid dividing by it, and gives black.
                auto un = [&](unsigned c) -> pnm_sample {
                    if (a == 0) return 0;
                    const double v = std::floor(static_cast<double>(c) * maxval / a + 0.5);
                    return static_cast<pnm_sample>(v > maxval ? maxval : v);
                };
                want = {un(want.r), un(want.g), un(want.b)};
            }
            // Alpha itself is expected exactly as stored, for associated and unassociated files
            // alike; only the colours are changed.
            ASSERT_EQ(got.alpha[i], a) << "pixel " << i;
        }
        ASSERT_TRUE(got.pixels[i].r == want.r && got.pixels[i].g == want.g && got.pixels[i].b == want.b)
            << "pixel " << i << ": " << got.pixels[i].r << "," << got.pixels[i].g << "," << got.pixels[i].b << " for "
            << want.r << "," << want.g << "," << want.b;
    }
}

// Takes its layout by value and returns the changed copy, so a BigTIFF case can be written as one
// expression in the table below.
TiffLayout big(TiffLayout l) {
    l.bigTiff = true;
    return l;
}

// Each name becomes part of a test's name, so names must be unique and made of letters and digits.
// The table pairs layouts with compressions without trying all combinations; a new reading rule
// needs a row of its own here and, if it changes values, a branch in SamplesAsStored.
const TiffCase TIFF_CASES[] = {
    {"Grey8None", tiffLayout(PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE)},
    {"Grey16Lzw", tiffLayout(PHOTOMETRIC_MINISBLACK, 16, 1, -1, COMPRESSION_LZW)},
    {"Grey16DeflateTiled", tiffLayout(PHOTOMETRIC_MINISBLACK, 16, 1, -1, COMPRESSION_ADOBE_DEFLATE, true)},
    {"Grey4DeflateTiled", tiffLayout(PHOTOMETRIC_MINISBLACK, 4, 1, -1, COMPRESSION_ADOBE_DEFLATE, true)},
    {"Grey2PackBits", tiffLayout(PHOTOMETRIC_MINISBLACK, 2, 1, -1, COMPRESSION_PACKBITS)},
    {"MinIsWhite1PackBits", tiffLayout(PHOTOMETRIC_MINISWHITE, 1, 1, -1, COMPRESSION_PACKBITS)},
    {"MinIsWhite8Lzw", tiffLayout(PHOTOMETRIC_MINISWHITE, 8, 1, -1, COMPRESSION_LZW)},
    {"GreyAlpha8None", tiffLayout(PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE)},
    {"GreyAlpha16AssociatedLzw", tiffLayout(PHOTOMETRIC_MINISBLACK, 16, 2, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_LZW)},
    {"Rgb8DeflateTiled", tiffLayout(PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_ADOBE_DEFLATE, true)},
    {"Rgb16PackBitsBigTiff", big(tiffLayout(PHOTOMETRIC_RGB, 16, 3, -1, COMPRESSION_PACKBITS))},
    {"Rgb8UnspecifiedExtraDropped", tiffLayout(PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNSPECIFIED, COMPRESSION_NONE)},
    {"Rgba8UnassociatedLzwTiled", tiffLayout(PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW, true)},
    {"Rgba16UnassociatedDeflate",
     tiffLayout(PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_ADOBE_DEFLATE)},
    {"Rgba8AssociatedNone", tiffLayout(PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE)},
    {"Rgba8AssociatedTiledBigTiff",
     big(tiffLayout(PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, true))},
    {"Palette1None", paletteLayout(1, COMPRESSION_NONE, 0)},
    {"Palette4EightBitMapLzw", paletteLayout(4, COMPRESSION_LZW, 0)},
    {"Palette2DoubledMapPackBits", paletteLayout(2, COMPRESSION_PACKBITS, 1)},
    {"Palette8SixteenBitMapDeflate", paletteLayout(8, COMPRESSION_ADOBE_DEFLATE, 2)},
};

// Without this name generator GoogleTest would number the cases, and inserting a row would rename
// the ones after it.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffRead, ::testing::ValuesIn(TIFF_CASES),
                         [](const ::testing::TestParamInfo<TiffCase>& i) { return std::string(i.param.name); });

// JPEG-compressed TIFFs, YCbCr (converted to RGB) and grey, in strips and
// tiles: exactly what libtiff itself decodes.
TEST(TiffReadJpeg, WhatLibtiffDecodes) {
    const struct {
        const char* name;
        int photometric, spp;
        bool tiled;
    } cases[] = {{"ycbcr strips", PHOTOMETRIC_YCBCR, 3, false},
                 {"ycbcr tiles", PHOTOMETRIC_YCBCR, 3, true},
                 {"grey strips", PHOTOMETRIC_MINISBLACK, 1, false},
                 {"rgb tiles", PHOTOMETRIC_RGB, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeTempDir() + "/in.tif";
        TiffLayout l = tiffLayout(c.photometric, 8, c.spp, -1, COMPRESSION_JPEG, c.tiled);
        // libtiff requires JPEG strips to be a multiple of the JPEG block height, which is 16 rows
        // when chroma is halved vertically. The 21 rows then make one full strip and a last one of
        // 5.
        l.rowsPerStrip = 16;
        std::vector<unsigned> stored;
        for (int i = 0; i < COLS * ROWS; ++i)
            for (int k = 0; k < c.spp; ++k)
                stored.push_back(static_cast<unsigned>((i % COLS) * 6 + (i / COLS) * 5 + k * 40) % 256);
        writeTiff(path, l, COLS, ROWS, stored);
        // JPEG is lossy, so the stored samples cannot serve as the expected values. libtiff's own
        // decode of the same file does, and the match with it has to be exact.
        TiffDecoded want;
        ASSERT_TRUE(decodeTiff(path, &want));
        const Read got = readThroughLibrary(path);
        ASSERT_EQ(got.header.maxval, 255u);
        ASSERT_EQ(got.pixels.size(), static_cast<std::size_t>(COLS * ROWS));
        for (std::size_t i = 0; i < got.pixels.size(); ++i) {
            // The step comes from what was decoded, not from the case table, so the comparison
            // follows the sample count libtiff reported.
            const unsigned* s = want.samples.data() + i * want.spp;
            const pnm_pixel w = want.spp >= 3 ? pnm_pixel{s[0], s[1], s[2]} : pnm_pixel{s[0], s[0], s[0]};
            ASSERT_TRUE(got.pixels[i].r == w.r && got.pixels[i].g == w.g && got.pixels[i].b == w.b) << "pixel " << i;
        }
    }
}

// --- Through the tool ---------------------------------------------------------

// A PAM of the given depth and maxval with distinct samples.
PamImage pamOf(int cols, int rows, int depth, unsigned maxval, unsigned seed) {
    // The multiplication is meant to wrap; unsigned overflow is well defined. For the maxvals used
    // here, 255 and 65535, maxval + 1 is a power of two and the multiplier is odd, so no value
    // repeats within maxval + 1 consecutive samples. At maxval 255 with seed 5 they begin 5, 182,
    // 103.
    PamImage im;
    im.cols = cols;
    im.rows = rows;
    im.depth = depth;
    im.maxval = maxval;
    im.tupleType = depth == 1 ? "GRAYSCALE" : depth == 2 ? "GRAYSCALE_ALPHA" : depth == 3 ? "RGB" : "RGB_ALPHA";
    for (unsigned i = 0; i < static_cast<unsigned>(cols * rows * depth); ++i)
        im.samples.push_back((i * 2654435761u + seed) % (maxval + 1));
    return im;
}

// Composites over onto under (files in dir) into out, returning the run.
ToolResult composite(const std::string& dir, std::vector<std::string> options, const std::string& over,
                     const std::string& under, const std::string& out) {
    // The file names go after the options, in the order the tool expects: overlay, underlying
    // image, output. Calls that differ only in the output's extension get the same picture in
    // another container, which the tests below rely on.
    options.insert(options.end(), {dir + "/" + over, dir + "/" + under, dir + "/" + out});
    return runTool(options);
}

// Every type and depth, with and without alpha: the TIFF and the lossless
// WebP written decode (with libtiff, libwebp) to exactly the PAM the same
// run writes; 8-bit for WebP, 8 or 16 bits by the maxvals for TIFF.
TEST(WebpTiffWrite, DecodeToTheExactResult) {
    for (int depth = 1; depth <= 4; ++depth) {
        for (unsigned maxval : {255u, 65535u}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " maxval " + std::to_string(maxval));
            const std::string dir = makeTempDir();
            writeFile(dir + "/under.pam", encodePam(pamOf(29, 13, depth, maxval, 5)));
            // The overlay stays 8-bit grey with alpha in every round, so the rounds also cover
            // grey laid over colour and an 8-bit image laid over a 16-bit one.
            writeFile(dir + "/over.pam", encodePam(pamOf(11, 7, 2, 255, 77)));
            // The overlay covers columns 9 to 19 and rows 4 to 10, wholly inside the 29 x 13 image
            // and touching no edge. A partial opacity makes the result a real blend, so a
            // difference in rounding between the containers would show.
            const std::vector<std::string> place = {"-xoff", "9", "-yoff", "4", "-opacity", "0.7"};
            // This PAM is the reference for the round. The test does not judge whether the
            // compositing is right, only that the other containers carry the same samples.
            ASSERT_EQ(composite(dir, place, "over.pam", "under.pam", "exact.pam").status, 0);
            PamImage exact;
            ASSERT_TRUE(decodePam(readFile(dir + "/exact.pam"), &exact));
            const bool alpha = depth == 2 || depth == 4;
            const int colours = depth >= 3 ? 3 : 1;

            const ToolResult tiff = composite(dir, place, "over.pam", "under.pam", "out.tif");
            ASSERT_EQ(tiff.status, 0) << tiff.err;
            TiffDecoded t;
            ASSERT_TRUE(decodeTiff(dir + "/out.tif", &t));
            EXPECT_EQ(t.bits, maxval == 255 ? 8 : 16);
            EXPECT_EQ(t.spp, depth);
            EXPECT_EQ(t.compression, COMPRESSION_ADOBE_DEFLATE);
            EXPECT_EQ(t.photometric, colours == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
            if (alpha) {
                // Unassociated alpha lets the colours be stored unmultiplied; associated alpha
                // would lose precision and the exact comparison below could not hold.
                EXPECT_EQ(t.extra, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA});
            }
            EXPECT_EQ(t.samples, exact.samples);

            // WebP holds 8 bits: the exact result at maxval 255.
            if (maxval != 255) continue;
            ASSERT_EQ(composite(dir, {"-lossless", "-xoff", "9", "-yoff", "4", "-opacity", "0.7"}, "over.pam",
                                "under.pam", "out.webp")
                          .status,
                      0);
            int cols = 0, rows = 0;
            const std::vector<unsigned char> rgba = decodeWebp(readFile(dir + "/out.webp"), &cols, &rows);
            ASSERT_EQ(rgba.size(), static_cast<std::size_t>(29 * 13 * 4));
            // Tests only the outputs without alpha, which must have no ALPH chunk. With alpha both
            // sides are false whatever the file holds, as lossless WebP keeps alpha inside its own
            // bitstream.
            EXPECT_EQ(webpChunk(readFile(dir + "/out.webp"), "ALPH").empty() && !alpha, !alpha);
            for (std::size_t i = 0; i < 29 * 13; ++i) {
                const unsigned* s = exact.samples.data() + i * depth;
                // decodeWebp gives four bytes per pixel whatever was encoded, so a grey result is
                // expected with its value in all three colours and a result without alpha as
                // opaque, 255.
                const unsigned r = s[0], g = colours == 3 ? s[1] : s[0], b = colours == 3 ? s[2] : s[0];
                const unsigned a = alpha ? s[colours] : 255;
                ASSERT_EQ(rgba[4 * i], r) << i;
                ASSERT_EQ(rgba[4 * i + 1], g) << i;
                ASSERT_EQ(rgba[4 * i + 2], b) << i;
                ASSERT_EQ(rgba[4 * i + 3], a) << i;
            }
        }
    }
}

// -compression 0 writes the strips uncompressed.
TEST(WebpTiffWrite, TiffCompressionZeroIsNone) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/under.pam", encodePam(pamOf(9, 5, 3, 255, 1)));
    writeFile(dir + "/over.pam", encodePam(pamOf(2, 2, 3, 255, 2)));
    ASSERT_EQ(composite(dir, {"-compression", "0"}, "over.pam", "under.pam", "out.tiff").status, 0);
    TiffDecoded t;
    ASSERT_TRUE(decodeTiff(dir + "/out.tiff", &t));
    EXPECT_EQ(t.compression, COMPRESSION_NONE);
}

// A lossy WebP at -quality Q comes as close to the exact result as libwebp's
// own encode of that result at Q.
TEST(WebpTiffWrite, LossyWebpAsGoodAsLibwebpAtTheSameQuality) {
    // Depth 3, depth 4, and depth 4 with every pixel opaque.
    for (int variant : {3, 4, 5}) {
        // Variant 5 is not a depth: it stands for depth 4 with alpha 255 throughout, where the
        // alpha channel carries no information.
        const int depth = variant == 3 ? 3 : 4;
        for (int quality : {90, 50}) {
            SCOPED_TRACE("variant " + std::to_string(variant) + " quality " + std::to_string(quality));
            const std::string dir = makeTempDir();
            // A smooth picture, as a photograph is, with the overlay's edges;
            // with alpha, opaque in its top half, of an odd height.
            PamImage under = pamOf(96, 63, depth, 255, 0);
            // Replaces every sample pamOf made, since its noise would compress badly and hide
            // differences between encoders. The colours are ramps that wrap at 256, each channel
            // with its own vertical slope. Below row 32 alpha is a ramp too, except in variant 5.
            for (int i = 0; i < 96 * 63; ++i)
                for (int k = 0; k < depth; ++k)
                    under.samples[static_cast<std::size_t>(i * depth + k)] =
                        k == 3 && (i / 96 < 32 || variant == 5)
                            ? 255
                            : static_cast<unsigned>((i % 96) * 2 + (i / 96) * (k + 1)) % 256;
            writeFile(dir + "/under.pam", encodePam(under));
            writeFile(dir + "/over.pam", encodePam(pamOf(20, 10, 3, 255, 9)));
            const std::vector<std::string> opts = {"-quality", std::to_string(quality), "-align", "CENTER", "-valign",
                                                   "MIDDLE"};
            ASSERT_EQ(composite(dir, opts, "over.pam", "under.pam", "exact.pam").status, 0);
            ASSERT_EQ(composite(dir, opts, "over.pam", "under.pam", "out.webp").status, 0);
            PamImage exact;
            ASSERT_TRUE(decodePam(readFile(dir + "/exact.pam"), &exact));
            const std::vector<unsigned char> exactBytes(exact.samples.begin(), exact.samples.end());
            // The reference is made from the decoded exact result, so it and the tool's file start
            // from the same pixels and differ only in who called the encoder.
            const std::string reference = encodeWebp(exactBytes, 96, 63, depth, false, quality);
            int c = 0, r = 0;
            const std::vector<unsigned char> ours = decodeWebp(readFile(dir + "/out.webp"), &c, &r);
            const std::vector<unsigned char> theirs = decodeWebp(reference, &c, &r);
            ASSERT_EQ(ours.size(), theirs.size());
            // The exact result widened to RGBA, because both decoded files have four channels and
            // psnr compares buffers of one shape.
            std::vector<unsigned char> exactRgba;
            for (int i = 0; i < 96 * 63; ++i) {
                for (int k = 0; k < 3; ++k) exactRgba.push_back(exactBytes[static_cast<std::size_t>(i * depth + k)]);
                exactRgba.push_back(depth == 4 ? exactBytes[static_cast<std::size_t>(i * depth + 3)] : 255);
            }
            // Byte equality, checked next, is stricter; this check tells whether a mismatch there
            // also costs quality. Equality needs the tool and encodeWebp to use the same encoder
            // settings, so change them together.
            EXPECT_GE(psnr(exactRgba, ours, 4), psnr(exactRgba, theirs, 4) - 0.01);
            // libwebp encodes the same YUV the same way: the files are equal.
            EXPECT_EQ(readFile(dir + "/out.webp"), reference);
            // The checks above are relative to libwebp's result and would pass if both files were
            // equally poor. This one sets an absolute floor.
            EXPECT_GT(psnr(exactRgba, ours, 4), 20.0);
        }
    }
}

// WebP files libwebp makes read to their samples: lossless exactly,
// lossy as libwebp decodes them, with and without alpha.
TEST(WebpRead, LosslessAndLossyWithAndWithoutAlpha) {
    for (int channels : {3, 4}) {
        for (bool lossless : {true, false}) {
            SCOPED_TRACE(std::to_string(channels) + (lossless ? " lossless" : " lossy"));
            std::vector<unsigned char> pixels;
            for (int i = 0; i < COLS * ROWS * channels; ++i)
                pixels.push_back(static_cast<unsigned char>(i * 131 + i / 7));
            const std::string dir = makeTempDir();
            const std::string bytes = encodeWebp(pixels, COLS, ROWS, channels, lossless, 80);
            writeFile(dir + "/in.webp", bytes);
            int c = 0, r = 0;
            // Left empty for lossless, where the original pixels are the expected values. For
            // lossy the expected values are libwebp's decode of the same bytes.
            const std::vector<unsigned char> want = lossless ? std::vector<unsigned char>() : decodeWebp(bytes, &c, &r);
            const Read got = readThroughLibrary(dir + "/in.webp");
            EXPECT_EQ(got.header.container, IMAGE_CONTAINER_WEBP);
            EXPECT_EQ(got.header.maxval, 255u);
            EXPECT_EQ(got.header.hasAlpha, channels == 4);
            ASSERT_EQ(got.pixels.size(), static_cast<std::size_t>(COLS * ROWS));
            for (std::size_t i = 0; i < got.pixels.size(); ++i) {
                unsigned w[4];
                // The two sources have different steps: the originals have 3 or 4 samples per
                // pixel, the decoded buffer has 4. In the lossless round the colour under zero
                // alpha has to survive as well: with 4 channels, pixel 152 has alpha 0 and red
                // 118. With 3 channels w[3] stays unset and is not read.
                for (int k = 0; k < channels; ++k) w[k] = lossless ? pixels[i * channels + k] : want[i * 4 + k];
                ASSERT_TRUE(got.pixels[i].r == w[0] && got.pixels[i].g == w[1] && got.pixels[i].b == w[2]) << i;
                if (channels == 4) {
                    ASSERT_EQ(got.alpha[i], w[3]) << i;
                }
            }
        }
    }
}

// ICC, EXIF and XMP go from a WebP to a WebP, ICC and XMP from a TIFF to a
// TIFF and to a WebP, ICC and EXIF from a WebP to a PNG.
TEST(WebpTiffMetadata, KeptInTheOutputs) {
    // The s suffix makes std::string take the literal's full length. Built from a plain pointer,
    // the string would end at the first zero byte, and a loss of binary data after it would go
    // unnoticed.
    const std::string icc = "ICC profile bytes\0\1\2"s;
    const std::string exif = "II*\0\x08\0\0\0\0\0"s;
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::string dir = makeTempDir();
    std::vector<unsigned char> pixels(16 * 8 * 3, 90);
    writeFile(dir + "/in.webp", withWebpChunks(encodeWebp(pixels, 16, 8, 3, true), icc, exif, xmp));
    // No EXIF is put into this TIFF, so the outputs made from it are checked for ICC and XMP only.
    TiffLayout l = tiffLayout(PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_LZW);
    l.icc = icc;
    l.xmp = xmp;
    writeTiff(dir + "/in.tif", l, 16, 8, std::vector<unsigned>(16 * 8 * 3, 90));
    writeFile(dir + "/over.pam", encodePam(pamOf(2, 2, 3, 255, 2)));

    ASSERT_EQ(composite(dir, {}, "over.pam", "in.webp", "webp.webp").status, 0);
    const std::string webp = readFile(dir + "/webp.webp");
    EXPECT_EQ(webpChunk(webp, "ICCP"), icc);
    EXPECT_EQ(webpChunk(webp, "EXIF"), exif);
    // The space is part of the name: chunk names in a WebP file are four characters long.
    EXPECT_EQ(webpChunk(webp, "XMP "), xmp);

    ASSERT_EQ(composite(dir, {}, "over.pam", "in.tif", "tiff.tif").status, 0);
    TiffDecoded t;
    ASSERT_TRUE(decodeTiff(dir + "/tiff.tif", &t));
    EXPECT_EQ(t.icc, icc);
    EXPECT_EQ(t.xmp, xmp);

    // Run with -lossless, unlike the WebP output above, so metadata is checked with and without
    // that option.
    ASSERT_EQ(composite(dir, {"-lossless"}, "over.pam", "in.tif", "tiff.webp").status, 0);
    const std::string fromTiff = readFile(dir + "/tiff.webp");
    EXPECT_EQ(webpChunk(fromTiff, "ICCP"), icc);
    EXPECT_EQ(webpChunk(fromTiff, "XMP "), xmp);

    ASSERT_EQ(composite(dir, {}, "over.pam", "in.webp", "webp.png").status, 0);
    pm_setexithandler(throwOnError);
    pm_file* file = pm_openr((dir + "/webp.png").c_str());
    image_header h;
    image_readinit(file, &h);
    // The metadata has to be there as soon as the header is read, before any row. It is compared
    // while the file is still open because it is reached through the file handle.
    EXPECT_EQ(std::string(image_metadataof(file)->icc.begin(), image_metadataof(file)->icc.end()), icc);
    EXPECT_EQ(std::string(image_metadataof(file)->exif.begin(), image_metadataof(file)->exif.end()), exif);
    pm_close(file);
    pm_setexithandler(nullptr);
    pm_resetstate();
}

// The first page of a multi-page TIFF, with or without -frames.
TEST(TiffPages, FirstPageFromFileAndPipe) {
    const std::string dir = makeTempDir();
    TiffLayout l = tiffLayout(PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_ADOBE_DEFLATE);
    l.pages = 3;
    const std::vector<unsigned> stored = storedSamples(8, 1);
    writeTiff(dir + "/pages.tif", l, COLS, ROWS, stored);
    writeFile(dir + "/over.pgm", encodeImage(5, 1, 1, 255, {0}));
    // The overlay is a single black pixel at the top left, and the first stored sample is already
    // 0, so the output should equal the page as stored.
    std::vector<unsigned> want = stored;
    want[0] = 0;
    // The same result is wanted both ways: -frames must not make the further pages of a TIFF count
    // as frames.
    for (const std::vector<std::string>& opts : {std::vector<std::string>{}, std::vector<std::string>{"-frames"}}) {
        std::vector<std::string> args = opts;
        args.insert(args.end(), {dir + "/over.pgm", dir + "/pages.tif", dir + "/out.pgm"});
        ASSERT_EQ(runTool(args).status, 0);
        DecodedImage got;
        ASSERT_TRUE(decodeImage(readFile(dir + "/out.pgm"), &got));
        EXPECT_EQ(got.samples, want);
    }
}

// A TIFF from a pipe is spooled and read as from a file.
TEST(TiffPages, PipedInputReadsAsTheFile) {
    const std::string dir = makeTempDir();
    writeTiff(dir + "/in.tif", tiffLayout(PHOTOMETRIC_RGB, 16, 3, -1, COMPRESSION_LZW), COLS, ROWS,
              storedSamples(16, 3));
    writeFile(dir + "/over.pgm", encodeImage(5, 1, 1, 255, {0}));
    ASSERT_EQ(runTool({dir + "/over.pgm", dir + "/in.tif", dir + "/file.pam"}).status, 0);
    // Here "-" stands for the underlying image, and the TIFF's bytes are fed to standard input.
    // Reading a TIFF means jumping to offsets inside it, which a pipe does not allow. The two PAM
    // files must agree byte for byte.
    const ToolResult piped = runTool({dir + "/over.pgm", "-", dir + "/pipe.pam"}, readFile(dir + "/in.tif"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readFile(dir + "/pipe.pam"), readFile(dir + "/file.pam"));
}

// A tall TIFF is read a strip at a time: 300 MB of samples go through an
// address space of 128 MiB, in strips of 64 rows (each decoded whole) and
// in one strip of them all (read a scanline at a time).
TEST(TiffMemory, TallImageReadAStripAtATime) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves a huge range of addresses for its shadow memory, far beyond the
    // limit set below. GTEST_SKIP returns from the test, so nothing after it runs.
    GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The feature test sits in an #if of its own, because a preprocessor without __has_feature
    // could not parse it on the same line as the defined check.
    GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
#endif
#endif
    const int cols = 3000, rows = 100000;  // 8-bit grey: 300 MB
    // With 64 rows a strip is 192,000 bytes decoded. With all the rows in one strip it is
    // 300,000,000 bytes, more than twice the 134,217,728 allowed, so decoding it whole must fail.
    for (int rowsPerStrip : {64, rows}) {
        SCOPED_TRACE(rowsPerStrip);
        const std::string dir = makeTempDir();
        TIFF* tif = TIFFOpen((dir + "/tall.tif").c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, cols);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        // The fastest deflate level, since the data is trivial. It must come after the compression
        // tag: libtiff knows this setting only once the deflate codec has been chosen.
        TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        std::vector<unsigned char> line(cols);
        for (int r = 0; r < rows; ++r) {
            // Each row is filled with its number modulo 256, so the last row, 99999, holds 159.
            std::fill(line.begin(), line.end(), static_cast<unsigned char>(r));
            ASSERT_GE(TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0), 0);
        }
        TIFFClose(tif);
        writeFile(dir + "/over.pgm", encodeImage(5, 1, 1, 255, {0}));
        // The limit is for the tool's run; this test itself reads the whole 300 MB output back
        // afterwards.
        const ToolResult run = runToolWithin(128u << 20, {dir + "/over.pgm", dir + "/tall.tif", dir + "/out.pgm"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string out = readFile(dir + "/out.pgm");
        const std::string header = "P5\n3000 100000\n255\n";
        // Checked with ASSERT before the bytes are looked at, so the indexing below stays inside
        // the string.
        ASSERT_EQ(out.size(), header.size() + static_cast<std::size_t>(cols) * rows);
        EXPECT_EQ(out.compare(0, header.size(), header), 0);
        EXPECT_EQ(out[header.size()], '\0');
        // The string holds plain char, which may be signed, so 159 is converted the same way
        // before comparing.
        EXPECT_EQ(out.back(), static_cast<char>(static_cast<unsigned char>(rows - 1)));
    }
}

// The choices made where a container cannot follow: one line, status 1,
// no output file.
TEST(WebpTiffRefusals, OneLineAndNoOutput) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over.pgm", encodeImage(5, 1, 1, 255, {0}));
    // One pixel wider than a WebP allows, and only one row high, so the file stays small.
    writeFile(dir + "/wide.pgm", "P5\n16384 1\n255\n" + std::string(16384, 'x'));
    writeFile(dir + "/small.pgm", encodeImage(5, 2, 2, 255, {1, 2, 3, 4}));
    // The temporary directory is known only at run time, so "@" marks where its path belongs in
    // arguments and messages.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        {"WebP side over 16383",
         {"@over.pgm", "@wide.pgm", "@out.webp"},
         "",
         "inlayer: @out.webp: a WebP image is 1 to 16383 pixels a side; this one would be 16384 x 1\n"},
        {"-lossless for a JPEG",
         {"-lossless", "@over.pgm", "@small.pgm", "@out.jpg"},
         "",
         "inlayer: @out.jpg: a JPEG image cannot be written lossless: -lossless is for a WebP output\n"},
        {"a second frame into a WebP",
         {"-frames", "@over.pgm", "-", "@out.webp"},
         encodeImage(5, 2, 2, 255, {1, 2, 3, 4}) + encodeImage(5, 2, 2, 255, {1, 2, 3, 4}),
         "inlayer: frame 2: @out.webp: a WebP, TIFF, HEIC or AVIF output holds one image: write a stream of frames as PNM, PAM, "
         "PNG or JPEG\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        // Only a leading "@" is replaced; options and "-" pass through as they are.
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir + "/" + a.substr(1) : a);
        const ToolResult run = runTool(args, c.input);
        std::string message = c.message;
        for (std::size_t at; (at = message.find('@')) != std::string::npos;) message.replace(at, 1, dir + "/");
        EXPECT_EQ(run.status, 1);
        // The whole of standard error is compared, so a second line or any extra warning fails the
        // case too.
        EXPECT_EQ(run.err, message);
        // In the frames case the first frame is valid and only the second is refused, yet no
        // output may remain. Both names are checked in every case.
        EXPECT_FALSE(fileExists(dir + "/out.webp"));
        EXPECT_FALSE(fileExists(dir + "/out.jpg"));
    }

    // A TIFF output to a pipe.
    writeTiff(dir + "/in.tif", tiffLayout(PHOTOMETRIC_MINISBLACK, 8, 1, -1, COMPRESSION_NONE), 4, 4,
              std::vector<unsigned>(16, 3));
    // No output is named, so the result goes to standard output, and the message shows that it
    // takes the underlying image's format, TIFF. /dev/null is a device, not a regular file.
    const ToolResult piped = runToolTo({dir + "/over.pgm", dir + "/in.tif"}, "", "/dev/null");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err,
              "inlayer: standard output: a TIFF output must be a file that can be written anywhere, not a pipe or an "
              "appending redirection: name the output file\n");
}

}  // namespace
