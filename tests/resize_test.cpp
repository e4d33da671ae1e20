// resize_test.cpp: -width and -height (the overlay resampled to a size in
// pixels or in percent of the underlying image), -margin in percent, and
// -gap between tiled copies: the sizes and positions they come to, the
// resampled pixels against a reference resampler, the hidden colour of
// transparent pixels, -frames, the JPEG path, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../tool/command_line.h"
#include "../tool/resample.h"
#include "../tool/sizing.h"
#include "pam_bytes.h"
#include "tool_runner.h"

namespace {

std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += " " + a;
    return s;
}

const std::string& dir() {
    static const std::string d = makeTempDir();
    return d;
}

std::string saved(const std::string& name, const std::string& bytes) {
    const std::string path = dir() + "/" + name;
    writeFile(path, bytes);
    return path;
}

std::string greyImage(int cols, int rows, unsigned maxval, unsigned value) {
    return encodeImage(5, cols, rows, maxval, std::vector<unsigned>(static_cast<std::size_t>(cols * rows), value));
}

// --- Sizes and positions ----------------------------------------------------

// A constant overlay (grey 200) onto a constant underlying image (grey 10):
// resampling keeps the constant, so the output shows exactly which pixels
// the resized overlay covers. Each case gives the size the overlay must
// take and where its top-left pixel must land; a size at least as large as
// the underlying image is placed by offsets that leave its far edge inside.
struct SizeCase {
    int underCols, underRows, overCols, overRows;
    std::vector<std::string> options;
    int width, height;  // of the resized overlay
    int left, top;      // where it lands
};

void checkRectangle(const SizeCase& k) {
    const std::string over = saved("const-over.pgm", greyImage(k.overCols, k.overRows, 255, 200));
    std::vector<std::string> args = k.options;
    args.push_back(over);
    ToolResult r = runTool(args, greyImage(k.underCols, k.underRows, 255, 10));
    ASSERT_EQ(r.status, 0) << describe(k.options) << "\n" << r.err;
    DecodedImage out;
    ASSERT_TRUE(decodeImage(r.out, &out)) << describe(k.options);
    ASSERT_EQ(out.cols, k.underCols);
    ASSERT_EQ(out.rows, k.underRows);
    int wrong = 0;
    for (int y = 0; y < k.underRows; ++y)
        for (int x = 0; x < k.underCols; ++x) {
            const bool covered = x >= k.left && x < k.left + k.width && y >= k.top && y < k.top + k.height;
            const unsigned got = out.samples[static_cast<std::size_t>(y * k.underCols + x)];
            if (got != (covered ? 200u : 10u) && wrong++ < 3)
                ADD_FAILURE() << describe(k.options) << ": pixel (" << x << ", " << y << ") is " << got;
        }
}

