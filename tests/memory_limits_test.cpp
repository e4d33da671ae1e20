// memory_limits_test.cpp: under an address-space limit of 256 MiB, as
// `ulimit -v 262144` sets it, a file whose header claims far more than it
// holds fails with the premature-end message in every role (overlay, alpha
// map, underlying image, a later frame), not with "out of memory"; and real
// images that fit still composite: a 16000 x 12000 underlying image, streamed,
// and a 1 x 10000000 bitmap overlay. The sanitizer build cannot run under
// such a limit (its shadow memory alone is larger), so there these tests skip.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__)
#define INLAYER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INLAYER_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

constexpr std::size_t LIMIT = 256 << 20;

#ifdef INLAYER_ADDRESS_SANITIZER
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

#define SKIP_UNDER_SANITIZERS()                                                         \
    do {                                                                                \
        if (SANITIZED) GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS"; \
    } while (0)

const std::string SMALL_GRAY = encodeImage(5, 3, 2, 255, {1, 2, 3, 4, 5, 6});
const std::string DOT = encodeImage(4, 1, 1, 1, {1});

struct BombCase {
    const char* name;
    // Arguments; "@bomb" is the file below, "@small" SMALL_GRAY, "@dot" DOT.
    std::vector<std::string> args;
    std::string bomb;
    // Standard input: "@small" then the bomb for a stream of frames.
    bool framesOnStandardInput;
    // The message after "inlayer: ".
    std::string message;
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

const std::string CLAIM = "2147483647 2147483647";
const std::string ROW_1 = ": premature end of file in row 1 of 2147483647";

std::vector<BombCase> bombCases() {
    const std::string rawPpm = "P6\n" + CLAIM + "\n255\n\1\2\3";
    const std::string rawPpm16 = "P6\n" + CLAIM + "\n65535\n\1\2\3";
    const std::string rawPgm = "P5\n" + CLAIM + "\n255\n\1\2\3";
    const std::string rawPbm = "P4\n" + CLAIM + "\n\xff";
    const std::string plainPpm = "P3\n" + CLAIM + "\n255\n1 2 3";
    const std::string plainPbm = "P1\n" + CLAIM + "\n0 1 0";
    // A width no file behind it holds, at a maxval whose samples must each
    // be checked: the pass-through path once sized a row for it.
    const std::string liar254 = std::string("P6\n400000000 1\n254\n");
    const std::string liar255 = std::string("P6\n400000000 1\n255\n") + std::string(1000, 'x');
    return {
        {"raw_ppm_overlay", {"@bomb", "@small"}, rawPpm, false, "@bomb" + ROW_1},
        {"raw_ppm_underlying", {"@dot", "@bomb"}, rawPpm, false, "@bomb" + ROW_1},
        {"raw_ppm_16_bit_overlay", {"@bomb", "@small"}, rawPpm16, false, "@bomb" + ROW_1},
        {"raw_ppm_16_bit_underlying", {"@dot", "@bomb"}, rawPpm16, false, "@bomb" + ROW_1},
        {"raw_pgm_overlay", {"@bomb", "@small"}, rawPgm, false, "@bomb" + ROW_1},
        {"raw_pgm_underlying", {"@dot", "@bomb"}, rawPgm, false, "@bomb" + ROW_1},
        // Grey under a colour overlay: converted row by row, no pass-through.
        {"raw_pgm_underlying_converted", {"@colour", "@bomb"}, rawPgm, false, "@bomb" + ROW_1},
        {"raw_pbm_overlay", {"@bomb", "@small"}, rawPbm, false, "@bomb" + ROW_1},
        {"raw_pbm_underlying", {"@dot", "@bomb"}, rawPbm, false, "@bomb" + ROW_1},
        {"plain_ppm_overlay", {"@bomb", "@small"}, plainPpm, false, "@bomb" + ROW_1},
        {"plain_ppm_underlying", {"@dot", "@bomb"}, plainPpm, false, "@bomb" + ROW_1},
        {"plain_pbm_overlay", {"@bomb", "@small"}, plainPbm, false, "@bomb" + ROW_1},
        {"plain_pbm_underlying", {"@dot", "@bomb"}, plainPbm, false, "@bomb" + ROW_1},
        {"alpha_map", {"-alpha", "@bomb", "@dot", "@small"}, rawPgm, false, "@bomb" + ROW_1},
        {"overlay_of_many_rows", {"@bomb", "@small"}, "P5\n1 2147483647\n255\n\1\2\3", false,
         "@bomb: premature end of file in row 4 of 2147483647"},
        {"second_frame", {"-frames", "@dot"}, rawPpm, true, "frame 2: standard input" + ROW_1},
        {"maxval_254_uncovered", {"-yoff", "5", "@dot", "@bomb"}, liar254, false,
         "@bomb: premature end of file in row 1 of 1"},
        {"maxval_254_covered", {"@dot", "@bomb"}, liar254, false, "@bomb: premature end of file in row 1 of 1"},
        {"maxval_255_uncovered", {"-yoff", "5", "@dot", "@bomb"}, liar255, false,
         "@bomb: premature end of file in row 1 of 1"},
        {"maxval_255_covered", {"@dot", "@bomb"}, liar255, false, "@bomb: premature end of file in row 1 of 1"},
    };
}

class SizeBombs : public ::testing::TestWithParam<BombCase> {};

TEST_P(SizeBombs, FailAtTheEndOfTheirDataUnderAMemoryLimit) {
    SKIP_UNDER_SANITIZERS();
    const BombCase& c = GetParam();
    const std::string dir = makeTempDir();
    writeFile(dir + "/bomb", c.bomb);
    writeFile(dir + "/small", SMALL_GRAY);
    writeFile(dir + "/dot", DOT);
    writeFile(dir + "/colour", encodeImage(6, 1, 1, 255, {9, 8, 7}));
    auto expand = [&](std::string s) {
        for (const char* name : {"@bomb", "@small", "@dot", "@colour"}) {
            const std::size_t at = s.find(name);
            if (at != std::string::npos) s.replace(at, std::strlen(name), dir + "/" + (name + 1));
        }
        return s;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const std::string input = c.framesOnStandardInput ? SMALL_GRAY + c.bomb : "";
    const ToolResult r = runToolWithin(LIMIT, args, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "inlayer: " + expand(c.message) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SizeBombs, ::testing::ValuesIn(bombCases()),
                         [](const ::testing::TestParamInfo<BombCase>& info) { return std::string(info.param.name); });

// Writes all of n bytes or gives up (the reader may have stopped).
bool writeAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, p, n);
        if (done <= 0) return false;
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

// Row r of the underlying image of the streamed runs, channels samples a
// pixel: (r * 7 + c * 3 + k * 101) mod 255 for column c and channel k, so it
// varies along the row, between rows and between channels, and stays within
// 254. Each row is the first shifted, which keeps generating it cheap.
void underRow(int r, int cols, int channels, unsigned char* out) {
    const unsigned shift = static_cast<unsigned>(r) * 7 % 255;
    for (int c = 0; c < cols; ++c)
        for (int k = 0; k < channels; ++k) {
            const unsigned v = (static_cast<unsigned>(c) * 3 + static_cast<unsigned>(k) * 101) % 255 + shift;
            out[c * channels + k] = static_cast<unsigned char>(v >= 255 ? v - 255 : v);
        }
}

struct StreamedCase {
    const char* name;
    int channels;             // of the underlying image: 1 (P5) or 3 (P6)
    unsigned maxval;          // of the underlying image; the output keeps it
    std::string overlay;      // a raw PPM, maxval 127 or 255
    std::vector<std::string> options;
    int left, top;            // where the overlay lands
    // The output sample where the overlay covers it, from the underlying
    // and the overlay sample (already at the output's maxval).
    unsigned char (*blend)(unsigned char under, unsigned char over);
};

// A real 16000 x 12000 underlying image, streamed through pipes, composites
// under the limit; every output byte is checked as it arrives.
TEST(RealImages, LargeUnderlyingImageCompositesUnderAMemoryLimit) {
    SKIP_UNDER_SANITIZERS();
    constexpr int COLS = 16000, ROWS = 12000;
    std::vector<unsigned> overlaySamples;
    for (int i = 0; i < 40 * 30 * 3; ++i) overlaySamples.push_back(static_cast<unsigned>(i * 37 % 128));
    const StreamedCase cases[] = {
        // Raw colour in the output's maxval: passed through as bytes.
        {"pass-through", 3, 255, encodeImage(6, 40, 30, 255, overlaySamples),
         {"-opacity", "0.5", "-xoff", "15990", "-yoff", "6000"}, 15990, 6000,
         [](unsigned char u, unsigned char o) { return static_cast<unsigned char>(u * 0.5 + o * 0.5 + 0.5); }},
        // Grey under colour, maxval 254 under 127: converted row by row.
        {"converted", 1, 254, encodeImage(6, 40, 30, 127, overlaySamples), {"-yoff", "11990"}, 0, 11990,
         [](unsigned char, unsigned char o) { return o; }},
    };
    for (const StreamedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over", c.overlay);
        std::vector<std::string> args = c.options;
        args.push_back(dir + "/over");
        std::string underHeader = c.channels == 3 ? "P6" : "P5";
        underHeader += "\n16000 12000\n" + std::to_string(c.maxval) + "\n";
        auto feed = [&](int fd) {
            if (!writeAll(fd, reinterpret_cast<const unsigned char*>(underHeader.data()), underHeader.size())) return;
            std::vector<unsigned char> row(static_cast<std::size_t>(COLS) * c.channels);
            for (int r = 0; r < ROWS; ++r) {
                underRow(r, COLS, c.channels, row.data());
                if (!writeAll(fd, row.data(), row.size())) return;
            }
        };
        // The expected output, a row at a time, against the bytes as they come.
        const std::string outHeader = "P6\n16000 12000\n" + std::to_string(c.maxval) + "\n";
        const int scale = c.maxval == 254 ? 2 : 1;  // the overlay's maxval 127 becomes 254
        std::vector<unsigned char> expected(outHeader.begin(), outHeader.end());
        std::size_t matched = 0, at = 0;  // bytes checked; position within expected
        int nextRow = 0;
        std::size_t mismatches = 0;  // blocks that differ
        auto consume = [&](const char* data, std::size_t n) {
            while (n > 0) {
                if (at == expected.size()) {
                    if (nextRow == ROWS) {
                        mismatches += n;  // more than the image
                        return;
                    }
                    // The underlying row, grey spread to three samples, with
                    // the overlay blended in where it lands.
                    expected.resize(static_cast<std::size_t>(COLS) * 3);
                    underRow(nextRow, COLS, c.channels, expected.data());
                    if (c.channels == 1)
                        for (int col = COLS - 1; col >= 0; --col)
                            expected[col * 3] = expected[col * 3 + 1] = expected[col * 3 + 2] = expected[col];
                    const int orow = nextRow - c.top;
                    for (int oc = 0; oc < 40 && orow >= 0 && orow < 30; ++oc)
                        for (int k = 0; k < 3 && c.left + oc < COLS; ++k) {
                            unsigned char& u = expected[(c.left + oc) * 3 + k];
                            const unsigned over = overlaySamples[(orow * 40 + oc) * 3 + k] * scale;
                            u = c.blend(u, static_cast<unsigned char>(over));
                        }
                    ++nextRow;
                    at = 0;
                }
                const std::size_t take = std::min(n, expected.size() - at);
                if (std::memcmp(data, expected.data() + at, take) != 0) ++mismatches;
                data += take;
                n -= take;
                at += take;
                matched += take;
            }
        };
        const ToolResult r = runToolPiped(args, LIMIT, feed, consume);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(matched, outHeader.size() + static_cast<std::size_t>(COLS) * ROWS * 3);
        EXPECT_EQ(mismatches, 0u);
    }
}

// A bitmap overlay of one column and ten million rows: 10 MB of data, held
// in far less than the limit. As a single run onto a graymap (converted in
// place) and onto each of a stream of bitmap frames.
TEST(RealImages, TallNarrowOverlayFitsUnderAMemoryLimit) {
    SKIP_UNDER_SANITIZERS();
    const std::string dir = makeTempDir();
    // Rows alternate black and white: a bit set in every other byte.
    std::string tall = "P4\n1 10000000\n";
    for (int r = 0; r < 10000000; ++r) tall += r % 2 == 0 ? '\x80' : '\0';
    writeFile(dir + "/tall", tall);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string expected;
    } cases[] = {
        {"onto a graymap", {"-xoff", "1", dir + "/tall"}, SMALL_GRAY, encodeImage(5, 3, 2, 255, {1, 0, 3, 4, 255, 6})},
        {"onto frames", {"-frames", "-xoff", "2", dir + "/tall"},
         encodeImage(4, 3, 2, 1, {1, 1, 1, 1, 1, 1}) + encodeImage(4, 3, 1, 1, {0, 0, 0}),
         encodeImage(4, 3, 2, 1, {1, 1, 0, 1, 1, 1}) + encodeImage(4, 3, 1, 1, {0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = runToolWithin(LIMIT, c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

// An overlay of most of the limit: its plane grows as the rows arrive, and
// where there is no room for the old and the new memory side by side it
// grows by moving its pages, which counts only what it adds.
TEST(RealImages, OverlayOfMostOfTheLimitFits) {
    SKIP_UNDER_SANITIZERS();
    constexpr int COLS = 10000, ROWS = 17000;  // 170 MB of grey
    const std::string dir = makeTempDir();
    std::string big = "P5\n" + std::to_string(COLS) + " " + std::to_string(ROWS) + "\n255\n";
    std::string row(COLS, '\0');
    for (int c = 0; c < COLS; ++c) row[c] = static_cast<char>(c % 251);
    big.reserve(big.size() + static_cast<std::size_t>(COLS) * ROWS);
    for (int r = 0; r < ROWS; ++r) big += row;
    writeFile(dir + "/big", big);
    const ToolResult r = runToolWithin(LIMIT, {"-xoff", "-3", dir + "/big"}, SMALL_GRAY);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, encodeImage(5, 3, 2, 255, {3, 4, 5, 3, 4, 5}));
}

// An overlay of 3 x 2 pixels sized as a percentage of a 51324 x 5 bitmap's
// width: resampled, it is as wide as that percentage and tall in
// proportion, held whole before the first row of the bitmap is read. What
// the resampling holds (the planes, its rows of doubles, its taps) counts
// against -ramlimit: beyond it the run is refused at once (at 150% it once
// took 3.5 GB and minutes), within it the run stays within the limit and a
// fixed allowance.
TEST(ResampledOverlay, HeldWithinRamlimitOrRefused) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/logo", encodeImage(4, 3, 2, 1, {1, 0, 1, 0, 1, 0}));
    writeFile(dir + "/wide", "P4\n51324 5\n" + std::string((51324 + 7) / 8 * 5, '\x55'));
    const struct {
        const char* width;
        const char* ramlimit;
        std::string message;  // after "inlayer: <logo>: "; "" for a run that completes
    } cases[] = {
        {"150%", "1024",
         "the resampled overlay of 76986 x 51324 pixels would be held whole in 3775 MiB, more than the limit of "
         "1024 MiB (-ramlimit raises it)"},
        {"10%", "8",
         "the resampled overlay of 5132 x 3421 pixels would be held whole in 18 MiB, more than the limit of 8 MiB "
         "(-ramlimit raises it)"},
        {"10%", "18", ""},
    };
    constexpr long ALLOWANCE_KB = 48 << 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.width) + " at -ramlimit " + c.ramlimit);
        const std::string out = dir + "/out.pbm";
        const ToolResult r =
            runTool({"-ramlimit", c.ramlimit, "-width", c.width, "-valign", "bottom", dir + "/logo", dir + "/wide", out});
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "inlayer: " + dir + "/logo: " + c.message + "\n");
            EXPECT_FALSE(fileExists(out));
        }
        if (!SANITIZED) {
            EXPECT_LT(r.peakKb, std::stol(c.ramlimit) * 1024 + ALLOWANCE_KB);
        }
    }
}


// The names in a directory, sorted, without "." and "..".
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A PNG written from rows of 30 MB (10,000,000 x 3 pixels) needs hundreds of
// MB, most of it taken by the threads that filter and deflate the rows. At
// every limit, whichever thread runs out (the caller's or a worker), the run
// either succeeds or ends with the one line and exit status 1, leaving no
// output or temporary file: never an abort from a worker's unhandled
// exception, as before.
TEST(WorkerThreads, OutOfMemoryEndsTheRunWithOneLineAtEveryLimit) {
    SKIP_UNDER_SANITIZERS();
    const std::string dir = makeTempDir();
    {
        const long cols = 10000000;
        std::ofstream wide(dir + "/wide.ppm", std::ios::binary);
        wide << "P6\n" << cols << " 3\n255\n";
        std::string row(static_cast<std::size_t>(cols) * 3, '\0');
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
        for (int r = 0; r < 3; ++r) wide.write(row.data(), static_cast<std::streamsize>(row.size()));
        ASSERT_TRUE(wide.good());
    }
    writeFile(dir + "/dot.ppm", encodeImage(6, 1, 1, 255, {0, 0, 0}));
    const std::vector<std::string> inputs = {"dot.ppm", "wide.ppm"};
    for (std::size_t mb : {200, 260, 300, 340, 380, 420, 460, 500, 540, 580, 620, 660, 700}) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        const ToolResult r = runToolWithin(mb << 20, {dir + "/dot.ppm", dir + "/wide.ppm", dir + "/out.png"});
        if (r.status == 0) {
            EXPECT_EQ(readFile(dir + "/out.png").substr(1, 3), "PNG");
            ::unlink((dir + "/out.png").c_str());
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "inlayer: out of memory\n");
        }
        EXPECT_EQ(namesIn(dir), inputs);
    }
}

}  // namespace
