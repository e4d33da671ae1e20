// jpeg_patch_test.cpp: an overlay blended into a JPEG's own coefficients.
// Input and output are decoded with libjpeg: away from the MCUs the overlay
// touches, the output's pixels are the input's to the last bit; under the
// overlay they are as close to the exact blend of the decoded input as a
// full re-encode with the same tables gets; the file keeps its kind
// (progressive or not), sampling, restart interval, markers and, but for
// the overlay's blocks, its size. Broken files end in one message naming
// the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "imagelib/jpeg/jpeg_huffman_decode.h"
#include "imagelib/jpeg/jpeg_huffman_encode.h"
#include "imagelib/jpeg/jpeg_markers.h"
#include "imagelib/jpeg/jpeg_patch.h"
#include "imagelib/jpeg/jpeg_stream_patch.h"
#include "imagelib/core/stream.h"
#include "tool/blend.h"
#include "tool/jpeg_patch_compositor.h"
#include "tool_runner.h"

namespace {

// GREY22 is grey with sampling factors of 2 x 2, which a scan of one
// component codes block by block all the same; S411 is luma 4 x 1.
enum Sampling { GREY, S444, S422, S420, GREY22, S411 };

int componentsOf(Sampling s) { return s == GREY || s == GREY22 ? 1 : 3; }

// Samples row by row, components interleaved.
struct Picture {
    int cols = 0;
    int rows = 0;
    int components = 3;
    std::vector<unsigned char> samples;
    unsigned char at(int x, int y, int c) const {
        return samples[(static_cast<std::size_t>(y) * cols + x) * components + c];
    }
};

unsigned char clampSample(double v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// A photo-like picture: smooth gradients, a hard edge and some texture, so
// that its blocks carry every kind of coefficient.
Picture makePhoto(int cols, int rows, int components, unsigned seed) {
    Picture p{cols, rows, components, {}};
    std::uint32_t noise = seed;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < components; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double wave = 70 * std::sin(x * (0.05 + 0.02 * c) + y * 0.03);
                const double edge = (x + 2 * y) % 97 < 40 ? 35 : -35;
                p.samples.push_back(clampSample(128 + wave + edge + static_cast<int>(noise >> 28) - 8));
            }
    return p;
}

// A logo unlike the photo: saturated stripes and a bar, so that an overlay
// left out, misplaced or shifted shows at once.
Picture makeLogo(int cols, int rows, int components) {
    Picture p{cols, rows, components, {}};
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool bar = y > rows / 3 && y < rows / 2;
            const bool stripe = (x / 3 + y / 2) % 3 == 0;
            const unsigned char rgb[3] = {static_cast<unsigned char>(bar ? 250 : stripe ? 240 : 20),
                                          static_cast<unsigned char>(bar ? 240 : stripe ? 30 : 200),
                                          static_cast<unsigned char>(bar ? 10 : stripe ? 60 : 90)};
            for (int c = 0; c < components; ++c) p.samples.push_back(components == 1 ? rgb[1] : rgb[c]);
        }
    return p;
}

struct EncodeOptions {
    Sampling sampling = S420;
    int quality = 85;
    bool progressive = false;
    unsigned restartInterval = 0;  // in MCUs
    bool markers = false;          // EXIF, ICC and a comment
    bool optimize = true;          // optimised Huffman tables, else libjpeg's standard ones
    // Changes to the compressor's settings made last (tables, scans).
    std::function<void(jpeg_compress_struct*)> tweak;
};

const std::string EXIF_PAYLOAD = std::string("Exif\0\0MM\0*\0\0\0\x08\0\0", 16);
const std::string ICC_PAYLOAD = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(300, '\x5a');
const std::string COMMENT_PAYLOAD = "made for jpeg_patch_test";

std::string encodeJpeg(const Picture& p, const EncodeOptions& o) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &bytes, &size);
    c.image_width = static_cast<JDIMENSION>(p.cols);
    c.image_height = static_cast<JDIMENSION>(p.rows);
    c.input_components = p.components;
    c.in_color_space = p.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    if (p.components == 3) {
        c.comp_info[0].h_samp_factor = o.sampling == S444 ? 1 : o.sampling == S411 ? 4 : 2;
        c.comp_info[0].v_samp_factor = o.sampling == S420 ? 2 : 1;
    }
    if (o.sampling == GREY22) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    c.optimize_coding = o.optimize;
    c.restart_interval = o.restartInterval;
    if (o.progressive) jpeg_simple_progression(&c);
    if (o.tweak) o.tweak(&c);
    jpeg_start_compress(&c, TRUE);
    if (o.markers) {
        auto put = [&](int code, const std::string& data) {
            jpeg_write_marker(&c, code, reinterpret_cast<const JOCTET*>(data.data()),
                              static_cast<unsigned>(data.size()));
        };
        put(JPEG_APP0 + 1, EXIF_PAYLOAD);
        put(JPEG_APP0 + 2, ICC_PAYLOAD);
        put(JPEG_COM, COMMENT_PAYLOAD);
    }
    std::vector<unsigned char> row(p.samples);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data() + static_cast<std::size_t>(c.next_scanline) * p.cols * p.components;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(bytes), size);
    std::free(bytes);
    return out;
}

struct Decoded {
    Picture picture;
    bool progressive = false;
    unsigned restartInterval = 0;
    int sampling[3][2] = {};
    std::vector<std::pair<int, std::string>> markers;  // APPn and COM in order
};

// A warning while decoding means corrupt data (a symbol coded without a
// code, say), which libjpeg decodes anyway: the test fails.
void failOnWarning(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    ADD_FAILURE() << "libjpeg: " << text;
}

// A libjpeg decompressor reading jpeg, failing the test on a warning.
void startDecompress(jpeg_decompress_struct* c, jpeg_error_mgr* e, const std::string& jpeg) {
    c->err = jpeg_std_error(e);
    e->emit_message = failOnWarning;
    jpeg_create_decompress(c);
    jpeg_mem_src(c, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
}

// libjpeg's default decode, as every JPEG reader here does it.
Decoded decodeJpeg(const std::string& jpeg) {
    Decoded d;
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    startDecompress(&c, &e, jpeg);
    jpeg_save_markers(&c, JPEG_COM, 0xFFFF);
    for (int n = 0; n < 16; ++n) jpeg_save_markers(&c, JPEG_APP0 + n, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    d.progressive = c.progressive_mode != 0;
    d.restartInterval = c.restart_interval;
    for (int ci = 0; ci < c.num_components && ci < 3; ++ci) {
        d.sampling[ci][0] = c.comp_info[ci].h_samp_factor;
        d.sampling[ci][1] = c.comp_info[ci].v_samp_factor;
    }
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
        d.markers.emplace_back(m->marker, std::string(reinterpret_cast<char*>(m->data), m->data_length));
    jpeg_start_decompress(&c);
    d.picture.cols = static_cast<int>(c.output_width);
    d.picture.rows = static_cast<int>(c.output_height);
    d.picture.components = c.output_components;
    d.picture.samples.resize(static_cast<std::size_t>(d.picture.cols) * d.picture.rows * d.picture.components);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = d.picture.samples.data() +
                     static_cast<std::size_t>(c.output_scanline) * d.picture.cols * d.picture.components;
        jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return d;
}

// An overlay as the tool holds it, at maxval 255, with its alpha map or
// none.
struct Overlay {
    Picture logo;
    std::vector<pnm_sample> alpha;  // empty: no alpha map
    float opacity = 1.0f;
};

pnm_pixel pixelOf(const Picture& p, int x, int y) {
    if (p.components == 1) return {p.at(x, y, 0), p.at(x, y, 0), p.at(x, y, 0)};
    return {p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)};
}

// The overlay blended, with the tool's own blend, into a decoded picture:
// what the pixel path gives before it encodes.
Picture exactBlend(const Picture& under, const Overlay& o, int originLeft, int originTop) {
    Picture out = under;
    for (int y = 0; y < o.logo.rows; ++y)
        for (int x = 0; x < o.logo.cols; ++x) {
            const int ux = originLeft + x;
            const int uy = originTop + y;
            if (ux < 0 || uy < 0 || ux >= under.cols || uy >= under.rows) continue;
            pnm_pixel u = pixelOf(under, ux, uy);
            const pnm_pixel v = pixelOf(o.logo, x, y);
            // One pixel as the tool holds it: a byte a sample at maxval 255.
            const unsigned char packed[3] = {static_cast<unsigned char>(v.r), static_cast<unsigned char>(v.g),
                                             static_cast<unsigned char>(v.b)};
            const unsigned char weight =
                o.alpha.empty() ? 0
                                : static_cast<unsigned char>(o.alpha[static_cast<std::size_t>(y) * o.logo.cols + x]);
            const OverlayLayout layout = {3, 1, 1};
            blendSpan(&u, packed, o.alpha.empty() ? nullptr : &weight, 1, &layout, 255, 0, o.opacity);
            const pnm_sample s[3] = {u.r, u.g, u.b};
            for (int c = 0; c < out.components; ++c)
                out.samples[(static_cast<std::size_t>(uy) * out.cols + ux) * out.components + c] =
                    static_cast<unsigned char>(s[c]);
        }
    return out;
}

// The overlay composited onto jpeg by the coefficient path, through files
// as the tool uses it. Fills *patchP with the rectangle that changed.
std::string compositeInPlace(const std::string& jpeg, const Overlay& o, int originLeft, int originTop,
                             jpeg_patch* patchP = nullptr, const std::string& outPath = "", bool whole = false) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.jpg", jpeg);
    const std::string target = outPath.empty() ? dir + "/out.jpg" : outPath;
    std::vector<pnm_pixel> pixels;
    for (int y = 0; y < o.logo.rows; ++y)
        for (int x = 0; x < o.logo.cols; ++x) pixels.push_back(pixelOf(o.logo, x, y));
    std::vector<pnm_pixel*> rows;
    std::vector<pnm_sample*> alphaRows;
    std::vector<pnm_sample> alpha = o.alpha;
    for (int y = 0; y < o.logo.rows; ++y) {
        rows.push_back(pixels.data() + static_cast<std::size_t>(y) * o.logo.cols);
        if (!alpha.empty()) alphaRows.push_back(alpha.data() + static_cast<std::size_t>(y) * o.logo.cols);
    }
    pm_file* in = pm_openr((dir + "/in.jpg").c_str());
    jpeg_patch patch;
    image_header header;
    if (whole)
        jpegpatch_readinit_whole(in, &header, &patch);
    else
        jpegpatch_readinit(in, &header, &patch);
    const bool streamed = patch.streamed;
    pm_file* out = pm_openw(target.c_str());
    // Released however the run ends: an error unwinds through here.
    SamplePlane overlay = {}, alphaPlane = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld(&overlay), alphaHeld(&alphaPlane);
    plane_frompixels(rows.data(), o.logo.cols, o.logo.rows, 255,
                     o.logo.components == 1 ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW, &overlay);
    if (!alpha.empty()) plane_fromsamples(alphaRows.data(), o.logo.cols, o.logo.rows, 255, &alphaPlane);
    compositeJpegPatch(&patch, "underlying.jpg", out, originLeft, originTop, &overlay,
                       alpha.empty() ? nullptr : &alphaPlane, 255, 0, o.opacity);
    if (patchP) {
        patchP->left = patch.left;
        patchP->top = patch.top;
        patchP->width = patch.width;
        patchP->height = patch.height;
        patchP->mcuCols = patch.mcuCols;
        patchP->mcuRows = patch.mcuRows;
        patchP->streamed = streamed;
    }
    pm_close(in);
    pm_close(out);
    return outPath.empty() ? readFile(target) : std::string();
}

