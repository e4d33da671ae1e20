// imagemagick_interop_test.cpp: images that ImageMagick writes read to the
// pixels it reports, and images we write read back in ImageMagick to our
// pixels. Skipped where ImageMagick is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "library_io.h"
#include "tool_runner.h"

namespace {

// The real ImageMagick convert, or "" when there is none (a stand-in of the
// same name may sit earlier on the PATH, so the version is checked).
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

#define REQUIRE_IMAGEMAGICK()                                         \
    do {                                                              \
        if (convertPath().empty()) GTEST_SKIP() << "no ImageMagick"; \
    } while (0)

// Runs convert with arguments (paths and options without shell
// metacharacters); returns whether it succeeded.
bool convert(const std::string& args) {
    std::string command = convertPath() + " " + args + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Pixels as ImageMagick reports them: its maximum value and the first three
// channels of each pixel, row by row.
struct Report {
    int cols = 0;
    int rows = 0;
    double max = 0;
    std::vector<double> samples;  // three per pixel
};

bool report(const std::string& path, Report* out) {
    const std::string txt = path + ".txt";
    if (!convert(path + " txt:" + txt)) return false;
    std::istringstream in(readFile(txt));
    std::string line;
    if (!std::getline(in, line)) return false;
    // "# ImageMagick pixel enumeration: W,H,MAX,colorspace"
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) return false;
    Report r;
    char comma;
    std::istringstream header(line.substr(colon + 2));
    if (!(header >> r.cols >> comma >> r.rows >> comma >> r.max)) return false;
    r.samples.assign(static_cast<std::size_t>(r.cols) * r.rows * 3, -1);
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        int x, y;
        std::size_t open = line.find('(');
        if (std::sscanf(line.c_str(), "%d,%d:", &x, &y) != 2 || open == std::string::npos) return false;
        std::istringstream values(line.substr(open + 1));
        for (int k = 0; k < 3; ++k) {
            double v;
            if (!(values >> v)) return false;
            r.samples[(static_cast<std::size_t>(y) * r.cols + x) * 3 + k] = v;
            values >> comma;
        }
    }
    *out = r;
    return true;
}

// A 5 x 3 source picture in ImageMagick's own text format, with distinct
// values in every pixel and channel, and the values it holds.
std::string sourcePicture(unsigned max, std::vector<unsigned>* samples) {
    std::ostringstream s;
    s << "# ImageMagick pixel enumeration: 5,3," << max << ",srgb\n";
    unsigned state = 777;
    samples->clear();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            unsigned v[3];
            for (unsigned& c : v) {
                state = state * 1103515245u + 12345u;
                c = (state >> 8) % (max + 1);
            }
            if (x == 0 && y == 0) v[0] = max, v[1] = 0, v[2] = 1;
            s << x << ',' << y << ": (" << v[0] << ',' << v[1] << ',' << v[2] << ")\n";
            samples->insert(samples->end(), v, v + 3);
        }
    return s.str();
}

// Our sample s at maxval m and ImageMagick's v at its maximum t stand for the
// same intensity.
bool sameIntensity(pnm_sample s, pnm_sample m, double v, double t) {
    return static_cast<double>(s) * t == v * static_cast<double>(m);
}

