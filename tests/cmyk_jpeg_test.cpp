// cmyk_jpeg_test.cpp: CMYK and YCCK JPEGs as photos, made and decoded with
// libjpeg itself. The logo shows in its own colours (through the plain
// formula, or the photo's profile) in every output; a JPEG output stays
// CMYK or YCCK, and changed in place keeps every block outside the logo's
// MCUs; other outputs hold the photo's colours as RGB; damaged files end
// in one line naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#ifdef INLAYER_HAVE_LCMS2
#include <lcms2.h>
#endif

#include "imagelib/image.h"
#include "png_io.h"
#include "tool_runner.h"

namespace {

constexpr int COLS = 64, ROWS = 48;
// The logo: 16 x 16 at column 16, row 16 (whole MCUs of every sampling
// below), its left half a brand red and its right half a green.
constexpr int LOGO_LEFT = 16, LOGO_TOP = 16, LOGO_SIZE = 16;
const unsigned RED[3] = {190, 50, 50};
const unsigned GREEN[3] = {40, 160, 60};

// Inks in Adobe's numbers (255 no ink) that differ in every channel and
// position, so that a swapped channel or a shifted row shows.
std::vector<unsigned char> photoInks() {
    std::vector<unsigned char> inks(static_cast<std::size_t>(COLS) * ROWS * 4);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            unsigned char* p = &inks[(static_cast<std::size_t>(y) * COLS + x) * 4];
            p[0] = static_cast<unsigned char>(255 - x * 3);
            p[1] = static_cast<unsigned char>(200 - y * 2);
            p[2] = static_cast<unsigned char>(120 + (x + y) % 90);
            p[3] = static_cast<unsigned char>(230 - (x * y) % 60);
        }
    return inks;
}

// A CMYK picture encoded by libjpeg as CMYK or YCCK, with an ICC profile
// when icc is not empty.
std::string encodeCmyk(J_COLOR_SPACE space, const std::vector<unsigned char>& inks, const std::string& icc = "",
                       int quality = 95) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = COLS;
    c.image_height = ROWS;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, space);  // YCCK: Y and K at 2 x 2, as libjpeg sets them
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    if (!icc.empty())
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(icc.data()), static_cast<unsigned>(icc.size()));
    for (int y = 0; y < ROWS; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(&inks[static_cast<std::size_t>(y) * COLS * 4]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    return bytes;
}

// A JPEG as libjpeg decodes it by default (CMYK numbers for CMYK and
// YCCK), with its colour space, Adobe transform and coefficients.
struct Decoded {
    J_COLOR_SPACE space = JCS_UNKNOWN;
    int components = 0;
    bool adobe = false;
    int transform = -1;
    std::vector<unsigned char> samples;           // output_components a pixel
    std::vector<std::vector<short>> coefficients;  // a component's blocks, row by row, 64 each
    std::vector<int> blocksWide;
    std::vector<int> hSamp, vSamp;
};

Decoded decodeJpeg(const std::string& bytes) {
    Decoded d;
    for (int pass = 0; pass < 2; ++pass) {
        jpeg_decompress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        jpeg_read_header(&c, TRUE);
        d.space = c.jpeg_color_space;
        d.components = c.num_components;
        d.adobe = c.saw_Adobe_marker;
        d.transform = c.saw_Adobe_marker ? c.Adobe_transform : -1;
        if (pass == 0) {
            jpeg_start_decompress(&c);
            d.samples.resize(static_cast<std::size_t>(c.output_width) * c.output_height * c.output_components);
            while (c.output_scanline < c.output_height) {
                JSAMPROW row = &d.samples[static_cast<std::size_t>(c.output_scanline) * c.output_width *
                                          c.output_components];
                jpeg_read_scanlines(&c, &row, 1);
            }
            jpeg_finish_decompress(&c);
        } else {
            jvirt_barray_ptr* arrays = jpeg_read_coefficients(&c);
            for (int ci = 0; ci < c.num_components; ++ci) {
                const jpeg_component_info* comp = &c.comp_info[ci];
                std::vector<short> blocks;
                for (JDIMENSION r = 0; r < comp->height_in_blocks; ++r) {
                    JBLOCKARRAY row = (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), arrays[ci],
                                                                     r, 1, FALSE);
                    for (JDIMENSION b = 0; b < comp->width_in_blocks; ++b)
                        blocks.insert(blocks.end(), row[0][b], row[0][b] + DCTSIZE2);
                }
                d.coefficients.push_back(blocks);
                d.blocksWide.push_back(static_cast<int>(comp->width_in_blocks));
                d.hSamp.push_back(comp->h_samp_factor);
                d.vSamp.push_back(comp->v_samp_factor);
            }
            jpeg_finish_decompress(&c);
        }
        jpeg_destroy_decompress(&c);
    }
    return d;
}