// Peak signal to noise ratio of a against b over the rectangle, in dB.
double psnr(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    long count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < a.components; ++c) {
                const double d = static_cast<double>(a.at(x, y, c)) - b.at(x, y, c);
                sum += d * d;
                ++count;
            }
    if (sum == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

// The Huffman table segments of a JPEG, in order.
std::string huffmanTablesOf(const std::string& jpeg) {
    std::string tables;
    for (std::size_t at = 2; at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF;) {
        const int marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length =
            (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
        if (marker == 0xC4) tables += jpeg.substr(at, 2 + length);
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    return tables;
}

struct PatchCase {
    const char* name;
    int cols, rows;
    EncodeOptions options;
    int originLeft, originTop, logoCols, logoRows;
    bool alphaMap;  // a gradient alpha map at opacity 0.7, else opaque
};

std::ostream& operator<<(std::ostream& os, const PatchCase& c) { return os << c.name; }

class JpegPatch : public testing::TestWithParam<PatchCase> {};

TEST_P(JpegPatch, KeepsEveryPixelAwayFromTheOverlayAndBlendsAsAReencodeWould) {
    const PatchCase& c = GetParam();
    const int components = componentsOf(c.options.sampling);
    const Picture photo = makePhoto(c.cols, c.rows, components, 7);
    const std::string input = encodeJpeg(photo, c.options);
    Overlay overlay{makeLogo(c.logoCols, c.logoRows, components), {}, 1.0f};
    if (c.alphaMap) {
        overlay.opacity = 0.7f;
        for (int y = 0; y < c.logoRows; ++y)
            for (int x = 0; x < c.logoCols; ++x) overlay.alpha.push_back(static_cast<pnm_sample>((x * 37 + y * 11) % 256));
    }

    jpeg_patch patch;
    const std::string output = compositeInPlace(input, overlay, c.originLeft, c.originTop, &patch);
    const Decoded before = decodeJpeg(input);
    const Decoded after = decodeJpeg(output);
    ASSERT_EQ(after.picture.cols, c.cols);
    ASSERT_EQ(after.picture.rows, c.rows);
    ASSERT_EQ(after.picture.components, components);

    // The overlay's rectangle on the image, clipped.
    const int x0 = std::max(0, c.originLeft), y0 = std::max(0, c.originTop);
    const int x1 = std::min(c.cols, c.originLeft + c.logoCols), y1 = std::min(c.rows, c.originTop + c.logoRows);
    const bool covers = x0 < x1 && y0 < y1;

    // Nothing outside the changed MCUs and the one pixel beside them that
    // chroma upsampling reaches; so in particular nothing more than one MCU
    // away from the overlay.
    int differ = 0;
    for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.cols; ++x) {
            const bool near = covers && x >= patch.left - 1 && x < patch.left + patch.width + 1 &&
                              y >= patch.top - 1 && y < patch.top + patch.height + 1;
            const bool farFromOverlay = !covers || x < x0 - patch.mcuCols || x >= x1 + patch.mcuCols ||
                                        y < y0 - patch.mcuRows || y >= y1 + patch.mcuRows;
            if (near && !farFromOverlay) continue;
            for (int k = 0; k < components; ++k)
                if (after.picture.at(x, y, k) != before.picture.at(x, y, k)) ++differ;
        }
    EXPECT_EQ(differ, 0) << "samples changed away from the overlay";
    if (covers) {
        EXPECT_LE(patch.left, x0);
        EXPECT_GT(patch.left + patch.mcuCols, x0);
        EXPECT_LE(patch.top, y0);
        EXPECT_GT(patch.top + patch.mcuRows, y0);
        EXPECT_GE(patch.left + patch.width, x1);
        EXPECT_GE(patch.top + patch.height, y1);
    }

    // Under the overlay: as close to the exact blend as a full re-encode of
    // it with the same tables and sampling.
    const Picture exact = exactBlend(before.picture, overlay, c.originLeft, c.originTop);
    const std::string reencoded = encodeJpeg(exact, c.options);
    if (covers) {
        const double ours = psnr(after.picture, exact, x0, y0, x1, y1);
        const double full = psnr(decodeJpeg(reencoded).picture, exact, x0, y0, x1, y1);
        EXPECT_GE(ours, full - 0.5) << "coefficient path " << ours << " dB, full re-encode " << full << " dB";
        RecordProperty("psnr_coefficients_db", std::to_string(ours));
        RecordProperty("psnr_full_reencode_db", std::to_string(full));
        // And the overlay is there: the input alone is far from the blend.
        EXPECT_GT(ours, psnr(before.picture, exact, x0, y0, x1, y1) + 3);
    }

    // The same kind of file, with its markers.
    EXPECT_EQ(after.progressive, c.options.progressive);
    EXPECT_EQ(after.restartInterval, c.options.restartInterval);
    EXPECT_EQ(std::memcmp(after.sampling, before.sampling, sizeof after.sampling), 0);
    EXPECT_EQ(after.markers, before.markers);

    // Its size: the input's, plus what the overlay's blocks add, as two
    // re-encodes with and without it tell, plus what the Huffman table
    // segments grew by (a streamed file's tables gain a code for every
    // symbol a changed block may need: a hundred bytes or two, which in so
    // small a file are more than the data's 2%).
    const double logoBytes = static_cast<double>(reencoded.size()) - encodeJpeg(before.picture, c.options).size();
    const double tableBytes =
        static_cast<double>(huffmanTablesOf(output).size()) - static_cast<double>(huffmanTablesOf(input).size());
    RecordProperty("bytes_in_out_logo",
                   std::to_string(input.size()) + " " + std::to_string(output.size()) + " " + std::to_string(logoBytes));
    EXPECT_LE(static_cast<double>(output.size()),
              1.02 * input.size() + std::max(0.0, logoBytes) + std::max(0.0, tableBytes))
        << "input " << input.size() << " bytes, output " << output.size() << ", overlay's blocks " << logoBytes
        << ", tables " << tableBytes;
}

EncodeOptions opts(Sampling s, bool progressive = false, unsigned restart = 0, bool markers = false,
                   bool optimize = true) {
    EncodeOptions o;
    o.optimize = optimize;
    o.sampling = s;
    o.progressive = progressive;
    o.restartInterval = restart;
    o.markers = markers;
    return o;
}

// Image sizes are not multiples of the MCU, so the right and bottom MCUs
// are partial.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegPatch,
    testing::Values(
        PatchCase{"grey_part_of_an_MCU", 203, 149, opts(GREY), 21, 13, 3, 5, false},
        PatchCase{"s444_part_of_an_MCU", 203, 149, opts(S444), 21, 13, 3, 5, false},
        PatchCase{"s422_part_of_an_MCU", 203, 149, opts(S422), 21, 13, 3, 5, false},
        PatchCase{"s420_part_of_an_MCU", 203, 149, opts(S420), 21, 13, 3, 5, false},
        PatchCase{"s420_logo_in_the_middle", 203, 149, opts(S420), 57, 41, 61, 37, false},
        PatchCase{"s422_alpha_map", 203, 149, opts(S422), 57, 41, 61, 37, true},
        PatchCase{"grey_alpha_map", 203, 149, opts(GREY), 57, 41, 61, 37, true},
        PatchCase{"s420_progressive", 203, 149, opts(S420, true), 57, 41, 61, 37, false},
        PatchCase{"s444_progressive", 203, 149, opts(S444, true), 100, 90, 40, 40, true},
        PatchCase{"grey_progressive", 203, 149, opts(GREY, true), 100, 90, 40, 40, false},
        PatchCase{"s420_restart_markers", 203, 149, opts(S420, false, 3), 57, 41, 61, 37, false},
        PatchCase{"s422_progressive_restart_markers", 203, 149, opts(S422, true, 2), 57, 41, 61, 37, false},
        PatchCase{"s420_standard_tables", 203, 149, opts(S420, false, 0, false, false), 57, 41, 61, 37, false},
        PatchCase{"grey_standard_tables_restart_markers", 203, 149, opts(GREY, false, 5, false, false), 57, 41, 61,
                  37, true},
        PatchCase{"s420_exif_icc_comment", 203, 149, opts(S420, false, 0, true), 57, 41, 61, 37, false},
        PatchCase{"s420_bottom_right_corner", 203, 149, opts(S420), 150, 110, 53, 39, false},
        PatchCase{"s420_clipped_left", 203, 149, opts(S420), -20, 50, 45, 30, false},
        PatchCase{"s420_clipped_top", 203, 149, opts(S420), 50, -20, 45, 30, false},
        PatchCase{"s420_clipped_right", 203, 149, opts(S420), 180, 50, 45, 30, false},
        PatchCase{"s420_clipped_bottom", 203, 149, opts(S420), 50, 130, 45, 30, false},
        PatchCase{"s422_clipped_at_every_edge", 203, 149, opts(S422), -9, -5, 230, 170, true},
        PatchCase{"s420_covering_the_whole_image", 203, 149, opts(S420), 0, 0, 203, 149, false},
        PatchCase{"grey_covering_the_whole_image", 203, 149, opts(GREY), 0, 0, 203, 149, false},
        PatchCase{"s420_outside_the_image", 203, 149, opts(S420), 203, 0, 40, 40, false},
        PatchCase{"s420_one_pixel_in_the_last_partial_MCU", 203, 149, opts(S420), 202, 148, 1, 1, false}),
    [](const testing::TestParamInfo<PatchCase>& info) { return std::string(info.param.name); });

// The rectangle's pixels as the engine hands them out are libjpeg's own
// decode of the whole image, to the last bit, also next to the
// rectangle's edges where chroma upsampling looks beyond it; and rows
// written back unchanged change nothing but the rectangle's generation.
struct DecodeCase {
    const char* name;
    EncodeOptions options;
    int left, top, cols, rows;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class JpegPatchDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(JpegPatchDecode, HandsOutLibjpegsOwnPixels) {
    const DecodeCase& c = GetParam();
    const int components = componentsOf(c.options.sampling);
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, components, 11), c.options);
    const Picture full = decodeJpeg(jpeg).picture;
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.jpg", jpeg + "NEXT");
    pm_file* in = pm_openr((dir + "/in.jpg").c_str());
    jpeg_patch patch;
    image_header header;
    jpegpatch_readinit(in, &header, &patch);
    EXPECT_EQ(header.container, IMAGE_CONTAINER_JPEG);
    EXPECT_EQ(header.cols, 203);
    EXPECT_EQ(header.rows, 149);
    EXPECT_EQ(header.format, components == 1 ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW);
    pm_file* out = pm_openw((dir + "/out.jpg").c_str());
    jpegpatch_begin(&patch, out, c.left, c.top, c.cols, c.rows);
    std::vector<pnm_pixel> row(static_cast<std::size_t>(patch.width));
    int differ = 0;
    for (int r = 0; r < patch.height; ++r) {
        jpegpatch_readrow(&patch, row.data());
        for (int x = 0; x < patch.width; ++x) {
            const pnm_pixel want = pixelOf(full, patch.left + x, patch.top + r);
            if (row[x].r != want.r || row[x].g != want.g || row[x].b != want.b) ++differ;
        }
        jpegpatch_writerow(&patch, row.data());
    }
    EXPECT_EQ(differ, 0);
    // What the file carries besides its pixels, as image.h promises it.
    const image_metadata* meta = image_metadataof(in);
    if (c.options.markers) {
        EXPECT_EQ(std::string(meta->exif.begin(), meta->exif.end()), EXIF_PAYLOAD.substr(6));
        EXPECT_EQ(std::string(meta->icc.begin(), meta->icc.end()), ICC_PAYLOAD.substr(14));
        ASSERT_EQ(meta->jpegMarkers.size(), 4u);  // JFIF kept, first
        EXPECT_EQ(meta->jpegMarkers[0].code, JPEG_APP0);
        EXPECT_EQ(meta->jpegMarkers[3].code, JPEG_COM);
    }
    EXPECT_EQ(meta->jpegSampling[0][0], c.options.sampling == S422 || c.options.sampling == S420 ? 2 : 1);
    jpegpatch_finish(&patch);
    pm_close(out);
    const Picture after = decodeJpeg(readFile(dir + "/out.jpg")).picture;
    const double quality = psnr(after, full, patch.left, patch.top, patch.left + patch.width, patch.top + patch.height);
    EXPECT_GT(quality, 35.0);
    // Not one byte past the end of image was taken: what follows is there.
    char next[5] = {};
    EXPECT_EQ(stream_read(in, next, 4), 4u);
    EXPECT_STREQ(next, "NEXT");
    pm_close(in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegPatchDecode,
    testing::Values(DecodeCase{"grey", opts(GREY), 30, 20, 50, 40}, DecodeCase{"s444", opts(S444), 30, 20, 50, 40},
                    DecodeCase{"s422", opts(S422), 30, 20, 50, 40}, DecodeCase{"s420", opts(S420), 30, 20, 50, 40},
                    DecodeCase{"s420_progressive", opts(S420, true), 30, 20, 50, 40},
                    DecodeCase{"s420_markers", opts(S420, false, 0, true), 30, 20, 50, 40},
                    DecodeCase{"s420_top_left", opts(S420), 0, 0, 17, 17},
                    DecodeCase{"s422_bottom_right", opts(S422), 180, 130, 23, 19},
                    DecodeCase{"s420_whole_image", opts(S420), 0, 0, 203, 149},
                    DecodeCase{"s420_one_MCU_wide_column", opts(S420), 16, 0, 16, 149}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A baseline file keeps the Huffman tables it came with when they code the
// changed blocks (libjpeg's standard ones always do), and gets new ones
// when they do not: a smooth picture's optimised tables lack the symbols
// of a noisy logo. Both decode without a warning.
TEST(JpegPatchTables, KeptWhenTheyCodeTheChangedBlocksAndRemadeWhenNot) {
    const Picture photo = makePhoto(203, 149, 3, 21);
    Overlay logo{makeLogo(61, 37, 3), {}, 1.0f};

    const std::string standard = encodeJpeg(photo, opts(S420, false, 0, false, false));
    const std::string kept = compositeInPlace(standard, logo, 57, 41);
    EXPECT_EQ(huffmanTablesOf(kept), huffmanTablesOf(standard));
    EXPECT_EQ(decodeJpeg(kept).picture.cols, 203);

    Picture flat{203, 149, 3, std::vector<unsigned char>(203u * 149u * 3u, 120)};
    const std::string smooth = encodeJpeg(flat, opts(S420));
    const std::string remade = compositeInPlace(smooth, logo, 57, 41);
    EXPECT_NE(huffmanTablesOf(remade), huffmanTablesOf(smooth));
    const Picture after = decodeJpeg(remade).picture;
    EXPECT_EQ(after.at(0, 0, 0), decodeJpeg(smooth).picture.at(0, 0, 0));

    // Only DC differences are new: a bright block in a flat dark picture,
    // whose tables know no DC difference but 0, into the block and out of
    // it again.
    Picture dark{64, 16, 1, std::vector<unsigned char>(64u * 16u, 0)};
    const std::string darkJpeg = encodeJpeg(dark, opts(GREY));
    Overlay white{Picture{8, 8, 1, std::vector<unsigned char>(64, 255)}, {}, 1.0f};
    const std::string brightened = compositeInPlace(darkJpeg, white, 24, 0);
    const Picture b = decodeJpeg(brightened).picture;
    EXPECT_EQ(b.at(28, 4, 0), 255);
    EXPECT_EQ(b.at(36, 4, 0), 0);
    EXPECT_EQ(b.at(20, 4, 0), 0);
}

// --- Through the tool -------------------------------------------------------

std::string ppmOf(const Picture& p) {
    return encodeImage(p.components == 1 ? 5 : 6, p.cols, p.rows, 255,
                       std::vector<unsigned>(p.samples.begin(), p.samples.end()));
}

// The tool takes the coefficient path for a JPEG, to the same bytes as the
// engine in this process, from files and from a stream of two images.
TEST(JpegPatchTool, WritesWhatTheEngineWrites) {
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, 3, 5), opts(S420, true, 0, true));
    const Picture logo = makeLogo(40, 30, 3);
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.jpg", jpeg);
    writeFile(dir + "/logo.ppm", ppmOf(logo));

    const ToolResult files = runTool({"-opacity", "0.5", "-align", "RIGHT", "-valign", "BOTTOM", dir + "/logo.ppm",
                                      dir + "/in.jpg", dir + "/out.jpg"});
    ASSERT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.err, "");
    Overlay half{logo, {}, 0.5f};
    EXPECT_EQ(readFile(dir + "/out.jpg"), compositeInPlace(jpeg, half, 203 - 40, 149 - 30));

    const ToolResult stream = runTool({"-xoff", "33", "-yoff", "17", "-", "-"}, ppmOf(logo) + jpeg);
    ASSERT_EQ(stream.status, 0) << stream.err;
    Overlay opaque{logo, {}, 1.0f};
    EXPECT_EQ(stream.out, compositeInPlace(jpeg, opaque, 33, 17));
}

