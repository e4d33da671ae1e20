// png_read_test.cpp: PNG images of every colour type and bit depth, plain
// and interlaced, with and without tRNS, read through image.h to the pixels
// their bytes hold; files ImageMagick writes read to what ImageMagick itself
// decodes from them; and images that follow one another on one stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "png_io.h"

namespace {

struct PmErrorThrown {};
[[noreturn]] void throwOnError() { throw PmErrorThrown{}; }

// A run that ends in pm_error fails the test instead of ending the program.
class PngRead : public ::testing::Test {
protected:
    void SetUp() override { pm_setexithandler(throwOnError); }
    void TearDown() override {
        pm_setexithandler(nullptr);
        pm_resetstate();
    }
};

// How a case's file is made: colour type, bit depth, and whether it has a
// tRNS chunk.
struct TypeCase {
    const char* name;
    int colourType;
    int depth;
    bool trns;
};

const TypeCase TYPE_CASES[] = {
    {"grey 1", 0, 1, false},         {"grey 2", 0, 2, false},        {"grey 4", 0, 4, false},
    {"grey 8", 0, 8, false},         {"grey 16", 0, 16, false},      {"grey+alpha 8", 4, 8, false},
    {"grey+alpha 16", 4, 16, false}, {"RGB 8", 2, 8, false},         {"RGB 16", 2, 16, false},
    {"RGBA 8", 6, 8, false},         {"RGBA 16", 6, 16, false},      {"palette 1", 3, 1, false},
    {"palette 2", 3, 2, false},      {"palette 4", 3, 4, false},     {"palette 8", 3, 8, false},
    {"grey 1 tRNS", 0, 1, true},     {"grey 4 tRNS", 0, 4, true},    {"grey 8 tRNS", 0, 8, true},
    {"grey 16 tRNS", 0, 16, true},   {"RGB 8 tRNS", 2, 8, true},     {"RGB 16 tRNS", 2, 16, true},
    {"palette 1 tRNS", 3, 1, true},  {"palette 4 tRNS", 3, 4, true}, {"palette 8 tRNS", 3, 8, true},
};

// Sizes that leave Adam7 passes partly or wholly empty.
const int SIZES[][2] = {{7, 5}, {1, 1}, {10, 3}, {3, 9}};

// Palette entries of a case: fewer than the bit depth allows where it can,
// so that every index the picture uses is valid but not every possible one.
int paletteSizeOf(int depth) { return depth == 1 ? 2 : depth == 2 ? 3 : depth == 4 ? 11 : 200; }

pnm_pixel paletteColour(int i) {
    return {static_cast<pnm_sample>((i * 37 + 1) & 255), static_cast<pnm_sample>((i * 91 + 2) & 255),
            static_cast<pnm_sample>((i * 13 + 3) & 255)};
}

// tRNS alphas cover the first half of the palette; later entries are opaque.
int paletteAlphaCount(int size) { return size / 2 + 1; }
pnm_sample paletteAlpha(int i) { return static_cast<pnm_sample>((i * 50 + 7) & 255); }

// The case's picture: every sample different where the depth allows.
PngPicture pictureOf(const TypeCase& c, int cols, int rows) {
    PngPicture p;
    p.cols = cols;
    p.rows = rows;
    p.depth = c.depth;
    p.colourType = c.colourType;
    const unsigned range = c.colourType == 3 ? static_cast<unsigned>(paletteSizeOf(c.depth)) : (1u << c.depth);
    const std::size_t n = static_cast<std::size_t>(cols) * rows * channelsOf(c.colourType);
    for (std::size_t i = 0; i < n; ++i) p.samples.push_back(static_cast<unsigned>((i * 7919 + 13) % range));
    return p;
}

// The PLTE and tRNS chunks of the case. A grey or RGB tRNS names the first
// pixel's colour, so that some pixels are transparent.
std::string extraChunksOf(const TypeCase& c, const PngPicture& p) {
    std::string out;
    if (c.colourType == 3) {
        std::string plte;
        for (int i = 0; i < paletteSizeOf(c.depth); ++i) {
            pnm_pixel colour = paletteColour(i);
            plte += static_cast<char>(colour.r);
            plte += static_cast<char>(colour.g);
            plte += static_cast<char>(colour.b);
        }
        out += pngChunk("PLTE", plte);
    }
    if (!c.trns) return out;
    std::string trns;
    if (c.colourType == 3) {
        for (int i = 0; i < paletteAlphaCount(paletteSizeOf(c.depth)); ++i) trns += static_cast<char>(paletteAlpha(i));
    } else {
        for (int k = 0; k < channelsOf(c.colourType); ++k) {
            trns += static_cast<char>(p.samples[k] >> 8);
            trns += static_cast<char>(p.samples[k] & 0xff);
        }
    }
    return out + pngChunk("tRNS", trns);
}

// What the reader must give for the case, worked out from the format's rules:
// depths below 8 scaled to 255, grey in all three samples, a palette looked
// up, tRNS as alpha.
ReadImage expectedOf(const TypeCase& c, const PngPicture& p) {
    ReadImage im;
    const bool colour = c.colourType == 2 || c.colourType == 3 || c.colourType == 6;
    const bool alpha = c.colourType == 4 || c.colourType == 6 || c.trns;
    im.header.container = IMAGE_CONTAINER_PNG;
    im.header.cols = p.cols;
    im.header.rows = p.rows;
    im.header.format = colour ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    im.header.maxval = c.depth == 16 ? 65535 : 255;
    im.header.hasAlpha = alpha;
    const int ch = channelsOf(c.colourType);
    const unsigned scale = c.depth < 8 && c.colourType != 3 ? 255u / ((1u << c.depth) - 1) : 1u;
    const int alphaCount = paletteAlphaCount(paletteSizeOf(c.depth));
    for (std::size_t i = 0; i < static_cast<std::size_t>(p.cols) * p.rows; ++i) {
        const unsigned* s = &p.samples[i * ch];
        pnm_pixel px;
        pnm_sample a = im.header.maxval;
        if (c.colourType == 3) {
            px = paletteColour(static_cast<int>(s[0]));
            if (c.trns && static_cast<int>(s[0]) < alphaCount) a = paletteAlpha(static_cast<int>(s[0]));
        } else if (ch <= 2) {
            px = {s[0] * scale, s[0] * scale, s[0] * scale};
            if (ch == 2) a = s[1];
            if (c.trns && s[0] == p.samples[0]) a = 0;
        } else {
            px = {s[0], s[1], s[2]};
            if (ch == 4) a = s[3];
            if (c.trns && s[0] == p.samples[0] && s[1] == p.samples[1] && s[2] == p.samples[2]) a = 0;
        }
        im.pixels.push_back(px);
        if (alpha) im.alpha.push_back(a);
    }
    return im;
}

void expectSameImage(const ReadImage& want, const ReadImage& got) {
    EXPECT_EQ(want.header.container, got.header.container);
    EXPECT_EQ(want.header.cols, got.header.cols);
    EXPECT_EQ(want.header.rows, got.header.rows);
    EXPECT_EQ(want.header.format, got.header.format);
    EXPECT_EQ(want.header.maxval, got.header.maxval);
    EXPECT_EQ(want.header.hasAlpha, got.header.hasAlpha);
    EXPECT_EQ(want.pixels, got.pixels);
    EXPECT_EQ(want.alpha, got.alpha);
}

TEST_F(PngRead, EveryColourTypeAndBitDepthPlainAndInterlaced) {
    const std::string dir = makeTempDir();
    for (const TypeCase& c : TYPE_CASES)
        for (const auto& size : SIZES)
            for (bool interlaced : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                             (interlaced ? " interlaced" : ""));
                const PngPicture p = pictureOf(c, size[0], size[1]);
                const std::string path = dir + "/in.png";
                writeFile(path, pngFile(p, extraChunksOf(c, p), interlaced));
                try {
                    expectSameImage(expectedOf(c, p), readThroughImage(path));
                } catch (const PmErrorThrown&) {
                    ADD_FAILURE() << "the read ended in pm_error";
                    pm_resetstate();
                }
            }
}

