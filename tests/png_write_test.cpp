// png_write_test.cpp: PNG images written through image.h read back to the
// same pixels, header and metadata, by our reader, by a decoder of the
// test's own (zlib's inflate and the five filters undone here) and by
// ImageMagick; the same bytes whatever the number of deflating threads; the
// combinations a PNG cannot hold refused with one message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "imagelib/png/png_deflate.h"
#include "png_io.h"

namespace {

struct PmErrorThrown {};
[[noreturn]] void throwOnError() { throw PmErrorThrown{}; }

class PngWrite : public ::testing::Test {
protected:
    void SetUp() override { pm_setexithandler(throwOnError); }
    void TearDown() override {
        pm_setexithandler(nullptr);
        pm_resetstate();
    }
};

// An asymmetric picture with distinct samples in every channel; a PBM-type
// picture holds only 0 and the maxval, as the tool writes bitmaps.
void pictureOf(const image_header& h, std::vector<pnm_pixel>* pixels, std::vector<pnm_sample>* alpha) {
    const int type = pnm_formattype(h.format);
    pixels->clear();
    alpha->clear();
    for (int i = 0; i < h.cols * h.rows; ++i) {
        const pnm_sample a = (static_cast<pnm_sample>(i) * 7919 + 13) % (h.maxval + 1);
        const pnm_sample b = (static_cast<pnm_sample>(i) * 104729 + 5) % (h.maxval + 1);
        const pnm_sample c = (static_cast<pnm_sample>(i) * 31337 + 1) % (h.maxval + 1);
        if (type == PNM_TYPE_PPM)
            pixels->push_back({a, b, c});
        else if (type == PNM_TYPE_PGM)
            pixels->push_back({a, a, a});
        else
            pixels->push_back(i % 3 == 0 ? pnm_pixel{0, 0, 0} : pnm_pixel{h.maxval, h.maxval, h.maxval});
        if (h.hasAlpha) alpha->push_back((static_cast<pnm_sample>(i) * 2654435761u) % (h.maxval + 1));
    }
}

image_header headerOf(int format, pnm_sample maxval, bool hasAlpha, int cols, int rows) {
    image_header h;
    h.container = IMAGE_CONTAINER_PNG;
    h.format = format;
    h.maxval = maxval;
    h.hasAlpha = hasAlpha;
    h.cols = cols;
    h.rows = rows;
    return h;
}

struct RoundTripCase {
    const char* name;
    int format;
};

const RoundTripCase FORMATS[] = {
    {"colour", PNM_FORMAT_PPM_RAW},
    {"grey", PNM_FORMAT_PGM_RAW},
    {"bitmap type", PNM_FORMAT_PBM_RAW},
    {"plain colour", PNM_FORMAT_PPM_PLAIN},  // plain or raw means nothing to PNG
};
const int SIZES[][2] = {{6, 5}, {1, 1}, {3001, 2}};

TEST_F(PngWrite, EveryTypeDepthAndAlphaReadsBack) {
    const std::string path = makeTempDir() + "/out.png";
    for (const RoundTripCase& c : FORMATS)
        for (pnm_sample maxval : {255u, 65535u})
            for (bool hasAlpha : {false, true})
                for (const auto& size : SIZES) {
                    SCOPED_TRACE(std::string(c.name) + " maxval " + std::to_string(maxval) +
                                 (hasAlpha ? " alpha " : " ") + std::to_string(size[0]) + "x" +
                                 std::to_string(size[1]));
                    const image_header h = headerOf(c.format, maxval, hasAlpha, size[0], size[1]);
                    std::vector<pnm_pixel> pixels;
                    std::vector<pnm_sample> alpha;
                    pictureOf(h, &pixels, &alpha);
                    try {
                        writeThroughImage(path, h, pixels, alpha);
                        const ReadImage got = readThroughImage(path);
                        EXPECT_EQ(IMAGE_CONTAINER_PNG, got.header.container);
                        EXPECT_EQ(h.cols, got.header.cols);
                        EXPECT_EQ(h.rows, got.header.rows);
                        EXPECT_EQ(pnm_formattype(c.format) == PNM_TYPE_PPM ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW,
                                  got.header.format);
                        EXPECT_EQ(maxval, got.header.maxval);
                        EXPECT_EQ(hasAlpha, got.header.hasAlpha);
                        EXPECT_EQ(pixels, got.pixels);
                        EXPECT_EQ(alpha, got.alpha);
                    } catch (const PmErrorThrown&) {
                        ADD_FAILURE() << "ended in pm_error";
                        pm_resetstate();
                    }
                }
}

// Every zlib level gives the same pixels; level 0 stores, 9 packs hardest.
TEST_F(PngWrite, CompressionLevelChangesSizeNotPixels) {
    const std::string dir = makeTempDir();
    const image_header h = headerOf(PNM_FORMAT_PPM_RAW, 255, false, 64, 64);
    std::vector<pnm_pixel> pixels(64 * 64, pnm_pixel{10, 20, 30});
    for (int i = 0; i < 64 * 64; i += 5) pixels[i] = {200, 100, static_cast<pnm_sample>(i % 256)};
    std::size_t stored = 0, packed = 0;
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE(level);
        image_writeoptions options;
        options.pngCompression = level;
        const std::string path = dir + "/level" + std::to_string(level) + ".png";
        writeThroughImage(path, h, pixels, {}, options);
        EXPECT_EQ(pixels, readThroughImage(path).pixels);
        if (level == 0) stored = readFile(path).size();
        if (level == 9) packed = readFile(path).size();
    }
    EXPECT_GT(stored, 64u * 64 * 3);
    EXPECT_LT(packed * 4, stored);
}