TEST(JpegPatchTool, ATruncatedJpegIsOneLineNamingIt) {
    const std::string jpeg = encodeJpeg(makePhoto(64, 48, 3, 5), opts(S420));
    const std::string dir = makeTempDir();
    writeFile(dir + "/photo.jpg", jpeg.substr(0, jpeg.size() / 2));
    writeFile(dir + "/logo.ppm", ppmOf(makeLogo(8, 8, 3)));
    const ToolResult r = runTool({dir + "/logo.ppm", dir + "/photo.jpg", dir + "/out.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "inlayer: " + dir + "/photo.jpg: premature end of JPEG data\n");
    EXPECT_FALSE(fileExists(dir + "/out.jpg"));
}

// A colour logo cannot go into a grey JPEG's coefficients: the refusal names
// the photo, which in a batch is the one to look at; with -quality the photo
// is encoded anew, in colour.
TEST(JpegPatchTool, AColourLogoOnAGreyJpegIsRefusedNamingThePhoto) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/grey.jpg", encodeJpeg(makePhoto(64, 48, 1, 5), opts(GREY)));
    writeFile(dir + "/logo.ppm", ppmOf(makeLogo(8, 8, 3)));
    const ToolResult r = runTool({dir + "/logo.ppm", dir + "/grey.jpg", dir + "/out.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "inlayer: " + dir +
                         "/grey.jpg: a colour overlay cannot be blended into this grey JPEG without re-encoding it in "
                         "colour: give -quality\n");
    EXPECT_FALSE(fileExists(dir + "/out.jpg"));
    const ToolResult encoded = runTool({"-quality", "90", dir + "/logo.ppm", dir + "/grey.jpg", dir + "/out.jpg"});
    EXPECT_EQ(encoded.status, 0) << encoded.err;
}

// A progressive photo whose coefficients take 1.5 MiB is held whole, in
// place or decoded: refused under -ramlimit 1, in one line that names the
// limit, and composited under -ramlimit 2, where libjpeg's own count of its
// arrays (given the same limit) must let it pass too.
TEST(JpegPatchTool, RamlimitBoundsAnImageHeldWholeAndRaisesIt) {
    const std::string jpeg = encodeJpeg(makePhoto(512, 512, 3, 9), opts(S444, true));
    const std::string dir = makeTempDir();
    writeFile(dir + "/photo.jpg", jpeg);
    writeFile(dir + "/logo.ppm", ppmOf(makeLogo(40, 30, 3)));
    const struct {
        const char* output;
        const char* what;
    } paths[] = {{"out.jpg", "progressive JPEG image changed in place"}, {"out.png", "progressive JPEG image"}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.output);
        const std::string out = dir + "/" + path.output;
        const ToolResult refused = runTool({"-ramlimit", "1", dir + "/logo.ppm", dir + "/photo.jpg", out});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "inlayer: " + dir + "/photo.jpg: the " + path.what +
                                   " of 512 x 512 pixels would be held whole in 2 MiB, more than the limit of 1 MiB "
                                   "(-ramlimit raises it)\n");
        EXPECT_FALSE(fileExists(out));
        for (const char* limit : {"2", "1024"}) {
            const ToolResult passed = runTool({"-ramlimit", limit, dir + "/logo.ppm", dir + "/photo.jpg", out});
            EXPECT_EQ(passed.status, 0) << limit << ": " << passed.err;
            EXPECT_TRUE(fileExists(out));
        }
    }
}

// A grey progressive photo of 1024 x 1024 has exactly 2 MiB of coefficients:
// within -ramlimit 2 by our count, but libjpeg, given the same limit, counts
// its other buffers too and finds no room. Its refusal is the same line.
TEST(JpegPatchTool, LibjpegKeepsToTheSameLimit) {
    const std::string jpeg = encodeJpeg(makePhoto(1024, 1024, 1, 9), opts(GREY, true));
    const std::string dir = makeTempDir();
    writeFile(dir + "/photo.jpg", jpeg);
    writeFile(dir + "/logo.pgm", encodeImage(5, 1, 1, 255, {7}));
    for (const char* output : {"out.jpg", "out.png"}) {
        const std::string out = dir + "/" + output;
        const ToolResult r = runTool({"-ramlimit", "2", dir + "/logo.pgm", dir + "/photo.jpg", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("photo.jpg: the progressive JPEG image"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" of 1024 x 1024 pixels would be held whole in more than the limit of 2 MiB "
                             "(-ramlimit raises it)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fileExists(out));
    }
}

// libjpeg reads a memory limit from the environment (JPEGMEM, in kB) when
// each of its objects is created; the tool reads no environment, and gives
// every object its own limit, so a tiny JPEGMEM changes nothing.
TEST(JpegPatchTool, TheJpegmemVariableChangesNothing) {
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, 3, 5), opts(S420, true));
    const std::string dir = makeTempDir();
    writeFile(dir + "/photo.jpg", jpeg);
    writeFile(dir + "/logo.ppm", ppmOf(makeLogo(40, 30, 3)));
    for (const char* output : {"out.jpg", "out.png"}) {
        const std::vector<std::string> args = {dir + "/logo.ppm", dir + "/photo.jpg", dir + "/" + output};
        const ToolResult plain = runTool(args);
        const std::string expected = readFile(dir + "/" + output);
        ::setenv("JPEGMEM", "1", 1);
        const ToolResult limited = runTool(args);
        ::unsetenv("JPEGMEM");
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(limited.status, 0) << output << ": " << limited.err;
        EXPECT_EQ(readFile(dir + "/" + output), expected) << output;
    }
}

// ImageMagick, reading input and output with its own JPEG reader, finds
// them identical away from the overlay.
TEST(JpegPatchTool, ImageMagickSeesThePhotoUntouched) {
    if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, 3, 9), opts(S422));
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.jpg", jpeg);
    writeFile(dir + "/logo.ppm", ppmOf(makeLogo(30, 20, 3)));
    const ToolResult r = runTool({"-xoff", "100", "-yoff", "60", dir + "/logo.ppm", dir + "/in.jpg", dir + "/out.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::system(("convert " + dir + "/in.jpg " + dir + "/in.ppm && convert " + dir + "/out.jpg " + dir +
                           "/out.ppm")
                              .c_str()),
              0);
    DecodedImage before, after;
    ASSERT_TRUE(decodeImage(readFile(dir + "/in.ppm"), &before));
    ASSERT_TRUE(decodeImage(readFile(dir + "/out.ppm"), &after));
    ASSERT_EQ(before.samples.size(), after.samples.size());
    int differ = 0, inside = 0;
    for (int y = 0; y < 149; ++y)
        for (int x = 0; x < 203; ++x) {
            const bool far = x < 100 - 16 || x >= 130 + 16 || y < 60 - 8 || y >= 80 + 8;
            for (int k = 0; k < 3; ++k) {
                const std::size_t i = (static_cast<std::size_t>(y) * 203 + x) * 3 + k;
                if (far && before.samples[i] != after.samples[i]) ++differ;
                if (!far && before.samples[i] != after.samples[i]) ++inside;
            }
        }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(inside, 0);
}

// --- Broken input ------------------------------------------------------------

struct ErrorExit {};
[[noreturn]] void throwOnError() { throw ErrorExit{}; }

