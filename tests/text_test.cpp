// text_test.cpp: -text through the built binary: the text placed by its ink
// at every corner and margin, tiled with a gap, upright on a turned photo,
// its size in pixels and percent, its colours and outline, its fields from
// the photo's EXIF, and the command lines refused before any work. Pango's
// rendering may differ a little between versions, so shapes are judged by
// their ink boxes and colours by their extremes, not pixel for pixel
// (except where one run is compared with another).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exif_bytes.h"
#include "png_io.h"
#include "tool_runner.h"

namespace {

struct Pic {
    int cols = 0, rows = 0;
    std::vector<pnm_pixel> px;
    const pnm_pixel& at(int x, int y) const { return px[static_cast<std::size_t>(y) * cols + x]; }
};

Pic solid(int cols, int rows, pnm_pixel colour) {
    Pic p;
    p.cols = cols;
    p.rows = rows;
    p.px.assign(static_cast<std::size_t>(cols) * rows, colour);
    return p;
}

// A photo whose every pixel differs: a turn or a mirror shows.
Pic gradient(int cols, int rows) {
    Pic p = solid(cols, rows, {0, 0, 0});
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            p.px[static_cast<std::size_t>(y) * cols + x] = {static_cast<pnm_sample>(20 + x % 200),
                                                            static_cast<pnm_sample>(30 + y % 200),
                                                            static_cast<pnm_sample>(90)};
    return p;
}

void writePng(const std::string& path, const Pic& p, const std::string& exif = "") {
    image_header h;
    h.container = IMAGE_CONTAINER_PNG;
    h.cols = p.cols;
    h.rows = p.rows;
    h.format = PNM_FORMAT_PPM_RAW;
    image_metadata m;
    m.exif.assign(exif.begin(), exif.end());
    image_writeoptions options;
    options.metadata = &m;
    writeThroughImage(path, h, p.px, {}, options);
}

Pic readPic(const std::string& path) {
    ReadImage im = readThroughImage(path);
    Pic p;
    p.cols = im.header.cols;
    p.rows = im.header.rows;
    p.px = im.pixels;
    return p;
}

void runOk(const std::vector<std::string>& args) {
    const ToolResult r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
}

// The box (inclusive) of the pixels where out differs from under.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

Box inkBox(const Pic& out, const Pic& under) {
    Box b;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            if (out.at(x, y) == under.at(x, y)) continue;
            b.left = std::min(b.left, x), b.right = std::max(b.right, x);
            b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
        }
    return b;
}

constexpr int COLS = 400, ROWS = 300;
const pnm_pixel NAVY = {40, 60, 90};
const char COPYRIGHT[] = "\xC2\xA9 2026 Jane Doe";

class Text : public testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        under = solid(COLS, ROWS, NAVY);
        writePng(dir + "/under.png", under);
    }
    // Runs inlayer with args before the underlying image and the output.
    Pic mark(std::vector<std::string> args, const std::string& underPath = "") {
        args.push_back(underPath.empty() ? dir + "/under.png" : underPath);
        args.push_back(dir + "/out.png");
        runOk(args);
        return readPic(dir + "/out.png");
    }
    std::string dir;
    Pic under;
};

// The text's ink, not its line box, is placed: its marked pixels touch the
// margins that the keywords name, exactly, in every corner.
TEST_F(Text, InkIsPlacedAtEachCornerAndMargin) {
    const struct {
        const char* align;
        const char* valign;
        int margin;
    } cases[] = {{"LEFT", "TOP", 20},   {"RIGHT", "BOTTOM", 20}, {"RIGHT", "TOP", 7},
                 {"LEFT", "BOTTOM", 0}, {"CENTER", "MIDDLE", 5}, {"RIGHT", "BOTTOM", 0}};
    for (const char* text : {COPYRIGHT, "gypsy jumps"}) {  // descenders: their ink counts too
        Box first;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(text) + " " + c.align + " " + c.valign + " " + std::to_string(c.margin));
            const Box b = inkBox(mark({"-text", text, "-fontsize", "40", "-align", c.align, "-valign", c.valign,
                                       "-margin", std::to_string(c.margin)}),
                                 under);
            ASSERT_FALSE(b.empty());
            if (first.empty()) first = b;
            EXPECT_EQ(b.width(), first.width());
            EXPECT_EQ(b.height(), first.height());
            const std::string align = c.align, valign = c.valign;
            if (align == "LEFT") { EXPECT_EQ(b.left, c.margin); }
            if (align == "RIGHT") { EXPECT_EQ(COLS - 1 - b.right, c.margin); }
            if (align == "CENTER") { EXPECT_LE(std::abs(b.left - (COLS - 1 - b.right)), 1); }
            if (valign == "TOP") { EXPECT_EQ(b.top, c.margin); }
            if (valign == "BOTTOM") { EXPECT_EQ(ROWS - 1 - b.bottom, c.margin); }
            if (valign == "MIDDLE") { EXPECT_LE(std::abs(b.top - (ROWS - 1 - b.bottom)), 1); }
        }
    }
}

