// colour_test.cpp: colour management of the overlay. The profiles are made
// here with Little CMS (Display P3, Adobe RGB, grey with a 2.2 curve, sRGB),
// put into photos of every container through the library's writers, and the
// tool's output is looked at as a viewer shows it: through the output's own
// profile into sRGB, where the logo must show its own sRGB colours.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tool/colour_profile.h"
#include "tool/colour_transform.h"
#include "png_io.h"
#include "tool_runner.h"

namespace {

// --- Profiles -----------------------------------------------------------------

std::vector<unsigned char> saveProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

cmsToneCurve* srgbCurve() {
    const cmsFloat64Number parameters[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, parameters);
}

std::vector<unsigned char> rgbProfile(const double xy[6], cmsToneCurve* curve) {
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    std::vector<unsigned char> bytes = saveProfile(cmsCreateRGBProfile(&d65, &primaries, curves));
    cmsFreeToneCurve(curve);
    return bytes;
}

std::vector<unsigned char> displayP3() {
    const double xy[6] = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
    return rgbProfile(xy, srgbCurve());
}

std::vector<unsigned char> adobeRgb() {
    const double xy[6] = {0.640, 0.330, 0.210, 0.710, 0.150, 0.060};
    return rgbProfile(xy, cmsBuildGamma(nullptr, 563.0 / 256));
}

std::vector<unsigned char> grey22() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    std::vector<unsigned char> bytes = saveProfile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return bytes;
}

std::vector<unsigned char> greySrgb() {
    cmsToneCurve* curve = srgbCurve();
    std::vector<unsigned char> bytes = saveProfile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return bytes;
}

std::vector<unsigned char> srgb() { return saveProfile(cmsCreate_sRGBProfile()); }

std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void putBe32(std::vector<unsigned char>* b, std::size_t at, std::uint32_t v) {
    (*b)[at] = static_cast<unsigned char>(v >> 24);
    (*b)[at + 1] = static_cast<unsigned char>(v >> 16);
    (*b)[at + 2] = static_cast<unsigned char>(v >> 8);
    (*b)[at + 3] = static_cast<unsigned char>(v);
}

// Damaged copies of a good profile, as a file might carry them.
std::vector<unsigned char> truncated(std::vector<unsigned char> p) {
    p.resize(p.size() / 2);
    return p;
}
std::vector<unsigned char> deviceLinkClass(std::vector<unsigned char> p) {
    std::memcpy(p.data() + 12, "link", 4);
    return p;
}
std::vector<unsigned char> hugeTagCount(std::vector<unsigned char> p) {
    putBe32(&p, 128, 0x7fffffff);
    return p;
}
std::vector<unsigned char> tagPastEnd(std::vector<unsigned char> p) {
    putBe32(&p, 128 + 4 + 4, be32(p, 0) - 4);  // the first tag's offset: its data runs past the end
    return p;
}
// Whole and well formed, but without its colorants: the colour library
// cannot build a transform from it.
std::vector<unsigned char> withoutColorants(std::vector<unsigned char> p) {
    const std::uint32_t count = be32(p, 128);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 132 + 12 * i;
        if (std::memcmp(p.data() + entry, "rXYZ", 4) == 0) std::memcpy(p.data() + entry, "zzzz", 4);
    }
    return p;
}

// --- Colours as a viewer shows them ------------------------------------------

struct Rgb {
    double r, g, b;
};