// Images larger than one compression segment (about 1 MiB of rows), their
// data deflated on worker threads: they read back whole, and the same pixels
// always give the same bytes, however the threads ran. The widest case makes
// every row a segment of its own and leaves an empty last one.
TEST_F(PngWrite, ImagesOfManySegmentsReadBackAndAreReproducible) {
    struct Case {
        const char* name;
        int format;
        pnm_sample maxval;
        bool hasAlpha;
        int cols, rows, level;
    };
    const Case cases[] = {
        {"RGB 2000x600", PNM_FORMAT_PPM_RAW, 255, false, 2000, 600, 6},
        {"grey 16-bit 700x1500 level 9", PNM_FORMAT_PGM_RAW, 65535, false, 700, 1500, 9},
        {"RGBA 8-bit 1000x800 stored", PNM_FORMAT_PPM_RAW, 255, true, 1000, 800, 0},
        {"RGBA 16-bit 131072x3, a segment a row", PNM_FORMAT_PPM_RAW, 65535, true, 131072, 3, 1},
    };
    const std::string dir = makeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const image_header h = headerOf(c.format, c.maxval, c.hasAlpha, c.cols, c.rows);
        std::vector<pnm_pixel> pixels;
        std::vector<pnm_sample> alpha;
        pictureOf(h, &pixels, &alpha);
        image_writeoptions options;
        options.pngCompression = c.level;
        writeThroughImage(dir + "/a.png", h, pixels, alpha, options);
        writeThroughImage(dir + "/b.png", h, pixels, alpha, options);
        const ReadImage got = readThroughImage(dir + "/a.png");
        EXPECT_EQ(pixels, got.pixels);
        EXPECT_EQ(alpha, got.alpha);
        EXPECT_TRUE(readFile(dir + "/a.png") == readFile(dir + "/b.png"));
    }
}

// A picture whose first rows are noise on a gradient, as a photograph's
// filtered rows look to a compressor, and whose last rows are flat panels
// with thin strokes, as a screenshot's: the writer deflates the two kinds
// differently, and an image of more than one segment holds both.
void mixedPictureOf(const image_header& h, std::vector<pnm_pixel>* pixels, std::vector<pnm_sample>* alpha) {
    pixels->clear();
    alpha->clear();
    std::uint32_t state = 12345;
    auto noise = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    const pnm_sample top = h.maxval;
    for (int r = 0; r < h.rows; ++r)
        for (int c = 0; c < h.cols; ++c) {
            pnm_pixel p;
            pnm_sample a;
            if (r < h.rows / 2) {
                auto sample = [&](int k) {
                    return static_cast<pnm_sample>((static_cast<std::uint32_t>(c + r + 40 * k) * top / (h.cols + h.rows + 80) +
                                                    noise() % (top / 8 + 1)) % (top + 1));
                };
                p = {sample(0), sample(1), sample(2)};
                a = sample(3);
            } else {
                const bool stroke = (c % 9 == 3 && r % 13 < 9) || (r % 13 == 4 && c % 9 < 6);
                p = stroke ? pnm_pixel{top / 9, top / 7, top / 5}
                           : pnm_pixel{top - (c / 50) % 2 * top / 3, top - top / 10, top / 2};
                a = stroke ? top : top / 3 * ((c / 64) % 3);
            }
            if (pnm_formattype(h.format) != PNM_TYPE_PPM) p.g = p.b = p.r;
            pixels->push_back(p);
            if (h.hasAlpha) alpha->push_back(a);
        }
}

