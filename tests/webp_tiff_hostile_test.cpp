// webp_tiff_hostile_test.cpp: truncated, damaged, oversized and unsupported
// WebP and TIFF files, as the underlying image and as the overlay: each run
// ends with one line "inlayer: FILE: ...", status 1, and no output file.
// TIFF headers that size a row or a tile far beyond its compressed data are
// held to -ramlimit: refused in one line, or read within the limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "webp_tiff_io.h"

namespace {

std::string tiffBytes(const TiffLayout& l, int cols, int rows) {
    const std::string path = makeTempDir() + "/fixture.tif";
    std::vector<unsigned> samples;
    for (int i = 0; i < cols * rows * l.spp; ++i)
        samples.push_back(static_cast<unsigned>(i * 7 + i / 3) % (1u << l.bits));
    writeTiff(path, l, cols, rows, samples);
    return readFile(path);
}

// A little-endian classic TIFF of one directory, made byte by byte: 8-byte
// header, then entries (tag, type, count, value) of SHORT or LONG values,
// then the bytes given as strip data.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::uint32_t count;
    std::uint32_t value;
};

std::string handTiff(std::vector<Entry> entries, const std::string& data) {
    std::string out("II*\0", 4);
    auto put16 = [&](std::uint16_t v) { out += static_cast<char>(v & 255), out += static_cast<char>(v >> 8); };
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    };
    put32(8);
    const std::uint32_t dataAt = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    put16(static_cast<std::uint16_t>(entries.size()));
    for (Entry e : entries) {
        if (e.tag == TIFFTAG_STRIPOFFSETS || e.tag == TIFFTAG_TILEOFFSETS) e.value = dataAt;
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        if (e.type == 3)
            put16(static_cast<std::uint16_t>(e.value)), put16(0);
        else
            put32(e.value);
    }
    put32(0);
    return out + data;
}

std::vector<unsigned char> rgb(int cols, int rows) {
    std::vector<unsigned char> p;
    for (int i = 0; i < cols * rows * 3; ++i) p.push_back(static_cast<unsigned char>(i * 13 + i / 9));
    return p;
}

// Two frames of an animation, through libwebp's animation encoder.
std::string animatedWebp() {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(8, 8, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    std::vector<unsigned char> pixels = rgb(8, 8);
    for (int frame = 0; frame < 2; ++frame) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = picture.height = 8;
        picture.use_argb = 1;
        WebPPictureImportRGB(&picture, pixels.data(), 24);
        WebPAnimEncoderAdd(enc, &picture, frame * 100, &config);
        WebPPictureFree(&picture);
        pixels[0] ^= 0xFF;
    }
    WebPAnimEncoderAdd(enc, nullptr, 200, nullptr);
    WebPData data = {nullptr, 0};
    WebPAnimEncoderAssemble(enc, &data);
    std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return out;
}