// Rows split over several IDAT chunks, with ancillary chunks we do not use
// (text, an unknown private chunk, even a zTXt whose text is corrupt, which
// is skipped unread) before and after the image data: all read as usual.
TEST_F(PngRead, ChunksWeDoNotUseAndSplitImageData) {
    const TypeCase rgb = {"RGB 8", 2, 8, false};
    const PngPicture p = pictureOf(rgb, 6, 4);
    const std::string data = zlibOf(pngRawData(p, false));
    const std::string text = pngChunk("tEXt", std::string("Comment\0made by hand", 20));
    const std::string privateChunk = pngChunk("prVt", "anything at all");
    const std::string badZtxt = pngChunk("zTXt", std::string("Comment\0\0not zlib", 18));
    std::string file = PNG_SIGNATURE_BYTES + pngIhdr(6, 4, 8, 2) + text + privateChunk + badZtxt;
    for (std::size_t at = 0; at < data.size(); at += 7) file += pngChunk("IDAT", data.substr(at, 7));
    file += text + privateChunk + PNG_IEND;
    const std::string path = makeTempDir() + "/in.png";
    writeFile(path, file);
    expectSameImage(expectedOf(rgb, p), readThroughImage(path));
}

// libpng reads a PNG chunk by chunk and stops after IEND: the bytes after it
// are the next image's, whatever its container.
TEST_F(PngRead, ImagesFollowingOneAnotherOnOneStream) {
    const TypeCase grey = {"grey 8", 0, 8, false};
    const TypeCase rgba = {"RGBA 16", 6, 16, false};
    const PngPicture first = pictureOf(grey, 5, 3);
    const PngPicture second = pictureOf(rgba, 2, 7);
    const std::string pnm = "P5\n2 1\n255\n\x07\x09";
    const std::string path = makeTempDir() + "/stream";
    writeFile(path, pngFile(first) + pngFile(second, "", true) + pnm);
    pm_file* file = pm_openr(path.c_str());
    expectSameImage(expectedOf(grey, first), readNextThroughImage(file));
    bool eof = true;
    image_nextimage(file, &eof);
    ASSERT_FALSE(eof);
    expectSameImage(expectedOf(rgba, second), readNextThroughImage(file));
    image_nextimage(file, &eof);
    ASSERT_FALSE(eof);
    ReadImage third = readNextThroughImage(file);
    EXPECT_EQ(IMAGE_CONTAINER_PNM, third.header.container);
    EXPECT_EQ((std::vector<pnm_pixel>{{7, 7, 7}, {9, 9, 9}}), third.pixels);
    image_nextimage(file, &eof);
    EXPECT_TRUE(eof);
    pm_close(file);
}