// The rows of a PNG of 8 or 16 bits, decoded here: the IDAT chunks, their
// CRCs checked, joined and inflated by zlib as one stream (its checksum too)
// that must end exactly at the last chunk's end, then each row's filter
// undone. Returns false, with the reason, when anything is amiss.
bool decodeOurselves(const std::string& file, int bytesPerPixel, std::size_t rowBytes, int rows,
                     std::string* unfiltered, std::string* why) {
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 8 |
               static_cast<unsigned char>(file[at + 3]);
    };
    std::string stream;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(at);
        if (at + 12 + length > file.size()) return *why = "a chunk runs past the end", false;
        const std::string body = file.substr(at + 4, 4 + length);
        if (crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())) !=
            be32(at + 8 + length))
            return *why = "a CRC is wrong", false;
        if (body.compare(0, 4, "IDAT") == 0) stream += body.substr(4);
        at += 12 + length;
    }
    const std::size_t size = static_cast<std::size_t>(rows) * (rowBytes + 1);
    std::string raw(size + 1, '\0');
    z_stream z;
    std::memset(&z, 0, sizeof z);
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
    inflateEnd(&z);
    if (!whole) return *why = "the zlib stream is not one whole stream of the image's size", false;
    unfiltered->assign(size - rows, '\0');
    const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel);
    for (int r = 0; r < rows; ++r) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(raw.data()) + r * (rowBytes + 1);
        unsigned char* out = reinterpret_cast<unsigned char*>(unfiltered->data()) + r * rowBytes;
        const unsigned char* up = r > 0 ? out - rowBytes : nullptr;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= bpp ? out[i - bpp] : 0, b = up ? up[i] : 0, c = up && i >= bpp ? up[i - bpp] : 0;
            int predicted;
            switch (in[0]) {
                case 0: predicted = 0; break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: return *why = "unknown filter type " + std::to_string(in[0]), false;
            }
            out[i] = static_cast<unsigned char>(in[1 + i] + predicted);
        }
    }
    return true;
}

// The bytes a PNG row holds for the picture: samples most significant byte
// first, grey or RGB, then alpha.
std::string storedBytesOf(const image_header& h, const std::vector<pnm_pixel>& pixels,
                          const std::vector<pnm_sample>& alpha) {
    std::string out;
    auto put = [&](pnm_sample v) {
        if (h.maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    };
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        put(pixels[i].r);
        if (pnm_formattype(h.format) == PNM_TYPE_PPM) {
            put(pixels[i].g);
            put(pixels[i].b);
        }
        if (h.hasAlpha) put(alpha[i]);
    }
    return out;
}

// Every level and colour type, on a picture of two segments (a photograph's
// rows and a screenshot's), reads back exactly through libpng and through
// the decoder above.
TEST_F(PngWrite, EveryLevelAndColourTypeRoundTripsExactly) {
    const std::string path = makeTempDir() + "/out.png";
    for (int level = 0; level <= 9; ++level)
        for (bool colour : {false, true})
            for (pnm_sample maxval : {255u, 65535u})
                for (bool hasAlpha : {false, true}) {
                    const int bytesPerPixel = ((colour ? 3 : 1) + (hasAlpha ? 1 : 0)) * (maxval > 255 ? 2 : 1);
                    const int cols = 301;
                    const std::size_t rowBytes = static_cast<std::size_t>(cols) * bytesPerPixel;
                    const int rows = static_cast<int>((1u << 20) * 9 / 8 / rowBytes);
                    SCOPED_TRACE("level " + std::to_string(level) + (colour ? " colour" : " grey") + " maxval " +
                                 std::to_string(maxval) + (hasAlpha ? " alpha" : ""));
                    const image_header h =
                        headerOf(colour ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW, maxval, hasAlpha, cols, rows);
                    std::vector<pnm_pixel> pixels;
                    std::vector<pnm_sample> alpha;
                    mixedPictureOf(h, &pixels, &alpha);
                    image_writeoptions options;
                    options.pngCompression = level;
                    writeThroughImage(path, h, pixels, alpha, options);
                    const ReadImage got = readThroughImage(path);
                    EXPECT_TRUE(pixels == got.pixels);
                    EXPECT_TRUE(alpha == got.alpha);
                    std::string decoded, why;
                    EXPECT_TRUE(decodeOurselves(readFile(path), bytesPerPixel, rowBytes, rows, &decoded, &why)) << why;
                    EXPECT_TRUE(decoded == storedBytesOf(h, pixels, alpha));
                }
}

