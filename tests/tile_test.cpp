// tile_test.cpp: -tile, the overlay repeated over the whole underlying image,
// checked against compositing the overlay once at each tile position with
// plain offsets; copies do not overlap, so the two must agree to the bit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// An image whose samples differ from pixel to pixel and channel to channel,
// so that a copy shifted by one or a swapped axis changes the result.
struct Picture {
    int magic;
    int cols, rows;
    unsigned maxval;  // ignored for a bitmap
};

std::string drawn(const Picture& p, unsigned seed) {
    const int channels = (p.magic == 3 || p.magic == 6) ? 3 : 1;
    const bool bitmap = p.magic == 1 || p.magic == 4;
    std::vector<unsigned> samples;
    for (int i = 0; i < p.cols * p.rows * channels; ++i) {
        const unsigned v = (seed * 40503u + static_cast<unsigned>(i) * 2654435761u) >> 7;
        samples.push_back(bitmap ? (v >> 3) % 2 : v % (p.maxval + 1));
    }
    return encodeImage(p.magic, p.cols, p.rows, p.maxval, samples);
}

struct TileCase {
    const char* name;
    Picture under, over;
    bool alpha;                          // with an alpha map (P2, maxval 7) of the overlay's size
    std::vector<std::string> placement;  // options that place the one copy
    std::vector<std::string> blend;      // every other option
    std::int64_t left, top;              // where the placement puts that copy
};

// The positions, on one axis, of the copies that reach into 0 to limit - 1:
// origin plus every whole multiple of length.
std::vector<std::int64_t> copiesOnAxis(std::int64_t origin, int length, int limit) {
    std::int64_t first = origin % length;
    if (first > 0) first -= length;
    std::vector<std::int64_t> at;
    for (std::int64_t p = first; p < limit; p += length) at.push_back(p);
    return at;
}

std::string describe(const TileCase& c) {
    std::string s = c.name;
    for (const std::string& o : c.placement) s += " " + o;
    for (const std::string& o : c.blend) s += " " + o;
    return s;
}

// The underlying image with the overlay composited once at each copy's
// position, one run after another, each run's output the next one's input.
std::string copyByCopy(const TileCase& c, const std::string& under, const std::string& overPath,
                       const std::vector<std::string>& alphaOptions) {
    std::vector<std::int64_t> lefts{0}, tops{0};
    if (c.over.cols > 0 && c.over.rows > 0) {
        lefts = copiesOnAxis(c.left, c.over.cols, c.under.cols);
        tops = copiesOnAxis(c.top, c.over.rows, c.under.rows);
    }
    std::string image = under;
    for (std::int64_t top : tops)
        for (std::int64_t left : lefts) {
            std::vector<std::string> args = c.blend;
            args.insert(args.end(), alphaOptions.begin(), alphaOptions.end());
            args.insert(args.end(), {"-xoff", std::to_string(left), "-yoff", std::to_string(top), overPath});
            ToolResult r = runTool(args, image);
            EXPECT_EQ(r.status, 0) << describe(c) << ": copy at " << left << "," << top << "\n" << r.err;
            image = r.out;
        }
    return image;
}

// Runs each case tiled and copy by copy, and compares the two.
void checkAgainstCopies(const TileCase* cases, std::size_t count) {
    const std::string dir = makeTempDir();
    unsigned seed = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const TileCase& c = cases[i];
        const std::string overPath = dir + "/over.pnm", alphaPath = dir + "/alpha.pgm";
        writeFile(overPath, drawn(c.over, seed++));
        std::vector<std::string> alphaOptions;
        if (c.alpha) {
            writeFile(alphaPath, drawn({2, c.over.cols, c.over.rows, 7}, seed++));
            alphaOptions = {"-alpha", alphaPath};
        }
        const std::string under = drawn(c.under, seed++);

        std::vector<std::string> args = c.placement;
        args.insert(args.end(), c.blend.begin(), c.blend.end());
        args.insert(args.end(), alphaOptions.begin(), alphaOptions.end());
        args.insert(args.end(), {"-tile", overPath});
        ToolResult tiled = runTool(args, under);
        ASSERT_EQ(tiled.status, 0) << describe(c) << "\n" << tiled.err;
        EXPECT_EQ(tiled.err, "") << describe(c);
        EXPECT_EQ(tiled.out, copyByCopy(c, under, overPath, alphaOptions)) << describe(c);
    }
}