// --- Files ImageMagick writes ----------------------------------------------------

// The real ImageMagick convert, or "" (a stand-in of the same name may sit
// earlier on the PATH, so the version is checked).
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

const std::string& convertPath() {
    static const std::string path = findConvert();
    return path;
}

bool convert(const std::string& args) {
    return std::system((convertPath() + " " + args + " 2>/dev/null").c_str()) == 0;
}

// ImageMagick's decoding of a file as 16-bit samples: red, green, blue and
// alpha a pixel (alpha 65535 where it reports none).
bool imageMagickDecoding(const std::string& path, int* cols, int* rows, std::vector<unsigned>* rgba) {
    const std::string pam = path + ".pam";
    if (!convert(path + " -depth 16 pam:" + pam)) return false;
    std::istringstream in(readFile(pam));
    std::string key, tupltype;
    int depth = 0;
    unsigned maxval = 0;
    while (in >> key && key != "ENDHDR") {
        if (key == "WIDTH")
            in >> *cols;
        else if (key == "HEIGHT")
            in >> *rows;
        else if (key == "DEPTH")
            in >> depth;
        else if (key == "MAXVAL")
            in >> maxval;
        else if (key == "TUPLTYPE")
            in >> tupltype;
    }
    in.get();
    if (maxval != 65535 || depth < 1 || depth > 4) return false;
    rgba->clear();
    for (long i = 0; i < static_cast<long>(*cols) * *rows; ++i) {
        unsigned s[4] = {0, 0, 0, 65535};
        for (int k = 0; k < depth; ++k) {
            int hi = in.get(), lo = in.get();
            if (lo < 0) return false;
            s[k] = static_cast<unsigned>(hi << 8 | lo);
        }
        if (depth <= 2) {  // grey, grey and alpha
            s[3] = depth == 2 ? s[1] : 65535;
            s[1] = s[2] = s[0];
        }
        rgba->insert(rgba->end(), s, s + 4);
    }
    return true;
}

