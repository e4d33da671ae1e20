// svg_overlay_test.cpp: SVG logos through the built binary. Each size a run
// can ask for is held against librsvg's own drawing of the document at
// that size, composited by Cairo (OVER) onto the same photo; a turned
// photo and a stream of frames against single upright runs; and hostile
// documents (references to local files, an entity bomb, sizes of
// millions, broken XML), each refused in one line or drawn without what
// they reference. This program links librsvg itself, for the reference.
#include <gtest/gtest.h>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exif_bytes.h"
#include "png_io.h"
#include "tool_runner.h"

namespace {

// A whole RGB picture at maxval 255, row after row.
struct Pic {
    int cols = 0, rows = 0;
    std::vector<pnm_pixel> px;
    pnm_pixel& at(int x, int y) { return px[static_cast<std::size_t>(y) * cols + x]; }
    const pnm_pixel& at(int x, int y) const { return px[static_cast<std::size_t>(y) * cols + x]; }
};

// A photo of smooth colour, different in every pixel and channel.
Pic makePhoto(int cols, int rows) {
    Pic p;
    p.cols = cols;
    p.rows = rows;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            p.px.push_back({static_cast<pnm_sample>((20 + 2 * x) % 256), static_cast<pnm_sample>((200 + 3 * y) % 256),
                            static_cast<pnm_sample>((x * 7 + y * 5) % 256)});
    return p;
}

std::string ppmOf(const Pic& p) {
    std::vector<unsigned> samples;
    for (const pnm_pixel& q : p.px) samples.insert(samples.end(), {q.r, q.g, q.b});
    return encodeImage(6, p.cols, p.rows, 255, samples);
}

Pic readPic(const std::string& path) {
    const ReadImage im = readThroughImage(path);
    Pic p;
    p.cols = im.header.cols;
    p.rows = im.header.rows;
    p.px = im.pixels;
    return p;
}

// A logo that shows a turn, a mirror or a stretch: translucent and opaque
// shapes over each other, antialiased edges, nothing symmetric. Its own
// size is 30 x 12; its viewBox is twice that.
const char* const LOGO =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a logo -->\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30\" height=\"12\" viewBox=\"0 0 60 24\">\n"
    "  <rect x=\"1\" y=\"1\" width=\"40\" height=\"20\" rx=\"5\" fill=\"#d02020\" fill-opacity=\"0.7\"/>\n"
    "  <circle cx=\"45\" cy=\"12\" r=\"9\" fill=\"#2040e0\"/>\n"
    "  <path d=\"M0 24 L20 4 L24 24 Z\" fill=\"#20c040\" fill-opacity=\"0.5\"/>\n"
    "</svg>\n";

// The same drawing sized in millimetres (60 pixels at 96 an inch is
// 15.875 mm) and by its viewBox alone.
const char* const LOGO_MM =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"15.875mm\" height=\"6.35mm\" viewBox=\"0 0 60 24\">"
    "<rect x=\"1\" y=\"1\" width=\"40\" height=\"20\" rx=\"5\" fill=\"#d02020\" fill-opacity=\"0.7\"/>"
    "<circle cx=\"45\" cy=\"12\" r=\"9\" fill=\"#2040e0\"/></svg>";
const char* const LOGO_VIEWBOX =
    "\xEF\xBB\xBF<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 60 24\">"
    "<rect x=\"1\" y=\"1\" width=\"40\" height=\"20\" rx=\"5\" fill=\"#d02020\" fill-opacity=\"0.7\"/>"
    "<circle cx=\"45\" cy=\"12\" r=\"9\" fill=\"#2040e0\"/></svg>";

// librsvg's drawing of svg fitted to cols x rows on a transparent surface
// (null when librsvg refuses it); the caller destroys it.
cairo_surface_t* drawLogo(const std::string& svg, int cols, int rows) {
    GError* error = nullptr;
    RsvgHandle* handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    EXPECT_NE(handle, nullptr);
    if (!handle) return nullptr;
    cairo_surface_t* logo = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cols, rows);
    cairo_t* logoContext = cairo_create(logo);
    const RsvgRectangle viewport = {0, 0, static_cast<double>(cols), static_cast<double>(rows)};
    EXPECT_TRUE(rsvg_handle_render_document(handle, logoContext, &viewport, nullptr));
    cairo_destroy(logoContext);
    g_object_unref(handle);
    cairo_surface_flush(logo);
    return logo;
}

