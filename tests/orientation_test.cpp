// orientation_test.cpp: a photo with an EXIF orientation, marked through the
// built binary. Turned upright as a viewer turns it, the output must be the
// upright photo marked with the upright overlay at the same placement: to
// the bit for PNG; for a JPEG changed in place, to the bit outside the MCUs
// the overlay touches and within a re-encode's error inside; within a
// re-encode's error everywhere with -quality.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "exif_bytes.h"
#include "png_io.h"
#include "tool_runner.h"

namespace {

// A whole image, row after row.
struct Pic {
    int cols = 0, rows = 0;
    std::vector<pnm_pixel> px;
    pnm_pixel& at(int x, int y) { return px[static_cast<std::size_t>(y) * cols + x]; }
    const pnm_pixel& at(int x, int y) const { return px[static_cast<std::size_t>(y) * cols + x]; }
};

Pic blank(int cols, int rows) {
    Pic p;
    p.cols = cols;
    p.rows = rows;
    p.px.resize(static_cast<std::size_t>(cols) * rows);
    return p;
}

// The three moves a viewer makes, each on its own.
Pic mirrorLeftRight(const Pic& s) {
    Pic d = blank(s.cols, s.rows);
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x) d.at(x, y) = s.at(s.cols - 1 - x, y);
    return d;
}

Pic mirrorTopBottom(const Pic& s) {
    Pic d = blank(s.cols, s.rows);
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x) d.at(x, y) = s.at(x, s.rows - 1 - y);
    return d;
}

Pic transpose(const Pic& s) {
    Pic d = blank(s.rows, s.cols);
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x) d.at(y, x) = s.at(x, y);
    return d;
}

// The stored picture as a viewer displays it under each EXIF orientation:
// 2 mirrored, 3 turned half round, 4 upside down, 5 transposed, 6 turned a
// quarter clockwise, 7 transversed, 8 turned a quarter anticlockwise.
Pic displayed(const Pic& s, int orientation) {
    switch (orientation) {
        case 2: return mirrorLeftRight(s);
        case 3: return mirrorTopBottom(mirrorLeftRight(s));
        case 4: return mirrorTopBottom(s);
        case 5: return transpose(s);
        case 6: return mirrorLeftRight(transpose(s));
        case 7: return mirrorTopBottom(mirrorLeftRight(transpose(s)));
        case 8: return mirrorTopBottom(transpose(s));
        default: return s;
    }
}

// A photo of smooth colour, different in every pixel and every channel.
Pic makePhoto(int cols, int rows) {
    Pic p = blank(cols, rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            p.at(x, y) = {static_cast<pnm_sample>(40 + 3 * x), static_cast<pnm_sample>(30 + 2 * y),
                          static_cast<pnm_sample>(120 + x - y)};
    return p;
}

// An overlay that shows any turn or mirror: a dark left half, a bright right
// half, a red top row, and an alpha ramp.
void writeLogo(const std::string& path, int cols, int rows) {
    image_header h;
    h.container = IMAGE_CONTAINER_PNG;
    h.cols = cols;
    h.rows = rows;
    h.format = PNM_FORMAT_PPM_RAW;
    h.hasAlpha = true;
    std::vector<pnm_pixel> px;
    std::vector<pnm_sample> alpha;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const pnm_sample v = x < cols / 2 ? 10 : 245;
            px.push_back(y == 0 ? pnm_pixel{250, 0, 0} : pnm_pixel{v, v, v});
            alpha.push_back(static_cast<pnm_sample>(155 + 100 * (x + y) / (cols + rows)));
        }
    writeThroughImage(path, h, px, alpha);
}

// Writes a picture as PNG or JPEG, with an EXIF block when exif is not empty.
void writePicture(const std::string& path, const Pic& p, int container, const std::string& exif) {
    image_header h;
    h.container = container;
    h.cols = p.cols;
    h.rows = p.rows;
    h.format = PNM_FORMAT_PPM_RAW;
    image_metadata m;
    m.exif.assign(exif.begin(), exif.end());
    image_writeoptions options;
    options.jpegQuality = 92;
    options.metadata = &m;
    writeThroughImage(path, h, p.px, {}, options);
}

