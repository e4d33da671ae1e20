// compact_overlay_test.cpp: the overlay is held in one or two bytes a sample,
// one or three samples a pixel, and must blend to exactly the bits of the
// documented formulas whatever that layout: random cases of every format,
// maxvals 1 to 65535, grey and colour, an alpha map or the overlay's own
// alpha, an underlying image with alpha, -tile and -frames, run through the
// built binary and held against a model written here from the README's
// rules. A tall narrow overlay costs its samples, not a cost a row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pam_bytes.h"
#include "../tool/blend.h"
#include "../tool/overlay.h"
#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__)
#define INLAYER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INLAYER_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

#ifdef INLAYER_ADDRESS_SANITIZER
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// An image as the model sees it: channels samples a pixel (1 grey, 3
// colour), then the alpha sample when hasAlpha. kind 1 bitmap, 2 grey, 3 colour.
struct Picture {
    int kind = 2;
    bool pam = false;  // written as PAM; otherwise as PBM/PGM/PPM
    bool plain = false;
    int cols = 0, rows = 0;
    unsigned maxval = 1;
    bool hasAlpha = false;
    std::vector<unsigned> samples;
};

int channelsOf(int kind) { return kind == 3 ? 3 : 1; }
int depthOf(const Picture& p) { return channelsOf(p.kind) + (p.hasAlpha ? 1 : 0); }

unsigned sampleOf(const Picture& p, int col, int row, int k) {
    const int depth = depthOf(p);
    return p.samples[(static_cast<std::size_t>(row) * p.cols + col) * depth + k];
}

unsigned colourOf(const Picture& p, int col, int row, int k) {
    return sampleOf(p, col, row, channelsOf(p.kind) == 3 ? k : 0);
}

unsigned alphaOf(const Picture& p, int col, int row) { return sampleOf(p, col, row, channelsOf(p.kind)); }

std::string encode(const Picture& p) {
    if (p.pam) {
        PamImage im;
        im.cols = p.cols;
        im.rows = p.rows;
        im.depth = depthOf(p);
        im.maxval = p.maxval;
        im.tupleType = std::string(p.kind == 3 ? "RGB" : p.kind == 1 ? "BLACKANDWHITE" : "GRAYSCALE") +
                       (p.hasAlpha ? "_ALPHA" : "");
        im.samples = p.samples;
        return encodePam(im);
    }
    const int magic = p.kind + (p.plain ? 0 : 3);
    return encodeImage(magic, p.cols, p.rows, p.maxval, p.samples);
}

Picture randomPicture(std::mt19937* rng, int kind, unsigned maxval, int cols, int rows, bool pam, bool alpha) {
    Picture p;
    p.kind = kind;
    p.pam = pam || alpha;
    p.plain = !p.pam && (*rng)() % 4 == 0;
    p.cols = cols;
    p.rows = rows;
    p.maxval = kind == 1 ? 1 : maxval;
    p.hasAlpha = alpha;
    std::uniform_int_distribution<unsigned> sample(0, p.maxval);
    const std::size_t n = static_cast<std::size_t>(cols) * rows * depthOf(p);
    for (std::size_t i = 0; i < n; ++i) p.samples.push_back(sample(*rng));
    return p;
}

unsigned lcmCapped(unsigned a, unsigned b) {
    std::uint64_t x = a, y = b;
    while (y) {
        std::uint64_t t = x % y;
        x = y;
        y = t;
    }
    std::uint64_t l = static_cast<std::uint64_t>(a) / x * b;
    return l > 65535 ? 65535 : static_cast<unsigned>(l);
}

unsigned rescale(unsigned v, unsigned from, unsigned to) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(v) * to + from / 2) / from);
}

std::int64_t floorMod(std::int64_t a, std::int64_t n) { return ((a % n) + n) % n; }

struct Case {
    Picture over, alphaMap;
    std::vector<Picture> frames;  // one, or several with -frames
    bool haveAlphaMap = false, invert = false, tile = false;
    int xoff = 0, yoff = 0;
    std::string opacity;
};