TEST(Resize, SizesInPixelsAndPercent) {
    const SizeCase cases[] = {
        // One side in pixels, down and up: the other follows the aspect ratio.
        {40, 30, 20, 10, {"-width", "10"}, 10, 5, 0, 0},
        {40, 30, 20, 10, {"-width", "30"}, 30, 15, 0, 0},
        {40, 30, 20, 10, {"-height", "5"}, 10, 5, 0, 0},
        {40, 30, 3, 50, {"-width", "6", "-yoff", "-71"}, 6, 100, 0, -71},
        // Percent of the underlying image's width or height, decimals allowed;
        // 12.5 % of 40 is 5, and 10 * 5 / 20 = 2.5 rows round up to 3.
        {40, 30, 20, 10, {"-width", "25%"}, 10, 5, 0, 0},
        {40, 30, 20, 10, {"-height", "50%"}, 30, 15, 0, 0},
        {40, 30, 20, 10, {"-width", "12.5%"}, 5, 3, 0, 0},
        {40, 30, 20, 10, {"--width=12.50%"}, 5, 3, 0, 0},
        // Both: the largest size at the aspect ratio within both.
        {40, 30, 20, 10, {"-width", "30", "-height", "5"}, 10, 5, 0, 0},
        {40, 30, 20, 10, {"-width", "10", "-height", "100"}, 10, 5, 0, 0},
        {40, 30, 20, 10, {"-width", "100%", "-height", "10%"}, 6, 3, 0, 0},
        {40, 30, 20, 10, {"-width", "50%", "-height", "50%"}, 20, 10, 0, 0},
        // Down to one pixel, never to none.
        {40, 30, 20, 10, {"-width", "1"}, 1, 1, 0, 0},
        {40, 30, 20, 10, {"-height", "1%"}, 2, 1, 0, 0},
        {40, 30, 20, 10, {"-width", "0.1%"}, 1, 1, 0, 0},
        {40, 30, 1, 1, {"-width", "7"}, 7, 7, 0, 0},
        // Larger than the photo: clipped as usual.
        {40, 30, 20, 10, {"-width", "150%", "-xoff", "-21", "-yoff", "-1"}, 60, 30, -21, -1},
        {40, 30, 20, 10, {"-width", "1000%", "-xoff", "-361", "-yoff", "-171"}, 400, 200, -361, -171},
        // Keyword placement uses the resized overlay's size.
        {40, 30, 20, 10, {"-width", "25%", "-align", "RIGHT", "-valign", "BOTTOM"}, 10, 5, 30, 25},
        {40, 30, 20, 10, {"-width", "25%", "-align", "CENTER", "-valign", "MIDDLE"}, 10, 5, 15, 12},
        // Margins in percent of the shorter side (30): 10 % is 3; 5 % is
        // 1.5, rounded away from zero to 2 (and -2); 3.4 % is 1.02, so 1.
        {40, 30, 20, 10, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "10%"}, 20, 10, 17, 17},
        {40, 30, 20, 10, {"-align", "LEFT", "-valign", "TOP", "-margin", "5%"}, 20, 10, 2, 2},
        {40, 30, 20, 10, {"-align", "LEFT", "-margin", "-5%"}, 20, 10, -2, 0},
        {40, 30, 20, 10, {"-align", "CENTER", "-valign", "BOTTOM", "-margin", "3.4%"}, 20, 10, 10, 19},
        {40, 30, 20, 10, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "10%", "-width", "25%"}, 10, 5, 27, 22},
        {30, 40, 20, 10, {"-align", "RIGHT", "-margin", "10%"}, 20, 10, 7, 0},
        // A plain margin is as ever.
        {40, 30, 20, 10, {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "4"}, 20, 10, 16, 16},
    };
    for (const SizeCase& k : cases) checkRectangle(k);
}

// -fit: an overlay larger than the image less the margin at both ends of
// each axis a keyword places is made the largest size at its aspect ratio
// that fits there, after -width and -height; one that fits is left alone.
TEST(Resize, FitShrinksOnlyWhatDoesNotFit) {
    const SizeCase cases[] = {
        // Too wide, too tall, both: the side that overflows most binds.
        {40, 30, 80, 20, {"-fit"}, 40, 10, 0, 0},
        {40, 30, 20, 60, {"-fit"}, 10, 30, 0, 0},
        {40, 30, 400, 600, {"-fit"}, 20, 30, 0, 0},
        // Fitting already, or smaller: never enlarged.
        {40, 30, 40, 30, {"-fit"}, 40, 30, 0, 0},
        {40, 30, 4, 2, {"-fit"}, 4, 2, 0, 0},
        {40, 30, 4, 2, {"-fit", "-align", "CENTER", "-valign", "MIDDLE"}, 4, 2, 18, 14},
        // Within the margins: 30 x 20 is left of the 40 x 30 image less 5 on
        // each side; 50 x 30 becomes 30 x 18, placed 5 in from the corner.
        {40, 30, 50, 30, {"-fit", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "5"}, 30, 18, 5, 7},
        {40, 30, 50, 30, {"-fit", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "10%"}, 34, 20, 3, 7},
        // Centred: the margin is kept on both sides; 22.5 rows round up.
        {40, 30, 40, 30, {"-fit", "-align", "CENTER", "-margin", "5"}, 30, 23, 5, 0},
        // An axis placed by offset has its whole length; a negative margin
        // leaves the box as the image.
        {40, 30, 80, 20, {"-fit", "-xoff", "10"}, 40, 10, 10, 0},
        {40, 30, 80, 20, {"-fit", "-align", "LEFT", "-margin", "-5"}, 40, 10, -5, 0},
        {40, 30, 80, 20, {"-fit", "-valign", "BOTTOM", "-margin", "14"}, 8, 2, 0, 14},
        // After -width and -height: the size they give is the one fitted.
        {40, 30, 20, 10, {"-width", "200%", "-fit"}, 40, 20, 0, 0},
        {40, 30, 20, 10, {"-width", "10", "-fit"}, 10, 5, 0, 0},
        {40, 30, 20, 10, {"-height", "60", "-width", "30", "-fi"}, 30, 15, 0, 0},
        // Tiled: each copy fits, and the copies still cover everything.
        {40, 30, 80, 20, {"-fit", "-tile"}, 40, 30, 0, 0},
        // A margin of half the image or more leaves a box a pixel high.
        {40, 30, 80, 20, {"-fit", "-align", "LEFT", "-valign", "TOP", "-margin", "50%"}, 4, 1, 15, 15},
    };
    for (const SizeCase& k : cases) checkRectangle(k);
}