// The segments are cut and compressed the same way whatever the number of
// threads that deflate them, and however they finish: no worker (all on
// the caller's thread), one, two (the default) or four.
TEST_F(PngWrite, SameBytesWhateverTheNumberOfThreads) {
    const std::string dir = makeTempDir();
    const image_header h = headerOf(PNM_FORMAT_PPM_RAW, 255, true, 700, 1200);  // three segments and a bit
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;
    mixedPictureOf(h, &pixels, &alpha);
    for (int level : {1, 2, 6, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        image_writeoptions options;
        options.pngCompression = level;
        std::string first;
        for (int workers : {2, 0, 1, 4}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            pngdeflate_setworkers(workers);
            writeThroughImage(dir + "/out.png", h, pixels, alpha, options);
            const std::string bytes = readFile(dir + "/out.png");
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first);
        }
        pngdeflate_setworkers(2);
        EXPECT_TRUE(pixels == readThroughImage(dir + "/out.png").pixels);
    }
}

// Our own output, damaged after writing, is refused on reading like any
// other PNG: cut short inside the image data, a byte of the deflate data
// changed (the chunk's CRC made right again, so that only the stream or its
// checksum can tell), or the last IDAT chunk left out.
TEST_F(PngWrite, DamagedOutputIsRefused) {
    const std::string dir = makeTempDir();
    const image_header h = headerOf(PNM_FORMAT_PPM_RAW, 255, false, 600, 1000);  // two segments
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;
    mixedPictureOf(h, &pixels, &alpha);
    for (int level : {0, 1, 6, 9}) {
        image_writeoptions options;
        options.pngCompression = level;
        writeThroughImage(dir + "/good.png", h, pixels, alpha, options);
        const std::string good = readFile(dir + "/good.png");
        // The IDAT chunks: where each starts (its length field) and its length.
        std::vector<std::pair<std::size_t, std::size_t>> idats;
        for (std::size_t at = 8; at + 12 <= good.size();) {
            std::size_t length = 0;
            for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(good[at + i]);
            if (good.compare(at + 4, 4, "IDAT") == 0) idats.push_back({at, length});
            at += 12 + length;
        }
        ASSERT_GE(idats.size(), 2u);
        const auto [lastAt, lastLength] = idats.back();
        std::string flipped = good;
        const std::size_t victim = idats[0].first + 8 + idats[0].second / 2;
        flipped[victim] = static_cast<char>(flipped[victim] ^ 0x10);
        const std::string body = flipped.substr(idats[0].first + 4, 4 + idats[0].second);
        const std::string crc = bigEndian32(static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
        flipped.replace(idats[0].first + 8 + idats[0].second, 4, crc);
        const std::pair<const char*, std::string> damaged[] = {
            {"cut short", good.substr(0, idats[1].first + 8 + idats[1].second / 2)},
            {"a byte changed", flipped},
            {"the last IDAT left out", good.substr(0, lastAt) + good.substr(lastAt + 12 + lastLength)},
        };
        for (const auto& [what, bytes] : damaged) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + what);
            writeFile(dir + "/bad.png", bytes);
            bool refused = false;
            try {
                readThroughImage(dir + "/bad.png");
            } catch (const PmErrorThrown&) {
                refused = true;
                pm_resetstate();
            }
            EXPECT_TRUE(refused);
        }
    }
}

// --- Metadata ------------------------------------------------------------------

