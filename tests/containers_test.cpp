// containers_test.cpp: the tool across containers: which container and
// content the output gets (by its name, or the underlying image's), the
// overlay's own alpha channel as its alpha map with -alpha taking its place
// and -invert, the "over" blend onto an underlying image with alpha, a
// stream of PAM frames, and -quality and -compression. Rows that need PNG or
// JPEG skip themselves until those containers can be read and written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pam_bytes.h"
#include "tool_runner.h"

namespace {

const std::string PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
const std::string JPEG_START = "\xff\xd8\xff";

// A run that failed only because a container is not there yet.
bool notSupportedYet(const ToolResult& r) { return r.status != 0 && r.err.find("not supported yet") != std::string::npos; }

// Distinct samples for count samples at maxval, 0 and maxval among them.
std::vector<unsigned> spread(std::size_t count, unsigned maxval, unsigned seed) {
    std::vector<unsigned> s(count);
    unsigned x = seed;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = (x >> 8) % (maxval + 1);
    }
    s[0] = 0;
    if (count > 1) s[1] = maxval;
    return s;
}

PamImage pamImage(int cols, int rows, const std::string& tupleType, unsigned maxval, unsigned seed) {
    int depth = 1;
    if (tupleType == "RGB") depth = 3;
    if (tupleType == "RGB_ALPHA") depth = 4;
    if (tupleType == "GRAYSCALE_ALPHA" || tupleType == "BLACKANDWHITE_ALPHA") depth = 2;
    PamImage im{cols, rows, depth, maxval, tupleType, spread(static_cast<std::size_t>(cols) * rows * depth, maxval, seed)};
    return im;
}

// Runs inlayer in a fresh directory holding files; returns the result and,
// when output names a file there, that file's bytes in *written.
ToolResult runWithFiles(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& output, std::string* written) {
    const std::string dir = makeTempDir();
    for (const auto& [name, bytes] : files) writeFile(dir + "/" + name, bytes);
    std::vector<std::string> full;
    for (const std::string& a : args) full.push_back(a[0] == '@' ? dir + "/" + a.substr(1) : a);
    if (output != "-") full.push_back(dir + "/" + output);
    ToolResult r = runTool(full);
    if (written) *written = output == "-" ? r.out : (fileExists(dir + "/" + output) ? readFile(dir + "/" + output) : "");
    return r;
}

// The real ImageMagick convert, or "" when there is none.
std::string findConvert() {
    for (const char* candidate : {"/usr/bin/convert", "/usr/bin/convert-im6.q16", "/usr/local/bin/convert"}) {
        std::string command = std::string(candidate) + " -version 2>/dev/null";
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) continue;
        std::string text;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        ::pclose(p);
        if (text.find("ImageMagick") != std::string::npos) return candidate;
    }
    return "";
}

// The bytes of a PNG or JPEG that ImageMagick makes of image (any format it
// reads), or "" without ImageMagick.
std::string convertedBytes(const std::string& image, const std::string& suffix) {
    static const std::string convert = findConvert();
    if (convert.empty()) return "";
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.pnm", image);
    const std::string command = convert + " " + dir + "/in.pnm " + dir + "/out" + suffix + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "";
    return readFile(dir + "/out" + suffix);
}

// --- Which container, holding what ----------------------------------------------

// What the output must be: its magic bytes and, for PNM and PAM, its
// type and maxval.
struct Expected {
    std::string magic;      // "P5", "P6", "P7", or the PNG or JPEG signature
    std::string tupleType;  // PAM only
    unsigned maxval = 0;    // PNM and PAM only
};