// Tiled copies with a gap, against the pattern worked out here: copies at
// left + i * (width + gap) and top + j * (height + gap). The overlay's
// samples differ from pixel to pixel, so a copy that starts at the wrong
// column of the overlay shows; cases that resize use a constant overlay.
struct GapCase {
    int underMagic, underCols, underRows, overCols, overRows;
    bool constant;
    std::vector<std::string> options;
    int width, height, gap, left, top;
};

unsigned overSample(const GapCase& k, int x, int y) {
    return k.constant ? 200u : 100u + static_cast<unsigned>(y * k.overCols + x);
}

TEST(Resize, TiledCopiesWithAGap) {
    const GapCase cases[] = {
        {5, 23, 17, 4, 3, false, {"-tile", "-gap", "2"}, 4, 3, 2, 0, 0},
        {5, 23, 17, 4, 3, false, {"-tile", "-gap", "0"}, 4, 3, 0, 0, 0},
        {5, 23, 17, 4, 3, false, {"-tile", "-gap", "1", "-xoff", "-5", "-yoff", "7"}, 4, 3, 1, -5, 7},
        // 10 % of 17 is 1.7: 2 pixels; RIGHT and BOTTOM with a margin of 1.
        {5, 23, 17, 4, 3, false, {"-tile", "-gap", "10%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "1"},
         4, 3, 2, 18, 13},
        // A one-pixel overlay one pixel apart: a copy every other column.
        {5, 23, 17, 1, 1, false, {"-tile", "-gap", "1", "-xoff", "1"}, 1, 1, 1, 1, 0},
        // Gaps wider than the image leave one copy.
        {5, 23, 17, 4, 3, false, {"-tile", "-gap", "100", "-align", "CENTER", "-valign", "MIDDLE"}, 4, 3, 100, 9, 7},
        // A colour underlying image: the rows are converted, not passed through.
        {6, 23, 17, 4, 3, false, {"-tile", "-gap", "3", "-xoff", "2"}, 4, 3, 3, 2, 0},
        // Resized and spaced.
        {5, 40, 30, 20, 10, true, {"-tile", "-gap", "3", "-width", "8"}, 8, 4, 3, 0, 0},
        {5, 40, 30, 20, 10, true, {"-tile", "-gap", "5%", "-width", "25%", "-align", "RIGHT"}, 10, 5, 2, 30, 0},
    };
    for (const GapCase& k : cases) {
        std::vector<unsigned> overSamples;
        for (int y = 0; y < k.overRows; ++y)
            for (int x = 0; x < k.overCols; ++x) overSamples.push_back(overSample(k, x, y));
        const std::string over = saved("gap-over.pgm", encodeImage(5, k.overCols, k.overRows, 255, overSamples));
        const int channels = k.underMagic == 6 ? 3 : 1;
        std::vector<unsigned> under(static_cast<std::size_t>(k.underCols * k.underRows * channels), 10);
        std::vector<std::string> args = k.options;
        args.push_back(over);
        ToolResult r = runTool(args, encodeImage(k.underMagic, k.underCols, k.underRows, 255, under));
        ASSERT_EQ(r.status, 0) << describe(k.options) << "\n" << r.err;
        DecodedImage out;
        ASSERT_TRUE(decodeImage(r.out, &out));
        int wrong = 0;
        const int periodCols = k.width + k.gap, periodRows = k.height + k.gap;
        for (int y = 0; y < k.underRows; ++y)
            for (int x = 0; x < k.underCols; ++x) {
                const int px = ((x - k.left) % periodCols + periodCols) % periodCols;
                const int py = ((y - k.top) % periodRows + periodRows) % periodRows;
                const bool covered = px < k.width && py < k.height;
                const unsigned want = covered ? (k.constant ? 200u : overSample(k, px, py)) : 10u;
                for (int c = 0; c < channels; ++c) {
                    const unsigned got = out.samples[static_cast<std::size_t>((y * k.underCols + x) * channels + c)];
                    if (got != want && wrong++ < 3)
                        ADD_FAILURE() << describe(k.options) << ": (" << x << ", " << y << ") is " << got
                                      << ", expected " << want;
                }
            }
    }
}

// --- The resampled pixels ----------------------------------------------------

double referenceLanczos(double x) {
    const double pi = 3.14159265358979323846;
    if (x == 0) return 1;
    if (std::fabs(x) >= 3) return 0;
    return 3 * std::sin(pi * x) * std::sin(pi * x / 3) / (pi * pi * x * x);
}

// Output pixel o's weight for each input pixel, by the definition: centred
// at (o + 0.5) * in / out, the kernel stretched by the ratio when shrinking,
// taps outside the image left out and the rest normalised.
std::vector<std::vector<double>> referenceWeights(int in, int out) {
    const double scale = static_cast<double>(in) / out;
    const double stretch = scale > 1 ? scale : 1;
    std::vector<std::vector<double>> weights(static_cast<std::size_t>(out), std::vector<double>(in));
    for (int o = 0; o < out; ++o) {
        double sum = 0;
        for (int i = 0; i < in; ++i) sum += weights[o][i] = referenceLanczos((i + 0.5 - (o + 0.5) * scale) / stretch);
        for (double& w : weights[o]) w /= sum;
    }
    return weights;
}

// An image resampled by the 2-D sums written out, premultiplied by the last
// channel when alpha: samples[(y * cols + x) * depth + k].
std::vector<double> referenceResample(const std::vector<unsigned>& samples, int cols, int rows, int depth,
                                      bool alpha, int outCols, int outRows) {
    const auto wx = referenceWeights(cols, outCols), wy = referenceWeights(rows, outRows);
    std::vector<double> out(static_cast<std::size_t>(outCols * outRows * depth));
    for (int oy = 0; oy < outRows; ++oy)
        for (int ox = 0; ox < outCols; ++ox) {
            std::vector<double> sum(static_cast<std::size_t>(depth), 0.0);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const double w = wy[oy][y] * wx[ox][x];
                    const unsigned* p = &samples[static_cast<std::size_t>((y * cols + x) * depth)];
                    const double a = alpha ? p[depth - 1] : 1;
                    for (int k = 0; k < depth; ++k) sum[k] += w * p[k] * (alpha && k < depth - 1 ? a : 1);
                }
            double* o = &out[static_cast<std::size_t>((oy * outCols + ox) * depth)];
            for (int k = 0; k < depth; ++k)
                o[k] = alpha && k < depth - 1 ? (sum[depth - 1] > 0 ? sum[k] / sum[depth - 1] : 0) : sum[k];
        }
    return out;
}