Pic readPicture(const std::string& path) {
    ReadImage im = readThroughImage(path);
    Pic p;
    p.cols = im.header.cols;
    p.rows = im.header.rows;
    p.px = im.pixels;
    return p;
}

// The mean absolute difference of the samples of [x0, x1) x [y0, y1).
double meanDifference(const Pic& a, const Pic& b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const pnm_pixel p = a.at(x, y), q = b.at(x, y);
            sum += std::abs(static_cast<int>(p.r) - static_cast<int>(q.r)) +
                   std::abs(static_cast<int>(p.g) - static_cast<int>(q.g)) +
                   std::abs(static_cast<int>(p.b) - static_cast<int>(q.b));
        }
    return sum / (3.0 * (x1 - x0) * (y1 - y0));
}

void runOk(const std::vector<std::string>& args, const std::string& input = "") {
    const ToolResult r = runTool(args, input);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
}

// The stored photo (its displayed size 41 x 64 or 64 x 41) and the overlay.
constexpr int PHOTO_COLS = 64, PHOTO_ROWS = 41, LOGO_COLS = 9, LOGO_ROWS = 5;

// The overlay's displayed rectangle under each placement, where it is not
// tiled: [x0, x1) x [y0, y1) on a displayed picture of cols x rows.
struct Placement {
    const char* name;
    std::vector<std::string> args;
    bool tiled;
    void rectangle(int cols, int rows, int* x0, int* y0) const {
        if (std::string(name) == "bottom_right_margin") {
            *x0 = cols - LOGO_COLS - 3;
            *y0 = rows - LOGO_ROWS - 3;
        } else if (std::string(name) == "centre") {
            *x0 = (cols - LOGO_COLS) / 2;
            *y0 = (rows - LOGO_ROWS) / 2;
        } else {
            *x0 = 5;
            *y0 = 30;
        }
    }
};

const Placement PLACEMENTS[] = {
    {"bottom_right_margin", {"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "3"}, false},
    {"centre", {"-align", "CENTER", "-valign", "MIDDLE"}, false},
    {"offsets", {"-xoff", "5", "-yoff", "30"}, false},
    {"tile", {"-tile", "-xoff", "-4", "-yoff", "2"}, true},
};

// Composites the overlay onto in, written to out, placed as p says, with
// the options before them.
void composite(const Placement& p, const std::string& logo, const std::string& in, const std::string& out,
               const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = before;
    args.insert(args.end(), p.args.begin(), p.args.end());
    args.insert(args.end(), {logo, in, out});
    runOk(args);
}

class Orientations : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        dir = makeTempDir();
        logo = dir + "/logo.png";
        writeLogo(logo, LOGO_COLS, LOGO_ROWS);
        photo = makePhoto(PHOTO_COLS, PHOTO_ROWS);
    }
    std::string dir, logo;
    Pic photo;
};

TEST_P(Orientations, PngIsTheUprightCompositeTurnedToTheBit) {
    const int o = GetParam();
    const std::string exif = exifWithOrientation(o, o % 2 == 0);
    writePicture(dir + "/stored.png", photo, IMAGE_CONTAINER_PNG, exif);
    writePicture(dir + "/upright.png", displayed(photo, o), IMAGE_CONTAINER_PNG, "");
    for (const Placement& p : PLACEMENTS) {
        SCOPED_TRACE(p.name);
        composite(p, logo, dir + "/stored.png", dir + "/out.png");
        composite(p, logo, dir + "/upright.png", dir + "/want.png");
        const ReadImage out = readThroughImage(dir + "/out.png");
        EXPECT_EQ(std::string(out.metadata.exif.begin(), out.metadata.exif.end()), exif) << "the tag is kept";
        const Pic got = displayed(readPicture(dir + "/out.png"), o);
        EXPECT_TRUE(got.px == readPicture(dir + "/want.png").px);

        // A PPM output holds the same stored pixels, which cannot carry the tag.
        composite(p, logo, dir + "/stored.png", dir + "/out.ppm");
        EXPECT_TRUE(readPicture(dir + "/out.ppm").px == readPicture(dir + "/out.png").px);
    }
}