// -fontsize in pixels sets the em size: a capital's ink is about 0.73 of
// it in DejaVu Sans. A percentage is of the shorter side, so 10% of 300
// rows is 30 pixels, to the byte, whatever the width.
TEST_F(Text, FontSizeInPixelsAndPercent) {
    for (int pixels : {12, 40, 120}) {
        const Box b = inkBox(mark({"-text", "H", "-fontsize", std::to_string(pixels)}), under);
        EXPECT_NEAR(b.height(), 0.73 * pixels, 2 + pixels / 40) << pixels;
    }
    const Pic pixels = mark({"-text", COPYRIGHT, "-fontsize", "30"});
    EXPECT_TRUE(mark({"-text", COPYRIGHT, "-fontsize", "10%"}).px == pixels.px);
    writePng(dir + "/wide.png", solid(COLS * 2, ROWS, NAVY));
    const Box wide = inkBox(mark({"-text", COPYRIGHT, "-fontsize", "10%"}, dir + "/wide.png"),
                            solid(COLS * 2, ROWS, NAVY));
    EXPECT_EQ(wide.width(), inkBox(pixels, under).width());
    // The default is 4%: 12 pixels here.
    EXPECT_TRUE(mark({"-text", COPYRIGHT}).px == mark({"-text", COPYRIGHT, "-fontsize", "12"}).px);
}

// The colour's own alpha weighs it; -opacity multiplies in; the default
// is opaque white; a text of nothing changes nothing.
TEST_F(Text, ColourAlphaAndOpacity) {
    const struct {
        std::vector<std::string> args;
        pnm_pixel brightest;  // the fully covered pixels
    } cases[] = {
        {{}, {255, 255, 255}},
        {{"-color", "#FF0000"}, {255, 0, 0}},
        {{"-color", "ff000080"}, {148, 30, 45}},  // 40 + (255 - 40) * 128/255, rounded down
        {{"-color", "#00FF00", "-opacity", "0.5"}, {20, 158, 45}},  // 60 / 2 + 255 / 2, rounded
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-text", "IIII", "-fontsize", "60"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Pic out = mark(args);
        int covered = 0;
        for (const pnm_pixel& p : out.px) covered += p == c.brightest;
        EXPECT_GT(covered, 200) << args.back();
    }
    EXPECT_TRUE(mark({"-text", "{Artist}"}).px == under.px);
    EXPECT_TRUE(mark({"-text", "   "}).px == under.px);
}

// The outline is a contour of a twelfth of the font size, half of it
// outside the letters: the ink grows by about a 24th of the size on each
// side, and shows the outline's colour around the fill's.
TEST_F(Text, OutlineSurroundsTheFill) {
    const Box plain = inkBox(mark({"-text", "HOH", "-fontsize", "96", "-align", "CENTER", "-valign", "MIDDLE"}), under);
    const Pic outlined =
        mark({"-text", "HOH", "-fontsize", "96", "-align", "CENTER", "-valign", "MIDDLE", "-outline", "#000000"});
    const Box b = inkBox(outlined, under);
    EXPECT_NEAR(b.width() - plain.width(), 2 * 96 / 24, 2);
    EXPECT_NEAR(b.height() - plain.height(), 2 * 96 / 24, 2);
    int black = 0, white = 0;
    for (const pnm_pixel& p : outlined.px) {
        black += p == pnm_pixel{0, 0, 0};
        white += p == pnm_pixel{255, 255, 255};
    }
    EXPECT_GT(black, 300);
    EXPECT_GT(white, 300);
    // Along the middle row, the first marked pixel from the left is the
    // outline's, not the fill's.
    const int y = (b.top + b.bottom) / 2;
    int x = b.left;
    while (outlined.at(x, y) == NAVY) ++x;
    EXPECT_LT(outlined.at(x, y).r, 128);
}

