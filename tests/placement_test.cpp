// placement_test.cpp: where the overlay lands, by keyword, margin and offset
// on each axis, and how it is clipped at every edge of the underlying image;
// and the arithmetic behind it at the extremes of the sizes and offsets.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "../tool/placement.h"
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

void checkPlacements(const Case* cases, std::size_t count);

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
    checkPlacements(cases, sizeof cases / sizeof cases[0]);
}

// Each case through the built binary: the overlay must land where it says.
void checkPlacements(const Case* cases, std::size_t count) {
    const std::string dir = makeTempDir();
    for (std::size_t i = 0; i < count; ++i) {
        const Case& k = cases[i];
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

// The margin counts in from the edge that each keyword names: LEFT and TOP
// put the overlay's near edge at the margin, RIGHT and BOTTOM its far edge
// that far in from the image's; CENTER and MIDDLE ignore it. The image is
// 11 x 8, so the axes differ and CENTER's halving truncates.
TEST(Placement, MarginCountsInFromTheKeywordsEdge) {
    const std::int64_t MIN = -2147483648LL, MAX = 2147483647LL;
    const Case cases[] = {
        // Each keyword with a margin of 0, positive and negative, on an
        // overlay smaller than the image.
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "0"}, 0, 0},
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "3"}, 3, 0},
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "-2"}, -2, 0},
        {11, 8, 4, 3, {"-align", "RIGHT", "-margin", "0"}, 7, 0},
        {11, 8, 4, 3, {"-align", "RIGHT", "-margin", "3"}, 4, 0},
        {11, 8, 4, 3, {"-align", "RIGHT", "-margin", "-2"}, 9, 0},
        {11, 8, 4, 3, {"-align", "CENTER", "-margin", "0"}, 3, 0},
        {11, 8, 4, 3, {"-align", "CENTER", "-margin", "2"}, 3, 0},
        {11, 8, 4, 3, {"-align", "CENTER", "-margin", "-2"}, 3, 0},
        {11, 8, 4, 3, {"-valign", "TOP", "-margin", "0"}, 0, 0},
        {11, 8, 4, 3, {"-valign", "TOP", "-margin", "2"}, 0, 2},
        {11, 8, 4, 3, {"-valign", "TOP", "-margin", "-1"}, 0, -1},
        {11, 8, 4, 3, {"-valign", "BOTTOM", "-margin", "0"}, 0, 5},
        {11, 8, 4, 3, {"-valign", "BOTTOM", "-margin", "2"}, 0, 3},
        {11, 8, 4, 3, {"-valign", "BOTTOM", "-margin", "-1"}, 0, 6},
        {11, 8, 4, 3, {"-valign", "MIDDLE", "-margin", "0"}, 0, 2},
        {11, 8, 4, 3, {"-valign", "MIDDLE", "-margin", "1"}, 0, 2},
        {11, 8, 4, 3, {"-valign", "MIDDLE", "-margin", "-1"}, 0, 2},
        // Keywords on both axes: the one margin applies to both.
        {11, 8, 4, 3, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "1"}, 6, 4},
        {11, 8, 4, 3, {"-margin", "2", "-align", "LEFT", "-valign", "BOTTOM"}, 2, 3},
        {11, 8, 4, 3, {"-align", "CENTER", "-valign", "TOP", "-margin", "2"}, 3, 2},
        {11, 8, 4, 3, {"-align", "RIGHT", "-valign", "MIDDLE", "-margin", "2"}, 5, 2},
        // A keyword on one axis, an offset or nothing on the other: the
        // margin leaves the offset alone.
        {11, 8, 4, 3, {"-align", "RIGHT", "-margin", "2", "-yoff", "3"}, 5, 3},
        {11, 8, 4, 3, {"-xoff", "-1", "-valign", "BOTTOM", "-margin", "2"}, -1, 3},
        {11, 8, 4, 3, {"-xoff", "5", "-valign", "MIDDLE", "-margin", "2"}, 5, 2},
        // An overlay larger than the image.
        {11, 8, 13, 11, {"-align", "LEFT", "-margin", "1"}, 1, 0},
        {11, 8, 13, 11, {"-align", "LEFT", "-margin", "-1"}, -1, 0},
        {11, 8, 13, 11, {"-align", "RIGHT", "-margin", "0"}, -2, 0},
        {11, 8, 13, 11, {"-align", "RIGHT", "-margin", "1"}, -3, 0},
        {11, 8, 13, 11, {"-align", "RIGHT", "-margin", "-3"}, 1, 0},
        {11, 8, 13, 11, {"-align", "CENTER", "-margin", "4"}, -1, 0},
        {11, 8, 13, 11, {"-valign", "TOP", "-margin", "-4"}, 0, -4},
        {11, 8, 13, 11, {"-valign", "BOTTOM", "-margin", "2"}, 0, -5},
        {11, 8, 13, 11, {"-valign", "BOTTOM", "-margin", "-2"}, 0, -1},
        {11, 8, 13, 11, {"-valign", "MIDDLE", "-margin", "-9"}, 0, -1},
        // Just inside and just outside each edge.
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "-3"}, -3, 0},
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "-4"}, -4, 0},
        {11, 8, 4, 3, {"-align", "RIGHT", "-margin", "-3"}, 10, 0},
        {11, 8, 4, 3, {"-align", "RIGHT", "-margin", "-4"}, 11, 0},
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "10"}, 10, 0},
        {11, 8, 4, 3, {"-align", "LEFT", "-margin", "11"}, 11, 0},
        {11, 8, 4, 3, {"-valign", "BOTTOM", "-margin", "7"}, 0, -2},
        {11, 8, 4, 3, {"-valign", "BOTTOM", "-margin", "8"}, 0, -3},
        // The extremes: RIGHT and BOTTOM then lie beyond the int range.
        {11, 8, 4, 3, {"-align", "LEFT", "-valign", "TOP", "-margin", "2147483647"}, MAX, MAX},
        {11, 8, 4, 3, {"-align", "LEFT", "-valign", "TOP", "-margin", "-2147483648"}, MIN, MIN},
        {11, 8, 4, 3, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "-2147483648"}, 7 - MIN, 5 - MIN},
        {11, 8, 4, 3, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2147483647"}, 7 - MAX, 5 - MAX},
        {11, 8, 13, 11, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2147483647"}, -2 - MAX, -3 - MAX},
        {11, 8, 13, 11, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "-2147483648"}, -2 - MIN, -3 - MIN},
    };
    checkPlacements(cases, sizeof cases / sizeof cases[0]);
}