// What the run gives for one underlying image: the output's type, maxval and
// samples (with alpha where the underlying image has it).
Picture model(const Case& c, const Picture& under) {
    Picture out;
    out.kind = std::max(c.over.kind, under.kind);
    out.pam = under.pam;
    out.cols = under.cols;
    out.rows = under.rows;
    out.maxval = out.kind == 1 && !out.pam ? 1 : lcmCapped(under.maxval, c.over.maxval);
    out.hasAlpha = under.hasAlpha;
    const unsigned m = out.maxval;
    const int channels = channelsOf(out.kind);
    const double opacity = static_cast<double>(std::stof(c.opacity));
    for (int r = 0; r < out.rows; ++r) {
        for (int col = 0; col < out.cols; ++col) {
            int oc = col - c.xoff, orow = r - c.yoff;
            if (c.tile) {
                oc = static_cast<int>(floorMod(oc, c.over.cols));
                orow = static_cast<int>(floorMod(orow, c.over.rows));
            }
            const bool covered = oc >= 0 && oc < c.over.cols && orow >= 0 && orow < c.over.rows;
            double w = opacity;
            if (covered && (c.haveAlphaMap || c.over.hasAlpha)) {
                const Picture& map = c.haveAlphaMap ? c.alphaMap : c.over;
                const unsigned a = c.haveAlphaMap ? sampleOf(map, oc, orow, 0) : alphaOf(map, oc, orow);
                w = static_cast<double>(a) / static_cast<double>(map.maxval);
                if (c.invert) w = 1.0 - w;
                w = w * opacity;
            }
            unsigned u[3], o[3];
            for (int k = 0; k < channels; ++k) {
                u[k] = rescale(colourOf(under, col, r, k), under.maxval, m);
                if (covered) o[k] = rescale(colourOf(c.over, oc, orow, k), c.over.maxval, m);
            }
            unsigned ualpha = under.hasAlpha ? rescale(alphaOf(under, col, r), under.maxval, m) : m;
            if (covered && !under.hasAlpha) {
                for (int k = 0; k < channels; ++k)
                    u[k] = static_cast<unsigned>(static_cast<double>(u[k]) * (1.0 - w) +
                                                 static_cast<double>(o[k]) * w + 0.5);
            } else if (covered) {
                const double ua = static_cast<double>(ualpha) / static_cast<double>(m);
                const double a = w + ua * (1.0 - w);
                if (a != 0.0) {
                    for (int k = 0; k < channels; ++k)
                        u[k] = static_cast<unsigned>(
                            (static_cast<double>(o[k]) * w + static_cast<double>(u[k]) * ua * (1.0 - w)) / a + 0.5);
                    ualpha = static_cast<unsigned>(a * static_cast<double>(m) + 0.5);
                }
            }
            for (int k = 0; k < channels; ++k) out.samples.push_back(u[k]);
            if (out.hasAlpha) out.samples.push_back(ualpha);
        }
    }
    return out;
}

// Takes the next image of the output off bytes, in the model's terms.
bool takeOutput(std::string* bytes, bool pam, Picture* p) {
    std::string rest;
    if (pam) {
        PamImage im;
        if (!decodePam(*bytes, &im, &rest)) return false;
        p->cols = im.cols;
        p->rows = im.rows;
        p->maxval = im.maxval;
        p->hasAlpha = im.tupleType.find("_ALPHA") != std::string::npos;
        p->kind = im.tupleType.rfind("RGB", 0) == 0 ? 3 : 2;
        p->samples = im.samples;
    } else {
        DecodedImage im;
        if (!decodeImage(*bytes, &im, &rest)) return false;
        p->cols = im.cols;
        p->rows = im.rows;
        p->maxval = im.maxval;
        p->hasAlpha = false;
        p->kind = (im.magic - 1) % 3 + 1;
        p->samples = im.samples;
    }
    *bytes = rest;
    return true;
}