struct RuleCase {
    const char* name;
    std::string overlay;
    std::string underlying;
    std::string output;  // a file name, or "-"
    Expected expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

std::vector<RuleCase> ruleCases() {
    const std::string ppm = encodeImage(6, 4, 3, 255, spread(36, 255, 1));
    const std::string pgm = encodeImage(5, 4, 3, 255, spread(12, 255, 2));
    const std::string overPpm = encodeImage(6, 2, 2, 255, spread(12, 255, 3));
    const std::string overPgm = encodeImage(5, 2, 2, 255, spread(4, 255, 4));
    const std::string overPgm4 = encodeImage(2, 2, 2, 4, spread(4, 4, 5));
    const std::string overBitmap = encodeImage(4, 2, 2, 1, {0, 1, 1, 0});
    const std::string pamRgb = encodePam(pamImage(4, 3, "RGB", 255, 6));
    const std::string pamRgba = encodePam(pamImage(4, 3, "RGB_ALPHA", 255, 7));
    const std::string pamGray15 = encodePam(pamImage(4, 3, "GRAYSCALE", 15, 8));
    const std::string pamBitmap = encodePam(pamImage(4, 3, "BLACKANDWHITE", 1, 9));
    const std::string pamRgba16 = encodePam(pamImage(4, 3, "RGB_ALPHA", 65535, 10));
    return {
        // A PNM underlying image: today's rules, whatever the other name.
        {"pnm_to_standard_output", overPpm, ppm, "-", {"P6", "", 255}},
        {"pnm_to_ppm_name", overPpm, ppm, "out.ppm", {"P6", "", 255}},
        {"pnm_to_other_name", overPpm, ppm, "out.dat", {"P6", "", 255}},
        {"pnm_to_pgm_name_holds_colour", overPpm, pgm, "out.pgm", {"P6", "", 255}},
        {"pnm_grey_to_pnm_name", overPgm, pgm, "out.pnm", {"P5", "", 255}},
        // Names that ask for PAM, in any case.
        {"pnm_to_pam_name", overPpm, ppm, "out.pam", {"P7", "RGB", 255}},
        {"pnm_to_upper_case_pam_name", overPpm, ppm, "OUT.PAM", {"P7", "RGB", 255}},
        {"grey_pnm_to_pam_name", overPgm, pgm, "out.pam", {"P7", "GRAYSCALE", 255}},
        {"grey_and_colour_to_pam_name", overPpm, pgm, "out.pam", {"P7", "RGB", 255}},
        // A PAM underlying image keeps its container unless a name says
        // otherwise.
        {"pam_to_standard_output", overPpm, pamRgb, "-", {"P7", "RGB", 255}},
        {"pam_to_other_name", overPpm, pamRgb, "out.dat", {"P7", "RGB", 255}},
        {"pam_with_alpha_keeps_it", overPpm, pamRgba, "-", {"P7", "RGB_ALPHA", 255}},
        {"pam_with_alpha_to_ppm_name_drops_it", overPpm, pamRgba, "out.ppm", {"P6", "", 255}},
        {"pam_grey_to_pgm_name", overPgm, pamGray15, "x.PGM", {"P5", "", 255}},
        {"pam_maxvals_by_least_common_multiple", overPgm4, pamGray15, "-", {"P7", "GRAYSCALE", 60}},
        {"pam_bitmaps_become_grey", overBitmap, pamBitmap, "-", {"P7", "GRAYSCALE", 1}},
        {"pam_16_bit_with_alpha", overPgm, pamRgba16, "-", {"P7", "RGB_ALPHA", 65535}},
        // PNG and JPEG by name.
        {"pnm_to_png_name", overPpm, ppm, "out.png", {PNG_SIGNATURE, "", 0}},
        {"pnm_to_upper_case_png_name", overPgm, pgm, "out.PNG", {PNG_SIGNATURE, "", 0}},
        {"pnm_to_jpg_name", overPpm, ppm, "out.jpg", {JPEG_START, "", 0}},
        {"pnm_to_jpeg_name", overPpm, ppm, "out.Jpeg", {JPEG_START, "", 0}},
        {"pam_with_alpha_to_jpeg_name_drops_it", overPpm, pamRgba, "out.jpeg", {JPEG_START, "", 0}},
        {"pam_with_alpha_to_png_name", overPpm, pamRgba, "out.png", {PNG_SIGNATURE, "", 0}},
        // A PNG or JPEG underlying image keeps its container.
        {"png_to_standard_output", overPpm, convertedBytes(ppm, ".png"), "-", {PNG_SIGNATURE, "", 0}},
        {"jpeg_to_other_name", overPpm, convertedBytes(ppm, ".jpg"), "out.dat", {JPEG_START, "", 0}},
        {"jpeg_to_pam_name", overPpm, convertedBytes(ppm, ".jpg"), "out.pam", {"P7", "RGB", 255}},
        {"png_to_ppm_name", overPgm, convertedBytes(pgm, ".png"), "out.ppm", {"P5", "", 255}},
    };
}

class ContainerRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ContainerRule, OutputContainerAndContent) {
    const RuleCase& c = GetParam();
    if (c.underlying.empty()) GTEST_SKIP() << "ImageMagick is needed to make the underlying image";
    std::string out;
    ToolResult r = runWithFiles({"@over", "@under"}, {{"over", c.overlay}, {"under", c.underlying}}, c.output, &out);
    if (notSupportedYet(r)) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(out.compare(0, c.expected.magic.size(), c.expected.magic), 0) << out.substr(0, 16);
    if (c.expected.magic == "P7") {
        PamImage im;
        ASSERT_TRUE(decodePam(out, &im));
        EXPECT_EQ(im.tupleType, c.expected.tupleType);
        EXPECT_EQ(im.maxval, c.expected.maxval);
        EXPECT_EQ(im.cols, 4);
        EXPECT_EQ(im.rows, 3);
    } else if (c.expected.magic[0] == 'P') {
        DecodedImage im;
        ASSERT_TRUE(decodeImage(out, &im));
        EXPECT_EQ(im.maxval, c.expected.maxval);
        EXPECT_EQ(im.cols, 4);
        EXPECT_EQ(im.rows, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerRule, ::testing::ValuesIn(ruleCases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The container changes how the result is stored, never its samples.
TEST(ContainerRule, PamAndPnmOutputsHoldTheSameSamples) {
    const std::string over = encodeImage(6, 3, 2, 15, spread(18, 15, 11));
    const std::string under = encodeImage(6, 5, 4, 1000, spread(60, 1000, 12));
    std::string pnm, pam;
    const std::vector<std::string> args = {"-opacity", "0.7", "-xoff", "1", "-yoff", "1", "@over", "@under"};
    ASSERT_EQ(runWithFiles(args, {{"over", over}, {"under", under}}, "out.ppm", &pnm).status, 0);
    ASSERT_EQ(runWithFiles(args, {{"over", over}, {"under", under}}, "out.pam", &pam).status, 0);
    DecodedImage a;
    PamImage b;
    ASSERT_TRUE(decodeImage(pnm, &a));
    ASSERT_TRUE(decodePam(pam, &b));
    EXPECT_EQ(a.maxval, 3000u);
    EXPECT_EQ(b.maxval, a.maxval);
    EXPECT_EQ(b.samples, a.samples);
}

// --- The overlay's own alpha, -alpha in its place, -invert -------------------

// Each covered sample as the blend documents it: w is the opacity times the
// weight sample over its maxval (one minus that inverted), and the sample
// U * (1 - w) + O * w + 0.5 truncated.
unsigned blended(unsigned under, unsigned over, const unsigned* weight, unsigned weightMaxval, bool invert,
                 float opacity) {
    double w = static_cast<double>(opacity);
    if (weight) {
        double a = static_cast<double>(*weight) / static_cast<double>(weightMaxval);
        if (invert) a = 1.0 - a;
        w = a * static_cast<double>(opacity);
    }
    return static_cast<unsigned>(static_cast<double>(under) * (1.0 - w) + static_cast<double>(over) * w + 0.5);
}

TEST(OverlayAlpha, OwnChannelOrAlphaFileWeightsEachPixel) {
    // A 3 x 2 colour overlay with its own alpha, and alpha maps of the same
    // size in three containers; all at maxval 255 but the 16-bit one, onto a
    // 4 x 3 pixmap at the overlay's column 1, row 1.
    const PamImage overlay = pamImage(3, 2, "RGB_ALPHA", 255, 21);
    const PamImage pamMap = pamImage(3, 2, "GRAYSCALE", 65535, 22);
    const PamImage bitmapMap{3, 2, 1, 1, "BLACKANDWHITE", {1, 0, 0, 1, 1, 0}};
    const std::vector<unsigned> pgmMap = {255, 0, 128, 64, 1, 200};
    // An alpha map with an alpha channel of its own: its grey samples count.
    const PamImage greyAlphaMap{3, 2, 2, 255, "GRAYSCALE_ALPHA", {10, 0, 250, 0, 99, 0, 0, 0, 255, 0, 37, 0}};
    const std::vector<unsigned> greyAlphaSamples = {10, 250, 99, 0, 255, 37};
    const std::vector<unsigned> under = spread(36, 255, 23);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over.pam", encodePam(overlay)},     {"under.ppm", encodeImage(6, 4, 3, 255, under)},
        {"map.pgm", encodeImage(5, 3, 2, 255, pgmMap)}, {"map.pam", encodePam(pamMap)},
        {"bitmap.pam", encodePam(bitmapMap)}, {"grey_alpha.pam", encodePam(greyAlphaMap)},
    };
    std::vector<unsigned> ownAlpha, overlayColour;
    for (std::size_t p = 0; p < 6; ++p) {
        for (int k = 0; k < 3; ++k) overlayColour.push_back(overlay.samples[4 * p + k]);
        ownAlpha.push_back(overlay.samples[4 * p + 3]);
    }
    std::vector<unsigned> pamMapSamples = pamMap.samples;

    struct Case {
        const char* name;
        std::vector<std::string> options;
        const std::vector<unsigned>* weights;  // null: the opacity alone
        unsigned weightMaxval;
        bool invert;
        float opacity;
    };
    const std::vector<Case> cases = {
        {"own channel", {}, &ownAlpha, 255, false, 1.0f},
        {"own channel, opacity", {"-opacity", "0.35"}, &ownAlpha, 255, false, 0.35f},
        {"own channel inverted", {"-invert"}, &ownAlpha, 255, true, 1.0f},
        {"alpha file in its place", {"-alpha", "@map.pgm"}, &pgmMap, 255, false, 1.0f},
        {"alpha file inverted", {"-alpha", "@map.pgm", "-invert", "-opacity", "0.8"}, &pgmMap, 255, true, 0.8f},
        {"16-bit PAM alpha file", {"-alpha", "@map.pam"}, &pamMapSamples, 65535, false, 1.0f},
        {"bitmap PAM alpha file", {"-alpha", "@bitmap.pam"}, &bitmapMap.samples, 1, false, 1.0f},
        {"grey PAM alpha file with alpha", {"-alpha", "@grey_alpha.pam"}, &greyAlphaSamples, 255, false, 1.0f},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-xoff", "1", "-yoff", "1", "@over.pam", "@under.ppm"});
        std::string out;
        ToolResult r = runWithFiles(args, files, "-", &out);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        std::vector<unsigned> want = under;
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 3; ++col) {
                const std::size_t p = static_cast<std::size_t>(row * 3 + col);
                const std::size_t u = static_cast<std::size_t>((row + 1) * 4 + col + 1);
                for (int k = 0; k < 3; ++k)
                    want[3 * u + k] = blended(under[3 * u + k], overlayColour[3 * p + k],
                                              c.weights ? &(*c.weights)[p] : nullptr, c.weightMaxval, c.invert,
                                              c.opacity);
            }
        EXPECT_EQ(out, encodeImage(6, 4, 3, 255, want)) << c.name;
    }
}

// --- "Over" an underlying image with alpha -------------------------------------

struct OverCase {
    const char* name;
    unsigned maxval;
    std::vector<unsigned> underAlpha;  // one a pixel of a 1-row image
    std::vector<unsigned> weights;     // the alpha map, at weightMaxval
    unsigned weightMaxval;
    float opacity;
};

void PrintTo(const OverCase& c, std::ostream* os) { *os << c.name; }

class OverFormula : public ::testing::TestWithParam<OverCase> {};

TEST_P(OverFormula, FollowsTheFormulaInItsOrder) {
    const OverCase& c = GetParam();
    const int cols = static_cast<int>(c.underAlpha.size());
    const std::vector<unsigned> overColour = spread(static_cast<std::size_t>(cols) * 3, c.maxval, 31);
    const std::vector<unsigned> underColour = spread(static_cast<std::size_t>(cols) * 3, c.maxval, 32);
    PamImage under{cols, 1, 4, c.maxval, "RGB_ALPHA", {}};
    for (int p = 0; p < cols; ++p) {
        for (int k = 0; k < 3; ++k) under.samples.push_back(underColour[3 * p + k]);
        under.samples.push_back(c.underAlpha[p]);
    }
    const PamImage over{cols, 1, 3, c.maxval, "RGB", overColour};
    char opacity[32];
    std::snprintf(opacity, sizeof opacity, "%.9g", static_cast<double>(c.opacity));
    std::string out;
    ToolResult r = runWithFiles({"-opacity", opacity, "-alpha", "@map", "@over", "@under"},
                                {{"over", encodePam(over)},
                                 {"under", encodePam(under)},
                                 {"map", encodeImage(2, cols, 1, c.weightMaxval, c.weights)}},
                                "-", &out);
    ASSERT_EQ(r.status, 0) << r.err;

    PamImage want = under;
    const double maxval = static_cast<double>(c.maxval);
    for (int p = 0; p < cols; ++p) {
        const double w = static_cast<double>(c.weights[p]) / static_cast<double>(c.weightMaxval) *
                         static_cast<double>(c.opacity);
        const double ua = static_cast<double>(c.underAlpha[p]) / maxval;
        const double a = w + ua * (1 - w);
        if (a == 0) continue;
        for (int k = 0; k < 3; ++k) {
            const double O = overColour[3 * p + k], U = underColour[3 * p + k];
            want.samples[4 * p + k] = static_cast<unsigned>((O * w + U * ua * (1 - w)) / a + 0.5);
        }
        want.samples[4 * p + 3] = static_cast<unsigned>(a * maxval + 0.5);
    }
    PamImage got;
    ASSERT_TRUE(decodePam(out, &got));
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverFormula,
    ::testing::Values(
        // Every pairing of five underlying alphas and four weights.
        OverCase{"alphas_against_weight_0", 255, {0, 1, 128, 254, 255}, {0, 0, 0, 0, 0}, 255, 1.0f},
        OverCase{"alphas_against_weight_third", 255, {0, 1, 128, 254, 255}, {85, 85, 85, 85, 85}, 255, 1.0f},
        OverCase{"alphas_against_weight_half", 255, {0, 1, 128, 254, 255}, {1, 1, 1, 1, 1}, 2, 1.0f},
        OverCase{"alphas_against_weight_1", 255, {0, 1, 128, 254, 255}, {255, 255, 255, 255, 255}, 255, 1.0f},
        OverCase{"mixed_weights_with_opacity", 255, {0, 37, 200, 255, 90}, {255, 3, 7, 0, 100}, 255, 0.6f},
        OverCase{"sixteen_bit", 65535, {0, 1, 32768, 65534, 65535}, {9, 1, 5, 0, 7}, 9, 0.9f},
        OverCase{"odd_maxval", 1000, {0, 999, 500, 1, 1000}, {3, 3, 1, 2, 0}, 3, 1.0f}));

// Where the underlying image is opaque the result is the blend without alpha
// to the bit.
TEST(OverFormula, OpaqueUnderlyingEqualsTheBlendWithoutAlpha) {
    const int cols = 6;
    const std::vector<unsigned> colour = spread(cols * 2 * 3, 255, 41);
    PamImage withAlpha{cols, 2, 4, 255, "RGB_ALPHA", {}};
    for (int p = 0; p < cols * 2; ++p) {
        for (int k = 0; k < 3; ++k) withAlpha.samples.push_back(colour[3 * p + k]);
        withAlpha.samples.push_back(255);
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over", encodePam(pamImage(4, 2, "RGB_ALPHA", 255, 42))},
        {"map", encodeImage(5, 4, 2, 255, spread(8, 255, 43))},
        {"opaque", encodePam(withAlpha)},
        {"plain", encodeImage(6, cols, 2, 255, colour)},
    };
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-opacity", "0.3"}, {"-alpha", "@map"}, {"-invert", "-opacity", "0.71"}, {}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-xoff", "1", "@over"});
        std::vector<std::string> opaqueArgs = args, plainArgs = args;
        opaqueArgs.push_back("@opaque");
        plainArgs.push_back("@plain");
        std::string fromOpaque, fromPlain;
        ASSERT_EQ(runWithFiles(opaqueArgs, files, "out.ppm", &fromOpaque).status, 0);
        ASSERT_EQ(runWithFiles(plainArgs, files, "out.ppm", &fromPlain).status, 0);
        EXPECT_EQ(fromOpaque, fromPlain);
    }
}

