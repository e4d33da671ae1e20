// program_flow_test.cpp: a run as a user starts it: positional arguments and
// their defaults, the output's format and maxval, clipping, both images on
// standard input, and images whose header claims more than the file holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// The decoded output of a run, checked against the image it should be.
void expectImage(const std::string& bytes, int magic, int cols, int rows, unsigned maxval,
                 const std::vector<unsigned>& samples) {
    DecodedImage d;
    std::string rest;
    ASSERT_TRUE(decodeImage(bytes, &d, &rest)) << bytes;
    EXPECT_EQ(d.magic, magic);
    EXPECT_EQ(d.cols, cols);
    EXPECT_EQ(d.rows, rows);
    EXPECT_EQ(d.maxval, maxval);
    EXPECT_EQ(d.samples, samples);
    EXPECT_EQ(rest, "");
}

const std::string NEED_ONE = "inlayer: Need at least one argument: file specification of the overlay image.\n";
const std::string TOO_MANY =
    "inlayer: Too many arguments.  Only acceptable arguments are: overlay image, underlying image, output image\n";

TEST(Arguments, CountMessagesAreExact) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, NEED_ONE},
        {{"--"}, NEED_ONE},
        {{"a", "b", "c", "d"}, TOO_MANY},
        {{"a", "b", "c", "d", "e"}, TOO_MANY},
        {{"-", "-", "-", "-"}, TOO_MANY},
    };
    for (const auto& c : cases) {
        ToolResult r = runTool(c.args, encodeImage(2, 1, 1, 9, {1}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Where each image comes from and where the result goes, by the number of
// positional arguments.
TEST(Arguments, StandardInputAndOutputDefaults) {
    const std::string dir = makeTempDir();
    const std::string over = encodeImage(5, 2, 1, 255, {200, 201});
    const std::string under = encodeImage(5, 3, 2, 255, {1, 2, 3, 4, 5, 6});
    const std::string result = encodeImage(5, 3, 2, 255, {200, 201, 3, 4, 5, 6});
    writeFile(dir + "/over.pgm", over);
    writeFile(dir + "/under.pgm", under);
    const std::string junk = "not an image";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        bool toStdout;
    } cases[] = {
        {"one: underlying from standard input", {"over.pgm"}, under, true},
        {"two: output to standard output", {"over.pgm", "under.pgm"}, junk, true},
        {"three: output to the file", {"over.pgm", "under.pgm", "out.pgm"}, junk, false},
        {"explicit dashes", {"over.pgm", "-", "-"}, under, true},
        {"dash for the underlying image, output file", {"over.pgm", "-", "out.pgm"}, under, false},
        {"overlay from standard input", {"-", "under.pgm"}, over, true},
        {"overlay and underlying both from standard input", {"-", "-"}, over + under, true},
        {"overlay from standard input, underlying by default", {"-"}, over + under, true},
        {"both from standard input, output file", {"-", "-", "out.pgm"}, over + under, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "/out.pgm").c_str());
        ToolResult r = runTool(c.args, c.input, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.toStdout) {
            EXPECT_EQ(r.out, result);
            EXPECT_FALSE(fileExists(dir + "/out.pgm"));
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(readFile(dir + "/out.pgm"), result);
        }
    }
}

// Images by magic number: the overlay is 2 x 1, the underlying image 3 x 2,
// each with distinct samples (maxval 255 but for bitmaps).
std::string overlayImage(int magic) {
    switch (magic) {
    case 1: case 4: return encodeImage(magic, 2, 1, 1, {0, 1});
    case 2: case 5: return encodeImage(magic, 2, 1, 255, {100, 200});
    default: return encodeImage(magic, 2, 1, 255, {10, 20, 30, 40, 50, 60});
    }
}

std::string underlyingImage(int magic) {
    switch (magic) {
    case 1: case 4: return encodeImage(magic, 3, 2, 1, {1, 0, 1, 0, 1, 0});
    case 2: case 5: return encodeImage(magic, 3, 2, 255, {1, 2, 3, 4, 5, 6});
    default: return encodeImage(magic, 3, 2, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    }
}

TEST(OutputFormat, LargerFormatCodeWins) {
    // bitmap < graymap < pixmap; within a type, plain < raw.
    const struct {
        int overlay, underlying, output;
        unsigned maxval;
        std::vector<unsigned> samples;
    } cases[] = {
        {3, 6, 6, 255, {10, 20, 30, 40, 50, 60, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {6, 3, 6, 255, {10, 20, 30, 40, 50, 60, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {5, 3, 3, 255, {100, 100, 100, 200, 200, 200, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {2, 5, 5, 255, {100, 200, 3, 4, 5, 6}},
        {5, 2, 5, 255, {100, 200, 3, 4, 5, 6}},
        {2, 2, 2, 255, {100, 200, 3, 4, 5, 6}},
        {4, 2, 2, 255, {0, 255, 3, 4, 5, 6}},
        {5, 4, 5, 255, {100, 200, 255, 0, 255, 0}},
        {1, 4, 4, 1, {0, 1, 1, 0, 1, 0}},
        {4, 1, 4, 1, {0, 1, 1, 0, 1, 0}},
        {1, 1, 1, 1, {0, 1, 1, 0, 1, 0}},
        {6, 1, 6, 255, {10, 20, 30, 40, 50, 60, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
        {1, 6, 6, 255, {0, 0, 0, 255, 255, 255, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {3, 4, 3, 255, {10, 20, 30, 40, 50, 60, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "P" << c.overlay << " onto P" << c.underlying);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over", overlayImage(c.overlay));
        ToolResult r = runTool({dir + "/over"}, underlyingImage(c.underlying));
        ASSERT_EQ(r.status, 0) << r.err;
        expectImage(r.out, c.output, 3, 2, c.maxval, c.samples);
    }
}

TEST(OutputMaxval, LeastCommonMultipleCappedAt65535) {
    // A 1 x 1 overlay on the first of three underlying samples.
    const struct {
        unsigned overMaxval, overSample, underMaxval;
        std::vector<unsigned> under;
        unsigned outMaxval;
        std::vector<unsigned> out;
    } cases[] = {
        {255, 200, 15, {1, 7, 15}, 255, {200, 119, 255}},
        {15, 7, 4, {0, 3, 4}, 60, {28, 45, 60}},
        {4, 3, 15, {0, 7, 15}, 60, {45, 28, 60}},
        {255, 255, 256, {0, 1, 256}, 65280, {65280, 255, 65280}},
        {65535, 1000, 2, {0, 1, 2}, 65535, {1000, 32768, 65535}},
        {3, 2, 65535, {0, 300, 65535}, 65535, {43690, 300, 65535}},
        {9, 4, 9, {0, 5, 9}, 9, {4, 5, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.overMaxval << " and " << c.underMaxval);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over", encodeImage(2, 1, 1, c.overMaxval, {c.overSample}));
        ToolResult r = runTool({dir + "/over"}, encodeImage(5, 3, 1, c.underMaxval, c.under));
        ASSERT_EQ(r.status, 0) << r.err;
        expectImage(r.out, 5, 3, 1, c.outMaxval, c.out);
    }
}

// The overlay is clipped to the underlying image; wholly outside, the output
// is the underlying image in the output's format and maxval.
TEST(Clipping, OverlayPartlyOrWhollyOutside) {
    const std::string dir = makeTempDir();
    // 3 x 3 plain pixmap overlay, maxval 4; 2 x 2 raw graymap underlying, maxval 15:
    // the output is a plain pixmap at maxval 60.
    writeFile(dir + "/over", encodeImage(3, 3, 3, 4, {1, 2, 3, 4, 0, 1, 2, 3, 4,    //
                                                      0, 0, 1, 1, 1, 2, 2, 2, 3,    //
                                                      3, 3, 4, 4, 4, 0, 0, 1, 2}));
    const std::string under = encodeImage(5, 2, 2, 15, {1, 2, 3, 15});
    // Overlay pixels at maxval 60 by row and column, and underlying pixels.
    const std::vector<std::vector<unsigned>> o = {{15, 30, 45}, {60, 0, 15}, {30, 45, 60},
                                                  {0, 0, 15},   {15, 15, 30}, {30, 30, 45},
                                                  {45, 45, 60}, {60, 60, 0}, {0, 15, 30}};
    auto O = [&](int row, int col) { return o[static_cast<std::size_t>(row * 3 + col)]; };
    const std::vector<unsigned> u00 = {4, 4, 4}, u01 = {8, 8, 8}, u10 = {12, 12, 12}, u11 = {60, 60, 60};
    auto cat = [](std::vector<std::vector<unsigned>> pixels) {
        std::vector<unsigned> out;
        for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<unsigned> underOnly = cat({u00, u01, u10, u11});
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::vector<unsigned> samples;
    } cases[] = {
        {"larger than the underlying image", {}, cat({O(0, 0), O(0, 1), O(1, 0), O(1, 1)})},
        {"hanging off the bottom right", {"-xoff=1", "-yoff=1"}, cat({u00, u01, u10, O(0, 0)})},
        {"hanging off the top left", {"-xoff=-2", "-yoff=-1"}, cat({O(1, 2), u01, O(2, 2), u11})},
        {"hanging off the left only", {"-xoff=-1"}, cat({O(0, 1), O(0, 2), O(1, 1), O(1, 2)})},
        {"right of the image", {"-xoff=2"}, underOnly},
        {"below the image", {"-yoff=2"}, underOnly},
        {"left of the image", {"-xoff=-3"}, underOnly},
        {"above the image", {"-yoff=-3"}, underOnly},
        {"far beyond", {"-xoff=2147483647", "-yoff=-2147483648"}, underOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.push_back(dir + "/over");
        ToolResult r = runTool(args, under);
        ASSERT_EQ(r.status, 0) << r.err;
        expectImage(r.out, 3, 2, 2, 60, c.samples);
    }
}

TEST(EmptyImages, ZeroWidthOrHeight) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over", encodeImage(2, 1, 1, 15, {7}));
    writeFile(dir + "/empty", encodeImage(6, 0, 4, 255, {}));
    // An empty underlying image gives an empty output in the settled format.
    ToolResult r = runTool({dir + "/over"}, encodeImage(5, 3, 0, 255, {}));
    ASSERT_EQ(r.status, 0) << r.err;
    expectImage(r.out, 5, 3, 0, 255, {});
    r = runTool({dir + "/over"}, encodeImage(4, 0, 2, 1, {}));
    ASSERT_EQ(r.status, 0) << r.err;
    expectImage(r.out, 2, 0, 2, 15, {});
    // An empty overlay covers nothing.
    r = runTool({dir + "/empty"}, encodeImage(2, 2, 1, 15, {3, 15}));
    ASSERT_EQ(r.status, 0) << r.err;
    expectImage(r.out, 6, 2, 1, 255, {51, 51, 51, 255, 255, 255});
}

TEST(Errors, StandardInputIsNamedInMessages) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over", encodeImage(2, 1, 1, 9, {1}));
    const struct {
        std::string input;
        std::string err;
    } cases[] = {
        {"", "inlayer: standard input: premature end of file: there is no image\n"},
        {"JUNK", "inlayer: standard input: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image\n"},
        {"P2 2 2 9\n1 2\n3", "inlayer: standard input: premature end of file in row 2 of 2\n"},
    };
    for (const auto& c : cases) {
        ToolResult r = runTool({dir + "/over"}, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// A header that claims 2147483647 x 2147483647 on a file of a few bytes fails
// at the end of its data, as the overlay and as the underlying image, in every
// raw and plain format. The memory ceiling guards the rule that memory grows
// with the data read, not with the size claimed: a run needs a few MiB (some
// tens under the sanitizers), while a buffer sized from the claim would take
// from 256 MiB (one raw bitmap row) to tens of GiB.
TEST(Limits, HugeClaimOnATinyFileFailsAtOnce) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/small", encodeImage(2, 1, 1, 9, {1}));
    const char* headers[] = {
        "P6\n2147483647 2147483647\n255\n",   "P6\n2147483647 2147483647\n65535\n",
        "P5\n2147483647 2147483647\n255\n",   "P4\n2147483647 2147483647\n",
        "P3\n2147483647 2147483647\n255\n",   "P1\n2147483647 2147483647\n",
    };
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        writeFile(dir + "/bomb", header);
        for (bool asOverlay : {true, false}) {
            ToolResult r = asOverlay ? runTool({dir + "/bomb", dir + "/small"}) : runTool({dir + "/small", dir + "/bomb"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "inlayer: " + dir + "/bomb: premature end of file in row 1 of 2147483647\n");
            EXPECT_LT(r.peakKb, 128L * 1024) << "as overlay: " << asOverlay;
        }
    }
}

}  // namespace