// The plain formula: inks in Adobe's numbers to RGB.
void plainRgb(const unsigned char* ink, unsigned rgb[3]) {
    for (int k = 0; k < 3; ++k) rgb[k] = (ink[k] * ink[3] + 127u) / 255u;
}

#ifdef INLAYER_HAVE_LCMS2
// A press of our own, unlike the plain formula: dot gain (ink^1.4) and a
// black ink that leaves a tenth of the light. Each ink darkens its own
// colour: (1 - c^1.4) (1 - 0.9 k^1.4) of red, in sRGB's numbers.
constexpr double DOT_GAIN = 1.4, BLACK_DENSITY = 0.9;

cmsUInt16Number labOf(cmsHTRANSFORM toLab, const double rgb[3], cmsUInt16Number out[3]) {
    cmsCIELab lab;
    cmsDoTransform(toLab, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 0;
}

struct SamplerCargo {
    cmsHTRANSFORM transform;  // sRGB to Lab (AToB) or Lab to sRGB (BToA)
};

// CMYK (the colour library's: 0 no ink) to Lab.
cmsInt32Number inkToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    const double k = 1 - BLACK_DENSITY * std::pow(in[3] / 65535.0, DOT_GAIN);
    double rgb[3];
    for (int i = 0; i < 3; ++i) rgb[i] = (1 - std::pow(in[i] / 65535.0, DOT_GAIN)) * k;
    labOf(static_cast<SamplerCargo*>(cargo)->transform, rgb, out);
    return TRUE;
}

// Lab to CMYK, the inverse: black as large as the colour allows.
cmsInt32Number labToInk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    cmsCIELab lab;
    cmsLabEncoded2Float(&lab, in);
    double rgb[3];
    cmsDoTransform(static_cast<SamplerCargo*>(cargo)->transform, &lab, rgb, 1);
    for (double& v : rgb) v = std::min(1.0, std::max(0.0, v));
    const double light = std::max(1 - BLACK_DENSITY, std::max(rgb[0], std::max(rgb[1], rgb[2])));
    const double k = std::pow((1 - light) / BLACK_DENSITY, 1 / DOT_GAIN);
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<cmsUInt16Number>(
            std::lround(65535 * std::pow(std::max(0.0, 1 - rgb[i] / light), 1 / DOT_GAIN)));
    out[3] = static_cast<cmsUInt16Number>(std::lround(65535 * k));
    return TRUE;
}

