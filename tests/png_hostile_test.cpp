// png_hostile_test.cpp: malformed, truncated, corrupt and oversized PNG
// files, each refused with exactly one line "inlayer: FILE: ..." and exit
// status 1, the size bombs within a bounded address space.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "png_io.h"

namespace {

// The address space a hostile file may take: far above what a valid image of
// the limits needs a row, far below what any claimed size would.
constexpr rlim_t HOSTILE_ADDRESS_SPACE = 1ull << 30;

struct HostileCase {
    const char* name;
    std::string bytes;
    std::string message;  // regular expression for how the line goes on after "<file>: "
};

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

// A small valid RGB picture and its pieces, to spoil one at a time.
PngPicture rgbPicture() {
    PngPicture p;
    p.cols = 4;
    p.rows = 3;
    p.colourType = 2;
    for (int i = 0; i < 4 * 3 * 3; ++i) p.samples.push_back(static_cast<unsigned>(i * 17 % 256));
    return p;
}

const std::string SIG = PNG_SIGNATURE_BYTES;

std::string ihdrRgb() { return pngIhdr(4, 3, 8, 2); }
std::string rawRgb() { return pngRawData(rgbPicture(), false); }
std::string idatRgb() { return pngChunk("IDAT", zlibOf(rawRgb())); }

// A chunk header claiming length bytes, followed by only what data holds.
std::string claimedChunk(std::uint32_t length, const std::string& name, const std::string& data) {
    return bigEndian32(length) + name + data;
}

// An 8-bit palette image of one row of the given indices, with the given
// PLTE chunk (or PLTE entries) and extra chunks after it.
std::string paletteFileWith(const std::string& plteChunk, const std::string& indices, const std::string& extra = "") {
    std::string raw = std::string(1, '\0') + indices;
    return SIG + pngIhdr(static_cast<std::uint32_t>(indices.size()), 1, 8, 3) + plteChunk + extra +
           pngChunk("IDAT", zlibOf(raw)) + PNG_IEND;
}

std::string paletteFile(const std::string& plte, const std::string& indices, const std::string& extra = "") {
    return paletteFileWith(pngChunk("PLTE", plte), indices, extra);
}

std::string withColourChunk(const std::string& chunk) { return SIG + ihdrRgb() + chunk + idatRgb() + PNG_IEND; }

// Bytes that do not compress.
std::string noise(std::size_t n) {
    std::string out;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out += static_cast<char>(x >> 24);
    }
    return out;
}