// librsvg's drawing of svg at cols x rows composited by Cairo over the
// photo at each origin.
Pic cairoReference(const Pic& photo, const std::string& svg, int cols, int rows,
                   const std::vector<std::pair<int, int>>& origins) {
    cairo_surface_t* logo = drawLogo(svg, cols, rows);
    if (!logo) return photo;
    cairo_surface_t* under = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, photo.cols, photo.rows);
    cairo_surface_flush(under);
    unsigned char* data = cairo_image_surface_get_data(under);
    const int stride = cairo_image_surface_get_stride(under);
    for (int y = 0; y < photo.rows; ++y)
        for (int x = 0; x < photo.cols; ++x) {
            const pnm_pixel p = photo.at(x, y);
            reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = 0xFF000000u | p.r << 16 | p.g << 8 | p.b;
        }
    cairo_surface_mark_dirty(under);
    cairo_t* context = cairo_create(under);
    for (const auto& origin : origins) {
        cairo_set_source_surface(context, logo, origin.first, origin.second);
        cairo_paint(context);
    }
    cairo_destroy(context);
    cairo_surface_flush(under);
    Pic out = photo;
    for (int y = 0; y < photo.rows; ++y)
        for (int x = 0; x < photo.cols; ++x) {
            const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
            out.at(x, y) = {(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
        }
    cairo_surface_destroy(under);
    cairo_surface_destroy(logo);
    return out;
}

// The largest difference of any sample, and how many pixels the logo changed.
int largestDifference(const Pic& a, const Pic& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<int>(a.px[i].r) - static_cast<int>(b.px[i].r)));
        worst = std::max(worst, std::abs(static_cast<int>(a.px[i].g) - static_cast<int>(b.px[i].g)));
        worst = std::max(worst, std::abs(static_cast<int>(a.px[i].b) - static_cast<int>(b.px[i].b)));
    }
    return worst;
}

int changedPixels(const Pic& a, const Pic& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i)
        n += !(a.px[i].r == b.px[i].r && a.px[i].g == b.px[i].g && a.px[i].b == b.px[i].b);
    return n;
}

class SvgOverlay : public testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); }
    std::string put(const std::string& name, const std::string& bytes) {
        writeFile(dir + "/" + name, bytes);
        return dir + "/" + name;
    }
    std::string dir;
};

// Every way of sizing the logo: its own size (from width and height in
// pixels or in millimetres, or from the viewBox at 96 dpi), -width in
// pixels and percent, -height alone, both; placed at an offset and at a
// corner with a margin. The drawing is librsvg's at that size, over the
// photo, to within 1.
TEST_F(SvgOverlay, EachSizeIsLibrsvgsDrawingComposited) {
    struct Case {
        const char* name;
        const char* svg;
        std::vector<std::string> args;
        int cols, rows;  // the logo as drawn
        int left, top;   // where it falls on the 80 x 50 photo
    };
    const Case cases[] = {
        {"own size", LOGO, {"-xoff", "7", "-yoff", "5"}, 30, 12, 7, 5},
        {"own size in mm", LOGO_MM, {"-xoff", "3", "-yoff", "4"}, 60, 24, 3, 4},
        {"own size from the viewBox", LOGO_VIEWBOX, {}, 60, 24, 0, 0},
        {"width in pixels", LOGO, {"-width", "45", "-xoff", "2", "-yoff", "9"}, 45, 18, 2, 9},
        {"width in percent", LOGO, {"-width", "50%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "3"},
         40, 16, 37, 31},
        {"height alone", LOGO, {"-height", "24"}, 60, 24, 0, 0},
        {"width and height", LOGO, {"-width", "20", "-height", "20", "-xoff", "11", "-yoff", "13"}, 20, 8, 11, 13},
        {"smaller than its own", LOGO, {"-width", "9"}, 9, 4, 0, 0},
    };
    const Pic photo = makePhoto(80, 50);
    const std::string photoPath = put("photo.ppm", ppmOf(photo));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logo = put("logo.svg", c.svg);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {logo, photoPath, dir + "/out.ppm"});
        const ToolResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Pic got = readPic(dir + "/out.ppm");
        const Pic want = cairoReference(photo, c.svg, c.cols, c.rows, {{c.left, c.top}});
        ASSERT_EQ(got.px.size(), want.px.size());
        EXPECT_LE(largestDifference(got, want), 1);
        EXPECT_GT(changedPixels(want, photo), c.cols * c.rows / 2) << "the logo shows";
    }
}