// The underlying image's alpha is converted to the output's maxval with its
// colour: at opacity 0 the result is the underlying image, rescaled.
TEST(OverFormula, UnderlyingAlphaTakesTheOutputMaxval) {
    const PamImage under{3, 1, 2, 100, "GRAYSCALE_ALPHA", {7, 0, 100, 33, 0, 100}};
    const PamImage over{1, 1, 1, 3, "GRAYSCALE", {2}};
    std::string out;
    ToolResult r = runWithFiles({"-opacity", "0", "-xoff", "1", "@over", "@under"},
                                {{"over", encodePam(over)}, {"under", encodePam(under)}}, "-", &out);
    ASSERT_EQ(r.status, 0) << r.err;
    PamImage got;
    ASSERT_TRUE(decodePam(out, &got));
    EXPECT_EQ(got, (PamImage{3, 1, 2, 300, "GRAYSCALE_ALPHA", {21, 0, 300, 99, 0, 300}}));
}

// --- A stream of PAM frames ----------------------------------------------------

TEST(PamFrames, StreamEqualsEachFrameRunAlone) {
    const std::vector<std::string> frames = {
        encodePam(pamImage(5, 4, "RGB", 255, 51)),
        encodePam(pamImage(3, 3, "GRAYSCALE_ALPHA", 255, 52)),
        encodeImage(6, 4, 2, 255, spread(24, 255, 53)),
        encodePam(pamImage(6, 5, "RGB_ALPHA", 65535, 54)),
        encodePam(pamImage(5, 4, "RGB", 255, 55)),
    };
    const std::string overlay = encodePam(pamImage(2, 2, "RGB_ALPHA", 255, 56));
    for (const std::string& output : {std::string("-"), std::string("frames.pam")}) {
        std::string expected;
        for (const std::string& frame : frames) {
            std::string one;
            ToolResult r = runWithFiles({"-align", "RIGHT", "-valign", "BOTTOM", "@over", "@frame"},
                                        {{"over", overlay}, {"frame", frame}}, output, &one);
            ASSERT_EQ(r.status, 0) << r.err;
            expected += one;
        }
        std::string stream;
        for (const std::string& frame : frames) stream += frame;
        std::string got;
        ToolResult r = runWithFiles({"-frames", "-align", "RIGHT", "-valign", "BOTTOM", "@over", "@stream"},
                                    {{"over", overlay}, {"stream", stream}}, output, &got);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(got, expected) << output;
        if (output != "-") {
            // A name that asks for PAM makes every frame PAM.
            PamImage first;
            std::string rest = got;
            int count = 0;
            while (!rest.empty() && decodePam(std::string(rest), &first, &rest)) ++count;
            EXPECT_EQ(count, 5);
        }
    }
}

