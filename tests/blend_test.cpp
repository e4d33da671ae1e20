// blend_test.cpp: the blend of overlay and underlying samples with an overall
// opacity and through an alpha map, inverted or not, and the refusal of an
// alpha map whose size differs from the overlay's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

struct Image {
    int magic;  // 1..6 for P1..P6
    int cols, rows;
    unsigned maxval;
    std::vector<unsigned> samples;  // one per pixel, three for P3/P6
    bool operator==(const Image&) const = default;
};

int channels(const Image& im) { return im.magic == 3 || im.magic == 6 ? 3 : 1; }

std::string encode(const Image& im) { return encodeImage(im.magic, im.cols, im.rows, im.maxval, im.samples); }

// Reads back a graymap or pixmap (P2, P3, P5, P6) as the writer laid it out,
// so that a plain output compares by its samples, not its line breaks.
Image decode(const std::string& bytes) {
    std::istringstream in(bytes);
    char p = 0;
    Image im{0, 0, 0, 0, {}};
    in >> p >> im.magic >> im.cols >> im.rows >> im.maxval;
    if (im.magic == 2 || im.magic == 3) {
        for (unsigned v; in >> v;) im.samples.push_back(v);
        return im;
    }
    in.get();  // the one whitespace character before a raw raster
    const std::size_t count = static_cast<std::size_t>(im.cols) * im.rows * channels(im);
    for (std::size_t i = 0; i < count && in; ++i) {
        unsigned v = static_cast<unsigned char>(in.get());
        if (im.maxval > 255) v = v << 8 | static_cast<unsigned char>(in.get());
        if (in) im.samples.push_back(v);
    }
    if (in.peek() != EOF) im.samples.push_back(~0u);  // trailing bytes: never equal
    return im;
}

// Deterministic samples spread over 0..maxval, including both ends.
std::vector<unsigned> spread(std::size_t count, unsigned maxval, unsigned seed) {
    std::vector<unsigned> s(count);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = (x >> 8) % (maxval + 1);
    }
    s[0] = 0;
    if (count > 1) s[1] = maxval;
    return s;
}

Image makeImage(int magic, int cols, int rows, unsigned maxval, unsigned seed) {
    Image im{magic, cols, rows, maxval, {}};
    im.samples = spread(static_cast<std::size_t>(cols * rows * channels(im)), maxval, seed);
    return im;
}

// The blend as documented, in double precision: w is the opacity, or the
// alpha sample over the alpha maxval (inverted to 1 - w) times the opacity;
// each sample becomes U * (1 - w) + O * w + 0.5, truncated.
Image expectedBlend(const Image& under, const Image& over, const Image* alpha, bool invert, float opacity) {
    Image out = under;
    const int ch = channels(under);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        double w = static_cast<double>(opacity);
        if (alpha) {
            double a = static_cast<double>(alpha->samples[i / ch]) / static_cast<double>(alpha->maxval);
            if (invert) a = 1.0 - a;
            w = a * static_cast<double>(opacity);
        }
        double u = under.samples[i], o = over.samples[i];
        out.samples[i] = static_cast<unsigned>(u * (1.0 - w) + o * w + 0.5);
    }
    return out;
}

// Runs with the overlay (and alpha map) from files and the underlying image
// on standard input.
ToolResult runBlend(const Image& under, const Image& over, const Image* alpha, const std::vector<std::string>& options) {
    const std::string dir = makeTempDir();
    std::vector<std::string> args = options;
    writeFile(dir + "/over", encode(over));
    if (alpha) {
        writeFile(dir + "/alpha", encode(*alpha));
        args.push_back("-alpha");
        args.push_back(dir + "/alpha");
    }
    args.push_back(dir + "/over");
    return runTool(args, encode(under));
}

// "" when got equals want, else its header or its first differing samples:
// short enough to read when a large image fails.
std::string differences(const Image& got, const Image& want) {
    std::ostringstream s;
    if (got.magic != want.magic || got.cols != want.cols || got.rows != want.rows || got.maxval != want.maxval ||
        got.samples.size() != want.samples.size()) {
        s << "got P" << got.magic << " " << got.cols << "x" << got.rows << " maxval " << got.maxval << " with "
          << got.samples.size() << " samples";
        return s.str();
    }
    int shown = 0;
    for (std::size_t i = 0; i < got.samples.size() && shown < 5; ++i)
        if (got.samples[i] != want.samples[i]) {
            s << "sample " << i << ": got " << got.samples[i] << ", want " << want.samples[i] << "; ";
            ++shown;
        }
    return s.str();
}