TEST(PlacementArithmetic, FloorModIsNeverNegative) {
    struct Mod {
        std::int64_t a, n, expected;
    };
    const std::int64_t MIN = INT_MIN, MAX = INT_MAX;
    const Mod cases[] = {
        {0, 1, 0}, {0, 5, 0}, {7, 3, 1}, {2, 3, 2},
        // Negative dividends: the remainder still counts up from 0.
        {-7, 3, 2}, {-6, 3, 0}, {-1, 3, 2}, {-3, 3, 0},
        // The widest differences of two ints.
        {MIN, 3, 1}, {MAX, 3, 1}, {MAX - MIN, 7, 3}, {MIN - MAX, 7, 4},
        {MIN - MAX, MAX, MAX - 1}, {MAX, MAX, 0}, {-MAX, MAX, 0}, {MIN, MAX, MAX - 1},
    };
    for (const Mod& m : cases) EXPECT_EQ(floorMod(m.a, m.n), m.expected) << m.a << " mod " << m.n;
}

// Which overlay column covers an underlying column when the overlay repeats
// from origin on, at every whole multiple of its length.
TEST(PlacementArithmetic, TileIndexFromAnyOrigin) {
    struct Tile {
        int origin, length, position, expected;
    };
    const Tile cases[] = {
        {0, 3, 0, 0}, {0, 3, 2, 2}, {0, 3, 3, 0}, {0, 3, 4, 1}, {5, 1, 9, 0},
        // Origins beyond position 0 and before it.
        {2, 3, 0, 1}, {2, 3, 2, 0}, {-1, 3, 0, 1}, {-3, 3, 0, 0}, {-4, 3, 0, 1},
        // The extremes of the int range.
        {0, INT_MAX, INT_MAX - 1, INT_MAX - 1},
        {INT_MIN, 7, INT_MAX, 3},
        {INT_MAX, 5, 0, 3},
        {INT_MAX, INT_MAX, 0, 0},
        {INT_MIN, INT_MAX, 0, 1},
        {INT_MAX, 2, INT_MAX, 0},
    };
    for (const Tile& t : cases)
        EXPECT_EQ(tileIndex(t.origin, t.length, t.position), t.expected)
            << "origin " << t.origin << ", length " << t.length << ", position " << t.position;
}