// A stand-in ICC profile that passes libpng's checks of a profile's header
// (which ImageMagick's reader applies): its size, class, colour space, PCS,
// signature, rendering intent and D50 illuminant, an empty tag table, then
// varied bytes. We keep profiles unread.
std::vector<unsigned char> profileOf(std::size_t size, const char* colourSpace) {
    std::vector<unsigned char> p(size);
    for (std::size_t i = 132; i < size; ++i) p[i] = static_cast<unsigned char>(i * 151 + 7);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    auto putText = [&](std::size_t at, const char* text) { std::copy(text, text + 4, p.begin() + at); };
    put32(0, static_cast<std::uint32_t>(size));
    p[8] = 2;  // version 2
    putText(12, "mntr");
    putText(16, colourSpace);
    putText(20, "XYZ ");
    putText(36, "acsp");
    put32(68, 0x0000F6D6);  // D50
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    return p;
}

std::vector<unsigned char> exifOf(std::size_t size) {
    std::vector<unsigned char> e = {'M', 'M', 0, 42, 0, 0, 0, 8};
    while (e.size() < size) e.push_back(static_cast<unsigned char>(e.size() * 13));
    return e;
}

struct MetadataCase {
    const char* name;
    image_metadata written;
    image_metadata expected;  // what reading the output gives
};

std::vector<MetadataCase> metadataCases() {
    image_metadata all;
    all.icc = profileOf(3000, "RGB ");
    all.exif = exifOf(200);
    all.hasSrgb = true;
    all.srgbIntent = 2;
    all.hasGamma = true;
    all.gamma = 45455;
    all.hasChrm = true;
    const std::uint32_t chrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    std::copy(chrm, chrm + 8, all.chrm);
    image_metadata allButSrgb = all;  // an ICC profile takes sRGB's place
    allButSrgb.hasSrgb = false;
    allButSrgb.srgbIntent = 0;
    image_metadata srgb;
    srgb.hasSrgb = true;
    srgb.srgbIntent = 3;
    srgb.hasGamma = true;
    srgb.gamma = 45455;
    image_metadata exifOnly;
    exifOnly.exif = exifOf(9);
    image_metadata bigProfile;
    bigProfile.icc = profileOf(3 << 20, "RGB ");
    image_metadata jpegOnly;  // JPEG markers are for JPEG outputs
    jpegOnly.jpegMarkers.push_back({0xFE, {'h', 'i'}});
    jpegOnly.jpegSampling[0][0] = 2;
    return {
        {"every kind", all, allButSrgb},
        {"sRGB and gAMA", srgb, srgb},
        {"EXIF alone", exifOnly, exifOnly},
        {"a 3 MiB profile", bigProfile, bigProfile},
        {"nothing", image_metadata(), image_metadata()},
        {"JPEG markers only", jpegOnly, image_metadata()},
    };
}

void expectSameMetadata(const image_metadata& want, const image_metadata& got) {
    EXPECT_EQ(want.icc, got.icc);
    EXPECT_EQ(want.exif, got.exif);
    EXPECT_EQ(want.hasSrgb, got.hasSrgb);
    EXPECT_EQ(want.srgbIntent, got.srgbIntent);
    EXPECT_EQ(want.hasGamma, got.hasGamma);
    EXPECT_EQ(want.gamma, got.gamma);
    EXPECT_EQ(want.hasChrm, got.hasChrm);
    EXPECT_EQ(std::vector<std::uint32_t>(want.chrm, want.chrm + 8), std::vector<std::uint32_t>(got.chrm, got.chrm + 8));
    EXPECT_TRUE(got.jpegMarkers.empty());
}

TEST_F(PngWrite, MetadataReadsBack) {
    const std::string dir = makeTempDir();
    for (const MetadataCase& c : metadataCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/meta.png";
        const image_header h = headerOf(PNM_FORMAT_PPM_RAW, 255, true, 3, 2);
        std::vector<pnm_pixel> pixels;
        std::vector<pnm_sample> alpha;
        pictureOf(h, &pixels, &alpha);
        image_writeoptions options;
        options.metadata = &c.written;
        writeThroughImage(path, h, pixels, alpha, options);
        const ReadImage got = readThroughImage(path);
        expectSameMetadata(c.expected, got.metadata);
        EXPECT_EQ(pixels, got.pixels);
        // The profile's name, then compression method 0.
        const std::string bytes = readFile(path);
        EXPECT_EQ(!c.expected.icc.empty(), bytes.find(std::string("iCCPICC Profile\0\0", 17)) != std::string::npos);
    }
}