TEST(ImageMagickWrites, WeReadThePixelsItReports) {
    REQUIRE_IMAGEMAGICK();
    const struct {
        const char* name;
        const char* coder;  // pbm, pgm or ppm
        bool plain;
        int depth;          // 8 or 16 bits
        int format;
        pnm_sample maxval;
    } cases[] = {
        {"plain PBM", "pbm", true, 8, PNM_FORMAT_PBM_PLAIN, 1},
        {"raw PBM", "pbm", false, 8, PNM_FORMAT_PBM_RAW, 1},
        {"plain PGM 8-bit", "pgm", true, 8, PNM_FORMAT_PGM_PLAIN, 255},
        {"raw PGM 8-bit", "pgm", false, 8, PNM_FORMAT_PGM_RAW, 255},
        {"plain PGM 16-bit", "pgm", true, 16, PNM_FORMAT_PGM_PLAIN, 65535},
        {"raw PGM 16-bit", "pgm", false, 16, PNM_FORMAT_PGM_RAW, 65535},
        {"plain PPM 8-bit", "ppm", true, 8, PNM_FORMAT_PPM_PLAIN, 255},
        {"raw PPM 8-bit", "ppm", false, 8, PNM_FORMAT_PPM_RAW, 255},
        {"plain PPM 16-bit", "ppm", true, 16, PNM_FORMAT_PPM_PLAIN, 65535},
        {"raw PPM 16-bit", "ppm", false, 16, PNM_FORMAT_PPM_RAW, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        std::vector<unsigned> source;
        writeFile(dir + "/source.txt", sourcePicture(c.depth == 16 ? 65535 : 255, &source));
        const std::string file = dir + "/image." + c.coder;
        ASSERT_TRUE(convert(dir + "/source.txt -depth " + std::to_string(c.depth) + (c.plain ? " -compress none " : " ") +
                            c.coder + ":" + file));
        Report im;
        ASSERT_TRUE(report(file, &im));
        Image ours = readImageBytes(readFile(file));
        EXPECT_EQ(ours.format, c.format);
        EXPECT_EQ(ours.maxval, c.maxval);
        ASSERT_EQ(ours.cols, im.cols);
        ASSERT_EQ(ours.rows, im.rows);
        ASSERT_EQ(ours.cols * ours.rows, 15);
        for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
            const pnm_pixel& p = ours.pixels[i];
            const pnm_sample mine[3] = {p.r, p.g, p.b};
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(sameIntensity(mine[k], ours.maxval, im.samples[i * 3 + k], im.max))
                    << "pixel " << i << " channel " << k << ": ours " << mine[k] << "/" << ours.maxval
                    << ", ImageMagick " << im.samples[i * 3 + k] << "/" << im.max;
            // A pixmap keeps the source's values exactly.
            if (std::string(c.coder) == "ppm") {
                EXPECT_EQ(p, (pnm_pixel{source[i * 3], source[i * 3 + 1], source[i * 3 + 2]})) << "pixel " << i;
            }
        }
    }
}

TEST(WeWrite, ImageMagickReadsOurPixels) {
    REQUIRE_IMAGEMAGICK();
    const struct {
        int format;
        pnm_sample maxval;
    } cases[] = {
        {PNM_FORMAT_PBM_PLAIN, 1},     {PNM_FORMAT_PBM_RAW, 1},       {PNM_FORMAT_PGM_PLAIN, 255},
        {PNM_FORMAT_PGM_RAW, 255},     {PNM_FORMAT_PGM_PLAIN, 65535}, {PNM_FORMAT_PGM_RAW, 65535},
        {PNM_FORMAT_PGM_RAW, 15},      {PNM_FORMAT_PPM_PLAIN, 255},   {PNM_FORMAT_PPM_RAW, 255},
        {PNM_FORMAT_PPM_PLAIN, 65535}, {PNM_FORMAT_PPM_RAW, 65535},   {PNM_FORMAT_PPM_PLAIN, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " maxval " << c.maxval);
        // 9 x 2, so that a bitmap row is padded and plain lines wrap.
        Image im;
        im.cols = 9;
        im.rows = 2;
        im.maxval = c.maxval;
        im.format = c.format;
        for (int i = 0; i < im.cols * im.rows; ++i) {
            pnm_sample r = static_cast<pnm_sample>((i * 7919u + 3) % (c.maxval + 1));
            if (pnm_formattype(c.format) == PNM_TYPE_PPM)
                im.pixels.push_back({r, c.maxval - r, static_cast<pnm_sample>((i * 31u) % (c.maxval + 1))});
            else
                im.pixels.push_back({r, r, r});
        }
        const std::string dir = makeTempDir();
        const std::string file = dir + "/ours.pnm";
        writeFile(file, writeImageBytes(im));
        Report back;
        ASSERT_TRUE(report(file, &back));
        ASSERT_EQ(back.cols, im.cols);
        ASSERT_EQ(back.rows, im.rows);
        for (std::size_t i = 0; i < im.pixels.size(); ++i) {
            const pnm_sample mine[3] = {im.pixels[i].r, im.pixels[i].g, im.pixels[i].b};
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(sameIntensity(mine[k], im.maxval, back.samples[i * 3 + k], back.max))
                    << "pixel " << i << " channel " << k << ": ours " << mine[k] << "/" << im.maxval
                    << ", ImageMagick " << back.samples[i * 3 + k] << "/" << back.max;
        }
    }
}

}  // namespace