TEST(PamFrames, FaultInAFrameIsNamed) {
    const std::string good = encodePam(pamImage(3, 2, "RGB", 255, 61));
    const std::string overlay = encodeImage(6, 1, 1, 255, {1, 2, 3});
    std::string out;
    ToolResult r = runWithFiles({"-frames", "@over", "@stream"},
                                {{"over", overlay}, {"stream", good + good + good.substr(0, good.size() - 1)}}, "-",
                                &out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("inlayer: frame 3: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("premature end of file in row 2 of 2"), std::string::npos) << r.err;
}

// --- Metadata carried to the output ---------------------------------------------

// A JPEG marker segment: the marker, its length and its payload.
std::string jpegSegment(unsigned char code, const std::string& payload) {
    const std::size_t n = payload.size() + 2;
    return std::string{'\xff', static_cast<char>(code), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
           payload;
}

// PNG's CRC-32 of bytes.
unsigned long pngCrc(const std::string& bytes) {
    unsigned long crc = 0xFFFFFFFFul;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320ul & (0ul - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFFul;
}

std::string bigEndian32(unsigned long v) {
    return {static_cast<char>(v >> 24 & 0xFF), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian32(data.size()) + type + data + bigEndian32(pngCrc(type + data));
}

// EXIF from its TIFF header on, with a text that no encoder makes up.
const std::string EXIF_BODY = std::string("MM\0*\0\0\0\x08\0\0", 10) + "inlayer exif marker 7341";

TEST(Metadata, JpegMarkersKeptInAJpegOutput) {
    std::string photo = convertedBytes(encodeImage(6, 32, 24, 255, spread(32 * 24 * 3, 255, 101)), ".jpg");
    if (photo.empty()) GTEST_SKIP() << "ImageMagick is needed to make the JPEG";
    const std::string exif = "Exif" + std::string(2, '\0') + EXIF_BODY;
    const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + "inlayer icc profile 5521";
    const std::string comment = "inlayer comment 9090";
    photo.insert(2, jpegSegment(0xE1, exif) + jpegSegment(0xE2, icc) + jpegSegment(0xFE, comment));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over", encodeImage(6, 4, 4, 255, spread(48, 255, 102))}, {"photo.jpg", photo}};
    std::string out;
    ToolResult r = runWithFiles({"@over", "@photo.jpg"}, files, "marked.jpg", &out);
    if (notSupportedYet(r)) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find(jpegSegment(0xE1, exif)), std::string::npos);
    EXPECT_NE(out.find(jpegSegment(0xE2, icc)), std::string::npos);
    EXPECT_NE(out.find(jpegSegment(0xFE, comment)), std::string::npos);
}

TEST(Metadata, PngExifKeptInAPngOutput) {
    std::string image = convertedBytes(encodeImage(6, 16, 8, 255, spread(16 * 8 * 3, 255, 111)), ".png");
    if (image.empty()) GTEST_SKIP() << "ImageMagick is needed to make the PNG";
    // After the signature (8 bytes) and IHDR (25).
    image.insert(33, pngChunk("eXIf", EXIF_BODY));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over", encodeImage(6, 4, 4, 255, spread(48, 255, 112))}, {"under.png", image}};
    std::string out;
    ToolResult r = runWithFiles({"@over", "@under.png"}, files, "marked.png", &out);
    if (notSupportedYet(r)) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find(EXIF_BODY), std::string::npos);
}

// --- -quality and -compression --------------------------------------------------

// Each is read only by its own container's writer: for another output it is
// checked, then changes nothing.
TEST(WriterOptions, IgnoredByOtherContainers) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over", encodeImage(6, 2, 2, 255, spread(12, 255, 71))},
        {"under", encodeImage(6, 4, 3, 255, spread(36, 255, 72))},
    };
    for (const std::string& output : {std::string("-"), std::string("out.pam")}) {
        std::string plain, withOptions;
        ASSERT_EQ(runWithFiles({"@over", "@under"}, files, output, &plain).status, 0);
        ToolResult r = runWithFiles({"-quality", "1", "-compression", "0", "@over", "@under"}, files, output,
                                    &withOptions);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(withOptions, plain) << output;
    }
}

TEST(WriterOptions, QualityChangesAJpeg) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over", encodeImage(6, 2, 2, 255, spread(12, 255, 81))},
        {"under", encodeImage(6, 64, 48, 255, spread(64 * 48 * 3, 255, 82))},
    };
    std::string low, high;
    ToolResult r = runWithFiles({"-quality", "10", "@over", "@under"}, files, "out.jpg", &low);
    if (notSupportedYet(r)) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runWithFiles({"-quality", "95", "@over", "@under"}, files, "out.jpg", &high).status, 0);
    EXPECT_LT(low.size(), high.size());
}