// -fit fits the logo into the picture as displayed: a logo 50 wide fits
// the 64 stored columns but not the 41 displayed ones of a turned photo, and
// must come out as it does on the upright picture.
TEST_P(Orientations, FitIsWithinTheDisplayedPicture) {
    const int o = GetParam();
    writeLogo(dir + "/wide.png", 50, 10);
    writePicture(dir + "/stored.png", photo, IMAGE_CONTAINER_PNG, exifWithOrientation(o, false));
    writePicture(dir + "/upright.png", displayed(photo, o), IMAGE_CONTAINER_PNG, "");
    for (const std::vector<std::string>& placement :
         {std::vector<std::string>{"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2"},
          std::vector<std::string>{"-xoff", "0", "-tile"}}) {
        std::vector<std::string> args = placement;
        args.insert(args.begin(), "-fit");
        std::vector<std::string> stored = args, upright = args;
        stored.insert(stored.end(), {dir + "/wide.png", dir + "/stored.png", dir + "/out.png"});
        upright.insert(upright.end(), {dir + "/wide.png", dir + "/upright.png", dir + "/want.png"});
        runOk(stored);
        runOk(upright);
        EXPECT_TRUE(displayed(readPicture(dir + "/out.png"), o).px == readPicture(dir + "/want.png").px)
            << placement[0];
    }
}

TEST_P(Orientations, JpegInPlaceKeepsEveryPixelAwayFromTheOverlay) {
    const int o = GetParam();
    const std::string exif = exifWithOrientation(o, o % 2 == 1);
    writePicture(dir + "/stored.jpg", photo, IMAGE_CONTAINER_JPEG, exif);
    const Pic before = readPicture(dir + "/stored.jpg");
    const Pic upright = displayed(before, o);
    writePicture(dir + "/upright.png", upright, IMAGE_CONTAINER_PNG, "");
    // Where each displayed pixel is stored: a picture of stored coordinates,
    // displayed.
    Pic where = blank(PHOTO_COLS, PHOTO_ROWS);
    for (int y = 0; y < PHOTO_ROWS; ++y)
        for (int x = 0; x < PHOTO_COLS; ++x) where.at(x, y) = {static_cast<pnm_sample>(x), static_cast<pnm_sample>(y), 0};
    where = displayed(where, o);

    for (const Placement& p : PLACEMENTS) {
        if (p.tiled) continue;  // tiling touches every MCU: the photo is encoded anew
        SCOPED_TRACE(p.name);
        composite(p, logo, dir + "/stored.jpg", dir + "/out.jpg");
        composite(p, logo, dir + "/upright.png", dir + "/want.png");
        const Pic after = readPicture(dir + "/out.jpg");
        ASSERT_EQ(after.cols, PHOTO_COLS);
        ASSERT_EQ(after.rows, PHOTO_ROWS);

        // The overlay's stored rectangle, widened to whole 16 x 16 MCUs
        // (4:2:0) and the pixel beside them that chroma upsampling reaches.
        int x0, y0;
        p.rectangle(upright.cols, upright.rows, &x0, &y0);
        int left = PHOTO_COLS, top = PHOTO_ROWS, right = 0, bottom = 0;
        for (int y = y0; y < y0 + LOGO_ROWS; ++y)
            for (int x = x0; x < x0 + LOGO_COLS; ++x) {
                const int sx = static_cast<int>(where.at(x, y).r), sy = static_cast<int>(where.at(x, y).g);
                left = std::min(left, sx);
                top = std::min(top, sy);
                right = std::max(right, sx + 1);
                bottom = std::max(bottom, sy + 1);
            }
        left = left / 16 * 16 - 1;
        top = top / 16 * 16 - 1;
        right = (right + 15) / 16 * 16 + 1;
        bottom = (bottom + 15) / 16 * 16 + 1;
        int changed = 0;
        for (int y = 0; y < PHOTO_ROWS; ++y)
            for (int x = 0; x < PHOTO_COLS; ++x)
                if ((x < left || x >= right || y < top || y >= bottom) && !(after.at(x, y) == before.at(x, y)))
                    ++changed;
        EXPECT_EQ(changed, 0) << "pixels changed away from the overlay's MCUs";

        // Upright, the overlay is where it was asked for, the right way
        // round, within what encoding its MCUs again costs (its sharp red
        // row loses most to 4:2:0 chroma: 13 to 23 on average here, where
        // the overlay turned or mirrored wrongly, or missing, is 80 to 150
        // away).
        const Pic want = readPicture(dir + "/want.png");
        EXPECT_LE(meanDifference(displayed(after, o), want, x0, y0, x0 + LOGO_COLS, y0 + LOGO_ROWS), 30);
        EXPECT_GT(meanDifference(upright, want, x0, y0, x0 + LOGO_COLS, y0 + LOGO_ROWS), 60);
    }
}