// A bitmap alpha map read as samples: white 1 (opaque), black 0, maxval 1.
Image bitmapAsGray(const Image& bitmap) { return Image{2, bitmap.cols, bitmap.rows, 1, bitmap.samples}; }

TEST(Blend, DocumentedExamples) {
    // U = 10, O = 20, w = 0.25 gives 13; U = 1, O = 0 and U = 0, O = 1 with
    // w = 0.5 both give 1 (an exact half rounds up).
    const Image under{5, 3, 1, 255, {10, 1, 0}};
    const Image over{5, 3, 1, 255, {20, 0, 1}};
    ToolResult quarter = runBlend(under, over, nullptr, {"-opacity", "0.25"});
    EXPECT_EQ(quarter.out, encode(Image{5, 3, 1, 255, {13, 1, 0}})) << quarter.err;
    ToolResult half = runBlend(under, over, nullptr, {"-opacity", "0.5"});
    EXPECT_EQ(half.out, encode(Image{5, 3, 1, 255, {15, 1, 1}})) << half.err;
    // The same weights from an alpha map of maxval 4: 1/4, 2/4, 2/4.
    const Image alpha{2, 3, 1, 4, {1, 2, 2}};
    ToolResult mapped = runBlend(under, over, &alpha, {});
    EXPECT_EQ(mapped.out, encode(Image{5, 3, 1, 255, {13, 1, 1}})) << mapped.err;
}

TEST(Blend, OpacityAlone) {
    const char* opacities[] = {"1e-7", "0.1", "0.3", "0.5", "0.999"};
    const Image kinds[][2] = {
        {makeImage(5, 16, 2, 255, 1), makeImage(5, 16, 2, 255, 2)},
        {makeImage(5, 16, 2, 65535, 3), makeImage(5, 16, 2, 65535, 4)},
        {makeImage(6, 16, 2, 255, 5), makeImage(6, 16, 2, 255, 6)},
        {makeImage(3, 7, 3, 1000, 7), makeImage(3, 7, 3, 1000, 8)},
    };
    for (const auto& kind : kinds) {
        const Image& under = kind[0];
        const Image& over = kind[1];
        for (const char* opacity : opacities) {
            ToolResult r = runBlend(under, over, nullptr, {"-opacity", opacity});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(differences(decode(r.out), expectedBlend(under, over, nullptr, false, std::stof(opacity))), "")
                << "P" << under.magic << " maxval " << under.maxval << ", opacity " << opacity;
        }
        // The ends: opacity 0 keeps the underlying image, 1 gives the overlay.
        EXPECT_EQ(decode(runBlend(under, over, nullptr, {"-opacity", "0"}).out), under);
        EXPECT_EQ(decode(runBlend(under, over, nullptr, {"-opacity", "1"}).out), over);
        EXPECT_EQ(decode(runBlend(under, over, nullptr, {}).out), over);
    }
}

TEST(Blend, AlphaMapsOfOtherMaxvals) {
    // Colour images with distinct channels, at a maxval that no alpha map
    // shares, so a sample blended with the wrong weight or the wrong
    // channel shows. They are large enough, at 16 bits, that a weight
    // computed in single precision moves some samples across a rounding
    // boundary.
    const int cols = 96, rows = 64;
    const Image under = makeImage(6, cols, rows, 65000, 11);
    const Image over = makeImage(6, cols, rows, 65000, 12);
    const unsigned alphaMaxvals[] = {1, 3, 7, 254, 1000, 65535};
    for (unsigned m : alphaMaxvals) {
        const Image alpha = makeImage(m > 255 ? 5 : 2, cols, rows, m, 100 + m);
        for (bool invert : {false, true})
            for (const char* opacity : {"1", "0.6"}) {
                std::vector<std::string> options = {"-opacity", opacity};
                if (invert) options.push_back("-invert");
                ToolResult r = runBlend(under, over, &alpha, options);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(differences(decode(r.out), expectedBlend(under, over, &alpha, invert, std::stof(opacity))),
                          "")
                    << "alpha maxval " << m << (invert ? ", inverted" : "") << ", opacity " << opacity;
            }
    }
}

TEST(Blend, FullAlphaGivesOneImageExactly) {
    const Image under = makeImage(6, 8, 2, 65535, 21);
    const Image over = makeImage(6, 8, 2, 65535, 22);
    for (unsigned m : {1u, 255u, 65535u}) {
        const Image opaque{m > 255 ? 5 : 2, 8, 2, m, std::vector<unsigned>(16, m)};
        EXPECT_EQ(runBlend(under, over, &opaque, {}).out, encode(over)) << m;
        EXPECT_EQ(runBlend(under, over, &opaque, {"-opacity", "1"}).out, encode(over)) << m;
        EXPECT_EQ(runBlend(under, over, &opaque, {"-invert"}).out, encode(under)) << m;
        const Image clear{2, 8, 2, m, std::vector<unsigned>(16, 0)};
        EXPECT_EQ(runBlend(under, over, &clear, {}).out, encode(under)) << m;
        EXPECT_EQ(runBlend(under, over, &clear, {"-invert"}).out, encode(over)) << m;
    }
}