unsigned referenceLevel(double v, unsigned maxval) {
    if (!(v > 0)) return 0;
    if (v >= maxval) return maxval;
    return static_cast<unsigned>(v + 0.5);
}

// Noise with a few hard edges: the worst case for a resampler's rounding.
std::vector<unsigned> noise(int count, unsigned maxval, unsigned seed) {
    std::vector<unsigned> v;
    std::uint32_t s = seed;
    for (int i = 0; i < count; ++i) {
        s = s * 1664525u + 1013904223u;
        const unsigned r = s >> 8;
        v.push_back(i % 7 == 0 ? (r % 2) * maxval : r % (maxval + 1));
    }
    return v;
}

// The tool's resampled overlay, read back by compositing it at opacity 1
// onto a canvas of its size (transparent where it has alpha, whose result
// then carries the overlay's colour and alpha), against the reference: every
// sample within 1 level on at least 99.9 % of samples.
TEST(Resize, ResampledAgainstReference) {
    struct Case {
        int cols, rows, depth;
        unsigned maxval;
        bool alpha;
        std::vector<std::string> size;
        int outCols, outRows;
    };
    const Case cases[] = {
        {29, 17, 4, 255, true, {"-width", "11"}, 11, 6},   // down, 0.38
        {29, 17, 4, 255, true, {"-width", "64"}, 64, 38},  // up, 2.2
        {29, 17, 4, 255, true, {"-height", "2"}, 3, 2},    // down to a speck
        {29, 17, 4, 255, true, {"-width", "30"}, 30, 18},  // nearly the same size
        {23, 19, 1, 65535, false, {"-width", "50"}, 50, 41},
        {23, 19, 3, 1000, false, {"-width", "9"}, 9, 7},
    };
    for (const Case& k : cases) {
        const std::vector<unsigned> samples = noise(k.cols * k.rows * k.depth, k.maxval, 7u + k.cols);
        std::string over, canvas;
        if (k.depth == 4) {
            over = encodePam({k.cols, k.rows, 4, k.maxval, "RGB_ALPHA", samples});
            canvas = encodePam({k.outCols, k.outRows, 4, k.maxval, "RGB_ALPHA",
                                std::vector<unsigned>(static_cast<std::size_t>(k.outCols * k.outRows * 4), 0)});
        } else {
            over = encodeImage(k.depth == 3 ? 6 : 5, k.cols, k.rows, k.maxval, samples);
            canvas = encodeImage(k.depth == 3 ? 6 : 5, k.outCols, k.outRows, k.maxval,
                                 std::vector<unsigned>(static_cast<std::size_t>(k.outCols * k.outRows * k.depth), 0));
        }
        std::vector<std::string> args = k.size;
        args.push_back(saved("noise-over", over));
        ToolResult r = runTool(args, canvas);
        ASSERT_EQ(r.status, 0) << describe(k.size) << "\n" << r.err;
        std::vector<unsigned> got;
        if (k.depth == 4) {
            PamImage out;
            ASSERT_TRUE(decodePam(r.out, &out)) << describe(k.size);
            ASSERT_EQ(out.cols, k.outCols);
            ASSERT_EQ(out.rows, k.outRows);
            got = out.samples;
        } else {
            DecodedImage out;
            ASSERT_TRUE(decodeImage(r.out, &out)) << describe(k.size);
            ASSERT_EQ(out.cols, k.outCols);
            ASSERT_EQ(out.rows, k.outRows);
            got = out.samples;
        }
        const std::vector<double> want =
            referenceResample(samples, k.cols, k.rows, k.depth, k.alpha, k.outCols, k.outRows);
        int compared = 0, off = 0;
        for (int p = 0; p < k.outCols * k.outRows; ++p) {
            const std::size_t at = static_cast<std::size_t>(p * k.depth);
            const unsigned alpha = k.alpha ? referenceLevel(want[at + 3], k.maxval) : k.maxval;
            for (int c = 0; c < k.depth; ++c) {
                // A colour that does not show is whatever the canvas held.
                if (k.alpha && c < 3 && (alpha == 0 || got[at + 3] == 0)) continue;
                ++compared;
                const long diff = static_cast<long>(got[at + c]) - static_cast<long>(referenceLevel(want[at + c], k.maxval));
                if (diff > 1 || diff < -1) {
                    ++off;
                    if (off <= 3)
                        ADD_FAILURE() << describe(k.size) << ": sample " << c << " of pixel " << p << " is "
                                      << got[at + c] << ", reference " << want[at + c];
                }
            }
        }
        EXPECT_GT(compared, 0);
        EXPECT_LE(off * 1000, compared) << describe(k.size);
    }
}