// Metadata read from one PNG and handed to the writer of another arrives
// whole: the way the tool carries it from the underlying image to the output.
TEST_F(PngWrite, MetadataCarriedFromOneFileToAnother) {
    const std::string dir = makeTempDir();
    PngPicture p;
    p.cols = 2;
    p.rows = 2;
    p.colourType = 0;
    p.samples = {1, 2, 3, 4};
    const std::vector<unsigned char> icc = profileOf(500, "GRAY");
    const std::string iccp = std::string("any name\0\0", 10) + zlibOf(std::string(icc.begin(), icc.end()));
    const std::string gama = bigEndian32(100000);
    writeFile(dir + "/in.png", pngFile(p, pngChunk("gAMA", gama) + pngChunk("iCCP", iccp) +
                                              pngChunk("eXIf", std::string("II*\0\x08\0\0\0", 8))));
    pm_file* in = pm_openr((dir + "/in.png").c_str());
    image_header h;
    image_readinit(in, &h);
    image_writeoptions options;
    options.metadata = image_metadataof(in);
    pm_file* out = pm_openw((dir + "/out.png").c_str());
    image_writeinit(out, &h, &options);
    std::vector<pnm_pixel> row(2);
    for (int r = 0; r < 2; ++r) {
        image_readrow(in, &h, row.data(), nullptr);
        image_writerow(out, &h, row.data(), nullptr);
    }
    image_readend(in, &h);
    image_writeend(out, &h);
    pm_close(in);
    pm_close(out);
    const ReadImage got = readThroughImage(dir + "/out.png");
    EXPECT_EQ(icc, got.metadata.icc);
    EXPECT_TRUE(got.metadata.hasGamma);
    EXPECT_EQ(100000u, got.metadata.gamma);
    EXPECT_EQ((std::vector<unsigned char>{'I', 'I', '*', 0, 8, 0, 0, 0}), got.metadata.exif);
    EXPECT_EQ((std::vector<pnm_pixel>{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}), got.pixels);
}

// --- Chunks kept as read ---------------------------------------------------------

struct PngChunkRead {
    std::string name;
    std::string data;
};

// The chunks of a PNG file in order, after its signature.
std::vector<PngChunkRead> chunksOf(const std::string& png) {
    std::vector<PngChunkRead> chunks;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(png[at])) << 24 |
                                   static_cast<std::size_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
                                   static_cast<std::size_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
                                   static_cast<unsigned char>(png[at + 3]);
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

// Where the first chunk of that name stands among the chunks, or -1.
int indexOf(const std::vector<PngChunkRead>& chunks, const std::string& name) {
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].name == name) return static_cast<int>(i);
    return -1;
}

// An eXIf chunk after the image data is in the metadata from the header on
// when the PNG is a regular file, which is looked ahead in, and marked as
// having come after the image data, so that a PNG output keeps it there. (On
// a pipe it is known only at the end: OrientationStreams tests that.)
TEST_F(PngWrite, ExifAfterTheImageDataKnownFromTheHeaderOfAFile) {
    PngPicture p;
    p.cols = 3;
    p.rows = 2;
    p.colourType = 0;
    p.samples = {1, 2, 3, 4, 5, 6};
    const std::string exif("MM\0*\0\0\0\x08\0\0after the image", 25);
    const std::string file = pngFile(p);
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.png", file.substr(0, file.size() - 12) + pngChunk("eXIf", exif) + PNG_IEND);
    pm_file* in = pm_openr((dir + "/in.png").c_str());
    image_header h;
    image_readinit(in, &h);
    EXPECT_EQ(std::string(image_metadataof(in)->exif.begin(), image_metadataof(in)->exif.end()), exif);
    std::vector<pnm_pixel> row(3);
    for (int r = 0; r < 2; ++r) image_readrow(in, &h, row.data(), nullptr);
    image_readend(in, &h);
    EXPECT_EQ(std::string(image_metadataof(in)->exif.begin(), image_metadataof(in)->exif.end()), exif);
    EXPECT_TRUE(image_metadataof(in)->exifAfterImage);
    pm_close(in);
}