// Tiled with a gap, the copies repeat at the ink's width plus the gap, and
// the gap's columns and rows are the photo's.
TEST_F(Text, TiledWithAGap) {
    const Box one = inkBox(mark({"-text", "Ab", "-fontsize", "30", "-xoff", "0", "-yoff", "0"}), under);
    ASSERT_EQ(one.left, 0);
    ASSERT_EQ(one.top, 0);
    const int gap = 9;
    const Pic tiled = mark({"-text", "Ab", "-fontsize", "30", "-tile", "-gap", std::to_string(gap)});
    const int periodX = one.width() + gap, periodY = one.height() + gap;
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const bool inGap = x % periodX >= one.width() || y % periodY >= one.height();
            if (inGap) {
                ASSERT_TRUE(tiled.at(x, y) == NAVY) << x << "," << y;
            } else if (x >= periodX || y >= periodY) {
                ASSERT_TRUE(tiled.at(x, y) == tiled.at(x % periodX, y % periodY)) << x << "," << y;
            }
        }
}

// On a photo stored turned (EXIF orientation 6: shown turned a quarter
// clockwise), the text is upright as displayed: the output, turned as a
// viewer turns it, is the output on the photo stored upright, to the bit;
// a percentage size is of the displayed shorter side.
TEST_F(Text, UprightOnATurnedPhoto) {
    const Pic stored = gradient(160, 100);  // displayed 100 x 160
    Pic upright = solid(100, 160, {0, 0, 0});
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 100; ++x) upright.px[static_cast<std::size_t>(y) * 100 + x] = stored.at(y, 99 - x);
    writePng(dir + "/stored.png", stored, exifWithOrientation(6));
    writePng(dir + "/upright.png", upright);
    for (const std::vector<std::string>& placement :
         {std::vector<std::string>{"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "3"},
          std::vector<std::string>{"-tile", "-gap", "4", "-xoff", "5", "-yoff", "2"}}) {
        std::vector<std::string> args = {"-text", "Ab\\ncd", "-fontsize", "12%", "-outline", "#102030"};
        args.insert(args.end(), placement.begin(), placement.end());
        const Pic out = mark(args, dir + "/stored.png");
        const Pic want = mark(args, dir + "/upright.png");
        ASSERT_EQ(out.cols, 160);
        bool same = true;
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 100; ++x) same = same && want.at(x, y) == out.at(y, 99 - x);
        EXPECT_TRUE(same) << placement[0];
    }
}

// Fields come from the underlying file: a template and the literal text it
// comes to (braces doubled in both) draw the same picture.
TEST_F(Text, FieldsFromThePhotosExif) {
    // Artist in IFD0, its text right after IFD0, at offset 26.
    std::string exif = exifBlock(false, {{0x013B, 2, 9, 26}});
    exif += std::string("Jane Doe", 9);
    writePng(dir + "/photo.png", under, exif);
    const struct {
        const char* text;
        const char* literal;
    } cases[] = {
        {"\xC2\xA9 {Artist}", "\xC2\xA9 Jane Doe"},
        {"{Model|Unknown} {filename}", "Unknown photo.png"},
        {"{{{Artist}}}", "{{Jane Doe}}"},
    };
    for (const auto& c : cases) {
        const Pic got = mark({"-text", c.text, "-fontsize", "20"}, dir + "/photo.png");
        const Pic want = mark({"-text", c.literal, "-fontsize", "20"}, dir + "/photo.png");
        EXPECT_FALSE(got.px == under.px) << c.text;
        EXPECT_TRUE(got.px == want.px) << c.text;
    }
}

// With -frames each image gets its own text at its own size; images of one
// size share one drawing.
TEST_F(Text, FramesOfTwoSizes) {
    std::string stream, first, second;
    for (int frame = 0; frame < 3; ++frame) {
        const int cols = frame == 1 ? 300 : 200, rows = frame == 1 ? 200 : 100;
        const std::string one = encodeImage(6, cols, rows, 255, std::vector<unsigned>(cols * rows * 3, 70));
        stream += one;
        writeFile(dir + "/frame" + std::to_string(frame) + ".ppm", one);
    }
    writeFile(dir + "/stream.ppm", stream);
    const std::vector<std::string> style = {"-text", "Frame", "-fontsize", "20%", "-align", "RIGHT", "-valign",
                                            "BOTTOM"};
    std::vector<std::string> args = style;
    args.insert(args.begin(), "-frames");
    args.insert(args.end(), {dir + "/stream.ppm", dir + "/out.ppm"});
    runOk(args);
    std::string rest = readFile(dir + "/out.ppm");
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<std::string> single = style;
        single.insert(single.end(), {dir + "/frame" + std::to_string(frame) + ".ppm", dir + "/single.ppm"});
        runOk(single);
        DecodedImage got, want;
        ASSERT_TRUE(decodeImage(rest, &got, &rest));
        ASSERT_TRUE(decodeImage(readFile(dir + "/single.ppm"), &want));
        EXPECT_EQ(got.samples, want.samples) << frame;
    }
    EXPECT_EQ(rest, "");
}