TEST_P(Orientations, JpegEncodedAnewIsTheUprightCompositeTurned) {
    const int o = GetParam();
    writePicture(dir + "/stored.jpg", photo, IMAGE_CONTAINER_JPEG, exifWithOrientation(o));
    const Pic upright = displayed(readPicture(dir + "/stored.jpg"), o);
    writePicture(dir + "/upright.png", upright, IMAGE_CONTAINER_PNG, "");
    for (const Placement& p : PLACEMENTS) {
        SCOPED_TRACE(p.name);
        composite(p, logo, dir + "/stored.jpg", dir + "/out.jpg", {"-quality", "95"});
        composite(p, logo, dir + "/upright.png", dir + "/want.png");
        // Within a re-encode's error: under the overlay as in place above,
        // about 1 on average over the whole photo, and about 19 tiled (the
        // red rows everywhere).
        const Pic got = displayed(readPicture(dir + "/out.jpg"), o);
        const Pic want = readPicture(dir + "/want.png");
        if (p.tiled) {
            EXPECT_LE(meanDifference(got, want, 0, 0, got.cols, got.rows), 30);
            continue;
        }
        int x0, y0;
        p.rectangle(got.cols, got.rows, &x0, &y0);
        EXPECT_LE(meanDifference(got, want, x0, y0, x0 + LOGO_COLS, y0 + LOGO_ROWS), 30);
        EXPECT_LE(meanDifference(got, want, 0, 0, got.cols, got.rows), 3);
    }
}

// -orientation stored places in the stored pixels, as a photo without the
// tag is placed: the output is that photo's output, but for the tag.
TEST_P(Orientations, StoredGivesTheBytesOfAnUntaggedRun) {
    const int o = GetParam();
    const std::string tagged = exifWithOrientation(o), plain = exifWithOrientation(1);
    for (const char* ext : {"png", "jpg"}) {
        SCOPED_TRACE(ext);
        const int container = ext[0] == 'p' ? IMAGE_CONTAINER_PNG : IMAGE_CONTAINER_JPEG;
        const std::string in = dir + "/in." + ext, in1 = dir + "/in1." + ext;
        writePicture(in, photo, container, tagged);
        writePicture(in1, photo, container, plain);
        runOk({"-orientation", "stored", "-align", "RIGHT", "-valign", "BOTTOM", logo, in, dir + "/out." + ext});
        runOk({"-align", "RIGHT", "-valign", "BOTTOM", logo, in1, dir + "/out1." + ext});
        std::string want = readFile(dir + "/out1." + ext);
        if (container == IMAGE_CONTAINER_PNG) {
            const std::size_t at = want.find(pngChunk("eXIf", plain));
            ASSERT_NE(at, std::string::npos);
            want.replace(at, pngChunk("eXIf", plain).size(), pngChunk("eXIf", tagged));
        } else {
            const std::size_t at = want.find(plain);
            ASSERT_NE(at, std::string::npos);
            want.replace(at, plain.size(), tagged);
        }
        EXPECT_TRUE(readFile(dir + "/out." + ext) == want);
    }
}