TEST_F(PngRead, FilesImageMagickWritesReadAsImageMagickDecodesThem) {
    if (convertPath().empty()) GTEST_SKIP() << "no ImageMagick";
    // Sources: RGBA with many colours, RGB with few (ImageMagick then picks a
    // palette), grey.
    PngPicture many;
    many.cols = 13;
    many.rows = 6;
    many.colourType = 6;
    for (int i = 0; i < 13 * 6 * 4; ++i) many.samples.push_back(static_cast<unsigned>((i * 7919 + 13) % 256));
    PngPicture few = many;
    few.colourType = 2;
    few.samples.clear();
    for (int i = 0; i < 13 * 6; ++i)
        for (int k = 0; k < 3; ++k) few.samples.push_back(i % 3 == 0 ? 200u : i % 3 == 1 ? 10u * k : 90u);
    PngPicture grey = few;
    grey.colourType = 0;
    grey.samples.clear();
    for (int i = 0; i < 13 * 6; ++i) grey.samples.push_back(static_cast<unsigned>(i * 3));
    const std::string dir = makeTempDir();
    writeFile(dir + "/many.png", pngFile(many));
    writeFile(dir + "/few.png", pngFile(few));
    writeFile(dir + "/grey.png", pngFile(grey));
    struct ConvertCase {
        const char* source;
        const char* options;
    };
    const ConvertCase cases[] = {
        {"many", ""},
        {"many", "-depth 16"},
        {"many", "-interlace PNG"},
        {"many", "-depth 16 -interlace PNG"},
        {"many", "PNG8:"},
        {"many", "-alpha off"},
        {"many", "-colorspace gray"},
        {"many", "-colorspace gray -depth 16"},
        {"few", ""},
        {"few", "-interlace PNG"},
        {"few", "-transparent 'rgb(90,90,90)'"},
        {"few", "-depth 16 -transparent 'rgb(200,200,200)'"},
        {"grey", ""},
        {"grey", "-depth 4"},
        {"grey", "-depth 2"},
        {"grey", "-monochrome"},
        {"grey", "-depth 16"},
        {"grey", "-transparent 'gray(30)'"},
        {"grey", "-interlace PNG -depth 4"},
    };
    for (const ConvertCase& c : cases) {
        std::string options = c.options;
        std::string prefix;
        if (options == "PNG8:") {
            prefix = options;
            options.clear();
        }
        SCOPED_TRACE(std::string(c.source) + " " + c.options);
        const std::string out = dir + "/made.png";
        ASSERT_TRUE(convert(dir + "/" + c.source + ".png " + options + " " + prefix + out));
        int cols = 0, rows = 0;
        std::vector<unsigned> want;
        ASSERT_TRUE(imageMagickDecoding(out, &cols, &rows, &want));
        try {
            const ReadImage got = readThroughImage(out);
            ASSERT_EQ(cols, got.header.cols);
            ASSERT_EQ(rows, got.header.rows);
            const unsigned scale = 65535 / got.header.maxval;
            std::vector<unsigned> ours;
            for (std::size_t i = 0; i < got.pixels.size(); ++i) {
                ours.push_back(got.pixels[i].r * scale);
                ours.push_back(got.pixels[i].g * scale);
                ours.push_back(got.pixels[i].b * scale);
                ours.push_back(got.header.hasAlpha ? got.alpha[i] * scale : 65535);
            }
            EXPECT_EQ(want, ours);
        } catch (const PmErrorThrown&) {
            ADD_FAILURE() << "the read ended in pm_error";
            pm_resetstate();
        }
    }
}

}  // namespace