std::string describe(const Picture& p) {
    std::ostringstream s;
    s << (p.pam ? "PAM " : p.plain ? "plain " : "raw ") << "kind " << p.kind << " " << p.cols << "x" << p.rows
      << " maxval " << p.maxval << (p.hasAlpha ? " with alpha" : "");
    return s.str();
}

std::string describe(const Case& c) {
    std::ostringstream s;
    s << "over " << describe(c.over) << " at " << c.xoff << "," << c.yoff << ", opacity " << c.opacity
      << (c.tile ? ", tiled" : "");
    if (c.haveAlphaMap) s << ", alpha map " << describe(c.alphaMap) << (c.invert ? " inverted" : "");
    for (const Picture& f : c.frames) s << "; under " << describe(f);
    return s.str();
}

}  // namespace

TEST(CompactOverlay, BlendsAsTheFormulasSayForEveryLayout) {
    std::mt19937 rng(20261216);
    const unsigned maxvals[] = {1, 2, 3, 15, 100, 254, 255, 256, 1000, 4095, 65534, 65535};
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::string dir = makeTempDir();
    int framed = 0, tiled = 0, overAlpha = 0, underAlpha = 0, wide = 0;
    for (int i = 0; i < 240; ++i) {
        Case c;
        // Some overlays wider than the 64 columns a tiled row is widened to.
        const int overCols = pick(5) == 0 ? 64 + pick(40) : 1 + pick(12);
        const int overKind = 1 + pick(3);
        const bool ownAlpha = overKind != 1 && pick(4) == 0;
        c.over = randomPicture(&rng, overKind, maxvals[pick(12)], overCols, 1 + pick(6), pick(6) == 0, ownAlpha);
        c.tile = pick(4) == 0;
        const int frameCount = pick(4) == 0 ? 2 + pick(2) : 1;
        const int rows = 1 + pick(9);
        for (int f = 0; f < frameCount; ++f) {
            // An underlying PAM is grey or colour: its output then stays PAM.
            const bool withAlpha = pick(4) == 0;
            const bool pam = withAlpha || pick(6) == 0;
            const int kind = pam ? 2 + pick(2) : 1 + pick(3);
            c.frames.push_back(
                randomPicture(&rng, kind, maxvals[pick(12)], 1 + pick(c.tile ? 150 : 90), rows, pam, withAlpha));
        }
        const Picture& first = c.frames[0];
        c.xoff = pick(first.cols + c.over.cols + 4) - c.over.cols - 2;
        c.yoff = pick(first.rows + c.over.rows + 4) - c.over.rows - 2;
        const char* opacities[] = {"1", "0", "0.5", "0.25", "0.7", "0.333", "0.999"};
        c.opacity = opacities[pick(7)];
        c.haveAlphaMap = pick(3) == 0;
        if (c.haveAlphaMap)
            c.alphaMap = randomPicture(&rng, 1 + pick(2), maxvals[pick(12)], c.over.cols, c.over.rows, pick(5) == 0,
                                       false);
        c.invert = (c.haveAlphaMap || ownAlpha) && pick(2) == 0;
        // All frames must share the output container: PAM frames or none.
        for (Picture& f : c.frames)
            if (f.pam != first.pam) f = randomPicture(&rng, 2 + pick(2), f.maxval, f.cols, f.rows, first.pam, false);
        framed += frameCount > 1;
        tiled += c.tile;
        overAlpha += ownAlpha && !c.haveAlphaMap;
        underAlpha += first.hasAlpha;
        wide += c.over.cols >= 64;

        writeFile(dir + "/over", encode(c.over));
        std::string stream;
        for (const Picture& f : c.frames) stream += encode(f);
        writeFile(dir + "/under", stream);
        std::vector<std::string> args = {"-xoff", std::to_string(c.xoff), "-yoff", std::to_string(c.yoff),
                                         "-opacity", c.opacity};
        if (c.tile) args.push_back("-tile");
        if (frameCount > 1) args.push_back("-frames");
        if (c.haveAlphaMap) {
            writeFile(dir + "/alpha", encode(c.alphaMap));
            args.insert(args.end(), {"-alpha", dir + "/alpha"});
        }
        if (c.invert) args.push_back("-invert");
        args.insert(args.end(), {dir + "/over", dir + "/under"});

        ToolResult run = runTool(args);
        ASSERT_EQ(run.status, 0) << describe(c) << "\n" << run.err;
        std::string rest = run.out;
        for (const Picture& f : c.frames) {
            Picture expected = model(c, f), got;
            ASSERT_TRUE(takeOutput(&rest, f.pam, &got)) << describe(c);
            ASSERT_EQ(got.cols, expected.cols) << describe(c);
            ASSERT_EQ(got.maxval, expected.maxval) << describe(c);
            ASSERT_EQ(got.hasAlpha, expected.hasAlpha) << describe(c);
            if (!f.pam) {
                ASSERT_EQ(got.kind, expected.kind) << describe(c);
            }
            ASSERT_EQ(got.samples, expected.samples) << describe(c);
        }
    }
    // The mix of cases must reach every part of the layout and the run.
    EXPECT_GT(framed, 20);
    EXPECT_GT(tiled, 20);
    EXPECT_GT(overAlpha, 10);
    EXPECT_GT(underAlpha, 20);
    EXPECT_GT(wide, 20);
}