TEST(WriterOptions, CompressionChangesAPng) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"over", encodeImage(6, 2, 2, 255, spread(12, 255, 91))},
        {"under", encodeImage(6, 64, 48, 255, std::vector<unsigned>(64 * 48 * 3, 7))},
    };
    std::string stored, squeezed;
    ToolResult r = runWithFiles({"-compression", "0", "@over", "@under"}, files, "out.png", &stored);
    if (notSupportedYet(r)) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runWithFiles({"-compression", "9", "@over", "@under"}, files, "out.png", &squeezed).status, 0);
    EXPECT_LT(squeezed.size(), stored.size());
}

// --- HEIC and AVIF, with or without libheif ---------------------------------------

// A HEIF file is recognised by its ftyp box's brands, whether or not the
// build can decode it: one line, and no output left behind. (heif_test
// covers the container itself where libheif is built in.)
TEST(HeifRecognition, FtypBrandsNameTheContainer) {
    const std::string over = encodeImage(6, 1, 1, 255, {1, 2, 3});
    // An ftyp box alone: a major brand, a minor version, compatible brands.
    const auto ftyp = [](const std::string& brands) {
        return std::string("\0\0\0", 3) + static_cast<char>(8 + brands.size()) + "ftyp" + brands;
    };
    for (const std::string& under : {ftyp(std::string("heic\0\0\0\0mif1heic", 16)),
                                     ftyp(std::string("mif1\0\0\0\0mif1avif", 16))}) {
        std::string written;
        const ToolResult r = runWithFiles({"@over", "@under"}, {{"over", over}, {"under", under}}, "out.png", &written);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("bad magic number"), std::string::npos) << r.err;
#ifndef INLAYER_HAVE_LIBHEIF
        EXPECT_NE(r.err.find("this build has no HEIF support"), std::string::npos) << r.err;
#endif
        EXPECT_EQ(written, "");
    }
#ifndef INLAYER_HAVE_LIBHEIF
    std::string written;
    const ToolResult r = runWithFiles({"@over", "@over"}, {{"over", over}}, "out.avif", &written);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("this build has no HEIF support"), std::string::npos) << r.err;
    EXPECT_EQ(written, "");
#endif
}

}  // namespace