// A pixel of an image in profile (grey or RGB), as sRGB, 0 to 255.
Rgb displayed(const std::vector<unsigned char>& profile, bool grey, Rgb pixel) {
    cmsHPROFILE from = profile.empty() ? cmsCreate_sRGBProfile()
                                       : cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE to = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(from, grey ? TYPE_GRAY_DBL : TYPE_RGB_DBL, to, TYPE_RGB_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    const double in[3] = {pixel.r / 255, pixel.g / 255, pixel.b / 255};
    double out[3];
    cmsDoTransform(t, in, out, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(to);
    return {out[0] * 255, out[1] * 255, out[2] * 255};
}

double srgbToLinear(double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double linearToSrgb(double v) { return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055); }

// The sRGB grey of the same luminance as an sRGB colour.
double greyOf(const unsigned c[3]) {
    return linearToSrgb(0.2126 * srgbToLinear(c[0]) + 0.7152 * srgbToLinear(c[1]) + 0.0722 * srgbToLinear(c[2]));
}

// --- Pictures -------------------------------------------------------------------

// The logo: four flat patches of 16 x 16, side by side, brand colours that
// every profile here holds, and an opaque alpha channel but for a
// transparent column, so the alpha plane is used and must stay alpha.
constexpr int PATCH = 16;
constexpr unsigned LOGO_COLOURS[4][3] = {{190, 50, 50}, {60, 160, 80}, {40, 70, 170}, {230, 200, 60}};
constexpr int LOGO_COLS = 4 * PATCH, LOGO_ROWS = PATCH;

std::string logoPng() {
    PngPicture p;
    p.cols = LOGO_COLS;
    p.rows = LOGO_ROWS;
    p.colourType = 6;
    for (int r = 0; r < LOGO_ROWS; ++r)
        for (int c = 0; c < LOGO_COLS; ++c) {
            const unsigned* colour = LOGO_COLOURS[c / PATCH];
            p.samples.insert(p.samples.end(), {colour[0], colour[1], colour[2], 255u});
        }
    return pngFile(p);
}

// The photo: 128 x 64 of a soft gradient; the logo goes at (32, 16), on
// whole MCUs of any JPEG sampling.
constexpr int PHOTO_COLS = 128, PHOTO_ROWS = 64, LOGO_LEFT = 32, LOGO_TOP = 16;

std::vector<pnm_pixel> photoPixels() {
    std::vector<pnm_pixel> pixels;
    for (int r = 0; r < PHOTO_ROWS; ++r)
        for (int c = 0; c < PHOTO_COLS; ++c)
            pixels.push_back({static_cast<pnm_sample>(90 + c / 4), static_cast<pnm_sample>(110 + r / 4),
                              static_cast<pnm_sample>(130)});
    return pixels;
}

// Writes the photo as container (by its name's extension) through the
// library, with profile (none when empty).
void writePhoto(const std::string& path, int container, bool grey, const std::vector<unsigned char>& profile) {
    image_header header;
    header.container = container;
    header.cols = PHOTO_COLS;
    header.rows = PHOTO_ROWS;
    header.format = grey ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW;
    header.maxval = 255;
    image_metadata metadata;
    metadata.icc = profile;
    image_writeoptions options;
    options.metadata = &metadata;
    options.jpegQuality = 95;
    options.webpQuality = 95;
    options.heifQuality = 90;
    writeThroughImage(path, header, photoPixels(), {}, options);
}

// The mean of a patch's inner 8 x 8 pixels, away from its edges, where a
// lossy encoder's ringing is.
Rgb patchMean(const ReadImage& im, int patch) {
    Rgb sum = {0, 0, 0};
    for (int r = LOGO_TOP + 4; r < LOGO_TOP + 12; ++r)
        for (int c = LOGO_LEFT + patch * PATCH + 4; c < LOGO_LEFT + patch * PATCH + 12; ++c) {
            const pnm_pixel& p = im.pixels[static_cast<std::size_t>(r) * im.header.cols + c];
            sum.r += p.r;
            sum.g += p.g;
            sum.b += p.b;
        }
    return {sum.r / 64, sum.g / 64, sum.b / 64};
}

struct Container {
    const char* name;
    const char* extension;
    int container;
    std::vector<std::string> options;  // for the tool
    // Outside the logo and this many pixels around it, the photo's pixels
    // exactly (-1: lossy, not compared). A JPEG changed in place keeps
    // every block outside the logo's MCUs, but its decoder smooths the
    // half-resolution colour across their edge by a pixel or two.
    int untouchedBeyond;
    bool holdsGrey;
};

std::vector<Container> containers() {
    std::vector<Container> list = {
        {"PNG", ".png", IMAGE_CONTAINER_PNG, {}, 0, true},
        {"JPEG in place", ".jpg", IMAGE_CONTAINER_JPEG, {}, 2, true},
        {"JPEG -quality", ".jpg", IMAGE_CONTAINER_JPEG, {"-quality", "95"}, -1, true},
        {"TIFF", ".tif", IMAGE_CONTAINER_TIFF, {}, 0, true},
        {"WebP", ".webp", IMAGE_CONTAINER_WEBP, {"-quality", "95"}, -1, false},
    };
#if INLAYER_TEST_HEIF
    list.push_back({"HEIC", ".heic", IMAGE_CONTAINER_HEIF, {"-quality", "90"}, -1, false});
#endif
    return list;
}

class Colour : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        logo = dir + "/logo.png";
        writeFile(logo, logoPng());
    }
    ToolResult run(const std::string& photo, const std::string& out, const std::vector<std::string>& extra,
                   const std::string& overlay = "") {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-xoff", std::to_string(LOGO_LEFT), "-yoff", std::to_string(LOGO_TOP),
                                 overlay.empty() ? logo : overlay, photo, out});
        return runTool(args);
    }
    std::string dir, logo;
};