// Onto a 16-bit photo the drawing loses nothing: each output sample is
// U * (1 - a / 255) + P * 65535 / 255 from librsvg's own premultiplied
// sample P and alpha a, to within 1 of 65535.
TEST_F(SvgOverlay, DeepPhotoTakesLibrsvgsSamplesExactly) {
    const int cols = 40, rows = 20;
    std::vector<unsigned> samples;
    for (int i = 0; i < cols * rows * 3; ++i) samples.push_back(static_cast<unsigned>(i * 2654435761u % 65536));
    const std::string logo = put("logo.svg", LOGO);
    const ToolResult r =
        runTool({"-width", "100%", logo, put("photo.ppm", encodeImage(6, cols, rows, 65535, samples)), dir + "/out.pam"});
    ASSERT_EQ(r.status, 0) << r.err;
    const ReadImage out = readThroughImage(dir + "/out.pam");
    ASSERT_EQ(out.header.maxval, 65535u);
    cairo_surface_t* drawn = drawLogo(LOGO, 40, 16);
    ASSERT_NE(drawn, nullptr);
    const unsigned char* data = cairo_image_surface_get_data(drawn);
    const int stride = cairo_image_surface_get_stride(drawn);
    double worst = 0;
    int covered = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < cols; ++x) {
            const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
            const double a = (p >> 24) / 255.0;
            covered += a > 0;
            const unsigned premultiplied[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            const pnm_pixel got = out.pixels[static_cast<std::size_t>(y) * cols + x];
            const pnm_sample gotSamples[3] = {got.r, got.g, got.b};
            for (int c = 0; c < 3; ++c) {
                const double under = samples[(static_cast<std::size_t>(y) * cols + x) * 3 + c];
                const double want = under * (1 - a) + premultiplied[c] * 65535.0 / 255.0;
                worst = std::max(worst, std::abs(gotSamples[c] - want));
            }
        }
    cairo_surface_destroy(drawn);
    EXPECT_GT(covered, cols * 16 / 2);
    EXPECT_LE(worst, 1.0);
}