// What a run on jpeg writes to standard error when pm_error ends it, run in
// this process with an exit handler that throws, so that what the engine
// holds is released on the way out (the sanitizer build checks it).
std::string errorOf(const std::string& jpeg, const std::string& outPath = "") {
    pm_setexithandler(throwOnError);
    testing::internal::CaptureStderr();
    bool failed = false;
    try {
        Overlay overlay{makeLogo(20, 20, 3), {}, 1.0f};
        compositeInPlace(jpeg, overlay, 10, 10, nullptr, outPath);
    } catch (const ErrorExit&) {
        failed = true;
    }
    std::string err = testing::internal::GetCapturedStderr();
    pm_resetstate();
    pm_setexithandler(nullptr);
    EXPECT_TRUE(failed);
    return err;
}

struct BrokenCase {
    const char* name;
    std::string (*damage)(const std::string& jpeg);
    const char* message;  // after "inlayer: <dir>/in.jpg: "
};

std::ostream& operator<<(std::ostream& os, const BrokenCase& c) { return os << c.name; }

// Where the first scan's entropy-coded data starts.
std::size_t scanData(const std::string& jpeg) {
    std::size_t sos = jpeg.find("\xFF\xDA");
    return sos + 2 + ((static_cast<unsigned char>(jpeg[sos + 2]) << 8) | static_cast<unsigned char>(jpeg[sos + 3]));
}