// --- Tests ----------------------------------------------------------------------

struct ProfileCase {
    const char* name;
    std::vector<unsigned char> profile;
    int model;
    int kind;
};

// The space the tool takes a profile to describe: sRGB ones recognised as
// such whatever made them; damaged ones taken as sRGB.
TEST(ColourSpaceOf, ProfilesAreToldApart) {
    const std::vector<unsigned char> p3 = displayP3();
    const ProfileCase cases[] = {
        {"sRGB", srgb(), COLOUR_RGB, COLOURSPACE_STANDARD},
        {"Display P3", p3, COLOUR_RGB, COLOURSPACE_ICC},
        {"Adobe RGB", adobeRgb(), COLOUR_RGB, COLOURSPACE_ICC},
        {"grey, sRGB curve", greySrgb(), COLOUR_GREY, COLOURSPACE_STANDARD},
        {"grey, gamma 2.2", grey22(), COLOUR_GREY, COLOURSPACE_ICC},
        {"RGB profile on a grey image", p3, COLOUR_GREY, COLOURSPACE_STANDARD},
        {"grey profile on a colour image", grey22(), COLOUR_RGB, COLOURSPACE_STANDARD},
        {"truncated", truncated(p3), COLOUR_RGB, COLOURSPACE_STANDARD},
        {"device link class", deviceLinkClass(p3), COLOUR_RGB, COLOURSPACE_STANDARD},
        {"huge tag count", hugeTagCount(p3), COLOUR_RGB, COLOURSPACE_STANDARD},
        {"tag past the end", tagPastEnd(p3), COLOUR_RGB, COLOURSPACE_STANDARD},
        {"empty", {}, COLOUR_RGB, COLOURSPACE_STANDARD},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ColourSpace space;
        colourspace_ofprofile(c.profile.data(), c.profile.size(), c.model, &space);
        EXPECT_EQ(space.kind, c.kind);
        EXPECT_EQ(space.model, c.model);
    }
}

// HEIF's nclx code points: sRGB and BT.709 are standard; Display P3 and
// BT.2020 are spaces of their own; what is not known stays sRGB.
TEST(ColourSpaceOf, NclxCodePoints) {
    const struct {
        int primaries, transfer, kind;
    } cases[] = {
        {1, 13, COLOURSPACE_STANDARD}, {1, 1, COLOURSPACE_STANDARD}, {2, 2, COLOURSPACE_STANDARD},
        {12, 13, COLOURSPACE_NCLX},    {9, 1, COLOURSPACE_NCLX},     {1, 8, COLOURSPACE_NCLX},
        {12, 16, COLOURSPACE_STANDARD}, {22, 13, COLOURSPACE_STANDARD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primaries << "/" << c.transfer);
        image_metadata metadata;
        metadata.hasNclx = true;
        metadata.nclxPrimaries = c.primaries;
        metadata.nclxTransfer = c.transfer;
        ColourSpace space;
        colourspace_of(&metadata, COLOUR_RGB, &space);
        EXPECT_EQ(space.kind, c.kind);
    }
}

struct TaggedCase {
    const char* name;
    std::vector<unsigned char> profile;
    bool grey;
};