// The press as an ICC output profile of CMYK, built with the colour library.
std::string pressProfile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    SamplerCargo toLab{cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};
    SamplerCargo fromLab{
        cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};
    cmsHPROFILE press = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(press, 4.3);
    cmsSetDeviceClass(press, cmsSigOutputClass);
    cmsSetColorSpace(press, cmsSigCmykData);
    cmsSetPCS(press, cmsSigLabData);
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Test press");
    cmsWriteTag(press, cmsSigProfileDescriptionTag, description);
    cmsMLUfree(description);
    cmsWriteTag(press, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* aToB = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* inkClut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(inkClut, inkToLab, &toLab, 0);
    // Identity curves around each table: the layout an ICC lookup takes.
    cmsPipelineInsertStage(aToB, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(aToB, cmsAT_END, inkClut);
    cmsPipelineInsertStage(aToB, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipeline* bToA = cmsPipelineAlloc(nullptr, 3, 4);
    cmsStage* labClut = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
    cmsStageSampleCLut16bit(labClut, labToInk, &fromLab, 0);
    cmsPipelineInsertStage(bToA, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(bToA, cmsAT_END, labClut);
    cmsPipelineInsertStage(bToA, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag}) cmsWriteTag(press, tag, aToB);
    for (cmsTagSignature tag : {cmsSigBToA0Tag, cmsSigBToA1Tag}) cmsWriteTag(press, tag, bToA);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(press, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(press, &bytes[0], &size);
    cmsPipelineFree(aToB);
    cmsPipelineFree(bToA);
    cmsCloseProfile(press);
    cmsDeleteTransform(toLab.transform);
    cmsDeleteTransform(fromLab.transform);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

// Inks in Adobe's numbers through the profile into sRGB, as a viewer that
// honours the profile shows them (relative colorimetric, black point
// compensated), count pixels.
std::vector<unsigned> profiledRgb(const std::string& profile, const unsigned char* inks, std::size_t count) {
    cmsHPROFILE press = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(press, TYPE_CMYK_8_REV, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_BLACKPOINTCOMPENSATION);
    std::vector<unsigned char> rgb(count * 3);
    cmsDoTransform(t, inks, rgb.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    cmsCloseProfile(press);
    return std::vector<unsigned>(rgb.begin(), rgb.end());
}
#endif

// The photo's inks as shown: through profile, or by the plain formula
// when it is empty.
std::vector<unsigned> shownAs(const std::string& profile, const std::vector<unsigned char>& inks) {
#ifdef INLAYER_HAVE_LCMS2
    if (!profile.empty()) return profiledRgb(profile, inks.data(), inks.size() / 4);
#endif
    std::vector<unsigned> rgb;
    for (std::size_t i = 0; i + 3 < inks.size(); i += 4) {
        unsigned p[3];
        plainRgb(&inks[i], p);
        rgb.insert(rgb.end(), p, p + 3);
    }
    return rgb;
}

std::string logoPpm() {
    std::vector<unsigned> samples;
    for (int y = 0; y < LOGO_SIZE; ++y)
        for (int x = 0; x < LOGO_SIZE; ++x)
            for (int k = 0; k < 3; ++k) samples.push_back(x < LOGO_SIZE / 2 ? RED[k] : GREEN[k]);
    return encodeImage(6, LOGO_SIZE, LOGO_SIZE, 255, samples);
}

// The colour the logo's pixel at x, y (in the logo) should show.
const unsigned* logoColour(int x) { return x < LOGO_SIZE / 2 ? RED : GREEN; }

bool inLogo(int x, int y) {
    return x >= LOGO_LEFT && x < LOGO_LEFT + LOGO_SIZE && y >= LOGO_TOP && y < LOGO_TOP + LOGO_SIZE;
}

// The output as RGB pixels a viewer shows, row by row, 3 a pixel: a JPEG
// decoded by libjpeg to its CMYK numbers and shown through profile (or the
// plain formula), any other read through the library.
std::vector<unsigned> shownPixels(const std::string& path, bool jpeg, const std::string& profile) {
    std::vector<unsigned> rgb;
    if (jpeg) {
        const Decoded d = decodeJpeg(readFile(path));
        EXPECT_EQ(d.components, 4);
        return shownAs(profile, d.samples);
    }
    const ReadImage im = readThroughImage(path);
    EXPECT_TRUE(im.metadata.icc.empty()) << "an RGB output keeps no CMYK profile";
    EXPECT_EQ(im.header.maxval, 255u);
    for (const pnm_pixel& p : im.pixels) rgb.insert(rgb.end(), {p.r, p.g, p.b});
    return rgb;
}

struct OutputCase {
    const char* name;
    const char* output;            // its file name picks the container
    std::vector<std::string> args;  // besides the files
    bool jpeg;
    bool inPlace;  // every block outside the logo's MCUs keeps its coefficients
};

struct PhotoCase {
    const char* name;
    J_COLOR_SPACE space;
    bool profiled;  // carries the test press's profile
};

std::string profileFor(const PhotoCase& photo) {
#ifdef INLAYER_HAVE_LCMS2
    if (photo.profiled) return pressProfile();
#endif
    (void)photo;
    return "";
}

class CmykPhoto : public testing::TestWithParam<std::tuple<PhotoCase, OutputCase>> {};

// The logo's colours as displayed within 3 (a JPEG's flat block within 4),
// and everything outside it as the photo was.
TEST_P(CmykPhoto, TheLogoShowsInItsOwnColoursAndThePhotoIsKept) {
    const PhotoCase& photo = std::get<0>(GetParam());
    const OutputCase& out = std::get<1>(GetParam());
#ifndef INLAYER_HAVE_LCMS2
    if (photo.profiled) GTEST_SKIP() << "a build without colour management";
#endif
    const std::string profile = profileFor(photo);
    const std::string dir = makeTempDir();
    const std::string input = encodeCmyk(photo.space, photoInks(), profile);
    writeFile(dir + "/in.jpg", input);
    writeFile(dir + "/logo.ppm", logoPpm());
    std::vector<std::string> args = out.args;
    args.insert(args.end(), {"-xoff", std::to_string(LOGO_LEFT), "-yoff", std::to_string(LOGO_TOP),
                             dir + "/logo.ppm", dir + "/in.jpg", dir + "/" + out.output});
    const ToolResult r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = dir + "/" + out.output;

    const std::vector<unsigned> shown = shownPixels(path, out.jpeg, profile);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(COLS) * ROWS * 3);
    const int tolerance = out.jpeg ? 4 : 3;
    // Inside, one pixel in from the edges and from where red meets green:
    // chroma subsampling mixes neighbours there.
    for (int y = LOGO_TOP + 1; y < LOGO_TOP + LOGO_SIZE - 1; ++y)
        for (int x = LOGO_LEFT + 1; x < LOGO_LEFT + LOGO_SIZE - 1; ++x) {
            const int lx = x - LOGO_LEFT;
            if (lx == LOGO_SIZE / 2 - 1 || lx == LOGO_SIZE / 2) continue;
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(static_cast<int>(shown[(static_cast<std::size_t>(y) * COLS + x) * 3 + k]),
                            static_cast<int>(logoColour(lx)[k]), tolerance)
                    << "at " << x << "," << y << " sample " << k;
        }

    const Decoded in = decodeJpeg(input);
    const std::vector<unsigned> inShown = shownAs(profile, in.samples);
    if (out.jpeg) {
        const Decoded o = decodeJpeg(readFile(path));
        EXPECT_EQ(o.space, in.space);
        EXPECT_TRUE(o.adobe);
        EXPECT_EQ(o.transform, in.transform);
        EXPECT_EQ(o.hSamp, in.hSamp);
        EXPECT_EQ(o.vSamp, in.vSamp);
    }
    if (out.inPlace) {
        // Every block of every component outside the logo's MCUs, bit for bit.
        const Decoded o = decodeJpeg(readFile(path));
        const int maxH = *std::max_element(in.hSamp.begin(), in.hSamp.end());
        const int maxV = *std::max_element(in.vSamp.begin(), in.vSamp.end());
        for (std::size_t ci = 0; ci < in.coefficients.size(); ++ci) {
            ASSERT_EQ(o.coefficients[ci].size(), in.coefficients[ci].size());
            const int wide = in.blocksWide[ci];
            const int blocks = static_cast<int>(in.coefficients[ci].size()) / DCTSIZE2;
            int changed = 0;
            for (int b = 0; b < blocks; ++b) {
                // The block's pixel position in the full-resolution image.
                const int px = b % wide * DCTSIZE * maxH / in.hSamp[ci];
                const int py = b / wide * DCTSIZE * maxV / in.vSamp[ci];
                const bool touched = px >= LOGO_LEFT && px < LOGO_LEFT + LOGO_SIZE && py >= LOGO_TOP &&
                                     py < LOGO_TOP + LOGO_SIZE;
                const bool same = std::equal(in.coefficients[ci].begin() + b * DCTSIZE2,
                                             in.coefficients[ci].begin() + (b + 1) * DCTSIZE2,
                                             o.coefficients[ci].begin() + b * DCTSIZE2);
                if (!touched) {
                    EXPECT_TRUE(same) << "component " << ci << " block " << b;
                }
                changed += !same;
            }
            EXPECT_GT(changed, 0) << "component " << ci;
        }
    } else if (!out.jpeg) {
        // The photo's own colours by the same rule, to the bit.
        for (int y = 0; y < ROWS; ++y)
            for (int x = 0; x < COLS; ++x) {
                if (inLogo(x, y)) continue;
                const std::size_t at = static_cast<std::size_t>(y) * COLS + x;
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(shown[at * 3 + k], inShown[at * 3 + k]) << "at " << x << "," << y << " sample " << k;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CmykPhoto,
    testing::Combine(testing::Values(PhotoCase{"CMYK", JCS_CMYK, false}, PhotoCase{"YCCK", JCS_YCCK, false},
                                     PhotoCase{"ProfiledCMYK", JCS_CMYK, true},
                                     PhotoCase{"ProfiledYCCK", JCS_YCCK, true}),
                     testing::Values(OutputCase{"JpegInPlace", "out.jpg", {}, true, true},
                                     OutputCase{"JpegQuality", "out.jpg", {"-quality", "95"}, true, false},
                                     OutputCase{"JpegTiled", "out.jpg", {"-tile", "-gap", "16", "-quality", "95"}, true, false},
                                     OutputCase{"Png", "out.png", {}, false, false},
                                     OutputCase{"Tiff", "out.tif", {}, false, false},
                                     OutputCase{"Pam", "out.pam", {}, false, false})),
    [](const testing::TestParamInfo<CmykPhoto::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "To" + std::get<1>(info.param).name;
    });

// The inks that show colour rgb: by the inverse of the plain formula, or
// through profile.
void inksFor(const std::string& profile, const unsigned rgb[3], unsigned char ink[4]) {
#ifdef INLAYER_HAVE_LCMS2
    if (!profile.empty()) {
        cmsHPROFILE press = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_8, press, TYPE_CMYK_8_REV, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION);
        const unsigned char in[3] = {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
                                     static_cast<unsigned char>(rgb[2])};
        cmsDoTransform(t, in, ink, 1);
        cmsDeleteTransform(t);
        cmsCloseProfile(srgb);
        cmsCloseProfile(press);
        return;
    }
#endif
    const unsigned k = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    for (int i = 0; i < 3; ++i) ink[i] = static_cast<unsigned char>((rgb[i] * 255 + k / 2) / k);
    ink[3] = static_cast<unsigned char>(k);
}

// A CMYK JPEG as the logo: its colours as its profile (or the plain
// formula) shows them, blended onto an untagged photo.
TEST(CmykOverlay, ShowsInItsOwnColours) {
    for (bool profiled : {false, true}) {
#ifndef INLAYER_HAVE_LCMS2
        if (profiled) continue;
#endif
        const std::string profile = profileFor(PhotoCase{"", JCS_CMYK, profiled});
        // The logo: 16 x 16 in the inks of RED left and GREEN right.
        unsigned char red[4], green[4];
        inksFor(profile, RED, red);
        inksFor(profile, GREEN, green);
        std::vector<unsigned char> inks;
        for (int y = 0; y < LOGO_SIZE; ++y)
            for (int x = 0; x < LOGO_SIZE; ++x) inks.insert(inks.end(), x < LOGO_SIZE / 2 ? red : green,
                                                            (x < LOGO_SIZE / 2 ? red : green) + 4);
        // encodeCmyk makes COLS x ROWS pictures: the logo is the first
        // LOGO_SIZE rows' first LOGO_SIZE columns of one.
        std::vector<unsigned char> picture(static_cast<std::size_t>(COLS) * ROWS * 4, 255);
        for (int y = 0; y < LOGO_SIZE; ++y)
            std::copy_n(&inks[static_cast<std::size_t>(y) * LOGO_SIZE * 4], LOGO_SIZE * 4,
                        &picture[static_cast<std::size_t>(y) * COLS * 4]);
        const std::string dir = makeTempDir();
        writeFile(dir + "/logo.jpg", encodeCmyk(JCS_CMYK, picture, profile, 100));
        writeFile(dir + "/photo.ppm", encodeImage(6, COLS, ROWS, 255, std::vector<unsigned>(COLS * ROWS * 3, 128)));
        const ToolResult r = runTool({dir + "/logo.jpg", dir + "/photo.ppm"});
        ASSERT_EQ(r.status, 0) << r.err;
        DecodedImage out;
        ASSERT_TRUE(decodeImage(r.out, &out));
        ASSERT_EQ(out.cols, COLS);
        for (int y = 1; y < LOGO_SIZE - 1; ++y)
            for (int x = 1; x < LOGO_SIZE - 1; ++x) {
                if (x == LOGO_SIZE / 2 - 1 || x == LOGO_SIZE / 2) continue;
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(static_cast<int>(out.samples[(static_cast<std::size_t>(y) * COLS + x) * 3 + k]),
                                static_cast<int>(logoColour(x)[k]), 4)
                        << (profiled ? "profiled " : "") << "at " << x << "," << y << " sample " << k;
            }
    }
}

// The library's rows: image_readcmykrow gives libjpeg's CMYK numbers,
// image_readrow the plain formula's RGB of them, and CMYK rows written
// come back as the same kind of file with the same numbers, near enough.
TEST(CmykRows, ReadAsLibjpegDecodesAndWrittenBackAsTheSameKind) {
    const std::string dir = makeTempDir();
    for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
        const std::string input = encodeCmyk(space, photoInks());
        writeFile(dir + "/in.jpg", input);
        const Decoded expected = decodeJpeg(input);

        pm_file* in = pm_openr((dir + "/in.jpg").c_str());
        image_header header;
        image_readinit(in, &header);
        ASSERT_TRUE(header.cmyk);
        EXPECT_EQ(header.format, PNM_FORMAT_PPM_RAW);
        EXPECT_EQ(image_metadataof(in)->jpegYcck, space == JCS_YCCK);
        std::vector<unsigned char> cmyk(static_cast<std::size_t>(COLS) * ROWS * 4);
        for (int y = 0; y < ROWS; ++y) image_readcmykrow(in, &header, &cmyk[static_cast<std::size_t>(y) * COLS * 4]);
        const image_metadata metadata = *image_metadataof(in);
        image_readend(in, &header);
        pm_close(in);
        EXPECT_EQ(cmyk, expected.samples);

        const ReadImage rgb = readThroughImage(dir + "/in.jpg");
        for (std::size_t i = 0; i < rgb.pixels.size(); ++i) {
            unsigned p[3];
            plainRgb(&expected.samples[i * 4], p);
            ASSERT_EQ(rgb.pixels[i], (pnm_pixel{p[0], p[1], p[2]})) << i;
        }

        pm_file* out = pm_openw((dir + "/back.jpg").c_str());
        image_writeoptions options;
        options.jpegQuality = 100;
        options.metadata = &metadata;
        image_writeinit(out, &header, &options);
        for (int y = 0; y < ROWS; ++y) image_writecmykrow(out, &header, &cmyk[static_cast<std::size_t>(y) * COLS * 4]);
        image_writeend(out, &header);
        pm_close(out);
        const Decoded back = decodeJpeg(readFile(dir + "/back.jpg"));
        EXPECT_EQ(back.space, space);
        EXPECT_EQ(back.transform, space == JCS_YCCK ? 2 : 0);
        EXPECT_EQ(back.hSamp, expected.hSamp);
        ASSERT_EQ(back.samples.size(), cmyk.size());
        for (std::size_t i = 0; i < cmyk.size(); ++i)
            ASSERT_NEAR(back.samples[i], cmyk[i], space == JCS_YCCK ? 10 : 2) << i;
    }
}

// CMYK rows go only to a JPEG.
TEST(CmykRows, AnOutputOtherThanJpegRefusesCmyk) {
    const std::string dir = makeTempDir();
    image_header header;
    header.cols = 2;
    header.rows = 1;
    header.cmyk = true;
    header.container = IMAGE_CONTAINER_PNG;
    EXPECT_EXIT(
        {
            pm_file* out = pm_openw((dir + "/x.png").c_str());
            image_writeoptions options;
            image_writeinit(out, &header, &options);
        },
        testing::ExitedWithCode(1), "x.png: only a JPEG output holds CMYK");
}

struct DamageCase {
    const char* name;
    std::string (*damage)(const std::string&);
    const char* message;  // after "inlayer: DIR/in.jpg: "
};

std::string truncated(const std::string& jpeg) { return jpeg.substr(0, jpeg.size() * 2 / 3); }

// A frame header that claims 4 components but lists 3.
std::string shortFrame(const std::string& jpeg) {
    std::string d = jpeg;
    const std::size_t sof = d.find("\xFF\xC0");
    d[sof + 3] = static_cast<char>(d[sof + 3] - 3);
    return d;
}

// A Huffman table that claims more codes of one length than fit.
std::string bogusHuffman(const std::string& jpeg) {
    std::string d = jpeg;
    d[d.find("\xFF\xC4") + 5] = '\x03';  // three codes of one bit
    return d;
}

// Damaged CMYK files on every path: one line naming the file, status 1.
TEST(CmykDamage, EachPathEndsInOneLineNamingTheFile) {
    const DamageCase damages[] = {
        {"truncated", truncated, "premature end of JPEG"},
        {"short frame header", shortFrame, "bogus marker length"},
        {"bogus Huffman table", bogusHuffman, "bogus Huffman table definition"},
    };
    const std::vector<std::string> outputs = {"out.jpg", "out.png"};
    const std::string dir = makeTempDir();
    writeFile(dir + "/logo.ppm", logoPpm());
    for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK})
        for (const DamageCase& d : damages)
            for (const std::string& output : outputs)
                for (bool quality : {false, true}) {
                    writeFile(dir + "/in.jpg", d.damage(encodeCmyk(space, photoInks())));
                    std::remove((dir + "/" + output).c_str());
                    std::vector<std::string> args;
                    if (quality) args = {"-quality", "80"};
                    args.insert(args.end(), {dir + "/logo.ppm", dir + "/in.jpg", dir + "/" + output});
                    const ToolResult r = runTool(args);
                    const std::string what = std::string(d.name) + " " + (space == JCS_YCCK ? "YCCK" : "CMYK") +
                                             " to " + output + (quality ? " -quality" : "");
                    EXPECT_EQ(r.status, 1) << what;
                    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
                    EXPECT_EQ(r.err.rfind("inlayer: " + dir + "/in.jpg: ", 0), 0u) << what << ": " << r.err;
                    EXPECT_NE(r.err.find(d.message), std::string::npos) << what << ": " << r.err;
                    EXPECT_FALSE(fileExists(dir + "/" + output)) << what;
                }
}

}  // namespace