class BrokenJpeg : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenJpeg, EndsInOneLineNamingTheFile) {
    const std::string jpeg = encodeJpeg(makePhoto(96, 64, 3, 3), opts(S420));
    const std::string err = errorOf(GetParam().damage(jpeg));
    EXPECT_NE(err.find("in.jpg: " + std::string(GetParam().message) + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.rfind("inlayer: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenJpeg,
    testing::Values(
        BrokenCase{"truncated_in_the_header", [](const std::string& j) { return j.substr(0, 30); },
                   "premature end of JPEG data"},
        BrokenCase{"truncated_in_the_scan", [](const std::string& j) { return j.substr(0, scanData(j) + 200); },
                   "premature end of JPEG data"},
        BrokenCase{"end_of_image_missing", [](const std::string& j) { return j.substr(0, j.size() - 2); },
                   "premature end of JPEG data"},
        BrokenCase{"end_of_image_inside_the_scan",
                   [](const std::string& j) {
                       std::string d = j;
                       d[scanData(j) + 100] = '\xFF';
                       d[scanData(j) + 101] = '\xD9';
                       return d;
                   },
                   "corrupt JPEG data: premature end of data segment"},
        BrokenCase{"zero_in_a_quantization_table",
                   [](const std::string& j) {
                       std::string d = j;
                       d[j.find("\xFF\xDB") + 5 + 9] = '\0';  // the table's tenth entry
                       return d;
                   },
                   "corrupt JPEG data: a quantization table holds a zero"},
        BrokenCase{"no_start_of_image",
                   [](const std::string& j) {
                       std::string d = j;
                       d[0] = '\0';
                       return d;
                   },
                   "not a JPEG file: starts with 0x00 0xd8"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// --- The streamed path against the whole-image path -------------------------

// Every coefficient of a JPEG as libjpeg reads it: for each component, its
// blocks inside the image, row by row.
struct Coefficients {
    std::vector<std::vector<JCOEF>> planes;
    std::vector<int> blocksWide, blocksHigh;
};

Coefficients coefficientsOf(const std::string& jpeg) {
    Coefficients out;
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    startDecompress(&c, &e, jpeg);
    jpeg_read_header(&c, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&c);
    for (int ci = 0; ci < c.num_components; ++ci) {
        const jpeg_component_info* comp = &c.comp_info[ci];
        std::vector<JCOEF> plane;
        for (JDIMENSION by = 0; by < comp->height_in_blocks; ++by) {
            JBLOCKARRAY row =
                (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), arrays[ci], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp->width_in_blocks; ++bx)
                plane.insert(plane.end(), row[0][bx], row[0][bx] + DCTSIZE2);
        }
        out.planes.push_back(std::move(plane));
        out.blocksWide.push_back(static_cast<int>(comp->width_in_blocks));
        out.blocksHigh.push_back(static_cast<int>(comp->height_in_blocks));
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return out;
}

// A case of the same shape as JpegPatchDecode's: here the rectangle is the
// overlay's, at its origin.
using StreamCase = DecodeCase;

class JpegStream : public testing::TestWithParam<StreamCase> {};

// A baseline file streamed through our own Huffman decoder and encoder
// comes out with every coefficient libjpeg's whole-image path gives it:
// the input's outside the rectangle, the same re-encode inside. Its size
// stays that path's but for what the Huffman tables grow by.
TEST_P(JpegStream, CodesEveryCoefficientAsTheWholeImagePathDoes) {
    const StreamCase& c = GetParam();
    const int components = componentsOf(c.options.sampling);
    const std::string input = encodeJpeg(makePhoto(203, 149, components, 17), c.options);
    Overlay overlay{makeLogo(c.cols, c.rows, components), {}, 0.8f};
    for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.cols; ++x) overlay.alpha.push_back(static_cast<pnm_sample>((x * 29 + y * 13) % 256));

    jpeg_patch streamedPatch, wholePatch;
    const std::string streamed = compositeInPlace(input, overlay, c.left, c.top, &streamedPatch);
    const std::string whole = compositeInPlace(input, overlay, c.left, c.top, &wholePatch, "", true);
    EXPECT_TRUE(streamedPatch.streamed);
    EXPECT_FALSE(wholePatch.streamed);
    EXPECT_EQ(streamedPatch.left, wholePatch.left);
    EXPECT_EQ(streamedPatch.width, wholePatch.width);

    const Coefficients a = coefficientsOf(streamed);
    const Coefficients b = coefficientsOf(whole);
    ASSERT_EQ(a.planes.size(), b.planes.size());
    for (std::size_t ci = 0; ci < a.planes.size(); ++ci) {
        ASSERT_EQ(a.blocksWide[ci], b.blocksWide[ci]);
        ASSERT_EQ(a.blocksHigh[ci], b.blocksHigh[ci]);
        int differ = 0, first = -1;
        for (std::size_t i = 0; i < a.planes[ci].size(); ++i)
            if (a.planes[ci][i] != b.planes[ci][i]) {
                if (first < 0) first = static_cast<int>(i / DCTSIZE2);
                ++differ;
            }
        EXPECT_EQ(differ, 0) << "component " << ci << ", first block " << first % a.blocksWide[ci] << ", "
                             << first / a.blocksWide[ci];
    }
    EXPECT_EQ(decodeJpeg(streamed).markers, decodeJpeg(input).markers);
    EXPECT_EQ(decodeJpeg(streamed).restartInterval, c.options.restartInterval);

    const double tableBytes =
        static_cast<double>(huffmanTablesOf(streamed).size()) - static_cast<double>(huffmanTablesOf(whole).size());
    EXPECT_LE(static_cast<double>(streamed.size()), 1.02 * whole.size() + std::max(0.0, tableBytes))
        << "streamed " << streamed.size() << " bytes, whole " << whole.size() << ", tables " << tableBytes;
}

EncodeOptions withRestarts(Sampling s, unsigned interval, bool optimize = true) {
    EncodeOptions o = opts(s, false, interval);
    o.optimize = optimize;
    return o;
}

// Sampling kinds, restart intervals (one MCU, a few, some that do not
// divide a row), optimised and standard tables, and overlays inside one
// MCU, across MCU edges, clipped at each edge, over the whole image, and
// nowhere; the photo's size is no multiple of any MCU.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegStream,
    testing::Values(
        StreamCase{"grey_inside_one_MCU", opts(GREY), 21, 13, 3, 5},
        StreamCase{"s444_inside_one_MCU", opts(S444), 21, 13, 3, 5},
        StreamCase{"s422_inside_one_MCU", opts(S422), 21, 13, 3, 5},
        StreamCase{"s420_inside_one_MCU", opts(S420), 21, 13, 3, 5},
        StreamCase{"grey22_across_MCUs", opts(GREY22), 57, 41, 61, 37},
        StreamCase{"s411_across_MCUs", opts(S411), 57, 41, 61, 37},
        StreamCase{"grey_across_MCUs", opts(GREY), 57, 41, 61, 37},
        StreamCase{"s444_across_MCUs", opts(S444), 57, 41, 61, 37},
        StreamCase{"s422_across_MCUs", opts(S422), 57, 41, 61, 37},
        StreamCase{"s420_across_MCUs", opts(S420), 57, 41, 61, 37},
        StreamCase{"s420_restart_every_MCU", withRestarts(S420, 1), 57, 41, 61, 37},
        StreamCase{"s420_restart_3", withRestarts(S420, 3), 57, 41, 61, 37},
        StreamCase{"s422_restart_7_standard_tables", withRestarts(S422, 7, false), 57, 41, 61, 37},
        StreamCase{"grey_restart_5_standard_tables", withRestarts(GREY, 5, false), 57, 41, 61, 37},
        StreamCase{"s444_restart_2_standard_tables", withRestarts(S444, 2, false), 100, 90, 40, 40},
        StreamCase{"s420_restart_13_a_row", withRestarts(S420, 13), 30, 60, 20, 20},
        StreamCase{"s420_standard_tables", opts(S420, false, 0, false, false), 57, 41, 61, 37},
        StreamCase{"grey22_standard_tables", opts(GREY22, false, 0, false, false), 57, 41, 61, 37},
        StreamCase{"s411_standard_tables_restart_4", withRestarts(S411, 4, false), 57, 41, 61, 37},
        StreamCase{"s420_markers", opts(S420, false, 0, true), 57, 41, 61, 37},
        StreamCase{"s420_clipped_left", opts(S420), -20, 50, 45, 30},
        StreamCase{"s420_clipped_top", opts(S420), 50, -20, 45, 30},
        StreamCase{"s420_clipped_right", withRestarts(S420, 3, false), 180, 50, 45, 30},
        StreamCase{"s420_clipped_bottom", withRestarts(S420, 3), 50, 130, 45, 30},
        StreamCase{"s444_top_rows_standard_tables", opts(S444, false, 0, false, false), 40, 0, 30, 10},
        StreamCase{"s420_bottom_right", opts(S420, false, 0, false, false), 150, 110, 53, 39},
        StreamCase{"s420_whole_image", opts(S420), 0, 0, 203, 149},
        StreamCase{"grey_whole_image_standard_tables", opts(GREY, false, 0, false, false), -5, -5, 220, 160},
        StreamCase{"s420_nowhere", opts(S420), 203, 0, 40, 40},
        StreamCase{"s422_nowhere_standard_tables_restart_2", withRestarts(S422, 2, false), 0, -50, 40, 40}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// --- The walk of rows whose bits are copied ---------------------------------

struct WalkCase {
    const char* name;
    EncodeOptions options;
};

std::ostream& operator<<(std::ostream& os, const WalkCase& c) { return os << c.name; }

class JpegWalk : public testing::TestWithParam<WalkCase> {};

// The walk that keeps no coefficient (several symbols to a probe, a
// block's DC and first AC symbols in one) ends every row at the bit where
// the decoder ends it, with the same DC predictions: blocks that end on
// their 63rd coefficient with no end of block, runs of zeros, short codes
// and long ones, restart intervals, one component and three.
TEST_P(JpegWalk, EndsEveryRowWhereTheDecoderDoes) {
    const WalkCase& c = GetParam();
    const int components = componentsOf(c.options.sampling);
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.jpg", encodeJpeg(makePhoto(203, 149, components, 41), c.options));
    pm_file* in[2] = {pm_openr((dir + "/in.jpg").c_str()), pm_openr((dir + "/in.jpg").c_str())};
    jpeg_frame frame[2];
    std::vector<std::uint8_t> consumed;
    auto decoders = std::make_unique<jpeg_scandecoder[]>(2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(jpegmarkers_readheader(in[i], &frame[i], &consumed));
        jpegdecode_start(&decoders[i], in[i], &frame[i]);
        jpegdecode_capture(&decoders[i], true);
    }
    jpeg_scandecoder* decoder = &decoders[0];
    jpeg_scandecoder* walker = &decoders[1];
    std::vector<std::int16_t> rows[3];
    std::int16_t* at[3] = {};
    for (int ci = 0; ci < frame[0].components; ++ci) {
        rows[ci].resize(static_cast<std::size_t>(frame[0].comp[ci].v) * frame[0].comp[ci].stride * 64);
        at[ci] = rows[ci].data();
    }
    for (int r = 0; r < frame[0].mcuRows; ++r) {
        jpegdecode_row(decoder, at);
        jpegdecode_skiprow(walker);
        ASSERT_EQ(jpegdecode_capturedbits(walker), jpegdecode_capturedbits(decoder)) << "row " << r;
        for (int ci = 0; ci < frame[0].components; ++ci)
            ASSERT_EQ(walker->predictor[ci], decoder->predictor[ci]) << "row " << r << ", component " << ci;
        ASSERT_EQ(walker->untilRestart, decoder->untilRestart) << "row " << r;
    }
    std::vector<jpeg_markerseg> trailing;
    jpegdecode_finish(decoder, &trailing);
    jpegdecode_finish(walker, &trailing);
    pm_close(in[0]);
    pm_close(in[1]);
}

EncodeOptions atQuality(EncodeOptions o, int quality) {
    o.quality = quality;
    return o;
}

// Quality 100 leaves the photo's noise in most coefficients (blocks full to
// the 63rd, long codes, value bits past a probe's window); quality 20 with
// optimised tables codes short (an end of block of a bit or two, several
// blocks to a probe's window).
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegWalk,
    testing::Values(WalkCase{"s420_quality_100", atQuality(opts(S420), 100)},
                    WalkCase{"s444_quality_100_standard_tables", atQuality(opts(S444, false, 0, false, false), 100)},
                    WalkCase{"grey_quality_100", atQuality(opts(GREY), 100)},
                    WalkCase{"s420_quality_85", opts(S420)},
                    WalkCase{"s422_quality_85_restart_3", withRestarts(S422, 3)},
                    WalkCase{"s420_quality_20", atQuality(opts(S420), 20)},
                    WalkCase{"grey22_quality_20_restart_every_block", atQuality(withRestarts(GREY22, 1), 20)},
                    WalkCase{"s411_quality_5_standard_tables", atQuality(opts(S411, false, 0, false, false), 5)}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// APPn and COM markers between the scan and the end of image are kept,
// after the scan.
TEST(JpegStream, KeepsAMarkerAfterTheScan) {
    const std::string jpeg = encodeJpeg(makePhoto(64, 96, 3, 5), opts(S420));
    const std::string late = std::string("\xFF\xFE\x00\x07", 4) + "later";
    const std::string input = jpeg.substr(0, jpeg.size() - 2) + late + "\xFF\xD9";
    Overlay overlay{makeLogo(8, 8, 3), {}, 1.0f};
    const std::string out = compositeInPlace(input, overlay, 20, 70);
    EXPECT_EQ(out.substr(out.size() - 2 - late.size()), late + "\xFF\xD9");
    EXPECT_EQ(coefficientsOf(out).planes.size(), 3u);
}

// A table is (length, code) for each symbol it codes.
std::map<int, std::pair<int, unsigned>> codesOf(const jpeg_huffspec& t) {
    std::map<int, std::pair<int, unsigned>> codes;
    unsigned code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < t.bits[l]; ++i, ++code) codes[t.values[k++]] = {l, code};
        code <<= 1;
    }
    return codes;
}

bool possibleSymbol(int s, bool dc) {
    return dc ? s <= 11 : s == 0x00 || s == 0xF0 || ((s & 15) >= 1 && (s & 15) <= 10);
}

jpeg_huffspec specOf(const std::vector<int>& bits, const std::vector<int>& values) {
    jpeg_huffspec t;
    t.defined = true;
    for (std::size_t l = 0; l < bits.size(); ++l) t.bits[l + 1] = static_cast<std::uint8_t>(bits[l]);
    for (std::size_t i = 0; i < values.size(); ++i) t.values[i] = static_cast<std::uint8_t>(values[i]);
    t.count = static_cast<int>(values.size());
    return t;
}

struct TableCase {
    const char* name;
    jpeg_huffspec given;
    bool dc;
    bool keepsCodes;  // every code the given table had stays as it was
};

std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << c.name; }

jpeg_huffspec standardTable(bool dc, int slot) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    const JHUFF_TBL* t = dc ? c.dc_huff_tbl_ptrs[slot] : c.ac_huff_tbl_ptrs[slot];
    std::vector<int> bits(t->bits + 1, t->bits + 17), values;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < t->bits[l]; ++i) values.push_back(t->huffval[values.size()]);
    jpeg_destroy_compress(&c);
    return specOf(bits, values);
}

jpeg_huffspec repeatedAcTable() {
    std::vector<int> values;
    for (int s = 0; s < 256; ++s)
        if (possibleSymbol(s, false) && s != 0xFA) values.push_back(s);
    const int kept = static_cast<int>(values.size());
    for (int i = 0; values.size() < 256; ++i) values.push_back(values[static_cast<std::size_t>(i)]);
    return specOf({0, 0, 0, 0, 0, 0, 0, kept, 256 - kept}, values);
}

jpeg_huffspec impossibleAcTable() {
    std::vector<int> values;
    for (int s = 0; s < 256; ++s)
        if (!possibleSymbol(s, false)) values.push_back(s);
    return specOf({0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(values.size())}, values);
}

class JpegStreamTables : public testing::TestWithParam<TableCase> {};

// Whatever table a file comes with, the output's codes every symbol a
// changed block may need and every one the file's coded, has no code of
// all ones and none longer than 16 bits, and keeps every old code when it
// says so.
TEST_P(JpegStreamTables, CodeEverySymbolABlockMayNeed) {
    const TableCase& c = GetParam();
    jpeg_huffspec chosen;
    EXPECT_EQ(jpegencode_choosetable(&c.given, c.dc, &chosen), c.keepsCodes);
    const auto before = codesOf(c.given);
    const auto after = codesOf(chosen);
    for (int s = 0; s < 256; ++s) {
        const bool needed = possibleSymbol(s, c.dc) || before.count(s);
        EXPECT_EQ(after.count(s), needed ? 1u : 0u) << "symbol " << s;
    }
    long space = 0;  // in units of a 16-bit code
    for (const auto& [symbol, code] : after) {
        EXPECT_GE(code.first, 1);
        EXPECT_LE(code.first, 16);
        EXPECT_NE(code.second, (1u << code.first) - 1) << "an all-ones code for symbol " << symbol;
        space += 1L << (16 - code.first);
    }
    EXPECT_LT(space, 1L << 16);
    // As a DHT segment holds it: each symbol once, the counts adding up.
    int total = 0;
    for (int l = 1; l <= 16; ++l) total += chosen.bits[l];
    EXPECT_EQ(total, chosen.count);
    EXPECT_EQ(static_cast<int>(after.size()), chosen.count);
    if (c.keepsCodes) {
        for (const auto& [symbol, code] : before) EXPECT_EQ(after.at(symbol), code) << "symbol " << symbol;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegStreamTables,
    testing::Values(TableCase{"standard_luma_dc", standardTable(true, 0), true, true},
                    TableCase{"standard_chroma_ac", standardTable(false, 1), false, true},
                    // Six DC categories in a code that leaves half its space:
                    // the other six fit after them.
                    TableCase{"dc_with_room", specOf({0, 2, 2, 1, 1}, {0, 1, 2, 3, 4, 5}), true, true},
                    // A code of every length but 15, room for three 16-bit
                    // codes but the reserved one: category 0 goes there.
                    TableCase{"dc_room_for_two",
                              specOf({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1},
                                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                              true, true},
                    // A few AC symbols filling the code space: rebuilt, and
                    // one of size 11 it coded keeps a code.
                    TableCase{"ac_full",
                              specOf({0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1},
                                     {0x00, 0x01, 0x02, 0x11, 0x03, 0x21, 0x04, 0x31, 0x12, 0x05,
                                      0x41, 0x13, 0x06, 0x51, 0x0B, 0x22, 0x61, 0x14, 0x07, 0x71,
                                      0x32, 0x15, 0x08, 0x81, 0x23, 0x42, 0x09, 0x91, 0xA1}),
                              false, false},
                    TableCase{"ac_empty", specOf({}, {}), false, true},
                    // Symbol 5 twice: rebuilt, though every code would fit.
                    TableCase{"dc_symbol_twice", specOf({0, 0, 0, 13}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 5}),
                              true, false},
                    // 161 symbols a block may need, then 95 repeated: 256
                    // values, one of them missing.
                    TableCase{"ac_256_values_with_repeats", repeatedAcTable(), false, false},
                    // The 94 symbols no block needs, 9 bits each: the 162
                    // others go after them at 10 bits, 256 codes of 9 bits
                    // being more than a DHT segment counts.
                    TableCase{"ac_only_symbols_no_block_needs", impossibleAcTable(), false, true}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// Corrupt data inside the scan of a streamed file: one line naming the
// file, status 1, no output left behind.
struct CorruptCase {
    const char* name;
    std::string (*damage)(const std::string& jpeg);
    const char* message;  // after "inlayer: <dir>/photo.jpg: "
};

std::ostream& operator<<(std::ostream& os, const CorruptCase& c) { return os << c.name; }

class CorruptStream : public testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptStream, IsOneLineAndStatusOne) {
    const std::string jpeg = encodeJpeg(makePhoto(96, 64, 3, 3), withRestarts(S420, 2, false));
    const std::string dir = makeTempDir();
    writeFile(dir + "/photo.jpg", GetParam().damage(jpeg));
    writeFile(dir + "/logo.ppm", ppmOf(makeLogo(8, 8, 3)));
    const ToolResult r =
        runTool({"-xoff", "40", "-yoff", "48", dir + "/logo.ppm", dir + "/photo.jpg", dir + "/out.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("inlayer: " + dir + "/photo.jpg: " + GetParam().message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(fileExists(dir + "/out.jpg"));
}

std::size_t firstRestart(const std::string& jpeg) { return jpeg.find("\xFF\xD0", scanData(jpeg)); }

// Just past the scan's nth restart marker (n from 1): where interval n's
// data begins.
std::size_t pastRestart(const std::string& jpeg, int n) {
    std::size_t at = scanData(jpeg);
    for (int found = 0; found < n; at += 2) {
        at = jpeg.find('\xFF', at);
        if (at == std::string::npos || at + 1 >= jpeg.size()) return std::string::npos;
        const unsigned char code = static_cast<unsigned char>(jpeg[at + 1]);
        if (code >= 0xD0 && code <= 0xD7) ++found;
    }
    return at;
}

// Six stuffed 0xFF bytes in a row from at on: a run of 1-bits no Huffman
// code has.
std::string badCodeAt(const std::string& jpeg, std::size_t at) {
    std::string d = jpeg;
    for (int i = 0; i < 12; i += 2) d.replace(at + i, 2, std::string("\xFF\x00", 2));
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptStream,
    testing::Values(
        // In the restart interval of the logo's MCU (column 2 of 6, row
        // 3, two MCUs an interval): decoded, not copied as it stands.
        CorruptCase{"bad_huffman_code", [](const std::string& j) { return badCodeAt(j, pastRestart(j, 10) + 2); },
                    "corrupt JPEG data: bad Huffman code"},
        CorruptCase{"restart_marker_missing",
                    [](const std::string& j) {
                        std::string d = j;
                        d.erase(firstRestart(j), 2);
                        return d;
                    },
                    "corrupt JPEG data: "},
        CorruptCase{"restart_marker_out_of_turn",
                    [](const std::string& j) {
                        std::string d = j;
                        d[firstRestart(j) + 1] = '\xD3';
                        return d;
                    },
                    "corrupt JPEG data: found marker 0xd3 instead of RST0"},
        CorruptCase{"truncated_inside_the_scan", [](const std::string& j) { return j.substr(0, scanData(j) + 300); },
                    "premature end of JPEG data"},
        CorruptCase{"huffman_table_overfull",
                    [](const std::string& j) {
                        std::string d = j;
                        d[j.find("\xFF\xC4") + 5] = '\x03';  // three codes of one bit
                        return d;
                    },
                    "bogus Huffman table definition"}),
    [](const testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(JpegPatchInput, AJpegOfAnUnknownColourSpaceIsRefusedByName) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &bytes, &size);
    c.image_width = 16;
    c.image_height = 8;
    c.input_components = 2;
    c.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(16 * 2, 100);
    JSAMPROW r = row.data();
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &r, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const std::string twoComponents(reinterpret_cast<char*>(bytes), size);
    std::free(bytes);
    const std::string err = errorOf(twoComponents);
    EXPECT_NE(err.find("in.jpg: only a grey, YCbCr, RGB, CMYK or YCCK JPEG image can be changed in place, not this "
                       "one (2 components)\n"),
              std::string::npos)
        << err;
}

TEST(JpegPatchOutput, AWriteErrorInsideTheEncoderIsOneLine) {
    if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Noise at quality 100 compresses badly: more than the output's buffer
    // holds, so the write fails while libjpeg is writing.
    Picture noise{900, 700, 3, {}};
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < 900u * 700u * 3u; ++i) {
        x = x * 1664525u + 1013904223u;
        noise.samples.push_back(static_cast<unsigned char>(x >> 24));
    }
    EncodeOptions o = opts(S444);
    o.quality = 100;
    const std::string err = errorOf(encodeJpeg(noise, o), "/dev/full");
    EXPECT_EQ(err, "inlayer: error writing /dev/full: No space left on device\n");
}

// --- Hostile files through every path ------------------------------------------

// One way through the tool for a JPEG underlying image: the coefficient
// path, streamed (a small logo) or read whole (a logo over every row), and
// the pixel path (-quality, or a PPM output).
struct Route {
    const char* name;
    std::vector<std::string> options;
    bool tallLogo;       // the logo covers every row
    const char* output;  // the output file's name
};

const Route ROUTES[] = {
    {"streamed_top_left", {"-xoff", "3", "-yoff", "5"}, false, "out.jpg"},
    {"streamed_bottom_right", {"-align", "RIGHT", "-valign", "BOTTOM"}, false, "out.jpg"},
    {"whole_image", {"-xoff", "40"}, true, "out.jpg"},
    {"pixels_quality", {"-quality", "80", "-xoff", "3", "-yoff", "5"}, false, "out.jpg"},
    {"pixels_ppm", {"-xoff", "3", "-yoff", "5"}, false, "out.ppm"},
};

struct RouteResult {
    std::string dir;
    ToolResult run;
    bool written = false;
    std::string output;
};

// Runs the tool on jpeg along route, with a logo of the image's number of
// components.
RouteResult runRoute(const Route& route, const std::string& jpeg, int components = 3) {
    RouteResult r;
    r.dir = makeTempDir();
    writeFile(r.dir + "/in.jpg", jpeg);
    writeFile(r.dir + "/logo.ppm", ppmOf(makeLogo(route.tallLogo ? 12 : 20, route.tallLogo ? 400 : 12, components)));
    std::vector<std::string> args = route.options;
    args.insert(args.end(), {r.dir + "/logo.ppm", r.dir + "/in.jpg", r.dir + "/" + route.output});
    r.run = runTool(args);
    r.written = fileExists(r.dir + "/" + route.output);
    if (r.written) r.output = readFile(r.dir + "/" + route.output);
    return r;
}

// A JPEG's marker segments in order, the entropy-coded data and whatever
// else lies between segments skipped; the end of image as code 0xD9.
struct Segment {
    int code;
    std::string payload;
};

std::vector<Segment> segmentsOf(const std::string& j) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(j[i]); };
    std::vector<Segment> out;
    for (std::size_t at = 2; at + 1 < j.size();) {
        const int code = byte(at + 1);
        if (byte(at) != 0xFF || code == 0xFF) {
            ++at;
        } else if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
        } else if (code == 0xD9) {
            out.push_back({code, ""});
            break;
        } else {
            if (at + 4 > j.size()) break;
            const std::size_t length = (static_cast<std::size_t>(byte(at + 2)) << 8) | byte(at + 3);
            out.push_back({code, j.substr(at + 4, length - 2)});
            at += 2 + length;
        }
    }
    return out;
}

// Every Huffman table the file defines, before its scans or after, lists
// each symbol once.
void expectNoSymbolTwice(const std::string& jpeg) {
    for (const Segment& seg : segmentsOf(jpeg)) {
        if (seg.code != 0xC4) continue;
        const std::string& p = seg.payload;
        for (std::size_t at = 0; at + 17 <= p.size();) {
            std::size_t count = 0;
            for (int l = 1; l <= 16; ++l) count += static_cast<unsigned char>(p[at + l]);
            std::vector<bool> seen(256);
            for (std::size_t i = 0; i < count && at + 17 + i < p.size(); ++i) {
                const int symbol = static_cast<unsigned char>(p[at + 17 + i]);
                EXPECT_FALSE(seen[symbol]) << "table 0x" << std::hex << static_cast<int>(static_cast<unsigned char>(p[at]))
                                           << " lists symbol 0x" << symbol << " twice";
                seen[symbol] = true;
            }
            at += 17 + count;
        }
    }
}

// A sound output: status 0, nothing on standard error, an image libjpeg
// (or the PNM reader) reads without a warning.
void expectSoundOutput(const Route& route, const RouteResult& r) {
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.run.err, "");
    ASSERT_TRUE(r.written);
    if (std::string(route.output) == "out.ppm") {
        DecodedImage image;
        EXPECT_TRUE(decodeImage(r.output, &image));
        return;
    }
    decodeJpeg(r.output);
    coefficientsOf(r.output);
    expectNoSymbolTwice(r.output);
}

// A refusal: one line naming the input, status 1, no output file.
void expectRefusal(const RouteResult& r, const std::string& message) {
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.run.err, "inlayer: " + r.dir + "/in.jpg: " + message + "\n");
    EXPECT_FALSE(r.written);
}