const Picture GREY = {5, 7, 5, 255}, COLOUR = {6, 8, 5, 255};

TEST(Tile, PlacedByOffsetKeywordOrMargin) {
    const TileCase cases[] = {
        {"grey, default offsets", GREY, {5, 2, 3, 255}, false, {}, {"-opacity", "0.5"}, 0, 0},
        {"grey on colour", COLOUR, {5, 3, 2, 255}, false, {"-xoff", "1", "-yoff", "2"}, {}, 1, 2},
        {"colour, alpha map", COLOUR, {6, 3, 2, 255}, true, {"-xoff", "-1", "-yoff", "-5"}, {}, -1, -5},
        {"colour, alpha map inverted", COLOUR, {6, 4, 3, 255}, true, {"-xoff", "3", "-yoff", "-2"},
         {"-invert", "-opacity", "0.8"}, 3, -2},
        // Offsets far beyond the image and at the ends of their range.
        {"beyond the image", GREY, {5, 3, 2, 255}, true, {"-xoff", "25", "-yoff", "-13"}, {"-opacity", "0.6"}, 25, -13},
        {"at the extremes", COLOUR, {6, 3, 2, 255}, false, {"-xoff", "2147483647", "-yoff", "-2147483648"},
         {"-opacity", "0.7"}, 2147483647, -2147483648LL},
        {"at the other extremes", COLOUR, {6, 4, 3, 255}, true, {"-xoff", "-2147483648", "-yoff", "2147483647"}, {},
         -2147483648LL, 2147483647},
        {"large odd offsets", GREY, {5, 3, 4, 255}, true, {"-xoff", "-1000000007", "-yoff", "1000000009"}, {},
         -1000000007, 1000000009},
        // Keywords and margins place the one copy; the rest follow.
        {"bottom right, margin", COLOUR, {6, 4, 3, 255}, true,
         {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "1"}, {}, 3, 1},
        {"centred", GREY, {6, 4, 3, 255}, false, {"-align", "CENTER", "-valign", "MIDDLE"}, {"-opacity", "0.4"}, 1, 1},
        {"margin beyond the range", GREY, {5, 4, 3, 255}, false,
         {"-align", "RIGHT", "-valign", "TOP", "-margin", "-2147483648"}, {}, 7 - 4 + 2147483648LL, -2147483648LL},
    };
    checkAgainstCopies(cases, sizeof cases / sizeof cases[0]);
}

TEST(Tile, OverlaysOfEverySize) {
    const TileCase cases[] = {
        {"as large as the image", COLOUR, {6, 8, 5, 255}, true, {"-xoff", "4", "-yoff", "3"}, {}, 4, 3},
        {"larger than the image", {6, 4, 3, 255}, {6, 7, 5, 255}, true, {"-xoff", "2", "-yoff", "-1"}, {}, 2, -1},
        {"one pixel", {5, 4, 3, 255}, {5, 1, 1, 255}, true, {"-xoff", "3"}, {"-opacity", "0.5"}, 3, 0},
        {"one column", {6, 4, 5, 255}, {6, 1, 3, 255}, false, {"-yoff", "-1"}, {"-opacity", "0.5"}, 0, -1},
        // Long rows cross many copies: of a narrow overlay, whose row is
        // repeated before it is blended, and of a wider one, which is not.
        {"many copies in a row", {6, 75, 3, 255}, {6, 7, 2, 255}, true, {"-xoff", "-3", "-yoff", "1"}, {}, -3, 1},
        {"three columns, long rows", {5, 70, 1, 255}, {5, 3, 1, 255}, true, {"-xoff", "1"}, {}, 1, 0},
        {"wider than the repeated row", {5, 150, 2, 255}, {5, 70, 2, 255}, true, {"-xoff", "-5"}, {}, -5, 0},
        // An empty overlay covers nothing.
        {"no columns", GREY, {5, 0, 3, 255}, false, {"-xoff", "1"}, {}, 1, 0},
        {"no rows", GREY, {5, 3, 0, 255}, false, {}, {}, 0, 0},
    };
    checkAgainstCopies(cases, sizeof cases / sizeof cases[0]);
}