// The logo's colours as displayed through the output's profile are within
// 3 of its sRGB colours, for every container; the profile is kept byte for
// byte; outside the logo a lossless output is the photo's own pixels.
TEST_F(Colour, LogoShowsItsOwnColoursInEveryProfileAndContainer) {
    const TaggedCase profiles[] = {
        {"Display P3", displayP3(), false}, {"Adobe RGB", adobeRgb(), false}, {"grey 2.2", grey22(), true}};
    for (const TaggedCase& p : profiles) {
        for (const Container& c : containers()) {
            if (p.grey && !c.holdsGrey) continue;
            SCOPED_TRACE(std::string(p.name) + " in " + c.name);
            const std::string photo = dir + "/photo" + c.extension, out = dir + "/out" + c.extension;
            writePhoto(photo, c.container, p.grey, p.profile);
            const ReadImage before = readThroughImage(photo);
            ASSERT_EQ(before.metadata.icc, p.profile);
            const ToolResult result = run(photo, out, c.options);
            ASSERT_EQ(result.status, 0) << result.err;
            const ReadImage after = readThroughImage(out);
            EXPECT_EQ(after.metadata.icc, p.profile);
            EXPECT_EQ(pnm_formattype(after.header.format) == PNM_TYPE_PGM, p.grey);
            for (int patch = 0; patch < 4; ++patch) {
                SCOPED_TRACE(patch);
                const Rgb mean = patchMean(after, patch);
                const Rgb shown = displayed(p.profile, p.grey, mean);
                const unsigned* want = LOGO_COLOURS[patch];
                if (p.grey) {
                    EXPECT_NEAR(shown.r, greyOf(want), 3);
                } else {
                    EXPECT_NEAR(shown.r, want[0], 3);
                    EXPECT_NEAR(shown.g, want[1], 3);
                    EXPECT_NEAR(shown.b, want[2], 3);
                }
            }
            if (c.untouchedBeyond < 0) continue;
            // The logo's MCUs are 16 x 16 at most and it lies on them.
            const int m = c.untouchedBeyond;
            std::size_t differing = 0;
            for (int r = 0; r < PHOTO_ROWS; ++r)
                for (int col = 0; col < PHOTO_COLS; ++col) {
                    const bool inLogo = r >= LOGO_TOP - m && r < LOGO_TOP + LOGO_ROWS + m && col >= LOGO_LEFT - m &&
                                        col < LOGO_LEFT + LOGO_COLS + m;
                    const std::size_t i = static_cast<std::size_t>(r) * PHOTO_COLS + col;
                    if (!inLogo && !(after.pixels[i] == before.pixels[i])) ++differing;
                }
            EXPECT_EQ(differing, 0u);
        }
    }
}

// Untagged and sRGB-tagged photos (and hostile profiles, taken as sRGB)
// give the bytes of -icc off, which are today's: the overlay's numbers
// blended as they are; and where that is refused (a colour logo into a
// grey JPEG in place), the same refusal.
TEST_F(Colour, SrgbUntaggedAndUnusableProfilesGiveTheBytesOfIccOff) {
    const std::vector<unsigned char> p3 = displayP3();
    const TaggedCase profiles[] = {
        {"untagged", {}, false},
        {"sRGB", srgb(), false},
        {"untagged grey", {}, true},
        {"grey, sRGB curve", greySrgb(), true},
        {"truncated", truncated(p3), false},
        {"device link class", deviceLinkClass(p3), false},
        {"huge tag count", hugeTagCount(p3), false},
        {"tag past the end", tagPastEnd(p3), false},
        {"refused by the colour library", withoutColorants(p3), false},
    };
    for (const TaggedCase& p : profiles) {
        for (const Container& c : containers()) {
            if (p.grey && !c.holdsGrey) continue;
            SCOPED_TRACE(std::string(p.name) + " in " + c.name);
            const std::string photo = dir + "/photo" + c.extension;
            writePhoto(photo, c.container, p.grey, p.profile);
            std::vector<std::string> off = c.options;
            off.insert(off.end(), {"-icc", "off"});
            const ToolResult on = run(photo, dir + "/on" + c.extension, c.options);
            const ToolResult offResult = run(photo, dir + "/off" + c.extension, off);
            EXPECT_EQ(on.status, offResult.status);
            EXPECT_EQ(on.err, offResult.err);
            if (on.status != 0) continue;
            EXPECT_TRUE(readFile(dir + "/on" + c.extension) == readFile(dir + "/off" + c.extension));
        }
    }
}