// The symbols a block may need, ascending: DC categories 0 to 11; end of
// block, sixteen zeros, and runs of 0 to 15 zeros with sizes 1 to 10.
std::vector<int> symbolsABlockMayNeed(bool dc) {
    std::vector<int> symbols;
    for (int s = 0; s < 256; ++s)
        if (possibleSymbol(s, dc)) symbols.push_back(s);
    return symbols;
}

// A DHT segment's payload for one table: its class and slot, the number of
// codes of each length (lengths[l] values of length l + 1), the values.
std::string dhtPayload(int index, const std::vector<int>& lengths, const std::vector<int>& values) {
    std::string p(1, static_cast<char>(index));
    for (int l = 0; l < 16; ++l) p += static_cast<char>(l < static_cast<int>(lengths.size()) ? lengths[l] : 0);
    for (int v : values) p += static_cast<char>(v);
    return p;
}

std::string segment(int code, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', static_cast<char>(code), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} +
           payload;
}

void setTable(jpeg_compress_struct* c, bool dc, int slot, int length, const std::vector<int>& values) {
    JHUFF_TBL** tables = dc ? c->dc_huff_tbl_ptrs : c->ac_huff_tbl_ptrs;
    if (!tables[slot]) tables[slot] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
    std::memset(tables[slot]->bits, 0, sizeof tables[slot]->bits);
    tables[slot]->bits[length] = static_cast<UINT8>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) tables[slot]->huffval[i] = static_cast<UINT8>(values[i]);
}

// A table slot made hostile: it lists every symbol a block may need but
// one that the photo never needs (DC category 11, or a run of 15 zeros
// with size 10), all of one length, and then repeats them, one code longer,
// up to 256 values. libjpeg's decoder takes it, its encoder would not.
struct HostileSlot {
    const char* name;
    bool dc;
    int slot;
    bool afterScan;  // the hostile table redefines the slot after the scan
};

std::ostream& operator<<(std::ostream& os, const HostileSlot& c) { return os << c.name; }

std::string withRepeatedSymbols(const HostileSlot& h) {
    const int shortLength = h.dc ? 4 : 8;
    const int left = h.dc ? 11 : 0xFA;
    std::vector<int> kept;
    for (int s : symbolsABlockMayNeed(h.dc))
        if (s != left) kept.push_back(s);
    EncodeOptions o = opts(S420, false, 0, false, false);
    o.tweak = [&](jpeg_compress_struct* c) {
        for (int slot = 0; slot < 2; ++slot)
            for (bool dc : {true, false}) {
                const bool hostile = dc == h.dc && slot == h.slot && !h.afterScan;
                setTable(c, dc, slot, dc ? 4 : 8, hostile ? kept : symbolsABlockMayNeed(dc));
            }
    };
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, 3, 23), o);
    std::vector<int> lengths(16, 0), values = kept;
    lengths[shortLength - 1] = static_cast<int>(kept.size());
    const int longLength = h.dc ? 12 : 9;
    lengths[longLength - 1] = 256 - static_cast<int>(kept.size());
    for (std::size_t i = 0; values.size() < 256; ++i) values.push_back(kept[i % kept.size()]);
    const int index = (h.dc ? 0x00 : 0x10) | h.slot;
    const std::string table = segment(0xC4, dhtPayload(index, lengths, values));
    if (h.afterScan) return jpeg.substr(0, jpeg.size() - 2) + table + "\xFF\xD9";
    // libjpeg writes a DHT segment a table: the slot's is replaced.
    for (std::size_t at = jpeg.find("\xFF\xC4"); at != std::string::npos; at = jpeg.find("\xFF\xC4", at + 2))
        if (static_cast<unsigned char>(jpeg[at + 4]) == index) {
            const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
            return jpeg.substr(0, at) + table + jpeg.substr(at + 2 + length);
        }
    ADD_FAILURE() << "no DHT segment for table " << index;
    return jpeg;
}

class HostileHuffmanTable : public testing::TestWithParam<HostileSlot> {};

// The input's table is never kept with a symbol twice, nor grown past what
// a DHT segment holds: every path writes a sound JPEG.
TEST_P(HostileHuffmanTable, GivesASoundOutputOnEveryPath) {
    const std::string jpeg = withRepeatedSymbols(GetParam());
    decodeJpeg(jpeg);  // libjpeg reads the input without a warning
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        expectSoundOutput(route, runRoute(route, jpeg));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileHuffmanTable,
                         testing::Values(HostileSlot{"luma_dc", true, 0, false}, HostileSlot{"luma_ac", false, 0, false},
                                         HostileSlot{"chroma_dc", true, 1, false},
                                         HostileSlot{"chroma_ac", false, 1, false},
                                         HostileSlot{"luma_ac_after_the_scan", false, 0, true},
                                         HostileSlot{"chroma_dc_after_the_scan", true, 1, true}),
                         [](const testing::TestParamInfo<HostileSlot>& info) { return std::string(info.param.name); });

// Bits put MSB first, an 0xFF byte followed by a stuffed zero, the last
// byte padded with ones.
struct BitWriter {
    std::string bytes;
    unsigned acc = 0;
    int n = 0;
    void put(unsigned value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++n == 8) {
                bytes += static_cast<char>(acc);
                if (acc == 0xFF) bytes += '\0';
                acc = 0;
                n = 0;
            }
        }
    }
    void flush() {
        while (n) put(1, 1);
    }
};