INSTANTIATE_TEST_SUITE_P(Exif, Orientations, testing::Range(1, 9),
                         [](const testing::TestParamInfo<int>& info) { return "tag_" + std::to_string(info.param); });

class OrientationStreams : public testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        logo = dir + "/logo.png";
        writeLogo(logo, LOGO_COLS, LOGO_ROWS);
    }
    // The PNG of the photo with no EXIF, and the eXIf chunk of orientation o.
    std::string pngOf(int o, bool exifAfterData) {
        writePicture(dir + "/tmp.png", makePhoto(PHOTO_COLS, PHOTO_ROWS), IMAGE_CONTAINER_PNG,
                     exifAfterData ? "" : exifWithOrientation(o));
        std::string bytes = readFile(dir + "/tmp.png");
        if (exifAfterData) bytes.insert(bytes.size() - PNG_IEND.size(), pngChunk("eXIf", exifWithOrientation(o)));
        return bytes;
    }
    std::string dir, logo;
};

// -frames: each frame is placed by its own orientation, as a run on that
// frame alone places it.
TEST_F(OrientationStreams, EachFrameByItsOwnTag) {
    const int tags[] = {6, 1, 3, 6, 8};
    std::string stream, want;
    for (int o : tags) {
        const std::string frame = pngOf(o, false);
        stream += frame;
        writeFile(dir + "/frame.png", frame);
        runOk({"-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2", logo, dir + "/frame.png", dir + "/one.png"});
        want += readFile(dir + "/one.png");
    }
    const ToolResult r = runTool({"-frames", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "2", logo}, stream);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
}

// An eXIf chunk after the image data orients a PNG read from a file, which
// is looked ahead in; on a pipe it comes too late and the photo is placed as
// stored.
TEST_F(OrientationStreams, ExifAfterTheImageDataOrientsAFileNotAPipe) {
    writeFile(dir + "/early.png", pngOf(6, false));
    writeFile(dir + "/late.png", pngOf(6, true));
    writeFile(dir + "/plain.png", pngOf(1, false));
    const Placement& corner = PLACEMENTS[0];
    for (const char* name : {"early", "late", "plain"})
        composite(corner, logo, dir + "/" + name + ".png", dir + "/" + name + ".ppm");
    EXPECT_TRUE(readFile(dir + "/late.ppm") == readFile(dir + "/early.ppm"));
    EXPECT_TRUE(readFile(dir + "/late.ppm") != readFile(dir + "/plain.ppm"));
    std::vector<std::string> args = corner.args;
    args.insert(args.end(), {logo, "-", dir + "/piped.ppm"});
    const std::string late = readFile(dir + "/late.png");
    const ToolResult r = runToolPiped(
        args, 0, [&](int fd) { EXPECT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size())); },
        [](const char*, std::size_t) {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(dir + "/piped.ppm") == readFile(dir + "/plain.ppm"));
}

TEST(OrientationOption, TakesDisplayOrStoredInAnyCase) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over.pgm", encodeImage(5, 1, 1, 255, {9}));
    writeFile(dir + "/under.pgm", encodeImage(5, 2, 1, 255, {1, 2}));
    for (const char* value : {"display", "STORED", "Display"}) {
        const ToolResult r = runTool({"-orientation", value, dir + "/over.pgm", dir + "/under.pgm"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, encodeImage(5, 2, 1, 255, {9, 2}));
    }
    const ToolResult r = runTool({"-orientation", "upright", dir + "/over.pgm", dir + "/under.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "inlayer: Invalid value for orientation option: 'upright'.  Only display and stored are valid.\n");
}

}  // namespace