// The origins that computePlacement hands the compositor, for sizes and
// values no test image could have: exact where they fit, clamped where they
// do not, and reduced to the copy that covers position 0 when tiled.
TEST(PlacementArithmetic, OriginsAtTheExtremes) {
    struct Extreme {
        int underlying, overlay;
        HorizontalPosition align;
        int xoff, margin;
        unsigned int tile;
        int expected;
    };
    using H = HorizontalPosition;
    const int MIN = INT_MIN, MAX = INT_MAX;
    const Extreme cases[] = {
        // Untiled: the exact value, or the nearer end of the int range.
        {MAX, 0, H::RIGHT, 0, 0, 0, MAX},
        {MAX, 0, H::RIGHT, 0, MIN, 0, MAX},
        {MAX, 0, H::RIGHT, 0, MAX, 0, 0},
        {0, MAX, H::RIGHT, 0, MAX, 0, MIN},
        {0, MAX, H::RIGHT, 0, MIN, 0, 1},
        {0, MAX, H::RIGHT, 0, 0, 0, -MAX},
        {MAX, MAX, H::RIGHT, 0, MIN, 0, MAX},
        {MAX, 1, H::LEFT, 0, MIN, 0, MIN},
        {MAX, 0, H::CENTER, 0, MIN, 0, MAX / 2},
        {0, MAX, H::CENTER, 0, MAX, 0, -(MAX / 2)},
        {5, 8, H::CENTER, 0, 0, 0, -1},
        {MAX, MAX, H::OFFSET, MIN, MAX, 0, MIN},
        {MAX, MAX, H::OFFSET, MAX, MIN, 0, MAX},
        // Tiled: the same origin modulo the overlay's length, in -(length - 1)
        // to 0.
        {10, 3, H::LEFT, 0, 0, 1, 0},
        {10, 3, H::LEFT, 0, 3, 1, 0},
        {10, 3, H::LEFT, 0, 4, 1, -2},
        {10, 3, H::LEFT, 0, -1, 1, -1},
        {10, 3, H::LEFT, 0, -3, 1, 0},
        {10, 3, H::RIGHT, 0, 0, 1, -2},
        {11, 3, H::CENTER, 0, 0, 1, -2},
        {10, 3, H::OFFSET, MIN, 0, 1, -2},
        {10, 3, H::OFFSET, MAX, 0, 1, -2},
        {MAX, 7, H::RIGHT, 0, MIN, 1, -4},
        {0, MAX, H::RIGHT, 0, MAX, 1, 0},
        {1, MAX, H::RIGHT, 0, MAX, 1, -(MAX - 1)},
        {0, MAX, H::RIGHT, 0, MIN, 1, -(MAX - 1)},
        {MAX, MAX, H::LEFT, 0, MIN, 1, -1},
        // An empty overlay has no copies: clamped as untiled.
        {10, 0, H::OFFSET, MIN, 0, 1, MIN},
        {MAX, 0, H::RIGHT, 0, MIN, 1, MAX},
    };
    for (const Extreme& e : cases) {
        CommandLine cmdline;
        cmdline.alignment = e.align;
        cmdline.xoff = e.xoff;
        cmdline.margin = e.margin;
        cmdline.tile = e.tile;
        int left, top;
        computePlacement(e.underlying, 4, e.overlay, 2, &cmdline, cmdline.margin, 0, &left, &top);
        EXPECT_EQ(left, e.expected) << "underlying " << e.underlying << ", overlay " << e.overlay << ", align "
                                    << static_cast<int>(e.align) << ", xoff " << e.xoff << ", margin " << e.margin
                                    << ", tile " << e.tile;
        // The vertical axis, placed by the default offset 0, is untouched.
        EXPECT_EQ(top, 0);

        // The same on the vertical axis, with the horizontal left alone.
        CommandLine vertical;
        vertical.valignment = static_cast<VerticalPosition>(static_cast<int>(e.align));
        vertical.yoff = e.xoff;
        vertical.margin = e.margin;
        vertical.tile = e.tile;
        computePlacement(4, e.underlying, 2, e.overlay, &vertical, vertical.margin, 0, &left, &top);
        EXPECT_EQ(top, e.expected) << "vertically: underlying " << e.underlying << ", overlay " << e.overlay;
        EXPECT_EQ(left, 0);
    }
}

}  // namespace