TEST(Blend, BitmapAlphaMap) {
    const Image under = makeImage(6, 9, 2, 255, 31);
    const Image over = makeImage(6, 9, 2, 255, 32);
    // White (1) lets the overlay through, black (0) keeps the underlying.
    const std::vector<unsigned> bits = {1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1};
    for (int magic : {1, 4}) {
        const Image alpha{magic, 9, 2, 1, bits};
        Image expected = under;
        for (std::size_t i = 0; i < expected.samples.size(); ++i)
            if (bits[i / 3]) expected.samples[i] = over.samples[i];
        EXPECT_EQ(runBlend(under, over, &alpha, {}).out, encode(expected)) << "P" << magic;
        Image inverted = over;
        for (std::size_t i = 0; i < inverted.samples.size(); ++i)
            if (bits[i / 3]) inverted.samples[i] = under.samples[i];
        EXPECT_EQ(runBlend(under, over, &alpha, {"-invert"}).out, encode(inverted)) << "P" << magic;
        const Image gray = bitmapAsGray(alpha);
        EXPECT_EQ(runBlend(under, over, &alpha, {"-opacity", "0.4"}).out,
                  encode(expectedBlend(under, over, &gray, false, 0.4f)))
            << "P" << magic;
    }
}

TEST(Blend, InvertWithoutAlphaMapHasNoEffect) {
    const Image under = makeImage(3, 5, 2, 15, 41);
    const Image over = makeImage(3, 5, 2, 15, 42);
    for (const char* opacity : {"0.3", "1", "0"}) {
        ToolResult plain = runBlend(under, over, nullptr, {"-opacity", opacity});
        ToolResult inverted = runBlend(under, over, nullptr, {"-invert", "-opacity", opacity});
        EXPECT_EQ(inverted.status, 0) << inverted.err;
        EXPECT_EQ(inverted.out, plain.out) << opacity;
        EXPECT_EQ(decode(inverted.out), expectedBlend(under, over, nullptr, false, std::stof(opacity))) << opacity;
    }
}

// The alpha map is checked before the underlying image is opened and before
// the output is created: a missing underlying file or an output in a missing
// directory would otherwise be reported first.
TEST(Blend, AlphaMapOfAnotherSizeIsRefusedBeforeTheOutputIsOpened) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over.pgm", encode(makeImage(5, 4, 3, 255, 51)));
    writeFile(dir + "/under.pgm", encode(makeImage(5, 6, 6, 255, 52)));
    const Image alphas[] = {
        makeImage(5, 3, 3, 255, 53),  // one column narrower
        makeImage(5, 4, 2, 255, 54),  // one row shorter
        makeImage(5, 5, 3, 255, 55),  // one column wider
        makeImage(5, 4, 4, 255, 56),  // one row taller
        makeImage(5, 3, 4, 255, 57),  // the overlay turned on its side
        makeImage(4, 3, 3, 1, 58),    // a bitmap, one column narrower
    };
    const std::string message = "inlayer: Alpha map and overlay image are not the same size\n";
    for (const Image& alpha : alphas) {
        const std::string where = std::to_string(alpha.cols) + "x" + std::to_string(alpha.rows);
        writeFile(dir + "/alpha.pgm", encode(alpha));
        ToolResult r = runTool({"-alpha", dir + "/alpha.pgm", dir + "/over.pgm", dir + "/under.pgm", dir + "/out.pgm"});
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(r.err, message) << where;
        EXPECT_FALSE(fileExists(dir + "/out.pgm")) << where;

        ToolResult early = runTool(
            {"-alpha", dir + "/alpha.pgm", dir + "/over.pgm", dir + "/missing.pgm", dir + "/missing/out.pgm"});
        EXPECT_EQ(early.err, message) << where;

        writeFile(dir + "/existing.pgm", "keep me");
        ToolResult kept = runTool({"-alpha", dir + "/alpha.pgm", dir + "/over.pgm", dir + "/under.pgm", dir + "/existing.pgm"});
        EXPECT_EQ(kept.err, message) << where;
        EXPECT_EQ(readFile(dir + "/existing.pgm"), "keep me") << where;
    }
    // Only the files written here are in the directory: no temporary output
    // file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha.pgm", "existing.pgm", "over.pgm", "under.pgm"}));
}

}  // namespace