// A drawing larger than one strip of Cairo surface is drawn a strip at a
// time; the strips meet as the one drawing librsvg makes of the whole.
TEST_F(SvgOverlay, StripsMeetAsOneDrawing) {
    const Pic photo = makePhoto(3400, 1400);
    const std::string logo = put("logo.svg", LOGO);
    const ToolResult r =
        runTool({"-width", "100%", "-yoff", "50", logo, put("photo.ppm", ppmOf(photo)), dir + "/out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 3400 x 1360 pixels of four bytes: more than one strip's 16 MiB.
    EXPECT_LE(largestDifference(readPic(dir + "/out.ppm"), cairoReference(photo, LOGO, 3400, 1360, {{0, 50}})), 1);
}

// -tile repeats the drawing at every multiple of its size from the origin,
// each copy librsvg's own over the photo.
TEST_F(SvgOverlay, TiledCopiesAreEachLibrsvgsDrawing) {
    const Pic photo = makePhoto(80, 50);
    const std::string logo = put("logo.svg", LOGO);
    const ToolResult r =
        runTool({"-tile", "-width", "25%", "-xoff", "-5", "-yoff", "3", logo, put("photo.ppm", ppmOf(photo)),
                 dir + "/out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<int, int>> origins;
    for (int y = 3 - 8; y < 50; y += 8)
        for (int x = -5; x < 80; x += 20) origins.emplace_back(x, y);
    const Pic want = cairoReference(photo, LOGO, 20, 8, origins);
    EXPECT_LE(largestDifference(readPic(dir + "/out.ppm"), want), 1);
}

// A photo stored turned (EXIF orientation 6) gets, as displayed, exactly
// what the same photo stored upright gets: the logo drawn at the size of the
// displayed picture, then turned into the stored pixels.
TEST_F(SvgOverlay, TurnedPhotoAsDisplayedIsTheUprightRun) {
    const Pic upright = makePhoto(80, 50);
    // Orientation 6 displays the stored picture turned a quarter clockwise:
    // stored pixel (x, y) shows at (rows - 1 - y, x).
    Pic stored;
    stored.cols = 50;
    stored.rows = 80;
    stored.px.resize(upright.px.size());
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 80; ++x) stored.at(y, 79 - x) = upright.at(x, y);
    auto writePng = [&](const std::string& path, const Pic& p, const std::string& exif) {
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
    };
    writePng(dir + "/stored.png", stored, exifWithOrientation(6));
    writePng(dir + "/upright.png", upright, "");
    const std::string logo = put("logo.svg", LOGO);
    for (const std::vector<std::string>& placement :
         {std::vector<std::string>{"-width", "40%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "3"},
          std::vector<std::string>{"-height", "30%", "-tile", "-gap", "2"}}) {
        SCOPED_TRACE(placement[0]);
        std::vector<std::string> a = placement, b = placement;
        a.insert(a.end(), {logo, dir + "/stored.png", dir + "/out.png"});
        b.insert(b.end(), {logo, dir + "/upright.png", dir + "/want.png"});
        ASSERT_EQ(runTool(a).status, 0);
        ASSERT_EQ(runTool(b).status, 0);
        const Pic out = readPic(dir + "/out.png"), want = readPic(dir + "/want.png");
        ASSERT_EQ(out.cols, 50);
        bool same = true;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 80; ++x) {
                const pnm_pixel p = out.at(y, 79 - x), q = want.at(x, y);
                same = same && p.r == q.r && p.g == q.g && p.b == q.b;
            }
        EXPECT_TRUE(same);
    }
}

// A stream of frames of different sizes: the logo is drawn anew for each
// size, and each frame comes out as a run on it alone.
TEST_F(SvgOverlay, EachFrameIsDrawnAtItsOwnSize) {
    const std::string logo = put("logo.svg", LOGO);
    const std::string frames[] = {ppmOf(makePhoto(80, 50)), ppmOf(makePhoto(40, 30)), ppmOf(makePhoto(80, 50))};
    const ToolResult stream =
        runTool({"-frames", "-width", "50%", "-align", "CENTER", logo}, frames[0] + frames[1] + frames[2]);
    ASSERT_EQ(stream.status, 0) << stream.err;
    std::string want;
    for (const std::string& frame : frames) {
        const ToolResult single = runTool({"-width", "50%", "-align", "CENTER", logo}, frame);
        ASSERT_EQ(single.status, 0) << single.err;
        want += single.out;
    }
    EXPECT_TRUE(stream.out == want);
}

// A JPEG photo changed in place takes the drawing through its own path: the
// result is the pixel path's to within what re-encoding the touched blocks
// costs.
TEST_F(SvgOverlay, JpegChangedInPlaceMatchesThePixelPath) {
    const Pic photo = makePhoto(80, 48);
    image_header h;
    h.container = IMAGE_CONTAINER_JPEG;
    h.cols = photo.cols;
    h.rows = photo.rows;
    h.format = PNM_FORMAT_PPM_RAW;
    image_writeoptions options;
    options.jpegQuality = 95;
    writeThroughImage(dir + "/photo.jpg", h, photo.px, {}, options);
    const std::string logo = put("logo.svg", LOGO);
    ASSERT_EQ(runTool({"-width", "60%", "-xoff", "8", "-yoff", "8", logo, dir + "/photo.jpg", dir + "/out.jpg"}).status,
              0);
    ASSERT_EQ(runTool({"-width", "60%", "-xoff", "8", "-yoff", "8", logo, dir + "/photo.jpg", dir + "/out.ppm"}).status,
              0);
    const Pic patched = readPic(dir + "/out.jpg"), pixels = readPic(dir + "/out.ppm");
    double sum = 0;
    for (std::size_t i = 0; i < patched.px.size(); ++i)
        sum += std::abs(static_cast<int>(patched.px[i].r) - static_cast<int>(pixels.px[i].r)) +
               std::abs(static_cast<int>(patched.px[i].g) - static_cast<int>(pixels.px[i].g)) +
               std::abs(static_cast<int>(patched.px[i].b) - static_cast<int>(pixels.px[i].b));
    // Red beside blue at 4:2:0 costs a few levels where the re-encoded
    // blocks meet the logo's edges; an overlay taken at the wrong maxval
    // would be off by tens.
    EXPECT_LT(sum / (3.0 * patched.px.size()), 5.0);
}

// An SVG is told by its root element whatever comes before it; a document
// with another root, or no XML at all, is not one. As the underlying
// image an SVG is refused in one line, and anything else not an image too.
TEST_F(SvgOverlay, RecognisedByItsRootElement) {
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    const std::string prefixed =
        "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"></s:svg>";
    struct Case {
        const char* name;
        std::string bytes;
        bool isSvg;
    };
    const Case cases[] = {
        {"bare", svg, true},
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n" + svg, true},
        {"byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + svg, true},
        {"comments and instructions",
         "<?xml version=\"1.0\"?>\n<!-- <html> -> -->\n<?xml-stylesheet href=\"a.css\"?>\n" + svg, true},
        {"doctype with entities",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\" [\n"
         "<!ENTITY e \"<g>]></g>\">\n]>\n" + svg,
         true},
        {"leading whitespace", "\n\n  " + svg, true},
        {"prefixed root", prefixed, true},
        {"another root", "<?xml version=\"1.0\"?><html><svg/></html>", false},
        {"a longer name", "<svgx width=\"4\"/>", false},
        {"an unterminated comment", "<!-- <svg>", false},
        {"text", "svg", false},
    };
    const std::string photo = put("photo.ppm", ppmOf(makePhoto(8, 8)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put("doc", c.bytes);
        const ToolResult asUnderlying = runTool({photo, path, dir + "/out.ppm"});
        EXPECT_EQ(asUnderlying.status, 1);
        EXPECT_EQ(asUnderlying.err, "inlayer: " + path +
                                        (c.isSvg ? ": an SVG image can only be the overlay\n"
                                                 : ": bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, "
                                                   "TIFF, HEIC or AVIF image\n"));
        if (c.isSvg) {
            const ToolResult asOverlay = runTool({path, photo, dir + "/out.ppm"});
            EXPECT_EQ(asOverlay.status, 0) << asOverlay.err;
        }
    }
}

// References to files beside the document, by absolute and relative
// address, through every way SVG has: <image>, xlink:href, a CSS @import, a
// stylesheet instruction, an XInclude, a network address. None is read:
// the output is the document's own blue. The same document given a base
// file (as a program that opens it by name would) does draw red, so the
// references are live ones.
TEST_F(SvgOverlay, NothingOutsideTheDocumentIsLoaded) {
    PngPicture red;
    red.cols = red.rows = 8;
    red.colourType = 2;
    for (int i = 0; i < 64; ++i) red.samples.insert(red.samples.end(), {255, 0, 0});
    put("red.png", pngFile(red));
    put("red.css", "rect { fill: #ff0000 !important; }\n");
    put("frag.xml", "<rect xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\" fill=\"#ff0000\"/>");
    const std::string svg =
        "<?xml version=\"1.0\"?>\n"
        "<?xml-stylesheet type=\"text/css\" href=\"red.css\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"40\" height=\"20\">\n"
        "<style>@import url(red.css); @import url(file://" + dir + "/red.css);</style>\n"
        "<rect width=\"40\" height=\"20\" fill=\"#0000ff\"/>\n"
        "<image href=\"file://" + dir + "/red.png\" width=\"10\" height=\"10\"/>\n"
        "<image xlink:href=\"red.png\" x=\"10\" width=\"10\" height=\"10\"/>\n"
        "<image href=\"http://127.0.0.1:9/red.png\" x=\"20\" width=\"10\" height=\"10\"/>\n"
        "<xi:include href=\"frag.xml\"/>\n"
        "</svg>\n";
    const std::string logo = put("logo.svg", svg);

    // Given a base, librsvg follows at least the image references.
    GError* error = nullptr;
    GFile* file = g_file_new_for_path(logo.c_str());
    RsvgHandle* handle = rsvg_handle_new_from_gfile_sync(file, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    g_object_unref(file);
    ASSERT_NE(handle, nullptr) << (error ? error->message : "");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20);
    cairo_t* context = cairo_create(surface);
    const RsvgRectangle viewport = {0, 0, 40, 20};
    rsvg_handle_render_document(handle, context, &viewport, nullptr);
    cairo_destroy(context);
    cairo_surface_flush(surface);
    const std::uint32_t withBase = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface))[0];
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    ASSERT_EQ(withBase & 0xFF0000u, 0xFF0000u) << "the fixture's references load when a base is given";

    const ToolResult r =
        runTool({logo, put("photo.ppm", ppmOf(makePhoto(40, 20))), dir + "/out.ppm"}, "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Pic out = readPic(dir + "/out.ppm");
    for (const pnm_pixel& p : out.px) {
        ASSERT_EQ(p.r, 0u);
        ASSERT_EQ(p.g, 0u);
        ASSERT_EQ(p.b, 255u);
    }
}

// An exponential entity ("billion laughs"): 10^9 letters from a few hundred
// bytes.
std::string entityBomb() {
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a \"" + std::string(100, 'a') + "\">\n";
    const char names[] = "abcdefgh";
    for (int i = 1; i < 8; ++i) {
        s += "<!ENTITY " + std::string(1, names[i]) + " \"";
        for (int k = 0; k < 10; ++k) s += "&" + std::string(1, names[i - 1]) + ";";
        s += "\">\n";
    }
    return s + "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\"><text y=\"10\">&h;</text></svg>\n";
}

// Documents and sizes that must not be drawn: each refused in exactly one
// line that names the document, librsvg's and GLib's own messages kept off
// standard error.
TEST_F(SvgOverlay, HostileDocumentsAreOneLine) {
    struct Case {
        const char* name;
        std::string svg;
        std::vector<std::string> options;
        const char* says;
    };
    const std::string plain = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\"/>";
    const Case cases[] = {
        {"entity bomb", entityBomb(), {}, ": librsvg cannot read the SVG image: "},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY outside SYSTEM \"file:///etc/hostname\">]>"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><text>&outside;</text></svg>",
         {}, ": librsvg cannot read the SVG image: "},
        {"unterminated", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect", {},
         ": librsvg cannot read the SVG image: "},
        {"mismatched tags", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"><g></svg>", {},
         ": librsvg cannot read the SVG image: "},
        {"garbage after the root", "<svg \x01\x02\xff\xfe", {}, ": librsvg cannot read the SVG image: "},
        {"a million pixels a side",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000000\" height=\"1000000\"/>", {},
         ": the drawn SVG overlay of 1000000 x 1000000 pixels would be held whole in "},
        {"millions of pixels asked", plain, {"-width", "5000000"},
         ": the drawn SVG overlay of 5000000 x 2500000 pixels would be held whole in "},
        {"past a small -ramlimit", plain, {"-width", "4000", "-ramlimit", "48"},
         ": the drawn SVG overlay of 4000 x 2000 pixels would be held whole in "},
        {"past an int", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000000000\" height=\"4\"/>", {},
         ": the SVG image's width of 3000000000 pixels is more than 2147483647"},
        {"no size at all", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", {},
         ": the SVG image has neither a width and height in absolute units nor a viewBox to size it by"},
        {"a zero width", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"4\"/>", {},
         ": the SVG image's width is not above 0"},
        {"with an alpha map", plain, {"-alpha", "ALPHA"}, ": an SVG overlay brings its own alpha"},
    };
    const std::string photo = put("photo.ppm", ppmOf(makePhoto(16, 16)));
    const std::string alpha = put("alpha.pgm", encodeImage(5, 40, 20, 255, std::vector<unsigned>(800, 128)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logo = put("logo.svg", c.svg);
        std::remove((dir + "/out.ppm").c_str());
        std::vector<std::string> args;
        for (const std::string& o : c.options) args.push_back(o == "ALPHA" ? alpha : o);
        args.insert(args.end(), {logo, photo, dir + "/out.ppm"});
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 1);
        const std::string prefix = "inlayer: " + logo + c.says;
        EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_FALSE(fileExists(dir + "/out.ppm"));
    }
}

}  // namespace