// A grey 64 x 48 JPEG whose AC table lists only the 94 symbols no block
// needs (a size over 10, or a run without a size other than sixteen), all 9
// bits long: every block ends with run 1 and size 0, which libjpeg's
// decoder takes for an end of block. The 162 symbols a block may need,
// taken in after them at the same length, would make 256 codes of 9 bits,
// one more than a DHT segment counts for a length.
std::string impossibleSymbolsJpeg(bool wideCoefficient = false) {
    const int cols = 64, rows = 48;
    std::vector<int> impossible;
    for (int s = 0; s < 256; ++s)
        if (!possibleSymbol(s, false)) impossible.push_back(s);
    std::string jpeg = "\xFF\xD8" + segment(0xDB, std::string(1, '\0') + std::string(64, '\x02'));
    jpeg += segment(0xC0, std::string{8, 0, static_cast<char>(rows), 0, static_cast<char>(cols), 1, 1, 0x11, 0});
    jpeg += segment(0xC4, dhtPayload(0x00, {0, 0, 0, 12}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    jpeg += segment(0xC4, dhtPayload(0x10, {0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(impossible.size())}, impossible));
    jpeg += segment(0xDA, std::string{1, 1, 0, 0, 63, 0});
    BitWriter bits;
    const unsigned endOfBlock =
        static_cast<unsigned>(std::find(impossible.begin(), impossible.end(), 0x10) - impossible.begin());
    int predictor = 0;
    for (int by = 0; by < rows / 8; ++by)
        for (int bx = 0; bx < cols / 8; ++bx) {
            const int value = (bx * 37 + by * 53) % 101 - 50;
            const int diff = value - predictor;
            predictor = value;
            const int magnitude = diff < 0 ? -diff : diff;
            int category = 0;
            while ((1 << category) <= magnitude) ++category;
            bits.put(static_cast<unsigned>(category), 4);
            if (category) bits.put(static_cast<unsigned>(diff < 0 ? diff + (1 << category) - 1 : diff), category);
            if (wideCoefficient && by == rows / 8 - 1 && bx == cols / 8 - 1) {
                // In the last block, a value of 11 bits (run 0, size 11).
                bits.put(static_cast<unsigned>(std::find(impossible.begin(), impossible.end(), 0x0B) - impossible.begin()), 9);
                bits.put(1024, 11);
            }
            bits.put(endOfBlock, 9);
        }
    bits.flush();
    return jpeg + bits.bytes + "\xFF\xD9";
}

TEST(HostileHuffmanTable, AllLengthNineCodesOfSymbolsNoBlockNeedsGiveASoundOutput) {
    const std::string jpeg = impossibleSymbolsJpeg();
    decodeJpeg(jpeg);
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        expectSoundOutput(route, runRoute(route, jpeg, 1));
    }
}

// An AC value of 11 bits, which libjpeg's decoder takes and its encoder
// refuses: every coefficient path refuses it in the same words, naming the
// input, wherever it lies; the pixel path, which codes pixels anew, has no
// such value to code.
TEST(HostileCoefficient, AnElevenBitValueIsOneVerdictOnEveryCoefficientPath) {
    const std::string jpeg = impossibleSymbolsJpeg(true);
    decodeJpeg(jpeg);
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        const RouteResult r = runRoute(route, jpeg, 1);
        if (std::string(route.name).rfind("pixels", 0) == 0)
            expectSoundOutput(route, r);
        else
            expectRefusal(r, "DCT coefficient out of range");
    }
}

// Zigzag position k of a block's coefficients in libjpeg's natural order.
const int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The AC symbols a block of coefficients (natural order) is coded with.
std::vector<int> acSymbolsOf(const JCOEF* block) {
    std::vector<int> symbols;
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = block[ZIGZAG[k]];
        if (v == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16) symbols.push_back(0xF0);
        int size = 0;
        while ((1 << size) <= (v < 0 ? -v : v)) ++size;
        symbols.push_back((run << 4) | size);
        run = 0;
    }
    if (run) symbols.push_back(0x00);
    return symbols;
}

// A DHT segment after the scan redefines the luma AC slot with a table
// that lacks a symbol only blocks far from the logo use: libjpeg takes it
// for the slot's table, but the scan was coded with the one before, and
// the output must not be coded with the later one (libjpeg's encoder codes
// a symbol it has no code for silently wrong). The logo, one pixel at the
// top left corner, changes one MCU.
TEST(HostileHuffmanTable, ATableDefinedAfterTheScanIsNotTakenForTheScans) {
    EncodeOptions o = opts(S420, false, 0, false, false);
    o.tweak = [](jpeg_compress_struct* c) {
        for (int slot = 0; slot < 2; ++slot) {
            setTable(c, true, slot, 4, symbolsABlockMayNeed(true));
            setTable(c, false, slot, 8, symbolsABlockMayNeed(false));
        }
    };
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, 3, 23), o);
    const Coefficients c = coefficientsOf(jpeg);
    std::vector<int> far(256);
    std::vector<bool> near(256);
    for (std::size_t b = 0; b * 64 < c.planes[0].size(); ++b) {
        const bool corner = static_cast<int>(b) % c.blocksWide[0] < 4 && static_cast<int>(b) / c.blocksWide[0] < 4;
        for (int symbol : acSymbolsOf(&c.planes[0][b * 64])) {
            if (corner)
                near[static_cast<std::size_t>(symbol)] = true;
            else
                ++far[static_cast<std::size_t>(symbol)];
        }
    }
    int left = -1;
    for (int symbol = 1; symbol < 256; ++symbol)
        if (far[static_cast<std::size_t>(symbol)] && !near[static_cast<std::size_t>(symbol)]) left = symbol;
    ASSERT_GE(left, 0) << "every symbol is used in the corner";
    std::vector<int> values;
    for (int symbol : symbolsABlockMayNeed(false))
        if (symbol != left) values.push_back(symbol);
    std::vector<int> lengths(16, 0);
    lengths[7] = static_cast<int>(values.size());
    const std::string late = segment(0xC4, dhtPayload(0x10, lengths, values));
    const std::string input = jpeg.substr(0, jpeg.size() - 2) + late + "\xFF\xD9";
    decodeJpeg(input);
    Overlay dot{makeLogo(1, 1, 3), {}, 1.0f};
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole" : "streamed");
        const std::string out = compositeInPlace(input, dot, 0, 0, nullptr, "", whole);
        decodeJpeg(out);
        // Every block but the corner MCU's keeps its coefficients.
        const Coefficients after = coefficientsOf(out);
        int differ = 0;
        for (std::size_t b = 0; b * 64 < c.planes[0].size(); ++b)
            if (static_cast<int>(b) % c.blocksWide[0] >= 2 || static_cast<int>(b) / c.blocksWide[0] >= 2)
                for (int k = 0; k < 64; ++k) differ += c.planes[0][b * 64 + k] != after.planes[0][b * 64 + k];
        EXPECT_EQ(differ, 0);
    }
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        expectSoundOutput(route, runRoute(route, input));
    }
}

// Bytes between the last MCU and the end of image (or a restart marker),
// which libjpeg skips with a warning of "extraneous bytes": every path
// accepts them, as the pixel path always did, and writes what it writes
// for the file without them.
enum GarbagePlace { BEFORE_THE_END, BEFORE_A_RESTART, BEFORE_A_TABLE };

struct GarbageCase {
    const char* name;
    EncodeOptions options;
    std::size_t bytes;
    GarbagePlace place;  // before the end of image, the first restart marker, or the first DHT segment
    // The route on which the garbage lies in a restart interval that the
    // streamed path copies as it stands, garbage and all, before the first
    // restart marker of what it writes for the clean file (none: null).
    const char* copiedOn = nullptr;
};

std::ostream& operator<<(std::ostream& os, const GarbageCase& c) { return os << c.name; }

class GarbageBeforeMarker : public testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageBeforeMarker, IsAcceptedAlikeOnEveryPath) {
    const GarbageCase& c = GetParam();
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, 3, 31), c.options);
    const std::size_t at = c.place == BEFORE_A_RESTART ? jpeg.find("\xFF\xD0", scanData(jpeg))
                           : c.place == BEFORE_A_TABLE ? jpeg.find("\xFF\xC4")
                                                       : jpeg.size() - 2;
    ASSERT_NE(at, std::string::npos);
    const std::string garbage = std::string("\x01\x02\x03\x04\x05\x06\x07", 7).substr(0, c.bytes);
    const std::string padded = jpeg.substr(0, at) + garbage + jpeg.substr(at);
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        const RouteResult clean = runRoute(route, jpeg);
        const RouteResult r = runRoute(route, padded);
        if (c.copiedOn && std::string(c.copiedOn) == route.name) {
            // libjpeg reads it as it reads the input: the same extraneous
            // bytes, which it warns of, and the same coefficients.
            ASSERT_EQ(r.run.status, 0) << r.run.err;
            std::string expected = clean.output;
            expected.insert(expected.find("\xFF\xD0", scanData(expected)), garbage);
            EXPECT_TRUE(r.output == expected);
            continue;
        }
        expectSoundOutput(route, r);
        EXPECT_TRUE(r.output == clean.output);
    }
    // A baseline file padded so is still streamed.
    if (!c.options.progressive) {
        jpeg_patch patch;
        compositeInPlace(padded, Overlay{makeLogo(8, 8, 3), {}, 1.0f}, 3, 5, &patch);
        EXPECT_TRUE(patch.streamed);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GarbageBeforeMarker,
                         testing::Values(GarbageCase{"six_before_the_end", opts(S420), 6, BEFORE_THE_END},
                                         GarbageCase{"seven_before_the_end", opts(S420), 7, BEFORE_THE_END},
                                         GarbageCase{"seven_before_the_end_standard_tables",
                                                     opts(S444, false, 0, false, false), 7, BEFORE_THE_END},
                                         GarbageCase{"six_before_a_restart", opts(S420, false, 3), 6, BEFORE_A_RESTART},
                                         // The logo at the bottom right: the first
                                         // interval is above it, copied as it stands.
                                         GarbageCase{"seven_before_a_restart", opts(S422, false, 2, false, false), 7,
                                                     BEFORE_A_RESTART, "streamed_bottom_right"},
                                         GarbageCase{"seven_before_the_end_progressive", opts(S420, true), 7,
                                                     BEFORE_THE_END},
                                         GarbageCase{"three_before_a_table", opts(S420), 3, BEFORE_A_TABLE}),
                         [](const testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.name); });

// --- Restart intervals copied as they stand --------------------------------

// One run in this process, with the intervals a streamed file's restart
// markers allow copied as they stand or (jumps false) every row walked:
// the output, or the refusal's words after the file's name.
struct JumpRun {
    bool failed = false;
    std::string message;
    std::string output;
};