std::string iccpOf(const std::string& profile) { return std::string("ICC Profile\0\0", 13) + zlibOf(profile); }

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> hostileCases() {
    const std::string raw = rawRgb();
    const std::string compressed = zlibOf(raw);
    std::string badAdler = compressed;
    badAdler.back() = static_cast<char>(badAdler.back() ^ 0x55);
    std::string badFilter = raw;
    badFilter[0] = 5;
    std::string bigProfileChunk = std::string("ICC Profile\0\0", 13) + std::string(9 << 20, 'x');
    const std::string grey1x1 = SIG + pngIhdr(1, 1, 8, 0) + pngChunk("IDAT", zlibOf(std::string(2, '\0'))) + PNG_IEND;
    return {
        // The header.
        {"IHDR 2147483647 x 2147483647", SIG + pngIhdr(2147483647u, 2147483647u, 8, 2),
         "the PNG image's width 2147483647 exceeds the limit of 1000000"},
        {"width 1000001", SIG + pngIhdr(1000001, 1, 8, 0) + idatRgb() + PNG_IEND,
         "the PNG image's width 1000001 exceeds the limit of 1000000"},
        {"height 1000001", SIG + pngIhdr(1, 1000001, 8, 0) + idatRgb() + PNG_IEND,
         "the PNG image's height 1000001 exceeds the limit of 1000000"},
        {"width over 31 bits", SIG + pngIhdr(0x80000000u, 1, 8, 0) + idatRgb() + PNG_IEND,
         "PNG unsigned integer out of range"},
        {"zero width", SIG + pngIhdr(0, 3, 8, 2) + idatRgb() + PNG_IEND, "Image width is zero"},
        {"zero height", SIG + pngIhdr(4, 0, 8, 2) + idatRgb() + PNG_IEND, "Image height is zero"},
        {"grey at 3 bits", SIG + pngIhdr(4, 3, 3, 0) + idatRgb() + PNG_IEND, "Invalid bit depth"},
        {"RGB at 4 bits", SIG + pngIhdr(4, 3, 4, 2) + idatRgb() + PNG_IEND, "Invalid color type/bit depth combination"},
        {"palette at 16 bits", SIG + pngIhdr(4, 3, 16, 3) + idatRgb() + PNG_IEND,
         "Invalid color type/bit depth combination"},
        {"grey+alpha at 4 bits", SIG + pngIhdr(4, 3, 4, 4) + idatRgb() + PNG_IEND,
         "Invalid color type/bit depth combination"},
        {"colour type 5", SIG + pngIhdr(4, 3, 8, 5) + idatRgb() + PNG_IEND, "Invalid color type"},
        {"interlace method 2", SIG + pngIhdr(4, 3, 8, 2, 2) + idatRgb() + PNG_IEND, "Unknown interlace method"},
        {"IHDR of 12 bytes", SIG + pngChunk("IHDR", std::string(12, '\1')) + idatRgb() + PNG_IEND, "IHDR: invalid"},
        {"image data before any IHDR", SIG + idatRgb() + PNG_IEND, "IDAT: Missing IHDR before IDAT in the PNG header"},
        {"two IHDR chunks", SIG + ihdrRgb() + ihdrRgb() + idatRgb() + PNG_IEND, "IHDR: out of place"},
        {"unknown critical chunk", SIG + ihdrRgb() + pngChunk("CRIT", "x") + idatRgb() + PNG_IEND,
         "CRIT: unhandled critical chunk in the PNG header"},
        {"chunk name with a digit", SIG + ihdrRgb() + pngChunk("a1cd", "x") + idatRgb() + PNG_IEND,
         "a\\[31\\]cd: invalid chunk type in the PNG header"},
        // Checksums.
        {"CRC error in IHDR", SIG + pngIhdr(4, 3, 8, 2).substr(0, 21) + bigEndian32(0) + idatRgb() + PNG_IEND,
         "IHDR: CRC error"},
        {"CRC error in IDAT", SIG + ihdrRgb() + pngChunk("IDAT", compressed, 1) + PNG_IEND, "IDAT: CRC error"},
        {"CRC error in IEND", SIG + ihdrRgb() + idatRgb() + pngChunk("IEND", "", 1),
         "IEND: CRC error after the last row"},
        {"CRC error in a skipped chunk",
         SIG + ihdrRgb() + pngChunk("tEXt", std::string("a\0b", 3), 1) + idatRgb() + PNG_IEND, "tEXt: CRC error"},
        {"CRC error in a chunk after the image", SIG + ihdrRgb() + idatRgb() + pngChunk("zzZz", "q", 1) + PNG_IEND,
         "zzZz: CRC error after the last row"},
        {"CRC error in PLTE", paletteFileWith(pngChunk("PLTE", "abcdef", 1), std::string(2, '\0')), "PLTE: CRC error"},
        // Truncation.
        {"signature only", SIG, "premature end of file in the PNG header"},
        {"inside IHDR", SIG + ihdrRgb().substr(0, 15), "premature end of file in the PNG header"},
        {"inside the image data", SIG + ihdrRgb() + pngChunk("IDAT", compressed).substr(0, 8 + compressed.size() / 2),
         "premature end of file in row 1 of 3"},
        {"no IEND", SIG + ihdrRgb() + idatRgb(), "premature end of file after the last row"},
        {"inside IEND", SIG + ihdrRgb() + idatRgb() + PNG_IEND.substr(0, 9),
         "premature end of file after the last row"},
        {"interlaced, inside the image data",
         SIG + pngIhdr(4, 3, 8, 2, 1) + pngChunk("IDAT", zlibOf(pngRawData(rgbPicture(), true))).substr(0, 30),
         "premature end of file while reading the interlaced image"},
        // Compressed data.
        {"image data not zlib", SIG + ihdrRgb() + pngChunk("IDAT", "this is not zlib data") + PNG_IEND,
         "IDAT: incorrect header check"},
        {"deflate data corrupt",
         SIG + ihdrRgb() + pngChunk("IDAT", compressed.substr(0, 2) + std::string(40, '\xff')) + PNG_IEND,
         "IDAT: invalid"},
        {"Adler-32 wrong", SIG + ihdrRgb() + pngChunk("IDAT", badAdler) + PNG_IEND, "IDAT: incorrect data check"},
        {"too little image data", SIG + ihdrRgb() + pngChunk("IDAT", zlibOf(raw.substr(0, 20))) + PNG_IEND,
         "Not enough image data"},
        {"too much image data", SIG + ihdrRgb() + pngChunk("IDAT", zlibOf(raw + raw.substr(0, 13))) + PNG_IEND,
         "IDAT: Too much image data in row 3 of 3"},
        {"filter type 5", SIG + ihdrRgb() + pngChunk("IDAT", zlibOf(badFilter)) + PNG_IEND,
         "bad adaptive filter value"},
        // Palettes.
        {"palette image without PLTE",
         SIG + pngIhdr(2, 1, 8, 3) + pngChunk("IDAT", zlibOf(std::string(3, '\0'))) + PNG_IEND,
         "IDAT: Missing PLTE before IDAT in the PNG header"},
        {"palette index out of range", paletteFile("abcdef", std::string("\0\1\5\1", 4)),
         "palette index 5 is out of range \\(the palette has 2 entries\\) in row 1 of 1"},
        {"PLTE of 257 entries", paletteFile(std::string(257 * 3, 'p'), std::string(2, '\0')), "PLTE: invalid"},
        {"PLTE not a multiple of 3", paletteFile("abcd", std::string(2, '\0')), "PLTE: invalid"},
        // Chunk lengths.
        {"chunk length over 31 bits", SIG + ihdrRgb() + claimedChunk(0xFFFFFFFFu, "tEXt", "abc"),
         "PNG unsigned integer out of range"},
        {"skipped chunk claiming 2147483647 bytes", SIG + ihdrRgb() + claimedChunk(2147483647u, "tEXt", "abc"),
         "tEXt: chunk data is too large in the PNG header"},
        {"IDAT claiming 2147483647 bytes",
         SIG + ihdrRgb() + claimedChunk(2147483647u, "IDAT", compressed.substr(0, 10)),
         "IDAT: chunk data is too large in the PNG header"},
        {"iCCP claiming 2147483647 bytes", SIG + ihdrRgb() + claimedChunk(2147483647u, "iCCP", "ICC Profile"),
         "iCCP: chunk data is too large in the PNG header"},
        // The chunks we keep.
        {"iCCP chunk of 9 MiB", withColourChunk(pngChunk("iCCP", bigProfileChunk)),
         "iCCP: chunk data is too large in the PNG header"},
        {"iCCP profile inflating past 8 MiB", withColourChunk(pngChunk("iCCP", iccpOf(std::string(9 << 20, '\0')))),
         "iCCP: the ICC profile is larger than the limit of 8388608 bytes"},
        // Size bombs: huge claims over a few bytes of data.
        {"1000000 x 1000000 RGBA 16-bit",
         SIG + pngIhdr(1000000, 1000000, 16, 6) + pngChunk("IDAT", zlibOf(std::string(100, '\0'))) + PNG_IEND,
         "Not enough image data in row 1 of 1000000"},
        // An interlaced image is held whole: refused from its header when
        // its rows (and a pointer each besides) would exceed the limit of
        // 1 GiB.
        {"1000000 x 1000000 RGBA 16-bit interlaced",
         SIG + pngIhdr(1000000, 1000000, 16, 6, 1) + pngChunk("IDAT", zlibOf(std::string(100, '\0'))) + PNG_IEND,
         "the interlaced PNG image of 1000000 x 1000000 pixels would be held whole in 7629403 MiB, more than the "
         "limit of 1024 MiB"},
        {"1000000 x 1000 RGBA 16-bit interlaced over 121 KiB of data",
         SIG + pngIhdr(1000000, 1000, 16, 6, 1) + pngChunk("IDAT", zlibOf(noise(121 << 10), 0)) + PNG_IEND,
         "the interlaced PNG image of 1000000 x 1000 pixels would be held whole in 7630 MiB, more than the limit of "
         "1024 MiB"},
        {"interlaced, a pixel a row over the limit",
         SIG + pngIhdr(16384, 8192, 16, 6, 1) + pngChunk("IDAT", zlibOf(std::string(100, '\0'))) + PNG_IEND,
         "the interlaced PNG image of 16384 x 8192 pixels would be held whole in 1025 MiB, more than the limit of "
         "1024 MiB"},
        {"interlaced, exactly the limit", SIG + pngIhdr(16383, 8192, 16, 6, 1) +
                                              pngChunk("IDAT", zlibOf(std::string(100, '\0'))) + PNG_IEND,
         "Not enough image data while reading the interlaced image"},
        {"1 x 1000000 grey, one row of data",
         SIG + pngIhdr(1, 1000000, 8, 0) + pngChunk("IDAT", zlibOf(std::string(2, '\0'))) + PNG_IEND,
         "Not enough image data in row 2 of 1000000"},
        {"1 x 1 grey followed by junk", grey1x1.substr(0, grey1x1.size() - 12) + pngChunk("IEND", "junk"),
         "IEND: invalid"},
    };
}

