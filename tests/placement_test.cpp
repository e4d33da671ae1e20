// placement_test.cpp: where the overlay lands, by keyword and by offset on
// each axis, and how it is clipped at every edge of the underlying image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

struct Case {
    int underCols, underRows, overCols, overRows;
    std::vector<std::string> options;
    std::int64_t left, top;  // where the overlay's top-left pixel falls
};

// Every pixel of both images differs from every other, so a shift by one, a
// swapped axis or a wrong clip changes the output.
std::vector<unsigned> underSamples(int cols, int rows) {
    std::vector<unsigned> s;
    for (int i = 0; i < cols * rows; ++i) s.push_back(static_cast<unsigned>(i));
    return s;
}

std::vector<unsigned> overSamples(int cols, int rows) {
    std::vector<unsigned> s;
    for (int i = 0; i < cols * rows; ++i) s.push_back(static_cast<unsigned>(150 + i));
    return s;
}

// The underlying image with each overlay pixel copied to (left + c, top + r)
// wherever that falls inside it.
std::vector<unsigned> expected(const Case& k) {
    std::vector<unsigned> out = underSamples(k.underCols, k.underRows);
    const std::vector<unsigned> over = overSamples(k.overCols, k.overRows);
    for (int r = 0; r < k.overRows; ++r)
        for (int c = 0; c < k.overCols; ++c) {
            std::int64_t ur = k.top + r, uc = k.left + c;
            if (ur >= 0 && ur < k.underRows && uc >= 0 && uc < k.underCols)
                out[static_cast<std::size_t>(ur * k.underCols + uc)] = over[static_cast<std::size_t>(r * k.overCols + c)];
        }
    return out;
}

TEST(Placement, ByKeywordAndOffsetClippedOnEverySide) {
    const std::int64_t MIN = -2147483648LL, MAX = 2147483647LL;
    const Case cases[] = {
        // Defaults: offsets 0 put the top-left pixels together.
        {10, 10, 5, 5, {}, 0, 0},
        // Horizontal keywords, with the vertical offset at its default.
        {10, 10, 5, 5, {"-align", "LEFT"}, 0, 0},
        {10, 10, 5, 5, {"-align", "CENTER"}, 2, 0},
        {10, 10, 5, 5, {"-align", "center"}, 2, 0},
        {10, 10, 5, 5, {"-align", "RIGHT"}, 5, 0},
        // Vertical keywords.
        {10, 10, 5, 5, {"-valign", "TOP"}, 0, 0},
        {10, 10, 5, 5, {"-valign", "MIDDLE"}, 0, 2},
        {10, 10, 5, 5, {"-valign", "BOTTOM"}, 0, 5},
        {10, 10, 5, 5, {"-align", "RIGHT", "-valign", "BOTTOM"}, 5, 5},
        // Width and height differ, so a swapped axis shows.
        {9, 6, 4, 3, {"-align", "CENTER", "-valign", "MIDDLE"}, 2, 1},
        {9, 6, 4, 3, {"-align", "RIGHT", "-valign", "BOTTOM"}, 5, 3},
        {9, 6, 4, 3, {"-align", "RIGHT", "-valign", "TOP"}, 5, 0},
        {9, 6, 4, 3, {"-align", "LEFT", "-valign", "BOTTOM"}, 0, 3},
        // An overlay larger than the underlying image: the halved difference
        // is truncated toward zero (-3 / 2 is -1), and the overlay is clipped
        // on all four sides.
        {5, 5, 8, 8, {"-align", "CENTER", "-valign", "MIDDLE"}, -1, -1},
        {5, 5, 8, 8, {"-align", "RIGHT", "-valign", "BOTTOM"}, -3, -3},
        {5, 5, 8, 8, {"-align", "LEFT", "-valign", "TOP"}, 0, 0},
        {5, 4, 8, 9, {"-align", "CENTER", "-valign", "BOTTOM"}, -1, -5},
        {10, 10, 7, 7, {"-align", "CENTER", "-valign", "MIDDLE"}, 1, 1},
        // One axis by offset, the other by keyword.
        {10, 10, 5, 5, {"-xoff", "1", "-valign", "BOTTOM"}, 1, 5},
        {10, 10, 5, 5, {"-yoff", "2", "-align", "RIGHT"}, 5, 2},
        {10, 10, 5, 5, {"-xoff", "-3", "-valign", "MIDDLE"}, -3, 2},
        // Offsets inside, and clipped at each edge.
        {10, 10, 5, 5, {"-xoff", "3", "-yoff", "4"}, 3, 4},
        {10, 10, 5, 5, {"-xoff", "-2"}, -2, 0},
        {10, 10, 5, 5, {"-yoff", "-3"}, 0, -3},
        {10, 10, 5, 5, {"-xoff", "8", "-yoff", "9"}, 8, 9},
        {10, 10, 5, 5, {"-xoff", "-4", "-yoff", "-4"}, -4, -4},
        // Just outside on each side: the output is the underlying image.
        {10, 10, 5, 5, {"-xoff", "-5"}, -5, 0},
        {10, 10, 5, 5, {"-yoff", "-5"}, 0, -5},
        {10, 10, 5, 5, {"-xoff", "10"}, 10, 0},
        {10, 10, 5, 5, {"-yoff", "10"}, 0, 10},
        // The extremes of the offsets.
        {10, 10, 5, 5, {"-xoff", "-2147483648", "-yoff", "-2147483648"}, MIN, MIN},
        {10, 10, 5, 5, {"-xoff", "2147483647", "-yoff", "2147483647"}, MAX, MAX},
        {10, 10, 5, 5, {"-xoff", "2147483647", "-yoff", "0"}, MAX, 0},
        {10, 10, 5, 5, {"-xoff", "0", "-yoff", "-2147483648"}, 0, MIN},
        {10, 10, 5, 5, {"-xoff", "-2147483648", "-yoff", "2147483647"}, MIN, MAX},
    };
    const std::string dir = makeTempDir();
    for (const Case& k : cases) {
        std::string where = std::to_string(k.underCols) + "x" + std::to_string(k.underRows) + " under, " +
                            std::to_string(k.overCols) + "x" + std::to_string(k.overRows) + " over:";
        for (const std::string& o : k.options) where += " " + o;
        const std::string over = dir + "/over.pgm";
        writeFile(over, encodeImage(5, k.overCols, k.overRows, 255, overSamples(k.overCols, k.overRows)));
        std::vector<std::string> args = k.options;
        args.push_back(over);
        ToolResult r = runTool(args, encodeImage(5, k.underCols, k.underRows, 255, underSamples(k.underCols, k.underRows)));
        EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_EQ(r.out, encodeImage(5, k.underCols, k.underRows, 255, expected(k))) << where;
    }
}

}  // namespace