// A JPEG changed in place: only the blocks under the text change.
TEST_F(Text, JpegChangedInPlace) {
    image_header h;
    h.container = IMAGE_CONTAINER_JPEG;
    h.cols = COLS;
    h.rows = ROWS;
    writeThroughImage(dir + "/photo.jpg", h, gradient(COLS, ROWS).px, {});
    runOk({"-text", COPYRIGHT, "-fontsize", "5%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "16",
           dir + "/photo.jpg", dir + "/out.jpg"});
    const Pic before = readPic(dir + "/photo.jpg"), after = readPic(dir + "/out.jpg");
    const Box b = inkBox(after, before);
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.top, ROWS - 48);  // within the MCUs the ink touches
    EXPECT_GE(b.left, COLS / 2);
}

// Command lines refused in one line, before any file is written.
TEST_F(Text, RefusedBeforeAnyWork) {
    const std::string u = "@U";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-text", "{Artst}", u}, "Invalid value for text option: unknown tag 'Artst' at '{Artst}'"},
        {{"-text", "{Artist", u}, "Invalid value for text option: an unclosed '{' at '{Artist' (write {{ for a brace)"},
        {{"-text", "{Model:%Y}", u},
         "Invalid value for text option: a date format on 'Model', which is not a date, at '{Model:%Y}'"},
        {{"-text", "x", "-color", "white", u},
         "Invalid value for color option: 'white'.  Give #RRGGBB or #RRGGBBAA, in hexadecimal."},
        {{"-text", "x", "-outline", "#12345", u},
         "Invalid value for outline option: '#12345'.  Give #RRGGBB or #RRGGBBAA, in hexadecimal."},
        {{"-text", "x", "-fontsize", "0", u},
         "Invalid value for fontsize option: 0.  It must be at least 1 pixel, or more than 0%."},
        {{"-text", "x", "-font", "DejaVu Sans 12", u},
         "Invalid value for font option: 'DejaVu Sans 12'.  Give the family and style without a size: -fontsize "
         "gives the size."},
        {{"-fontsize", "12", "logo.png", u}, "You can't specify fontsize without the text option"},
        {{"-text", "x", "-alpha", "a.pgm", u},
         "You can't specify both text and alpha options: give the text's alpha with -color #RRGGBBAA, or use "
         "-opacity"},
        {{"-text", "x", "-width", "50%", u},
         "You can't specify text with the width option: give the text's size with -fontsize"},
        {{"-text", "x", u, "@O", "extra"},
         "Too many arguments.  With -text the only acceptable arguments are: underlying image, output image"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == u ? dir + "/under.png" : a == "@O" ? dir + "/o.png" : a);
        args.push_back(dir + "/new.png");
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "inlayer: " + c.message + "\n");
        EXPECT_FALSE(fileExists(dir + "/new.png")) << c.message;
    }
}

// A family fontconfig lacks is drawn in the one it substitutes, with one
// line that says so.
TEST_F(Text, UnknownFamilyIsSubstitutedWithAWarning) {
    const ToolResult r =
        runTool({"-text", "x", "-font", "No Such Family Xq Bold", dir + "/under.png", dir + "/out.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("inlayer: font family 'No Such Family Xq' not found: the text is drawn in '", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// The new options' prefixes, and the older options' prefixes kept: -t is
// still -tile, -f -frames, -c -compression, -o -opacity; and the batch
// options, older than these, keep theirs: -ou is -outdir, -fo -format.
TEST(TextOptions, Prefixes) {
    const struct {
        const char* written;
        const char* message;
    } cases[] = {
        {"-te", "Option '-text' needs a value"},       {"-font", "Option '-font' needs a value"},
        {"-fonts", "Option '-fontsize' needs a value"}, {"-col", "Option '-color' needs a value"},
        {"-outl", "Option '-outline' needs a value"},    {"-co", "Option '-compression' needs a value"},
        {"-o", "Option '-opacity' needs a value"},     {"-or", "Option '-orientation' needs a value"},
        {"-ou", "Option '-outdir' needs a value"},     {"-fo", "Option '-format' needs a value"},
        {"-fon", "Option '-fon' is ambiguous: it could be -font or -fontsize (inlayer -help lists the options)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runTool({"logo.png", c.written}).err, std::string("inlayer: ") + c.message + "\n");
    for (const char* flag : {"-t", "-f"}) {
        const ToolResult r = runTool({std::string(flag) + "=1", "logo.png"});
        const std::string named = flag[1] == 't' ? "-tile" : "-frames";
        EXPECT_EQ(r.err, "inlayer: Option '" + named + "' takes no value\n");
    }
}

}  // namespace