// Through the tool: the underlying PNG's iCCP chunk (its own profile name,
// compressed at another level than ours) and eXIf chunk, before or after
// the image data, come out byte for byte and where they stood.
TEST(PngChunksAsRead, IccpAndExifKeptInAPngOutput) {
    PngPicture p;
    p.cols = 16;
    p.rows = 8;
    p.colourType = 2;
    for (int i = 0; i < 16 * 8 * 3; ++i) p.samples.push_back(static_cast<unsigned>(i * 29 % 256));
    const std::vector<unsigned char> icc = profileOf(2000, "RGB ");
    const std::string iccp =
        std::string("ICCProfile\0\0", 12) + zlibOf(std::string(icc.begin(), icc.end()), 1);
    const std::string exif("II*\0\x08\0\0\0inlayer exif 4471", 24);
    const std::string dir = makeTempDir();
    writeFile(dir + "/logo.ppm", encodeImage(6, 2, 2, 255, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}));
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "eXIf after IDAT" : "eXIf before IDAT");
        const std::string plain = pngFile(p, pngChunk("iCCP", iccp) + (after ? "" : pngChunk("eXIf", exif)));
        const std::string input =
            after ? plain.substr(0, plain.size() - 12) + pngChunk("eXIf", exif) + PNG_IEND : plain;
        writeFile(dir + "/in.png", input);
        for (const std::string& output : {dir + "/out.png", std::string("-")}) {
            const ToolResult r = runTool({dir + "/logo.ppm", dir + "/in.png", output});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<PngChunkRead> chunks = chunksOf(output == "-" ? r.out : readFile(output));
            const int iccAt = indexOf(chunks, "iCCP"), exifAt = indexOf(chunks, "eXIf"),
                      dataAt = indexOf(chunks, "IDAT");
            ASSERT_GE(iccAt, 0);
            ASSERT_GE(exifAt, 0);
            EXPECT_EQ(chunks[static_cast<std::size_t>(iccAt)].data, iccp);
            EXPECT_EQ(chunks[static_cast<std::size_t>(exifAt)].data, exif);
            EXPECT_LT(iccAt, dataAt);
            EXPECT_EQ(exifAt > dataAt, after);
            EXPECT_EQ(chunks.back().name, "IEND");
            // And libpng reads the file whole, the profile as it was.
            if (output != "-") {
                EXPECT_EQ(readThroughImage(output).metadata.icc, icc);
            }
        }
    }
}

// --- ImageMagick reads what we write ------------------------------------------

std::string findConvert() {
    for (const char* candidate : {"/usr/bin/convert", "/usr/bin/convert-im6.q16", "/usr/local/bin/convert"}) {
        std::string command = std::string(candidate) + " -version 2>/dev/null";
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) continue;
        std::string text;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        ::pclose(p);
        if (text.find("ImageMagick") != std::string::npos) return candidate;
    }
    return "";
}

const std::string& convertPath() {
    static const std::string path = findConvert();
    return path;
}

bool convert(const std::string& args) {
    return std::system((convertPath() + " " + args + " 2>/dev/null").c_str()) == 0;
}

// ImageMagick's 16-bit decoding as red, green, blue, alpha a pixel.
bool imageMagickDecoding(const std::string& path, std::vector<unsigned>* rgba) {
    const std::string pam = path + ".pam";
    if (!convert(path + " -depth 16 pam:" + pam)) return false;
    std::istringstream in(readFile(pam));
    std::string key;
    int depth = 0, cols = 0, rows = 0;
    while (in >> key && key != "ENDHDR") {
        if (key == "WIDTH")
            in >> cols;
        else if (key == "HEIGHT")
            in >> rows;
        else if (key == "DEPTH")
            in >> depth;
        else if (key == "MAXVAL" || key == "TUPLTYPE")
            in >> key;
    }
    in.get();
    if (depth < 1 || depth > 4) return false;
    rgba->clear();
    for (long i = 0; i < static_cast<long>(cols) * rows; ++i) {
        unsigned s[4] = {0, 0, 0, 65535};
        for (int k = 0; k < depth; ++k) {
            int hi = in.get(), lo = in.get();
            if (lo < 0) return false;
            s[k] = static_cast<unsigned>(hi << 8 | lo);
        }
        if (depth <= 2) {
            s[3] = depth == 2 ? s[1] : 65535;
            s[1] = s[2] = s[0];
        }
        rgba->insert(rgba->end(), s, s + 4);
    }
    return true;
}