// A logo whose transparent background hides pure red, resampled down and
// up and composited onto white: with the colour premultiplied by its weight
// the red never shows (every pixel has red equal to green, as blue over
// white has), whether the weights are the logo's own alpha, an alpha map,
// or an inverted one; tiled or not.
TEST(Resize, HiddenColourNeverShowsAtTheEdges) {
    const int size = 30;
    std::vector<unsigned> rgba, rgb, weights, inverted;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int dx = 2 * x + 1 - size, dy = 2 * y + 1 - size;
            const bool inside = dx * dx + dy * dy <= 20 * 20;
            const std::vector<unsigned> colour = inside ? std::vector<unsigned>{0, 0, 255} : std::vector<unsigned>{255, 0, 0};
            rgb.insert(rgb.end(), colour.begin(), colour.end());
            rgba.insert(rgba.end(), colour.begin(), colour.end());
            rgba.push_back(inside ? 255 : 0);
            weights.push_back(inside ? 15 : 0);
            inverted.push_back(inside ? 0 : 15);
        }
    const std::string logo = saved("red-logo.pam", encodePam({size, size, 4, 255, "RGB_ALPHA", rgba}));
    const std::string colour = saved("red-logo.ppm", encodeImage(6, size, size, 255, rgb));
    const std::string map = saved("red-map.pgm", encodeImage(2, size, size, 15, weights));
    const std::string invertedMap = saved("red-map-inverted.pgm", encodeImage(2, size, size, 15, inverted));
    const std::vector<std::vector<std::string>> runs = {
        {"-width", "13", logo},
        {"-width", "71", logo},
        {"-width", "9", "-alpha", map, colour},
        {"-width", "47", "-alpha", invertedMap, "-invert", colour},
        {"-width", "17", "-tile", "-gap", "2", "-opacity", "0.7", logo},
    };
    const std::string white = encodeImage(6, 80, 80, 255, std::vector<unsigned>(80 * 80 * 3, 255));
    for (const std::vector<std::string>& args : runs) {
        ToolResult r = runTool(args, white);
        ASSERT_EQ(r.status, 0) << describe(args) << "\n" << r.err;
        DecodedImage out;
        ASSERT_TRUE(decodeImage(r.out, &out));
        int red = 0, blended = 0;
        for (std::size_t p = 0; p < out.samples.size(); p += 3) {
            if (out.samples[p + 1] < 255) ++blended;
            if (out.samples[p] > out.samples[p + 1]) ++red;
        }
        EXPECT_GT(blended, 0) << describe(args);
        EXPECT_EQ(red, 0) << describe(args);
    }
}

