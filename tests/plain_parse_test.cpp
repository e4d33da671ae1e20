// plain_parse_test.cpp: plain rasters are parsed 64 bytes at a time where
// they are simple and byte by byte where they are not; whatever the layout
// (comments, every kind of whitespace, leading zeros, long numbers, a number
// cut by the end of a read block), the samples and the error messages must be
// those of the careful byte-by-byte reading.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "tool_runner.h"

namespace {

// Reads a whole image through the library and returns its samples, one per
// pixel for a graymap and three for a pixmap.
std::vector<unsigned> readSamples(const std::string& dir, const std::string& text, int* colsP, int* rowsP) {
    const std::string path = dir + "/image.pnm";
    writeFile(path, text);
    pm_file* file = pm_openr(path.c_str());
    int cols, rows, format;
    pnm_sample maxval;
    pnm_pixel** image = pnm_readpnm(file, &cols, &rows, &maxval, &format);
    pm_close(file);
    std::vector<unsigned> samples;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            samples.push_back(image[r][c].r);
            if (pnm_formattype(format) == PNM_TYPE_PPM) {
                samples.push_back(image[r][c].g);
                samples.push_back(image[r][c].b);
            }
        }
    pnm_freearray(image, rows);
    *colsP = cols;
    *rowsP = rows;
    return samples;
}

}  // namespace

TEST(PlainParse, OddLayoutsGiveTheSamples) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<unsigned> samples;
    };
    // The padding makes the raster longer than one 64-byte window, so both
    // ways of parsing see each layout.
    const std::string pad(100, ' ');
    const std::vector<Case> cases = {
        {"spaces", "P2 3 2 65535\n1 22 333\n4444 55555 0\n", {1, 22, 333, 4444, 55555, 0}},
        {"every whitespace", "P2\n3 2\n65535\n1\t22\r\n333\v4444\f55555 \n0" + pad, {1, 22, 333, 4444, 55555, 0}},
        {"comments", "P2 3 2 65535\n1 #one\n22#two\n333 # three 4\n4444" + pad + "#\n55555 0\n",
         {1, 22, 333, 4444, 55555, 0}},
        {"leading zeros", "P2 3 1 65535\n0000000000001 00022 0000000" + pad, {1, 22, 0}},
        {"seven and eight digits", "P2 3 1 65535\n0001234 00012345 000000065535" + pad, {1234, 12345, 65535}},
        {"last number at end of file", "P2 3 1 100\n" + pad + "1 2 3", {1, 2, 3}},
        {"pixmap", "P3 2 1 255\n" + pad + "1 2 3\n4 5 255\n", {1, 2, 3, 4, 5, 255}},
    };
    std::string dir = makeTempDir();
    for (const Case& c : cases) {
        int cols, rows;
        EXPECT_EQ(readSamples(dir, c.text, &cols, &rows), c.samples) << c.what;
    }
}

// A large raster with separators of every kind and length and an occasional
// comment, so that numbers and comments fall across 64-byte windows and the
// 1 MiB read blocks.
TEST(PlainParse, LargeRasterWithMixedSeparators) {
    std::mt19937 rng(99);
    const int cols = 3000, rows = 300;
    const unsigned maxval = 65535;
    std::string text = "P3\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n" + std::to_string(maxval) + "\n";
    std::vector<unsigned> expected;
    const char separators[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    for (int i = 0; i < cols * rows * 3; ++i) {
        unsigned v = std::uniform_int_distribution<unsigned>(0, maxval)(rng) >> std::uniform_int_distribution<int>(0, 15)(rng);
        expected.push_back(v);
        std::string digits = std::to_string(v);
        if (rng() % 50 == 0) digits = std::string(rng() % 10, '0') + digits;
        text += digits;
        // A comment runs to the end of its line.
        if (rng() % 200 == 0) text += "#note " + std::to_string(i) + (rng() % 2 ? "\n" : "\r");
        const int count = 1 + static_cast<int>(rng() % 3 == 0 ? rng() % 4 : 0);
        for (int k = 0; k < count; ++k) text += separators[rng() % 6];
    }
    ASSERT_GT(text.size(), 2u << 20);
    std::string dir = makeTempDir();
    int c, r;
    EXPECT_TRUE(readSamples(dir, text, &c, &r) == expected);
    EXPECT_EQ(c, cols);
    EXPECT_EQ(r, rows);
}

// Errors keep their messages, wherever in a window they fall.
TEST(PlainParse, ErrorsKeepTheirMessages) {
    struct Case {
        std::string text;
        std::string message;  // after "inlayer: FILE: "
    };
    const std::string pad(70, ' ');
    const std::vector<Case> cases = {
        {"P2 3 1 100\n1 2x 3\n" + pad, "unexpected character 'x' in row 1, column 2 (expected a digit)"},
        {"P2 3 1 100\n" + pad + "1 101 3\n" + pad, "sample value 101 in row 1, column 2 is greater than the maxval 100"},
        {"P2 1 1 100\n99999999999\n" + pad, "sample value 99999999999 in row 1, column 1 is greater than the maxval 100"},
        {"P3 2 2 255\n1 2 3 4 5 6\n7 8 9 10 11 -12\n" + pad,
         "unexpected character '-' in row 2, column 2 (expected a digit)"},
        {"P2 3 2 100\n1 2 3\n4 5", "premature end of file in row 2 of 2"},
    };
    std::string dir = makeTempDir();
    writeFile(dir + "/over.pgm", encodeImage(5, 1, 1, 255, {9}));
    for (const Case& c : cases) {
        writeFile(dir + "/under.pnm", c.text);
        ToolResult r = runTool({dir + "/over.pgm", dir + "/under.pnm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "inlayer: " + dir + "/under.pnm: " + c.message + "\n") << c.text;
    }
}