TEST_F(PngWrite, ImageMagickReadsOurPixelsAndProfile) {
    if (convertPath().empty()) GTEST_SKIP() << "no ImageMagick";
    const std::string dir = makeTempDir();
    for (const RoundTripCase& c : FORMATS)
        for (pnm_sample maxval : {255u, 65535u})
            for (bool hasAlpha : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " maxval " + std::to_string(maxval) + (hasAlpha ? " alpha" : ""));
                const image_header h = headerOf(c.format, maxval, hasAlpha, 7, 3);
                std::vector<pnm_pixel> pixels;
                std::vector<pnm_sample> alpha;
                pictureOf(h, &pixels, &alpha);
                const std::string path = dir + "/out.png";
                writeThroughImage(path, h, pixels, alpha);
                std::vector<unsigned> want, got;
                const unsigned scale = 65535 / maxval;
                for (std::size_t i = 0; i < pixels.size(); ++i)
                    for (unsigned v : {pixels[i].r, pixels[i].g, pixels[i].b, hasAlpha ? alpha[i] : maxval})
                        want.push_back(v * scale);
                ASSERT_TRUE(imageMagickDecoding(path, &got));
                EXPECT_EQ(want, got);
            }
    // Data of many segments, deflated on worker threads.
    {
        const image_header h = headerOf(PNM_FORMAT_PPM_RAW, 255, true, 1500, 400);
        std::vector<pnm_pixel> pixels;
        std::vector<pnm_sample> alpha;
        pictureOf(h, &pixels, &alpha);
        writeThroughImage(dir + "/large.png", h, pixels, alpha);
        std::vector<unsigned> want, got;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            for (unsigned v : {pixels[i].r, pixels[i].g, pixels[i].b, alpha[i]}) want.push_back(v * 257);
        ASSERT_TRUE(imageMagickDecoding(dir + "/large.png", &got));
        EXPECT_TRUE(want == got);
    }
    // The profile as ImageMagick extracts it.
    image_metadata m;
    m.icc = profileOf(700, "RGB ");
    image_writeoptions options;
    options.metadata = &m;
    const image_header h = headerOf(PNM_FORMAT_PPM_RAW, 255, false, 2, 2);
    writeThroughImage(dir + "/icc.png", h, std::vector<pnm_pixel>(4, pnm_pixel{1, 2, 3}), {}, options);
    ASSERT_TRUE(convert(dir + "/icc.png " + dir + "/out.icc"));
    const std::string extracted = readFile(dir + "/out.icc");
    EXPECT_EQ(std::string(m.icc.begin(), m.icc.end()), extracted);
}

// --- What a PNG cannot hold ------------------------------------------------------

// The path as a regular expression: test paths hold only letters, digits,
// "/", "-", "_" and ".".
std::string quoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

TEST(PngWriteError, CombinationsAPngCannotHold) {
    struct Case {
        const char* name;
        image_header header;
        int compression;
        std::string message;
    };
    const Case cases[] = {
        {"maxval 1000", headerOf(PNM_FORMAT_PPM_RAW, 1000, false, 2, 2), 6,
         "a PNG image is written at maxval 255 or 65535, not 1000"},
        {"maxval 1 bitmap", headerOf(PNM_FORMAT_PBM_RAW, 1, false, 2, 2), 6,
         "a PNG image is written at maxval 255 or 65535, not 1"},
        {"zero width", headerOf(PNM_FORMAT_PGM_RAW, 255, false, 0, 2), 6, "a PNG image cannot be 0 x 2 pixels"},
        {"zero height", headerOf(PNM_FORMAT_PGM_RAW, 255, true, 5, 0), 6, "a PNG image cannot be 5 x 0 pixels"},
        {"compression 10", headerOf(PNM_FORMAT_PGM_RAW, 255, false, 2, 2), 10,
         "the PNG compression level 10 is out of range; it must be 0 to 9"},
        {"compression -1", headerOf(PNM_FORMAT_PGM_RAW, 255, false, 2, 2), -1,
         "the PNG compression level -1 is out of range; it must be 0 to 9"},
        {"a row over 1 GiB", headerOf(PNM_FORMAT_PPM_RAW, 65535, true, 134217729, 1), 6,
         "a PNG row of 134217729 pixels exceeds the limit of 1073741824 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        const std::string path = dir + "/out.png";
        image_writeoptions options;
        options.pngCompression = c.compression;
        EXPECT_EXIT(
            {
                pm_file* file = pm_openw(path.c_str());
                image_writeinit(file, &c.header, &options);
            },
            ::testing::ExitedWithCode(1), "^inlayer: " + quoted(path) + ": " + c.message + "[^\n]*\n$");
        EXPECT_FALSE(fileExists(path));
    }
}

}  // namespace