// --- Frames and the JPEG path -----------------------------------------------

TEST(Resize, FramesAreSizedEachByItsOwnSize) {
    std::vector<unsigned> logo;
    for (int i = 0; i < 12 * 8 * 3; ++i) logo.push_back(static_cast<unsigned>(i * 37 % 256));
    const std::string over = saved("frames-over.ppm", encodeImage(6, 12, 8, 255, logo));
    const std::vector<std::string> frames = {
        encodeImage(6, 40, 30, 255, noise(40 * 30 * 3, 255, 1)), encodeImage(6, 40, 30, 255, noise(40 * 30 * 3, 255, 2)),
        encodeImage(5, 20, 60, 255, noise(20 * 60, 255, 3)),     encodeImage(6, 40, 30, 255, noise(40 * 30 * 3, 255, 4)),
        encodeImage(6, 7, 5, 255, noise(7 * 5 * 3, 255, 5)),
    };
    const std::vector<std::vector<std::string>> optionSets = {
        {"-width", "50%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "10%"},
        {"-height", "20%", "-tile", "-gap", "5%", "-opacity", "0.5"},
        {"-width", "30", "-height", "40%", "-align", "CENTER", "-valign", "TOP", "-margin", "1"},
        // Shrunk to fit the small frames only.
        {"-fit", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2"},
    };
    for (const std::vector<std::string>& options : optionSets) {
        std::string stream, expected;
        for (const std::string& frame : frames) {
            stream += frame;
            std::vector<std::string> args = options;
            args.push_back(over);
            ToolResult single = runTool(args, frame);
            ASSERT_EQ(single.status, 0) << single.err;
            expected += single.out;
        }
        std::vector<std::string> args = options;
        args.insert(args.begin(), "-frames");
        args.push_back(over);
        ToolResult r = runTool(args, stream);
        ASSERT_EQ(r.status, 0) << describe(args) << "\n" << r.err;
        EXPECT_TRUE(r.out == expected) << describe(args);
    }
}

// A JPEG written as a JPEG has only the blocks under the overlay encoded
// again; resized, that overlay is the resampled one: the same bytes as
// giving the resampled overlay, read back from a run onto a canvas, as a
// file of its own.
TEST(Resize, JpegPatchPathUsesTheResampledOverlay) {
    const std::string photoPpm = saved("photo.ppm", encodeImage(6, 64, 48, 255, noise(64 * 48 * 3, 255, 9)));
    const std::string photo = dir() + "/photo.jpg";
    ToolResult made = runTool({"-opacity", "0", saved("speck.pgm", greyImage(1, 1, 255, 0)), photoPpm, photo});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string over = saved("jpeg-over.ppm", encodeImage(6, 10, 6, 255, noise(10 * 6 * 3, 255, 10)));
    const std::string resized = dir() + "/jpeg-over-25.ppm";
    ToolResult back = runTool({"-width", "25", over, "-", resized}, encodeImage(6, 25, 15, 255, std::vector<unsigned>(25 * 15 * 3, 0)));
    ASSERT_EQ(back.status, 0) << back.err;
    const std::string a = dir() + "/a.jpg", b = dir() + "/b.jpg";
    ToolResult ra = runTool({"-width", "25", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "5%", over, photo, a});
    ToolResult rb = runTool({"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2", resized, photo, b});
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_TRUE(readFile(a) == readFile(b));
}

// --- Refusals ------------------------------------------------------------------

TEST(Resize, BadValuesAreRefused) {
    const std::string over = saved("one.pgm", greyImage(1, 1, 255, 1));
    // Large enough for the largest percentage to overflow an int.
    const std::string under = saved("square.pgm", greyImage(300, 300, 255, 1));
    const std::string sized = "It must be at least 1 pixel, or more than 0%.";
    const std::string notPercent =
        "is not a whole number of pixels or a percentage (a number followed by %, such as 12.5%)";
    struct Refused {
        std::vector<std::string> options;
        std::string message;  // after "inlayer: "
    };
    const Refused cases[] = {
        {{"-width", "0"}, "Invalid value for width option: 0.  " + sized},
        {{"-width", "-4"}, "Invalid value for width option: -4.  " + sized},
        {{"-height", "0%"}, "Invalid value for height option: 0%.  " + sized},
        {{"-height", "0.000%"}, "Invalid value for height option: 0.000%.  " + sized},
        {{"-width", "-2.5%"}, "Invalid value for width option: -2.5%.  " + sized},
        {{"-width", "%"}, "Invalid value for option '-width': '%' " + notPercent},
        {{"-width", ".%"}, "Invalid value for option '-width': '.%' " + notPercent},
        {{"-height", "-%"}, "Invalid value for option '-height': '-%' " + notPercent},
        {{"-width", "ten%"}, "Invalid value for option '-width': 'ten%' " + notPercent},
        {{"-width", "1e2%"}, "Invalid value for option '-width': '1e2%' " + notPercent},
        {{"-width", "5%%"}, "Invalid value for option '-width': '5%%' " + notPercent},
        {{"-width", "5 %"}, "Invalid value for option '-width': '5 %' " + notPercent},
        {{"-width", "abc"}, "Invalid value for option '-width': 'abc' " + notPercent},
        {{"-width", "12.5"}, "Invalid value for option '-width': '12.5' " + notPercent},
        {{"-height", ""}, "Invalid value for option '-height': '' " + notPercent},
        // What a user types for a size: a unit, a list, a sign.
        {{"-width", "150px"}, "Invalid value for option '-width': '150px' " + notPercent},
        {{"-width", "-5"}, "Invalid value for width option: -5.  " + sized},
        {{"-align", "LEFT", "-margin", "20,10"}, "Invalid value for option '-margin': '20,10' " + notPercent},
        {{"-width", "2147483648"}, "Invalid value for option '-width': '2147483648' is more pixels than 2147483647"},
        {{"-width", "1234567890%"},
         "Invalid value for option '-width': '1234567890%' has more than nine significant digits or nine decimals"},
        {{"-width", "1.0000000001%"},
         "Invalid value for option '-width': '1.0000000001%' has more than nine significant digits or nine decimals"},
        {{"-gap", "3"}, "You can't specify gap without the tile option"},
        {{"-gap", "3%", "-align", "LEFT"}, "You can't specify gap without the tile option"},
        {{"-tile", "-gap", "-1"}, "Invalid value for gap option: -1.  It may not be negative."},
        {{"-tile", "-gap", "-0.5%"}, "Invalid value for gap option: -0.5%.  It may not be negative."},
        {{"-margin", "5%"}, "You can't specify margin without an align or valign option"},
        {{"-margin", "x%", "-align", "LEFT"}, "Invalid value for option '-margin': 'x%' " + notPercent},
        {{"-width"}, "Option '-width' needs a value"},
        // Sizes that no int holds: the overlay, the margin, the gap.
        {{"-width", "999999999%"}, under + ": the overlay's width would be 2999999997 pixels: more than 2147483647"},
        // A margin or gap of more than the whole side (either way) is a slip.
        {{"-align", "LEFT", "-margin", "999999999%"},
         "Invalid value for margin option: 999999999%.  A percentage may be at most 100%."},
        {{"-align", "LEFT", "-margin", "150%"},
         "Invalid value for margin option: 150%.  A percentage may be at most 100%."},
        {{"-valign", "TOP", "-margin", "-100.5%"},
         "Invalid value for margin option: -100.5%.  A percentage may be at most 100%."},
        {{"-tile", "-gap", "100.001%"}, "Invalid value for gap option: 100.001%.  A percentage may be at most 100%."},
        {{"-tile", "-gap", "-150%"}, "Invalid value for gap option: -150%.  It may not be negative."},
        {{"-tile", "-gap", "2147483647"},
         under + ": the overlay and the gap together would be 2147483648 pixels: more than 2147483647"},
    };
    for (const Refused& c : cases) {
        // Options may follow the files; "-width" last needs a value.
        std::vector<std::string> args = {over, under};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 1) << describe(c.options);
        EXPECT_EQ(r.err, "inlayer: " + c.message + "\n") << describe(c.options);
        EXPECT_TRUE(r.out.empty()) << describe(c.options);
    }
}

// --- The arithmetic -----------------------------------------------------------

// The kernel's sines come from a polynomial, not libm: within a few units
// in the last place of sin(pi x) taken in extended precision (in double,
// pi * x alone is off by up to 10^-15 near 3), and exactly 0 at whole
// numbers.
TEST(Resize, PolynomialSineMatchesLibm) {
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int i = -3000; i <= 3000; ++i) {
        const double x = i / 997.0;
        EXPECT_NEAR(resample_sinpi(x), static_cast<double>(std::sin(pi * x)), 4e-16) << x;
        EXPECT_NEAR(resample_lanczos3(x), referenceLanczos(x), 4e-15) << x;
    }
    for (int n = -5; n <= 5; ++n) EXPECT_EQ(resample_sinpi(n), 0.0) << n;
    EXPECT_EQ(resample_lanczos3(0), 1.0);
    EXPECT_EQ(resample_lanczos3(3), 0.0);
    EXPECT_EQ(resample_lanczos3(-7.5), 0.0);
}