// A tall overlay one pixel wide costs its samples, a byte a pixel, not a
// header and a pointer a row: 10000000 rows composite within an address
// space of 64 MiB, which 20 bytes a row would overrun three times, alone and
// onto frames, one of which needs the overlay converted to its maxval. The
// sanitizer build cannot run under such a limit (its shadow memory alone is
// larger), so there this test skips.
TEST(CompactOverlay, TallNarrowOverlayCompositesWithinALimit) {
    if (SANITIZED) GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    const std::string dir = makeTempDir();
    const int rows = 10000000;
    std::string overlay = "P4\n1 " + std::to_string(rows) + "\n";
    overlay.append(static_cast<std::size_t>(rows), '\x80');
    writeFile(dir + "/tall.pbm", overlay);
    const std::string grey = encodeImage(5, 4, 3, 255, std::vector<unsigned>(12, 200));
    // Column 1 blends black (0) at 0.6: 200 * 0.4 + 0 + 0.5 truncated, and a
    // white bit 1 * 0.4 + 0.5 truncated.
    const std::string greyBlended =
        encodeImage(5, 4, 3, 255, {200, 80, 200, 200, 200, 80, 200, 200, 200, 80, 200, 200});
    const std::string bits = encodeImage(4, 2, 1, 1, {1, 1});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string expected;
    } cases[] = {
        {"onto a graymap", {"-opacity", "0.6", "-xoff", "1", dir + "/tall.pbm"}, grey, greyBlended},
        {"onto frames", {"-frames", "-opacity", "0.6", "-xoff", "1", dir + "/tall.pbm"}, bits + grey + bits,
         encodeImage(4, 2, 1, 1, {1, 0}) + greyBlended + encodeImage(4, 2, 1, 1, {1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult run = runToolWithin(std::size_t{64} << 20, c.args, c.input);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == c.expected);
    }
}

// Converting a plane in place gives, sample for sample, what the library's
// conversion of the same pixels gives: to a larger maxval and type (the
// plane widens, converted from its last pixel back) and to maxval 255 from
// above it (the plane narrows, converted from its first pixel on), across
// the size where a plane's memory becomes a mapping of its own.
TEST(CompactOverlay, ConvertsInPlaceAsTheLibraryConverts) {
    const struct {
        int format;
        pnm_sample maxval;
        int newFormat;
        pnm_sample newMaxval;
        int cols, rows;
    } cases[] = {
        {PNM_FORMAT_PBM_RAW, 1, PNM_FORMAT_PPM_RAW, 65535, 7, 5},
        {PNM_FORMAT_PGM_RAW, 100, PNM_FORMAT_PPM_RAW, 65535, 700, 600},
        {PNM_FORMAT_PGM_RAW, 15, PNM_FORMAT_PGM_RAW, 255, 300, 3},
        {PNM_FORMAT_PPM_RAW, 65535, PNM_FORMAT_PPM_RAW, 255, 900, 800},
        {PNM_FORMAT_PGM_RAW, 65535, PNM_FORMAT_PPM_RAW, 255, 601, 7},
        {PNM_FORMAT_PGM_RAW, 1000, PNM_FORMAT_PGM_RAW, 255, 1000, 1100},
        {PNM_FORMAT_PPM_RAW, 3, PNM_FORMAT_PPM_RAW, 999, 0, 4},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << "/" << c.maxval << " to " << c.newFormat << "/" << c.newMaxval);
        const bool colour = pnm_formattype(c.format) == PNM_TYPE_PPM;
        std::uniform_int_distribution<pnm_sample> sample(0, c.maxval);
        std::vector<pnm_pixel> pixels;
        for (int i = 0; i < c.cols * c.rows; ++i) {
            const pnm_sample v = sample(rng);
            pixels.push_back(colour ? pnm_pixel{v, sample(rng), sample(rng)} : pnm_pixel{v, v, v});
        }
        std::vector<pnm_pixel*> rows;
        for (int r = 0; r < c.rows; ++r) rows.push_back(pixels.data() + static_cast<std::size_t>(r) * c.cols);
        SamplePlane plane = {};
        plane_frompixels(rows.data(), c.cols, c.rows, c.maxval, c.format, &plane);
        plane_convert(&plane, c.newMaxval, c.newFormat);
        for (int r = 0; r < c.rows; ++r)
            pnm_promoteformatrow(rows[r], c.cols, c.maxval, c.format, c.newMaxval, c.newFormat);
        ASSERT_EQ(plane.maxval, c.newMaxval);
        ASSERT_EQ(plane.channels, pnm_formattype(c.newFormat) == PNM_TYPE_PPM ? 3 : 1);
        std::size_t mismatches = 0;
        for (int r = 0; r < c.rows; ++r) {
            const unsigned char* row = plane_row(&plane, r);
            for (int col = 0; col < c.cols; ++col) {
                const pnm_pixel& want = rows[r][col];
                const pnm_sample wanted[3] = {want.r, want.g, want.b};
                for (int k = 0; k < plane.channels; ++k) {
                    const std::size_t at = static_cast<std::size_t>(col) * plane.channels + k;
                    std::uint16_t wide = 0;
                    if (plane.sampleBytes == 2) std::memcpy(&wide, row + 2 * at, 2);
                    const pnm_sample got = plane.sampleBytes == 1 ? row[at] : wide;
                    mismatches += got != wanted[k];
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        plane_free(&plane);
    }
}

// Raw overlays are read straight into their plane, a megabyte at a time, and
// two-byte samples swapped into host order as each piece arrives: overlays
// larger than a piece, at opacity 1 onto an image of their own kind, come
// out sample for sample, and a file cut short or holding a sample above its
// maxval fails in the row where reading one row at a time would.
TEST(CompactOverlay, LargeRawOverlaysComeThroughWhole) {
    struct Shape {
        int magic;
        unsigned maxval;
        int cols, rows;
    };
    const Shape shapes[] = {{6, 65535, 800, 700}, {6, 1000, 801, 650}, {5, 255, 1500, 900},
                            {5, 40000, 3, 200000}, {6, 255, 700000, 1}};
    const std::string dir = makeTempDir();
    for (const Shape& s : shapes) {
        const int channels = s.magic == 6 ? 3 : 1;
        std::vector<unsigned> samples(static_cast<std::size_t>(s.cols) * s.rows * channels);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>(i * 7919 % (s.maxval + 1));
        const std::string over = encodeImage(s.magic, s.cols, s.rows, s.maxval, samples);
        const std::string under = encodeImage(s.magic, s.cols, s.rows, s.maxval,
                                              std::vector<unsigned>(samples.size(), 0));
        const std::string what = "P" + std::to_string(s.magic) + " " + std::to_string(s.cols) + "x" +
                                 std::to_string(s.rows) + " maxval " + std::to_string(s.maxval);
        writeFile(dir + "/over", over);
        ToolResult run = runTool({dir + "/over"}, under);
        ASSERT_EQ(run.status, 0) << what << "\n" << run.err;
        EXPECT_TRUE(run.out == over) << what;

        // Cut in the row two thirds of the way down.
        const std::size_t header = over.size() - (s.maxval > 255 ? 2 : 1) * samples.size();
        const std::size_t rowBytes = (over.size() - header) / static_cast<std::size_t>(s.rows);
        const std::size_t cut = header + (over.size() - header) * 2 / 3 + 1;
        writeFile(dir + "/over", over.substr(0, cut));
        run = runTool({dir + "/over"}, under);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.err, "inlayer: " + dir + "/over: premature end of file in row " +
                               std::to_string((cut - header) / rowBytes + 1) + " of " + std::to_string(s.rows) +
                               "\n")
            << what;

        // A sample above the maxval three quarters of the way down, before a
        // cut: the sample is reported.
        if (s.maxval == 255 || s.maxval == 65535) continue;
        std::string bad = over.substr(0, header + (over.size() - header) * 7 / 8);
        const std::size_t at = header + (over.size() - header) * 3 / 4 / 2 * 2;
        bad[at] = '\xff';
        bad[at + 1] = '\xff';
        writeFile(dir + "/over", bad);
        run = runTool({dir + "/over"}, under);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_NE(run.err.find("sample value 65535 in row " + std::to_string((at - header) / rowBytes + 1)),
                  std::string::npos)
            << what << ": " << run.err;
    }
}

// Without an alpha map, one-byte samples are blended through a table built
// from the arithmetic, or, for most opacities, by integer arithmetic checked
// against that table: at every opacity of a sweep and a few that round
// awkwardly, every pair of samples must come out as the double arithmetic
// gives it, whichever way is taken (pixels, raw bytes, a vector's worth or
// a tail), and the sweep must take both.
TEST(CompactOverlay, BlendTableHoldsTheArithmeticsBits) {
    std::vector<float> opacities = {0.333f, 0.999f, 0.001f, 0.4999f, 0.1f, 1e-6f, 0.999999f};
    for (int k = 0; k <= 200; ++k) opacities.push_back(static_cast<float>(k) / 200.0f);
    const OverlayLayout grey = {1, 1, 1};
    // 256 overlay samples, then 5 more: a tail after the vectors.
    std::vector<unsigned char> overlay(261), bytes(261);
    std::vector<pnm_pixel> row(261), looked(261);
    for (int o = 0; o < 261; ++o) overlay[o] = static_cast<unsigned char>(o % 256);
    BlendTable table;
    int linear = 0;
    for (float opacity : opacities) {
        blendtable_build(&table, opacity);
        linear += table.linear;
        for (unsigned u = 0; u < 256; ++u) {
            for (int i = 0; i < 261; ++i) {
                row[i] = {u, u, u};
                bytes[i] = static_cast<unsigned char>(u);
            }
            looked = row;
            blendSpan(row.data(), overlay.data(), nullptr, 261, &grey, 0, 0, opacity);
            blendSpanTable(looked.data(), overlay.data(), 261, 1, &table);
            blendBytes(bytes.data(), overlay.data(), 261, &table);
            for (int o = 0; o < 261; ++o) {
                ASSERT_EQ(looked[o].g, row[o].g) << "opacity " << opacity << ", " << u << " under " << o;
                ASSERT_EQ(bytes[o], row[o].r) << "opacity " << opacity << ", " << u << " under " << o
                                              << (table.linear ? " (integer)" : " (table)");
            }
        }
    }
    EXPECT_GT(linear, 0);
    EXPECT_LT(linear, static_cast<int>(opacities.size()));
}