// Other formats and maxvals take the row-by-row path, and two-byte samples
// the pass-through's wider spans.
TEST(Tile, EveryFormat) {
    const TileCase cases[] = {
        {"plain colour", {3, 9, 5, 255}, {6, 2, 3, 255}, true, {"-xoff", "1"}, {}, 1, 0},
        {"grey maxval 15 under colour", {2, 8, 5, 15}, {6, 3, 2, 255}, false, {"-yoff", "1"}, {}, 0, 1},
        {"sixteen bits", {6, 9, 5, 65535}, {6, 2, 3, 65535}, true, {"-xoff", "-1"}, {"-opacity", "0.3"}, -1, 0},
        {"bitmaps", {4, 13, 5, 1}, {4, 3, 2, 1}, false, {"-xoff", "2", "-yoff", "1"}, {}, 2, 1},
        {"plain bitmap, plain output", {1, 11, 4, 1}, {4, 4, 3, 1}, true, {"-xoff", "-2"}, {"-plain"}, -2, 0},
    };
    checkAgainstCopies(cases, sizeof cases / sizeof cases[0]);
}

// Two small pictures worked out by hand, so that the check above does not
// rest on the tool alone.
TEST(Tile, SmallPicturesByHand) {
    const std::string dir = makeTempDir();
    // A 2 x 1 overlay from column -1 on: column 0 shows its column 1.
    writeFile(dir + "/pair.pgm", encodeImage(5, 2, 1, 255, {10, 20}));
    ToolResult r = runTool({"-tile", "-xoff", "-1", dir + "/pair.pgm"}, encodeImage(5, 5, 1, 255, {0, 0, 0, 0, 0}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, encodeImage(5, 5, 1, 255, {20, 10, 20, 10, 20}));

    // A 2 x 2 overlay from (1, 1) on a 3 x 3 image: the copies before it
    // show at the top and left.
    writeFile(dir + "/square.pgm", encodeImage(5, 2, 2, 255, {1, 2, 3, 4}));
    r = runTool({"-tile", "-xoff", "1", "-yoff", "1", dir + "/square.pgm"}, encodeImage(5, 3, 3, 255, std::vector<unsigned>(9, 0)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, encodeImage(5, 3, 3, 255, {4, 3, 4, 2, 1, 2, 4, 3, 4}));
}

// With -frames, each frame is tiled from its own placement: the stream's
// result is each frame's run alone, one after another.
TEST(Tile, EachFrameFromItsOwnPlacement) {
    const std::string dir = makeTempDir();
    const std::string overPath = dir + "/over.ppm", alphaPath = dir + "/alpha.pgm";
    writeFile(overPath, drawn({6, 3, 2, 255}, 7));
    writeFile(alphaPath, drawn({2, 3, 2, 7}, 8));
    const std::vector<std::string> frames = {drawn({6, 8, 5, 255}, 9), drawn({5, 5, 7, 255}, 10),
                                             drawn({3, 7, 3, 1000}, 11), drawn({6, 8, 5, 255}, 12)};
    const std::vector<std::string> options = {"-tile", "-align", "RIGHT", "-valign", "BOTTOM",
                                              "-margin", "1", "-alpha", alphaPath, overPath};
    std::string stream, expected;
    for (const std::string& frame : frames) {
        stream += frame;
        ToolResult alone = runTool(options, frame);
        ASSERT_EQ(alone.status, 0) << alone.err;
        expected += alone.out;
    }
    std::vector<std::string> args = {"-frames"};
    args.insert(args.end(), options.begin(), options.end());
    ToolResult r = runTool(args, stream);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

}  // namespace