// Percentages rounded exactly: halves away from zero, for lengths up to
// the largest an image has.
TEST(Resize, PercentagesRoundExactly) {
    struct Case {
        std::int64_t digits;
        int decimals;
        int length;
        int margin;
    };
    const Case cases[] = {
        {5, 0, 30, 2},                          // 5 % of 30 is 1.5
        {-5, 0, 30, -2},                        // -1.5
        {25, 0, 2, 1},                          // 0.5
        {249999999, 7, 2, 0},                   // 0.499999998
        {50, 0, 3, 2},                          // 1.5
        {499999999, 7, 3, 1},                   // 1.499999997
        {100, 0, 2147483647, 2147483647},
        {333333333, 7, 2147483647, 715827882},  // 715827881.6...
        {1, 9, 2147483647, 0},                  // 10^-9 % of it is 0.02
    };
    for (const Case& c : cases) {
        CommandLine cmdline;
        cmdline.alignment = HorizontalPosition::LEFT;
        cmdline.marginMeasure = {true, 0, c.digits, c.decimals};
        FrameSizes sizes;
        computeFrameSizes(&cmdline, "under.pgm", c.length, c.length, 1, 1, &sizes);
        EXPECT_EQ(sizes.margin, c.margin) << c.digits << "e-" << c.decimals << " % of " << c.length;
        EXPECT_EQ(sizes.overlayCols, 1);
        EXPECT_EQ(sizes.gap, 0);
    }
}

}  // namespace