JumpRun runJumping(const std::string& jpeg, const Overlay& overlay, int left, int top, bool jumps) {
    JumpRun r;
    jpegstream_jumps = jumps;
    pm_setexithandler(throwOnError);
    testing::internal::CaptureStderr();
    try {
        r.output = compositeInPlace(jpeg, overlay, left, top);
    } catch (const ErrorExit&) {
        r.failed = true;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    pm_resetstate();
    pm_setexithandler(nullptr);
    jpegstream_jumps = true;
    const std::size_t name = err.find("in.jpg: ");
    r.message = name == std::string::npos ? err : err.substr(name + 8);
    return r;
}

// What the walk of every row does with jpeg, the copy of whole intervals
// does too: the same bytes, or the same refusal.
void expectAsTheWalk(const std::string& jpeg, const Overlay& overlay, int left, int top) {
    const JumpRun walked = runJumping(jpeg, overlay, left, top, false);
    const JumpRun jumped = runJumping(jpeg, overlay, left, top, true);
    EXPECT_EQ(jumped.failed, walked.failed) << jumped.message << walked.message;
    EXPECT_EQ(jumped.message, walked.message);
    EXPECT_TRUE(jumped.output == walked.output);
}

struct JumpCase {
    const char* name;
    EncodeOptions options;
    int logoLeft, logoTop;  // a 20 x 12 logo
    bool head;              // the first interval is copied as it stands
    bool tail;              // and the last one
};

std::ostream& operator<<(std::ostream& os, const JumpCase& c) { return os << c.name; }

class RestartJump : public testing::TestWithParam<JumpCase> {};

// On a photo of 203 x 149 with libjpeg's standard tables (which every
// streamed table keeps): the output is the walk's to the byte; damage in
// an interval copied as it stands is copied with it (the walk refuses it);
// damaged or misplaced markers are never trusted, so that the run ends as
// the walk's does.
TEST_P(RestartJump, CopiesWholeIntervalsAsTheyStand) {
    const JumpCase& c = GetParam();
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, componentsOf(c.options.sampling), 5), c.options);
    const Overlay overlay{makeLogo(20, 12, componentsOf(c.options.sampling)), {}, 1.0f};
    {
        SCOPED_TRACE("clean");
        expectAsTheWalk(jpeg, overlay, c.logoLeft, c.logoTop);
        decodeJpeg(runJumping(jpeg, overlay, c.logoLeft, c.logoTop, true).output);
    }

    // A bad code in the first interval, and in the last.
    int markers = 0;
    while (pastRestart(jpeg, markers + 1) != std::string::npos) ++markers;
    ASSERT_GT(markers, 0);
    const std::size_t firstEnd = pastRestart(jpeg, 1) - 2;
    const std::size_t lastStart = pastRestart(jpeg, markers);
    ASSERT_GT(firstEnd, scanData(jpeg) + 16);
    ASSERT_GT(jpeg.size() - 2, lastStart + 16);
    for (int last = 0; last < 2; ++last) {
        SCOPED_TRACE(last ? "bad code in the last interval" : "bad code in the first interval");
        const std::size_t from = last ? lastStart : scanData(jpeg);
        const std::size_t to = last ? jpeg.size() - 2 : firstEnd;
        const std::string damaged = badCodeAt(jpeg, from + 2);
        const JumpRun walked = runJumping(damaged, overlay, c.logoLeft, c.logoTop, false);
        EXPECT_TRUE(walked.failed);
        if (!c.options.progressive) {
            EXPECT_EQ(walked.message, "corrupt JPEG data: bad Huffman code\n");
        }
        const bool copied = last ? c.tail : c.head;
        if (!copied) {
            expectAsTheWalk(damaged, overlay, c.logoLeft, c.logoTop);
            continue;
        }
        const JumpRun jumped = runJumping(damaged, overlay, c.logoLeft, c.logoTop, true);
        ASSERT_FALSE(jumped.failed) << jumped.message;
        // The interval as it stands, where the clean file's output has it.
        const std::string clean = runJumping(jpeg, overlay, c.logoLeft, c.logoTop, true).output;
        ASSERT_EQ(jumped.output.size(), clean.size());
        const std::size_t at = last ? clean.size() - (jpeg.size() - from) : scanData(clean);
        EXPECT_TRUE(jumped.output.substr(at, to - from) == damaged.substr(from, to - from));
        EXPECT_TRUE(jumped.output.substr(0, at) == clean.substr(0, at));
        EXPECT_TRUE(jumped.output.substr(at + to - from) == clean.substr(at + to - from));
    }

    // Markers that must not be trusted: the run ends as the walk's.
    struct Damage {
        const char* name;
        std::function<std::string(const std::string&)> apply;
    };
    const Damage damages[] = {
        {"a marker out of turn", [](const std::string& j) {
             std::string d = j;
             d[pastRestart(j, 1) - 1] = '\xD3';
             return d;
         }},
        {"a marker missing", [](const std::string& j) {
             std::string d = j;
             d.erase(pastRestart(j, 1) - 2, 2);
             return d;
         }},
        {"two markers swapped", [](const std::string& j) {
             std::string d = j;
             if (pastRestart(j, 2) == std::string::npos) return d;
             std::swap(d[pastRestart(j, 1) - 1], d[pastRestart(j, 2) - 1]);
             return d;
         }},
        {"a marker to spare before the end", [](const std::string& j) {
             std::string d = j;
             d.insert(j.size() - 2, "\xFF\xD7");
             return d;
         }},
        {"fill bytes before a marker", [](const std::string& j) {
             std::string d = j;
             d.insert(pastRestart(j, 1) - 2, "\xFF\xFF");
             return d;
         }},
        {"the end of image inside the scan", [](const std::string& j) {
             std::string d = j;
             d.replace(pastRestart(j, 1) + 4, 2, "\xFF\xD9");
             return d;
         }},
        {"truncated", [](const std::string& j) { return j.substr(0, (scanData(j) + j.size()) / 2); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        expectAsTheWalk(damage.apply(jpeg), overlay, c.logoLeft, c.logoTop);
    }
}

// 203 x 149 at 4:2:0 is 13 x 10 MCUs; grey is 26 x 19 blocks, and with
// sampling factors of 2 x 2, 10 rows of 2 x 26 blocks, the last one of one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestartJump,
    testing::Values(JumpCase{"logo_in_the_first_interval", opts(S420, false, 13, false, false), 3, 5, false, true},
                    JumpCase{"logo_in_a_middle_interval", opts(S420, false, 13, false, false), 100, 70, true, true},
                    JumpCase{"logo_in_the_last_interval", opts(S420, false, 13, false, false), 183, 137, true, false},
                    JumpCase{"intervals_of_one_mcu", opts(S420, false, 1, false, false), 100, 70, true, true},
                    // Intervals of 5 and 7 MCUs start inside rows: the
                    // copy stops and the walk starts there.
                    JumpCase{"interval_not_a_row_s420", opts(S420, false, 5, false, false), 100, 70, true, true},
                    JumpCase{"interval_not_a_row_s422", opts(S422, false, 7, false, false), 150, 20, true, true},
                    JumpCase{"interval_not_a_row_grey", opts(GREY, false, 7, false, false), 60, 90, true, true},
                    JumpCase{"grey_two_block_rows_a_row", opts(GREY22, false, 3, false, false), 150, 137, true, false},
                    JumpCase{"s444_logo_at_the_top", opts(S444, false, 4, false, false), 0, 0, false, true},
                    // Two intervals of 100 MCUs: neither lies wholly above
                    // the band, nor begins in step below it.
                    JumpCase{"no_interval_to_copy", opts(S420, false, 100, false, false), 3, 5, false, false},
                    // Nothing changes: the whole scan is copied.
                    JumpCase{"logo_outside_the_image", opts(S420, false, 2, false, false), 400, 400, true, true},
                    // Read whole by libjpeg, as before.
                    JumpCase{"progressive", opts(S420, true, 13, false, false), 100, 70, false, false}),
    [](const testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

// A photo of some megabytes, whose intervals above and below the band go
// out partly from the reader's buffer and partly by the kernel's copy
// between the files: the walk's bytes all the same.
TEST(RestartJumpLargeFile, CopiesAsTheWalkWrites) {
    EncodeOptions o = opts(S444, false, 0, false, false);
    o.quality = 98;
    o.restartInterval = 2400 / 8;
    const std::string jpeg = encodeJpeg(makePhoto(2400, 1600, 3, 9), o);
    ASSERT_GT(jpeg.size(), 3u << 20);
    const Overlay overlay{makeLogo(20, 12, 3), {}, 1.0f};
    for (int top : {800, 1590}) {
        SCOPED_TRACE(top);
        expectAsTheWalk(jpeg, overlay, 1200, top);
    }
}

// A 12-bit JPEG, made by rewriting the frame's precision: the same one
// line on every path.
TEST(TwelveBitJpeg, IsRefusedInOneMessageOnEveryPath) {
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        std::string jpeg = encodeJpeg(makePhoto(64, 48, 3, 3), opts(S420, progressive));
        jpeg[jpeg.find(progressive ? "\xFF\xC2" : "\xFF\xC0") + 4] = 12;
        for (const Route& route : ROUTES) {
            SCOPED_TRACE(route.name);
            expectRefusal(runRoute(route, jpeg),
                          "the JPEG image has 12-bit samples; only 8-bit JPEG images can be read");
        }
    }
}

// Each scan's components, spectral band, successive approximation and
// restart interval.
struct ScanOf {
    std::string components;
    int ss, se, ah, al;
    unsigned interval;
    bool operator==(const ScanOf&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ScanOf& s) {
    os << "{";
    for (char c : s.components) os << static_cast<int>(c) << " ";
    return os << s.ss << "-" << s.se << " " << s.ah << "/" << s.al << " every " << s.interval << "}";
}

std::vector<ScanOf> scansOf(const std::string& jpeg) {
    std::vector<ScanOf> scans;
    unsigned interval = 0;
    for (const Segment& seg : segmentsOf(jpeg)) {
        const std::string& p = seg.payload;
        if (seg.code == 0xDD && p.size() == 2)
            interval = (static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
        if (seg.code != 0xDA || p.empty()) continue;
        const std::size_t n = static_cast<unsigned char>(p[0]);
        if (p.size() != 4 + 2 * n) continue;
        ScanOf s;
        for (std::size_t i = 0; i < n; ++i) s.components += p[1 + 2 * i];
        s.ss = static_cast<unsigned char>(p[1 + 2 * n]);
        s.se = static_cast<unsigned char>(p[2 + 2 * n]);
        s.ah = static_cast<unsigned char>(p[3 + 2 * n]) >> 4;
        s.al = static_cast<unsigned char>(p[3 + 2 * n]) & 15;
        s.interval = interval;
        scans.push_back(s);
    }
    return scans;
}

struct ScansCase {
    const char* name;
    EncodeOptions options;
    bool keepsScans;  // else they leave bits unsent, and libjpeg's standard progression replaces them
};

std::ostream& operator<<(std::ostream& os, const ScansCase& c) { return os << c.name; }

EncodeOptions restartRows(EncodeOptions o, int rows, bool arithmetic = false) {
    o.tweak = [rows, arithmetic](jpeg_compress_struct* c) {
        c->restart_in_rows = rows;
        if (arithmetic) {
            c->arith_code = TRUE;
            c->optimize_coding = FALSE;
        }
    };
    return o;
}

// A script of one sequential scan a component, and a progressive one that
// never refines the bit it holds back.
const jpeg_scan_info SCAN_A_COMPONENT[] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
const jpeg_scan_info UNREFINED[] = {{3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 1}, {1, {1}, 1, 63, 0, 1},
                                    {1, {2}, 1, 63, 0, 1}};

EncodeOptions scripted(const jpeg_scan_info* script, int scans) {
    EncodeOptions o = opts(S420);
    o.tweak = [script, scans](jpeg_compress_struct* c) {
        c->scan_info = script;
        c->num_scans = scans;
        c->restart_in_rows = 1;
    };
    return o;
}

class JpegScans : public testing::TestWithParam<ScansCase> {};

// A file read whole keeps its own scans, each with its restart interval
// (libjpeg gives a scan of one component a row of blocks, an interleaved
// one a row of MCUs, when asked for a restart every row).
TEST_P(JpegScans, KeepsEachScansRestartInterval) {
    const ScansCase& c = GetParam();
    const int components = componentsOf(c.options.sampling);
    const std::string jpeg = encodeJpeg(makePhoto(203, 149, components, 41), c.options);
    const std::vector<ScanOf> before = scansOf(jpeg);
    ASSERT_GT(before.size(), 1u);
    for (const Route& route : {ROUTES[0], ROUTES[2]}) {
        SCOPED_TRACE(route.name);
        const RouteResult r = runRoute(route, jpeg, components);
        expectSoundOutput(route, r);
        if (c.keepsScans) {
            EXPECT_EQ(scansOf(r.output), before);
        } else {
            EXPECT_EQ(decodeJpeg(r.output).progressive, decodeJpeg(jpeg).progressive);
        }
        // Away from the logo, the pixels are the input's (an unrefined
        // input is decoded with block smoothing, a whole one is not).
        if (!c.keepsScans) continue;
        const Picture in = decodeJpeg(jpeg).picture, out = decodeJpeg(r.output).picture;
        int differ = 0;
        for (int y = 0; y < 149; ++y)
            for (int x = route.tallLogo ? 72 : 48; x < 203; ++x)
                for (int k = 0; k < components; ++k) differ += in.at(x, y, k) != out.at(x, y, k);
        EXPECT_EQ(differ, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegScans,
    testing::Values(ScansCase{"progressive_s420_restart_every_row", restartRows(opts(S420, true), 1), true},
                    ScansCase{"progressive_grey_restart_every_two_rows", restartRows(opts(GREY, true), 2), true},
                    ScansCase{"progressive_arithmetic_s422", restartRows(opts(S422, true), 1, true), true},
                    ScansCase{"sequential_scan_a_component", scripted(SCAN_A_COMPONENT, 3), true},
                    ScansCase{"progressive_unrefined", scripted(UNREFINED, 4), false}),
    [](const testing::TestParamInfo<ScansCase>& info) { return std::string(info.param.name); });

}  // namespace