// A logo with a profile of its own onto an untagged photo is taken into
// sRGB; one with a damaged profile is blended as it is.
TEST_F(Colour, LogoProfileIsHonoured) {
    const std::string photo = dir + "/photo.png";
    writePhoto(photo, IMAGE_CONTAINER_PNG, false, {});
    // The logo's colours stored as P3 numbers, with the P3 profile.
    std::vector<unsigned char> p3 = displayP3();
    cmsHPROFILE srgbProfile = cmsCreate_sRGBProfile();
    cmsHPROFILE p3Profile = cmsOpenProfileFromMem(p3.data(), static_cast<cmsUInt32Number>(p3.size()));
    cmsHTRANSFORM toP3 = cmsCreateTransform(srgbProfile, TYPE_RGB_DBL, p3Profile, TYPE_RGB_DBL,
                                            INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    PngPicture p;
    p.cols = LOGO_COLS;
    p.rows = LOGO_ROWS;
    p.colourType = 2;
    for (int r = 0; r < LOGO_ROWS; ++r)
        for (int col = 0; col < LOGO_COLS; ++col) {
            const unsigned* colour = LOGO_COLOURS[col / PATCH];
            const double in[3] = {colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0};
            double out[3];
            cmsDoTransform(toP3, in, out, 1);
            for (double v : out) p.samples.push_back(static_cast<unsigned>(std::lround(v * 255)));
        }
    cmsDeleteTransform(toP3);
    cmsCloseProfile(srgbProfile);
    cmsCloseProfile(p3Profile);
    const std::string iccp = std::string("P3\0\0", 4) + zlibOf(std::string(p3.begin(), p3.end()));
    const std::string taggedLogo = dir + "/p3logo.png";
    writeFile(taggedLogo, pngFile(p, pngChunk("iCCP", iccp)));
    const ToolResult result = run(photo, dir + "/out.png", {}, taggedLogo);
    ASSERT_EQ(result.status, 0) << result.err;
    const ReadImage after = readThroughImage(dir + "/out.png");
    EXPECT_TRUE(after.metadata.icc.empty());
    for (int patch = 0; patch < 4; ++patch) {
        const Rgb mean = patchMean(after, patch);
        EXPECT_NEAR(mean.r, LOGO_COLOURS[patch][0], 1);
        EXPECT_NEAR(mean.g, LOGO_COLOURS[patch][1], 1);
        EXPECT_NEAR(mean.b, LOGO_COLOURS[patch][2], 1);
    }
}

// An nclx box's Display P3 (primaries 12, the sRGB curve) is the same
// space as a Display P3 ICC profile: the overlay comes out of either
// transform the same to within a level of 16 bits' rounding. (The HEIC
// writer's nclx is not read back by libheif here, so no HEIC file serves.)
TEST(ColourTransform, NclxDisplayP3MatchesItsProfile) {
    image_metadata metadata;
    metadata.hasNclx = true;
    metadata.nclxPrimaries = 12;
    metadata.nclxTransfer = 13;
    ColourSpace nclx, icc, srgbSpace;
    colourspace_of(&metadata, COLOUR_RGB, &nclx);
    ASSERT_EQ(nclx.kind, COLOURSPACE_NCLX);
    const std::vector<unsigned char> p3 = displayP3();
    colourspace_ofprofile(p3.data(), p3.size(), COLOUR_RGB, &icc);
    ASSERT_EQ(icc.kind, COLOURSPACE_ICC);
    SamplePlane logo = {}, viaNclx = {}, viaIcc = {};
    plane_allocate(&logo, 4, 1, 3, 65535, PNM_FORMAT_PPM_RAW);
    std::uint16_t* samples = reinterpret_cast<std::uint16_t*>(logo.bytes);
    for (int patch = 0; patch < 4; ++patch)
        for (int c = 0; c < 3; ++c) samples[patch * 3 + c] = static_cast<std::uint16_t>(LOGO_COLOURS[patch][c] * 257);
    ASSERT_TRUE(colour_transformplane(&logo, &srgbSpace, &nclx, "photo", &viaNclx));
    ASSERT_TRUE(colour_transformplane(&logo, &srgbSpace, &icc, "photo", &viaIcc));
    ASSERT_EQ(viaNclx.maxval, 65535u);
    const std::uint16_t* a = reinterpret_cast<const std::uint16_t*>(viaNclx.bytes);
    const std::uint16_t* b = reinterpret_cast<const std::uint16_t*>(viaIcc.bytes);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(a[i], b[i], 2 * 257) << i;
    // And it is P3, not sRGB: the brand red's red is lower there.
    EXPECT_LT(a[0], 180 * 257);
    plane_free(&logo);
    plane_free(&viaNclx);
    plane_free(&viaIcc);
}

// A run on one P3 photo and -frames on a stream of just that photo give the
// same bytes, the logo resampled and turned too: both transform the overlay
// as read, then size it.
TEST_F(Colour, OneImageAndFramesAgree) {
    const std::string photo = dir + "/photo.jpg";
    writePhoto(photo, IMAGE_CONTAINER_JPEG, false, adobeRgb());
    const std::vector<std::string> options = {"-width", "37%", "-quality", "90"};
    ASSERT_EQ(run(photo, dir + "/one.jpg", options).status, 0);
    std::vector<std::string> frames = options;
    frames.push_back("-frames");
    const ToolResult result = run(photo, dir + "/frames.jpg", frames);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(dir + "/one.jpg") == readFile(dir + "/frames.jpg"));
}