struct HostileCase {
    const char* name;
    std::string bytes;
    std::string message;  // what the line says after "inlayer: FILE: "; "" any
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> cases() {
    const std::string lossless = encodeWebp(rgb(40, 30), 40, 30, 3, true);
    const std::string lossy = encodeWebp(rgb(40, 30), 40, 30, 3, false);
    const std::string strips = tiffBytes(tiffLayout(PHOTOMETRIC_RGB, 8, 3, -1, COMPRESSION_ADOBE_DEFLATE), 40, 30);
    std::string riffBomb = lossless;
    riffBomb[4] = riffBomb[5] = riffBomb[6] = '\xF0';
    riffBomb[7] = '\x7F';
    std::string damagedLossless = lossless;
    for (std::size_t i = 25; i < damagedLossless.size(); ++i) damagedLossless[i] = '\xFF';
    std::string damagedLossyHeader = lossy;
    std::memset(&damagedLossyHeader[20], 0xFF, 10);  // the VP8 frame header
    // Strip data of a Deflate TIFF replaced by bytes that are no zlib stream.
    std::string damagedStrips = strips;
    std::memset(&damagedStrips[8], 0x55, 64);
    const std::uint32_t huge = 0x7FFFFFFF;
    const std::vector<Entry> bomb = {
        {TIFFTAG_IMAGEWIDTH, 4, 1, huge},   {TIFFTAG_IMAGELENGTH, 4, 1, huge},  {TIFFTAG_BITSPERSAMPLE, 3, 1, 8},
        {TIFFTAG_COMPRESSION, 3, 1, 1},     {TIFFTAG_PHOTOMETRIC, 3, 1, 1},     {TIFFTAG_STRIPOFFSETS, 4, 1, 0},
        {TIFFTAG_SAMPLESPERPIXEL, 3, 1, 1}, {TIFFTAG_ROWSPERSTRIP, 4, 1, huge}, {TIFFTAG_STRIPBYTECOUNTS, 4, 1, 16}};
    std::vector<Entry> tall = bomb;
    tall[0].value = 4;               // 4 x 2147483647, 16 bytes of data
    std::vector<Entry> loop = bomb;  // a valid 4 x 4 image
    loop[0].value = loop[1].value = 4;
    // The first directory's offset points past the end of the file.
    std::string pastEnd = handTiff(loop, std::string(16, 'x'));
    pastEnd[5] = '\x7F';
    std::vector<Entry> planar = bomb;
    planar[0].value = planar[1].value = 2;
    planar[6].value = 3;
    planar.push_back({TIFFTAG_PLANARCONFIG, 3, 1, PLANARCONFIG_SEPARATE});
    std::vector<Entry> cmyk = bomb;
    cmyk[0].value = cmyk[1].value = 2;
    cmyk[4].value = PHOTOMETRIC_SEPARATED;
    cmyk[6].value = 4;
    // Old-style JPEG, as YCbCr (what such files hold) and as grey.
    std::vector<Entry> oldJpeg = bomb;
    oldJpeg[0].value = oldJpeg[1].value = 16;
    oldJpeg[3].value = COMPRESSION_OJPEG;
    oldJpeg[4].value = PHOTOMETRIC_YCBCR;
    oldJpeg[6].value = 3;
    std::vector<Entry> oldJpegGrey = bomb;
    oldJpegGrey[0].value = oldJpegGrey[1].value = 16;
    oldJpegGrey[3].value = COMPRESSION_OJPEG;
    std::vector<Entry> floats = bomb;
    floats[0].value = floats[1].value = 2;
    floats.push_back({TIFFTAG_SAMPLEFORMAT, 3, 1, SAMPLEFORMAT_IEEEFP});

    return {
        {"WebpTruncatedHeader", lossless.substr(0, 9), "bad magic number"},
        {"WebpTruncatedChunkHeader", lossless.substr(0, 16), "premature end of file"},
        {"WebpTruncatedData", lossless.substr(0, lossless.size() / 2), "premature end of file: the WebP file has"},
        {"WebpRiffSizeBomb", riffBomb, "premature end of file: the WebP file has"},
        {"WebpRiffSizeTooSmall", std::string("RIFF\x04\0\0\0WEBP", 12), "the WebP file's RIFF size 4 is too small"},
        {"WebpDamagedLossless", damagedLossless, ""},
        {"WebpDamagedLossyHeader", damagedLossyHeader, ""},
        {"WebpAnimated", animatedWebp(), "an animated WebP image cannot be read"},
        {"TiffTruncatedBeforeDirectory", strips.substr(0, strips.size() / 2), ""},
        {"TiffHeaderOnly", std::string("II*\0\x08\0\0\0", 8), ""},
        {"TiffDamagedDeflateStrips", damagedStrips, "in row 1 of 30"},
        {"TiffSizeBomb", handTiff(bomb, std::string(16, 'x')),
         "the TIFF image's width 2147483647 exceeds the limit of 1000000"},
        {"TiffTallWithLittleData", handTiff(tall, std::string(16, 'x')), ""},
        {"TiffDirectoryPastTheEnd", pastEnd, ""},
        {"TiffSeparatePlanes", handTiff(planar, std::string(16, 'x')),
         "a TIFF image with its samples in separate planes is not supported"},
        {"TiffCmyk", handTiff(cmyk, std::string(16, 'x')), "TIFF photometric interpretation 5 is not supported"},
        {"TiffOldStyleJpegYCbCr", handTiff(oldJpeg, std::string(16, 'x')),
         "old-style JPEG compression (TIFF compression 6) is not supported"},
        {"TiffOldStyleJpegGrey", handTiff(oldJpegGrey, std::string(16, 'x')),
         "old-style JPEG compression (TIFF compression 6) is not supported"},
        {"TiffFloatSamples", handTiff(floats, std::string(16, 'x')), "TIFF samples of format 3 are not supported"},
    };
}

class WebpTiffHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(WebpTiffHostile, OneLineStatusOneNoOutput) {
    const HostileCase& c = GetParam();
    const std::string dir = makeTempDir();
    writeFile(dir + "/bad", c.bytes);
    writeFile(dir + "/good.pgm", encodeImage(5, 2, 2, 255, {1, 2, 3, 4}));
    for (bool asOverlay : {false, true}) {
        SCOPED_TRACE(asOverlay ? "overlay" : "underlying");
        const std::string out = dir + "/out.png";
        const ToolResult run = asOverlay ? runTool({dir + "/bad", dir + "/good.pgm", out})
                                         : runTool({dir + "/good.pgm", dir + "/bad", out});
        EXPECT_EQ(run.status, 1);
        const std::string prefix = "inlayer: " + dir + "/bad: ";
        EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        if (!c.message.empty()) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
        EXPECT_FALSE(fileExists(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WebpTiffHostile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

// --- Buffers sized by the header, against -ramlimit ----------------------------

// A zlib stream of n zero bytes, made fast: a megabyte of zeros compressed
// once after a full flush (which lets no later block refer back past it) is
// a piece that may repeat, and the stream's Adler-32 of n zeros is
// (n mod 65521) << 16 | 1. A gigabyte of zeros takes a megabyte.
std::string zlibOfZeros(std::size_t n) {
    constexpr std::size_t MIB = 1 << 20;
    const std::vector<unsigned char> zeros(MIB);
    z_stream z = {};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::vector<unsigned char> chunk(2 * MIB);
    auto run = [&](std::size_t bytes, int flush) {
        z.next_in = const_cast<unsigned char*>(zeros.data());
        z.avail_in = static_cast<uInt>(bytes);
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        if (deflate(&z, flush) == Z_STREAM_ERROR || z.avail_in != 0) throw std::runtime_error("deflate failed");
        return std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    };
    const std::size_t whole = n / MIB;
    std::string out;
    if (whole > 0) {
        out = run(MIB, Z_FULL_FLUSH);  // the stream's header, then the first megabyte
        const std::string piece = run(MIB, Z_FULL_FLUSH);
        for (std::size_t i = 1; i < whole; ++i) out += piece;
    }
    out += run(n % MIB, Z_FINISH);
    deflateEnd(&z);
    const std::uint32_t adler = static_cast<std::uint32_t>(n % 65521) << 16 | 1;
    for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
    return out;
}

// Deflate-compressed zeros of cols x rows, in one strip or one tile that
// covers the image, with bits and spp as given (RGB with alpha when spp is
// 4, else grey and unspecified extra samples).
std::string zerosTiff(std::uint32_t cols, std::uint32_t rows, int bits, int spp, bool tiled) {
    const std::string data = zlibOfZeros(std::size_t{cols} * rows * static_cast<std::size_t>(spp * bits / 8));
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::vector<Entry> e = {{TIFFTAG_IMAGEWIDTH, 4, 1, cols},
                            {TIFFTAG_IMAGELENGTH, 4, 1, rows},
                            {TIFFTAG_BITSPERSAMPLE, 3, 1, static_cast<std::uint32_t>(bits)},
                            {TIFFTAG_COMPRESSION, 3, 1, COMPRESSION_ADOBE_DEFLATE},
                            {TIFFTAG_PHOTOMETRIC, 3, 1, spp == 4 ? 2u : 1u}};
    if (!tiled) e.push_back({TIFFTAG_STRIPOFFSETS, 4, 1, 0});
    e.push_back({TIFFTAG_SAMPLESPERPIXEL, 3, 1, static_cast<std::uint32_t>(spp)});
    if (!tiled) e.push_back({TIFFTAG_ROWSPERSTRIP, 4, 1, rows}), e.push_back({TIFFTAG_STRIPBYTECOUNTS, 4, 1, size});
    if (tiled)
        e.push_back({TIFFTAG_TILEWIDTH, 4, 1, cols}), e.push_back({TIFFTAG_TILELENGTH, 4, 1, rows}),
            e.push_back({TIFFTAG_TILEOFFSETS, 4, 1, 0}), e.push_back({TIFFTAG_TILEBYTECOUNTS, 4, 1, size});
    if (spp == 4) e.push_back({TIFFTAG_EXTRASAMPLES, 3, 1, EXTRASAMPLE_UNASSALPHA});
    return handTiff(e, data);
}

struct HeldCase {
    const char* name;
    std::string bytes;
    int ramlimit;         // MiB
    std::string message;  // after "inlayer: FILE: "; "" when the image is read
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

// What a run may take beyond -ramlimit: the program itself, its row buffers
// and libtiff's compressed strip or tile.
constexpr long ALLOWANCE_KB = 48 << 10;

std::vector<HeldCase> heldCases() {
    const std::string wideRow = zerosTiff(1000000, 1, 16, 1024, false);
    const std::string bigTile = zerosTiff(65536, 1024, 16, 4, true);
    const std::string tile64 = zerosTiff(8192, 1024, 16, 4, true);
    return {
        // 2 GB of row from a 2 MB file: it took 2.0 GB and a minute.
        {"RowOf1024Samples", wideRow, 16,
         "the row of the TIFF image of 1000000 x 1 pixels would be held whole in 1954 MiB, more than the limit of "
         "16 MiB (-ramlimit raises it)"},
        // A tile of 512 MiB from 522 KB: it took 547 MB.
        {"TileOf512MiB", bigTile, 16,
         "the row of tiles of the TIFF image of 65536 x 1024 pixels would be held whole in 513 MiB, more than the "
         "limit of 16 MiB (-ramlimit raises it)"},
        {"TileOf64MiBJustOver", tile64, 64,
         "the row of tiles of the TIFF image of 8192 x 1024 pixels would be held whole in 65 MiB, more than the "
         "limit of 64 MiB (-ramlimit raises it)"},
        {"TileOf64MiBWithin", tile64, 66, ""},
        // A strip of 40 MB is read a row at a time under a smaller limit.
        {"StripOver1MiBReadByRows", zerosTiff(10000, 4000, 8, 1, false), 1, ""},
    };
}

class TiffHeldBuffers : public ::testing::TestWithParam<HeldCase> {};

TEST_P(TiffHeldBuffers, RefusedInOneLineOrReadWithinTheLimit) {
    const HeldCase& c = GetParam();
    const std::string dir = makeTempDir();
    writeFile(dir + "/big.tif", c.bytes);
    writeFile(dir + "/dot.pgm", encodeImage(5, 1, 1, 255, {9}));
    const std::string out = dir + "/out.pam";
    const ToolResult r = runTool({"-ramlimit", std::to_string(c.ramlimit), dir + "/dot.pgm", dir + "/big.tif", out});
    if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "inlayer: " + dir + "/big.tif: " + c.message + "\n");
        EXPECT_FALSE(fileExists(out));
    }
    if (!underAddressSanitizer()) {
        EXPECT_LT(r.peakKb, (static_cast<long>(c.ramlimit) << 10) + ALLOWANCE_KB);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TiffHeldBuffers, ::testing::ValuesIn(heldCases()),
                         [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

}  // namespace