// Reads every row of the file, one row buffer for all, in an address space
// of HOSTILE_ADDRESS_SPACE (but under AddressSanitizer, whose shadow memory
// alone is larger), and exits 0 if that succeeds.
void readWithinBoundedMemory(const std::string& path) {
    if (!underAddressSanitizer()) {
        struct rlimit limit = {HOSTILE_ADDRESS_SPACE, HOSTILE_ADDRESS_SPACE};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    pm_file* file = pm_openr(path.c_str());
    image_header h;
    image_readinit(file, &h);
    std::vector<pnm_pixel> row(static_cast<std::size_t>(h.cols));
    std::vector<pnm_sample> alpha(static_cast<std::size_t>(h.cols));
    for (int r = 0; r < h.rows; ++r) image_readrow(file, &h, row.data(), alpha.data());
    image_readend(file, &h);
    pm_close(file);
    std::exit(0);
}

class PngHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(PngHostile, RefusedWithOneLine) {
    const HostileCase& c = GetParam();
    const std::string path = makeTempDir() + "/hostile.png";
    writeFile(path, c.bytes);
    EXPECT_EXIT(readWithinBoundedMemory(path), ::testing::ExitedWithCode(1),
                "^inlayer: " + quoted(path) + ": " + c.message + "[^\n]*\n$");
}

// The case's name as a test name: letters and digits, the rest "_".
std::string caseName(const ::testing::TestParamInfo<HostileCase>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Files, PngHostile, ::testing::ValuesIn(hostileCases()), caseName);

// --- Broken ancillary chunks, through the tool --------------------------------------

// An ancillary chunk the format forbids as it stands (of the wrong length,
// with values out of range, out of place) is an encoder's mistake that the
// general tools read past: it is dropped and the image read, so the output
// is byte for byte that of the same file without it (no copy of the chunk,
// the pixels as they are). A later valid chunk of the kind still counts.
TEST(PngBrokenAncillary, DroppedAndTheImageRead) {
    const std::string gama = pngChunk("gAMA", bigEndian32(45455));
    const std::string chrm = pngChunk("cHRM", bigEndian32(31270) + bigEndian32(32900) + bigEndian32(64000) +
                                                  bigEndian32(33000) + bigEndian32(30000) + bigEndian32(60000) +
                                                  bigEndian32(15000) + bigEndian32(6000));
    const std::string rgbaIdat = pngChunk("IDAT", zlibOf(std::string("\0\1\2\3\4", 5)));
    const std::string greyIdat = pngChunk("IDAT", zlibOf(std::string("\0\x0F\x03", 3)));
    const struct {
        const char* name;
        std::string broken;
        std::string clean;  // the same file without the broken chunk
    } cases[] = {
        {"cHRM of 0 bytes", withColourChunk(pngChunk("cHRM", "")), withColourChunk("")},
        {"cHRM of 31 bytes", withColourChunk(pngChunk("cHRM", std::string(31, '\0'))), withColourChunk("")},
        {"cHRM over 31 bits", withColourChunk(pngChunk("cHRM", std::string(28, '\0') + bigEndian32(0x80000000u))),
         withColourChunk("")},
        {"cHRM of 0 bytes, then a valid one", withColourChunk(pngChunk("cHRM", "") + chrm), withColourChunk(chrm)},
        {"gAMA of 0 bytes", withColourChunk(pngChunk("gAMA", "")), withColourChunk("")},
        {"gAMA of 3 bytes", withColourChunk(pngChunk("gAMA", "abc")), withColourChunk("")},
        {"gAMA of 0", withColourChunk(pngChunk("gAMA", bigEndian32(0)) + gama), withColourChunk(gama)},
        {"sRGB of 0 bytes", withColourChunk(pngChunk("sRGB", "")), withColourChunk("")},
        {"sRGB intent 7", withColourChunk(pngChunk("sRGB", "\7")), withColourChunk("")},
        {"iCCP of 0 bytes", withColourChunk(pngChunk("iCCP", "")), withColourChunk("")},
        {"iCCP not zlib", withColourChunk(pngChunk("iCCP", std::string("ICC Profile\0\0garbage", 20))),
         withColourChunk("")},
        {"iCCP cut short", withColourChunk(pngChunk("iCCP", iccpOf(noise(500)).substr(0, 60))), withColourChunk("")},
        {"iCCP without a name", withColourChunk(pngChunk("iCCP", std::string("\0\0", 2) + zlibOf("abc"))),
         withColourChunk("")},
        {"iCCP name without its end", withColourChunk(pngChunk("iCCP", std::string(90, 'n'))), withColourChunk("")},
        {"iCCP compression method 1", withColourChunk(pngChunk("iCCP", std::string("ICC\0\1", 5) + zlibOf("abc"))),
         withColourChunk("")},
        {"tRNS of 0 bytes for a palette", paletteFile("abcdef", std::string(2, '\0'), pngChunk("tRNS", "")),
         paletteFile("abcdef", std::string(2, '\0'))},
        {"tRNS longer than the palette", paletteFile("abcdef", std::string(2, '\0'), pngChunk("tRNS", "xyz")),
         paletteFile("abcdef", std::string(2, '\0'))},
        {"tRNS with an alpha channel",
         SIG + pngIhdr(1, 1, 8, 6) + pngChunk("tRNS", std::string(6, '\0')) + rgbaIdat + PNG_IEND,
         SIG + pngIhdr(1, 1, 8, 6) + rgbaIdat + PNG_IEND},
        {"tRNS key past the bit depth",
         SIG + pngIhdr(4, 1, 4, 0) + pngChunk("tRNS", std::string("\0\x10", 2)) + greyIdat + PNG_IEND,
         SIG + pngIhdr(4, 1, 4, 0) + greyIdat + PNG_IEND},
        {"tRNS after the image data",
         SIG + pngIhdr(4, 1, 4, 0) + greyIdat + pngChunk("tRNS", std::string("\0\x0F", 2)) + PNG_IEND,
         SIG + pngIhdr(4, 1, 4, 0) + greyIdat + PNG_IEND},
    };
    const std::string dir = makeTempDir();
    writeFile(dir + "/dot.pgm", encodeImage(5, 1, 1, 255, {9}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/broken.png", c.broken);
        writeFile(dir + "/clean.png", c.clean);
        const ToolResult broken = runTool({dir + "/dot.pgm", dir + "/broken.png", dir + "/broken-out.png"});
        ASSERT_EQ(broken.status, 0) << broken.err;
        EXPECT_EQ(broken.err, "");
        ASSERT_EQ(runTool({dir + "/dot.pgm", dir + "/clean.png", dir + "/clean-out.png"}).status, 0);
        EXPECT_TRUE(readFile(dir + "/broken-out.png") == readFile(dir + "/clean-out.png"));
    }
}

// --- Interlaced images held whole, through the tool ------------------------------

// The interlaced bomb, as underlying image and as overlay, to each kind of
// output, refused from its header within 256 MiB of address space (before,
// its first pass alone took a gigabyte), with no output left behind.
TEST(PngHeldWhole, InterlacedBombRefusedInBoundedMemory) {
    if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    const std::string dir = makeTempDir();
    writeFile(dir + "/bomb.png", SIG + pngIhdr(1000000, 1000, 16, 6, 1) +
                                     pngChunk("IDAT", zlibOf(std::string(8 << 20, '\0'), 9)) + PNG_IEND);
    writeFile(dir + "/dot.pgm", encodeImage(5, 1, 1, 255, {9}));
    const std::string message = "inlayer: " + dir +
                                "/bomb.png: the interlaced PNG image of 1000000 x 1000 pixels would be held whole in "
                                "7630 MiB, more than the limit of 1024 MiB (-ramlimit raises it)\n";
    const std::vector<std::vector<std::string>> runs = {
        {dir + "/dot.pgm", dir + "/bomb.png", dir + "/out.png"},
        {dir + "/dot.pgm", dir + "/bomb.png", dir + "/out.jpg"},
        {dir + "/dot.pgm", dir + "/bomb.png", dir + "/out.pam"},
        {dir + "/bomb.png", dir + "/dot.pgm", dir + "/out.png"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        const ToolResult r = runToolWithin(256 << 20, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(fileExists(args[2]));
    }
}

// A real interlaced image whose rows take 1.5 MiB (and 4 KiB of pointers):
// refused under -ramlimit 1, composited under -ramlimit 2 exactly as its
// non-interlaced twin.
TEST(PngHeldWhole, RamlimitRaisesTheLimit) {
    PngPicture p;
    p.cols = 1024;
    p.rows = 512;
    p.colourType = 2;
    for (int i = 0; i < p.cols * p.rows * 3; ++i) p.samples.push_back(static_cast<unsigned>(i * 37 % 251));
    const std::string dir = makeTempDir();
    writeFile(dir + "/interlaced.png", pngFile(p, "", true));
    writeFile(dir + "/plain.png", pngFile(p));
    writeFile(dir + "/logo.ppm", encodeImage(6, 2, 1, 255, {1, 2, 3, 4, 5, 6}));
    const ToolResult refused =
        runTool({"-ramlimit", "1", dir + "/logo.ppm", dir + "/interlaced.png", dir + "/out.png"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "inlayer: " + dir +
                               "/interlaced.png: the interlaced PNG image of 1024 x 512 pixels would be held whole in "
                               "2 MiB, more than the limit of 1 MiB (-ramlimit raises it)\n");
    EXPECT_FALSE(fileExists(dir + "/out.png"));
    const ToolResult passed =
        runTool({"-ramlimit=2", dir + "/logo.ppm", dir + "/interlaced.png", dir + "/out.ppm"});
    ASSERT_EQ(passed.status, 0) << passed.err;
    ASSERT_EQ(runTool({dir + "/logo.ppm", dir + "/plain.png", dir + "/twin.ppm"}).status, 0);
    EXPECT_EQ(readFile(dir + "/out.ppm"), readFile(dir + "/twin.ppm"));
}

// A tall narrow interlaced image, whose rows of a byte once took 272 bytes
// each (266 MB for this one, under a limit that counted 69 MiB), is held
// within what the limit counts, plus a fixed allowance for the program.
TEST(PngHeldWhole, TallNarrowInterlacedImageHeldWithinTheLimit) {
    PngPicture p;
    p.cols = 1;
    p.rows = 1000000;
    p.colourType = 0;
    for (int i = 0; i < p.rows; ++i) p.samples.push_back(static_cast<unsigned>(i % 7 * 30));
    const std::string dir = makeTempDir();
    writeFile(dir + "/tall.png", pngFile(p, "", true));
    writeFile(dir + "/dot.pgm", encodeImage(5, 1, 1, 255, {9}));
    // 1000000 rows of a byte and a pointer: 9 MB.
    const ToolResult refused = runTool({"-ramlimit", "8", dir + "/dot.pgm", dir + "/tall.png", dir + "/out.pgm"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "inlayer: " + dir +
                               "/tall.png: the interlaced PNG image of 1 x 1000000 pixels would be held whole in 9 "
                               "MiB, more than the limit of 8 MiB (-ramlimit raises it)\n");
    const ToolResult r = runTool({"-ramlimit", "9", dir + "/dot.pgm", dir + "/tall.png", dir + "/out.pgm"});
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedImage out;
    ASSERT_TRUE(decodeImage(readFile(dir + "/out.pgm"), &out));
    ASSERT_EQ(out.samples.size(), 1000000u);
    out.samples[0] = p.samples[0];  // the dot
    EXPECT_EQ(out.samples, p.samples);
    if (!underAddressSanitizer()) {
        constexpr long ALLOWANCE_KB = 48 << 10;
        EXPECT_LT(r.peakKb, (9L << 10) + ALLOWANCE_KB);
    }
}

}  // namespace