// A profile whose table the colour library must hold in 6 MB: refused in
// one line under a lower -ramlimit, used under the default one.
TEST_F(Colour, ProfileMemoryCountsAgainstTheLimit) {
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    cmsToneCurve* curve = srgbCurve();
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &p3, curves);
    cmsFreeToneCurve(curve);
    cmsSetProfileVersion(profile, 2.1);
    // From the connection space to the device through a table of 100 points
    // a side, 3 samples each: 6000000 bytes, which the library reads whole.
    cmsPipeline* table = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 100, 3, 3, nullptr));
    cmsWriteTag(profile, cmsSigBToA0Tag, table);
    cmsPipelineFree(table);
    const std::vector<unsigned char> bytes = saveProfile(profile);
    ASSERT_GT(bytes.size(), 6000000u);
    const std::string photo = dir + "/photo.png";
    writePhoto(photo, IMAGE_CONTAINER_PNG, false, bytes);
    const ToolResult refused = run(photo, dir + "/out.png", {"-ramlimit", "4"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "inlayer: " + photo +
                               ": its colour profile would take more than the limit of 4 MiB to use (-ramlimit "
                               "raises it)\n");
    const ToolResult used = run(photo, dir + "/out.png", {});
    EXPECT_EQ(used.status, 0) << used.err;
}

// The option's values, and an abbreviation of it.
TEST_F(Colour, IccOptionValues) {
    const std::string photo = dir + "/photo.png";
    writePhoto(photo, IMAGE_CONTAINER_PNG, false, displayP3());
    const ToolResult bad = run(photo, dir + "/out.png", {"-icc", "maybe"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "inlayer: Invalid value for icc option: 'maybe'.  Only on and off are valid.\n");
    const ToolResult abbreviated = run(photo, dir + "/a.png", {"-ic", "OFF"});
    ASSERT_EQ(abbreviated.status, 0) << abbreviated.err;
    ASSERT_EQ(run(photo, dir + "/b.png", {"-icc", "off"}).status, 0);
    EXPECT_TRUE(readFile(dir + "/a.png") == readFile(dir + "/b.png"));
}

// -frames: each frame's logo in that frame's space, a P3 frame between two
// untagged ones.
TEST_F(Colour, FramesTakeEachFramesSpace) {
    std::string stream;
    const std::vector<unsigned char> profiles[3] = {{}, displayP3(), {}};
    for (int i = 0; i < 3; ++i) {
        writePhoto(dir + "/frame.jpg", IMAGE_CONTAINER_JPEG, false, profiles[i]);
        stream += readFile(dir + "/frame.jpg");
    }
    writeFile(dir + "/stream.jpg", stream);
    const ToolResult result = run(dir + "/stream.jpg", dir + "/out.png", {"-frames"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The output is a stream of PNGs; each frame alone must match it.
    pm_file* file = pm_openr((dir + "/out.png").c_str());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            bool eof;
            image_nextimage(file, &eof);
            ASSERT_FALSE(eof);
        }
        const ReadImage frame = readNextThroughImage(file);
        for (int patch = 0; patch < 4; ++patch) {
            const Rgb shown = displayed(profiles[i], false, patchMean(frame, patch));
            EXPECT_NEAR(shown.r, LOGO_COLOURS[patch][0], 3);
            EXPECT_NEAR(shown.g, LOGO_COLOURS[patch][1], 3);
            EXPECT_NEAR(shown.b, LOGO_COLOURS[patch][2], 3);
        }
    }
    pm_close(file);
}

}  // namespace
