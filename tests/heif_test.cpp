// heif_test.cpp: HEIC and AVIF through the built tool. The fixtures are made
// here with libheif's own encoders (alpha, 10 and 12 bits, grey, a rotation
// and a mirror, EXIF, XMP and ICC); what the tool reads is checked against
// the blend formula applied to libheif's own decoding of the same file (its
// rotation, mirror and crop listed before or after its size, too); what
// it writes decodes to within a stated PSNR of the exact result; damaged,
// truncated and oversized files are refused in one line with no output left.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pam_bytes.h"
#include "tool_runner.h"

namespace {

// --- Fixtures made and decoded with libheif directly ---------------------------

// Samples row by row: grey or RGB, then alpha when there is one, at
// 2^bits - 1 at most.
struct Picture {
    int cols = 0;
    int rows = 0;
    int bits = 8;
    bool grey = false;
    bool alpha = false;
    std::vector<unsigned> samples;
    int channels() const { return (grey ? 1 : 3) + (alpha ? 1 : 0); }
    unsigned maxval() const { return (1u << bits) - 1; }
};

// Gradients that differ per channel (a flip, a transpose or swapped
// channels shows) with a little noise; alpha from transparent to opaque.
Picture makePicture(int cols, int rows, int bits, bool grey, bool alpha) {
    Picture p{cols, rows, bits, grey, alpha, {}};
    const double max = p.maxval();
    unsigned seed = 99;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < p.channels(); ++c) {
                seed = seed * 1103515245u + 12345u;
                const double noise = ((seed >> 16) % 9) / 255.0;
                const double fx = static_cast<double>(x) / std::max(cols - 1, 1),
                             fy = static_cast<double>(y) / std::max(rows - 1, 1);
                const double level = c == p.channels() - 1 && alpha ? fx
                                     : c == 0                       ? 0.1 + 0.7 * fx
                                     : c == 1                       ? 0.2 + 0.6 * fy
                                                                    : 0.9 - 0.5 * (fx + fy) / 2;
                p.samples.push_back(static_cast<unsigned>(std::lround(std::min(1.0, level + noise) * max)));
            }
    return p;
}

struct HeifRecipe {
    bool av1 = true;
    heif_orientation orientation = heif_orientation_normal;
    std::string exif;  // from the TIFF header on
    std::string exifItem;  // an Exif item's data as it is, offset or none
    std::string xmp;
    std::string icc;
    int quality = 90;
};

void ok(heif_error err) { ASSERT_EQ(err.code, heif_error_Ok) << err.message; }

// Encodes p with libheif into path.
void writeHeif(const std::string& path, const Picture& p, const HeifRecipe& recipe) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    ok(heif_context_get_encoder_for_format(ctx, recipe.av1 ? heif_compression_AV1 : heif_compression_HEVC, &encoder));
    ok(heif_encoder_set_lossy_quality(encoder, recipe.quality));
    heif_image* image = nullptr;
    const bool deep = p.bits > 8;
    if (p.grey) {
        ok(heif_image_create(p.cols, p.rows, heif_colorspace_monochrome, heif_chroma_monochrome, &image));
        ok(heif_image_add_plane(image, heif_channel_Y, p.cols, p.rows, p.bits));
        if (p.alpha) ok(heif_image_add_plane(image, heif_channel_Alpha, p.cols, p.rows, p.bits));
    } else {
        const heif_chroma chroma =
            deep ? (p.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                 : (p.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
        ok(heif_image_create(p.cols, p.rows, heif_colorspace_RGB, chroma, &image));
        ok(heif_image_add_plane(image, heif_channel_interleaved, p.cols, p.rows, p.bits));
    }
    for (int y = 0; y < p.rows; ++y)
        for (int x = 0; x < p.cols; ++x)
            for (int c = 0; c < p.channels(); ++c) {
                const unsigned v = p.samples[(static_cast<std::size_t>(y) * p.cols + x) * p.channels() + c];
                const bool planar = p.grey;
                const heif_channel channel = !planar  ? heif_channel_interleaved
                                             : c == 0 ? heif_channel_Y
                                                      : heif_channel_Alpha;
                int stride;
                std::uint8_t* row =
                    heif_image_get_plane(image, channel, &stride) + static_cast<std::size_t>(y) * stride;
                const std::size_t k =
                    planar ? static_cast<std::size_t>(x) : static_cast<std::size_t>(x) * p.channels() + c;
                if (deep) {
                    row[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
                    row[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
                } else {
                    row[k] = static_cast<std::uint8_t>(v);
                }
            }
    if (!recipe.icc.empty()) ok(heif_image_set_raw_color_profile(image, "prof", recipe.icc.data(), recipe.icc.size()));
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = recipe.orientation;
    heif_image_handle* handle = nullptr;
    ok(heif_context_encode_image(ctx, image, encoder, options, &handle));
    heif_encoding_options_free(options);
    if (!recipe.exif.empty())
        ok(heif_context_add_exif_metadata(ctx, handle, recipe.exif.data(), static_cast<int>(recipe.exif.size())));
    if (!recipe.exifItem.empty())
        ok(heif_context_add_generic_metadata(ctx, handle, recipe.exifItem.data(),
                                             static_cast<int>(recipe.exifItem.size()), "Exif", nullptr));
    if (!recipe.xmp.empty())
        ok(heif_context_add_XMP_metadata(ctx, handle, recipe.xmp.data(), static_cast<int>(recipe.xmp.size())));
    ok(heif_context_write_to_file(ctx, path.c_str()));
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
}

// libheif's decoding of path's primary image, transformations applied:
// grey as its luma plane, colour as RGB, at the stored bit depth.
struct Decoded {
    Picture picture;
    int lumaBits = 0;
    bool hasAlpha = false;
    std::string exif, xmp, icc;  // EXIF without its 4-byte offset
};

void readHeif(const std::string& path, bool grey, Decoded* out) {
    heif_context* ctx = heif_context_alloc();
    ok(heif_context_read_from_file(ctx, path.c_str(), nullptr));
    heif_image_handle* handle = nullptr;
    ok(heif_context_get_primary_image_handle(ctx, &handle));
    Picture& p = out->picture;
    p.grey = grey;
    p.alpha = out->hasAlpha = heif_image_handle_has_alpha_channel(handle) != 0;
    out->lumaBits = heif_image_handle_get_luma_bits_per_pixel(handle);
    const bool deep = out->lumaBits > 8;
    heif_image* image = nullptr;
    const heif_chroma chroma = grey ? heif_chroma_monochrome
                               : deep
                                   ? (p.alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                                   : (p.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    ok(heif_decode_image(handle, &image, grey ? heif_colorspace_YCbCr : heif_colorspace_RGB, chroma, nullptr));
    p.cols = heif_image_get_primary_width(image);
    p.rows = heif_image_get_primary_height(image);
    const heif_channel main = grey ? heif_channel_Y : heif_channel_interleaved;
    p.bits = heif_image_get_bits_per_pixel_range(image, main);
    for (int y = 0; y < p.rows; ++y)
        for (int x = 0; x < p.cols; ++x)
            for (int c = 0; c < p.channels(); ++c) {
                const heif_channel channel = !grey    ? heif_channel_interleaved
                                             : c == 0 ? heif_channel_Y
                                                      : heif_channel_Alpha;
                int stride;
                const std::uint8_t* row =
                    heif_image_get_plane_readonly(image, channel, &stride) + static_cast<std::size_t>(y) * stride;
                const std::size_t k =
                    grey ? static_cast<std::size_t>(x) : static_cast<std::size_t>(x) * p.channels() + c;
                unsigned v;
                if (!deep)
                    v = row[k];
                else if (grey)
                    v = static_cast<unsigned>(row[2 * k] | row[2 * k + 1] << 8);  // planar: host order
                else
                    v = static_cast<unsigned>(row[2 * k] << 8 | row[2 * k + 1]);
                p.samples.push_back(v);
            }
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    for (heif_item_id id : ids) {
        std::string data(heif_image_handle_get_metadata_size(handle, id), '\0');
        ok(heif_image_handle_get_metadata(handle, id, data.data()));
        if (std::strcmp(heif_image_handle_get_metadata_type(handle, id), "Exif") == 0)
            out->exif = data.substr(4);
        else
            out->xmp = data;
    }
    const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
    if (iccSize) {
        out->icc.assign(iccSize, '\0');
        ok(heif_image_handle_get_raw_color_profile(handle, out->icc.data()));
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(ctx);
}

// Each sample v of 2^bits - 1 at most at maxval out: (v * out + max / 2) / max.
unsigned scaled(unsigned v, unsigned bits, unsigned out) {
    const unsigned long long max = (1ull << bits) - 1;
    return static_cast<unsigned>((v * static_cast<unsigned long long>(out) + max / 2) / max);
}

// The overlay every reading case composites: 3 x 2, at (1, 2), maxval 255.
const std::vector<unsigned> OVERLAY_RGB = {250, 10, 20, 30, 240, 40, 50, 60, 230, 5, 128, 255, 200, 200, 0, 0, 90, 180};
const std::vector<unsigned> OVERLAY_GREY = {250, 10, 128, 30, 200, 90};
constexpr int OVERLAY_COLS = 3, OVERLAY_ROWS = 2, XOFF = 1, YOFF = 2;

// The documented blend at opacity w: U * (1 - w) + O * w + 0.5 truncated,
// or over an underlying alpha ua = Ua / maxval: a = w + ua * (1 - w),
// colour (O * w + U * ua * (1 - w)) / a + 0.5, alpha a * maxval + 0.5.
PamImage expectedComposite(const Picture& under, unsigned outMaxval, const std::vector<unsigned>& overlay, double w) {
    PamImage out;
    out.cols = under.cols;
    out.rows = under.rows;
    out.depth = under.channels();
    out.maxval = outMaxval;
    out.tupleType = std::string(under.grey ? "GRAYSCALE" : "RGB") + (under.alpha ? "_ALPHA" : "");
    const int colours = under.grey ? 1 : 3;
    for (int y = 0; y < under.rows; ++y)
        for (int x = 0; x < under.cols; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * under.cols + x) * under.channels();
            std::vector<double> u;
            for (int c = 0; c < under.channels(); ++c)
                u.push_back(scaled(under.samples[at + c], under.bits, outMaxval));
            const int ox = x - XOFF, oy = y - YOFF;
            if (ox < 0 || oy < 0 || ox >= OVERLAY_COLS || oy >= OVERLAY_ROWS) {
                for (double v : u) out.samples.push_back(static_cast<unsigned>(v));
                continue;
            }
            const std::size_t base = (static_cast<std::size_t>(oy) * OVERLAY_COLS + ox) * colours;
            double o[3];
            for (int c = 0; c < 3; ++c) o[c] = overlay[base + (colours == 1 ? 0 : c)] * (outMaxval / 255.0);
            if (!under.alpha) {
                for (int c = 0; c < colours; ++c)
                    out.samples.push_back(static_cast<unsigned>(u[c] * (1 - w) + o[c] * w + 0.5));
                continue;
            }
            const double ua = u[colours] / outMaxval;
            const double a = w + ua * (1 - w);
            for (int c = 0; c < colours; ++c)
                out.samples.push_back(a == 0 ? static_cast<unsigned>(u[c])
                                             : static_cast<unsigned>((o[c] * w + u[c] * ua * (1 - w)) / a + 0.5));
            out.samples.push_back(a == 0 ? static_cast<unsigned>(u[colours])
                                         : static_cast<unsigned>(a * outMaxval + 0.5));
        }
    return out;
}

std::string overlayFile(const std::string& dir, bool grey) {
    const std::string path = dir + (grey ? "/over.pgm" : "/over.ppm");
    writeFile(path, encodeImage(grey ? 5 : 6, OVERLAY_COLS, OVERLAY_ROWS, 255, grey ? OVERLAY_GREY : OVERLAY_RGB));
    return path;
}

// --- Reading ---------------------------------------------------------------------

struct ReadCase {
    const char* name;
    bool av1;
    int bits;
    bool grey;
    bool alpha;
    heif_orientation orientation;
};

class HeifRead : public ::testing::TestWithParam<ReadCase> {};

// Odd sizes, so that the crop of a coded image to its display size is
// exercised, and not square, so that a rotation shows in the size.
TEST_P(HeifRead, PixelsAreTheBlendOfLibheifsOwnDecoding) {
    const ReadCase& rc = GetParam();
    const std::string dir = makeTempDir();
    const std::string path = dir + (rc.av1 ? "/under.avif" : "/under.heic");
    HeifRecipe recipe;
    recipe.av1 = rc.av1;
    recipe.orientation = rc.orientation;
    writeHeif(path, makePicture(11, 7, rc.bits, rc.grey, rc.alpha), recipe);
    Decoded reference;
    readHeif(path, rc.grey, &reference);
    const bool turned = rc.orientation >= heif_orientation_rotate_90_cw_then_flip_horizontally;
    ASSERT_EQ(reference.picture.cols, turned ? 7 : 11);
    ASSERT_EQ(reference.picture.bits, rc.bits);

    const ToolResult r = runTool({"-opacity", "0.5", "-xoff", std::to_string(XOFF), "-yoff", std::to_string(YOFF),
                                  overlayFile(dir, rc.grey), path, dir + "/out.pam"});
    ASSERT_EQ(r.status, 0) << r.err;
    PamImage got;
    ASSERT_TRUE(decodePam(readFile(dir + "/out.pam"), &got));
    const unsigned outMaxval = rc.bits > 8 ? 65535 : 255;
    const PamImage want = expectedComposite(reference.picture, outMaxval, rc.grey ? OVERLAY_GREY : OVERLAY_RGB, 0.5);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.tupleType, want.tupleType);
    EXPECT_EQ(got.maxval, want.maxval);
    EXPECT_TRUE(got.samples == want.samples) << "the samples differ from the formula";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeifRead,
    ::testing::Values(ReadCase{"avif_8bit", true, 8, false, false, heif_orientation_normal},
                      ReadCase{"avif_8bit_alpha", true, 8, false, true, heif_orientation_normal},
                      ReadCase{"avif_12bit_alpha", true, 12, false, true, heif_orientation_normal},
                      ReadCase{"heic_8bit", false, 8, false, false, heif_orientation_normal},
                      ReadCase{"heic_10bit_alpha", false, 10, false, true, heif_orientation_normal},
                      ReadCase{"heic_rotated_90", false, 8, false, false, heif_orientation_rotate_90_cw},
                      ReadCase{"avif_rotated_and_mirrored", true, 8, false, true,
                               heif_orientation_rotate_90_cw_then_flip_horizontally},
                      ReadCase{"heic_flipped", false, 8, false, false, heif_orientation_flip_vertically},
                      ReadCase{"heic_grey", false, 8, true, false, heif_orientation_normal},
                      ReadCase{"avif_grey_alpha", true, 8, true, true, heif_orientation_normal}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// --- Metadata ----------------------------------------------------------------------

// A big-endian EXIF block: IFD0 with Orientation 6 (rotate 90 clockwise)
// and Software "inlayer test", then no further IFD.
const std::string EXIF_ROTATED = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x02", 2) +  // two entries
                                 std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) +  // Orientation, SHORT, 6
                                 std::string("\x01\x31\0\x02\0\0\0\x0D\0\0\0\x26", 12) +  // Software, ASCII, 13 at 38
                                 std::string("\0\0\0\0", 4) + std::string("inlayer test\0", 13);
constexpr std::size_t EXIF_ORIENTATION_AT = 8 + 2 + 8;  // the SHORT's two bytes

std::string exifUpright() {
    std::string upright = EXIF_ROTATED;
    upright[EXIF_ORIENTATION_AT + 1] = 1;
    return upright;
}

const std::string XMP_PACKET = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";

// Not a profile a colour engine would take, but carried as bytes.
std::string fakeIcc() {
    std::string icc(300, '\0');
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<char>(i * 7 + 3);
    return icc;
}

// The APPn payloads of a JPEG file up to its first scan.
std::vector<std::pair<int, std::string>> jpegSegments(const std::string& jpeg) {
    std::vector<std::pair<int, std::string>> segments;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const int code = static_cast<unsigned char>(jpeg[at + 1]);
        if (code == 0xDA) break;
        const std::size_t length =
            static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
        segments.emplace_back(code, jpeg.substr(at + 4, length - 2));
        at += 2 + length;
    }
    return segments;
}

// The payloads of a PNG file's chunks of one type.
std::vector<std::string> pngChunks(const std::string& png, const char* type) {
    std::vector<std::string> found;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(png[at])) << 24 |
                                   static_cast<unsigned char>(png[at + 1]) << 16 |
                                   static_cast<unsigned char>(png[at + 2]) << 8 |
                                   static_cast<unsigned char>(png[at + 3]);
        if (png.compare(at + 4, 4, type) == 0) found.push_back(png.substr(at + 8, length));
        at += 12 + length;
    }
    return found;
}

class HeifMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        path = dir + "/photo.heic";
        HeifRecipe recipe;
        recipe.av1 = false;
        recipe.orientation = heif_orientation_rotate_90_cw;
        recipe.exif = EXIF_ROTATED;
        recipe.xmp = XMP_PACKET;
        recipe.icc = fakeIcc();
        writeHeif(path, makePicture(16, 10, 8, false, false), recipe);
    }
    // The EXIF the output carries must be the input's but for the
    // Orientation value: compares everything else.
    void expectExifKept(const std::string& exif) {
        ASSERT_EQ(exif.size(), EXIF_ROTATED.size());
        EXPECT_EQ(exif.substr(0, EXIF_ORIENTATION_AT), EXIF_ROTATED.substr(0, EXIF_ORIENTATION_AT));
        EXPECT_EQ(exif.substr(EXIF_ORIENTATION_AT + 2), EXIF_ROTATED.substr(EXIF_ORIENTATION_AT + 2));
    }
    std::string dir, path;
};

TEST_F(HeifMetadata, JpegOutputKeepsExifXmpAndIcc) {
    const ToolResult r = runTool({overlayFile(dir, false), path, dir + "/out.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string exif, xmp, icc;
    for (const auto& [code, data] : jpegSegments(readFile(dir + "/out.jpg"))) {
        if (code == 0xE1 && data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) exif = data.substr(6);
        if (code == 0xE1 && data.compare(0, 29, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) == 0)
            xmp = data.substr(29);
        if (code == 0xE2 && data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) icc += data.substr(14);
    }
    expectExifKept(exif);
    EXPECT_EQ(xmp, XMP_PACKET);
    EXPECT_EQ(icc, fakeIcc());
}

TEST_F(HeifMetadata, PngOutputKeepsExifXmpAndIcc) {
    const ToolResult r = runTool({overlayFile(dir, false), path, dir + "/out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = readFile(dir + "/out.png");
    const auto exif = pngChunks(png, "eXIf");
    ASSERT_EQ(exif.size(), 1u);
    expectExifKept(exif[0]);
    const auto itxt = pngChunks(png, "iTXt");
    ASSERT_EQ(itxt.size(), 1u);
    EXPECT_EQ(itxt[0], std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + XMP_PACKET);
    const auto iccp = pngChunks(png, "iCCP");
    ASSERT_EQ(iccp.size(), 1u);
    const std::size_t packedAt = iccp[0].find('\0') + 2;
    std::string icc(fakeIcc().size() + 16, '\0');
    uLongf iccSize = icc.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(icc.data()), &iccSize,
                         reinterpret_cast<const Bytef*>(iccp[0].data() + packedAt), iccp[0].size() - packedAt),
              Z_OK);
    icc.resize(iccSize);
    EXPECT_EQ(icc, fakeIcc());
}

TEST_F(HeifMetadata, AvifOutputKeepsExifXmpAndIcc) {
    const ToolResult r = runTool({overlayFile(dir, false), path, dir + "/out.avif"});
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded out;
    readHeif(dir + "/out.avif", false, &out);
    expectExifKept(out.exif);
    EXPECT_EQ(out.xmp, XMP_PACKET);
    EXPECT_EQ(out.icc, fakeIcc());
    // The pixels were turned when read; the output is written upright.
    EXPECT_EQ(out.picture.cols, 10);
    EXPECT_EQ(out.picture.rows, 16);
}

// The decoder turned the pixels upright, so the EXIF carried must say
// Orientation 1 (top-left) with every other byte as it was.
TEST_F(HeifMetadata, ExifOrientationBecomesTopLeft) {
    const ToolResult r = runTool({overlayFile(dir, false), path, dir + "/out.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string exif;
    for (const auto& [code, data] : jpegSegments(readFile(dir + "/out.jpg")))
        if (code == 0xE1 && data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) exif = data.substr(6);
    EXPECT_EQ(exif, exifUpright());
}

// Writers differ in what an Exif item holds before its TIFF header. One
// without the 4-byte offset is read from its TIFF header; a damaged one
// counts as no orientation and its bytes are carried on as they are, as a
// JPEG's or PNG's damaged EXIF is, into a JPEG and into a HEIC alike.
TEST(HeifExifItem, ReadWithoutItsOffsetAndKeptWhenDamaged) {
    const std::string dir = makeTempDir();
    const std::string junk(176, 'j');
    const struct {
        const char* name;
        std::string item;
        std::string carried;  // the EXIF block the outputs hold
    } cases[] = {
        {"offset_as_written", std::string(4, '\0') + EXIF_ROTATED, exifUpright()},
        {"no_offset", EXIF_ROTATED, exifUpright()},
        {"jpeg_prefix_no_offset", std::string("Exif\0\0", 6) + EXIF_ROTATED, exifUpright()},
        {"offset_past_the_end", std::string("\0\0\x10\0", 4) + junk, std::string("\0\0\x10\0", 4) + junk},
        {"shorter_than_an_offset", "ab", "ab"},
    };
    const std::string over = overlayFile(dir, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeifRecipe recipe;
        recipe.av1 = false;
        recipe.exifItem = c.item;
        const std::string path = dir + "/" + c.name + ".heic";
        writeHeif(path, makePicture(16, 10, 8, false, false), recipe);
        ToolResult r = runTool({over, path, dir + "/out.jpg"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string exif;
        for (const auto& [code, data] : jpegSegments(readFile(dir + "/out.jpg")))
            if (code == 0xE1 && data.compare(0, 6, std::string("Exif\0\0", 6)) == 0) exif = data.substr(6);
        EXPECT_EQ(exif, c.carried);
        r = runTool({over, path, dir + "/out.heic"});
        ASSERT_EQ(r.status, 0) << r.err;
        Decoded out;
        readHeif(dir + "/out.heic", false, &out);
        EXPECT_EQ(out.exif, c.carried);
    }
}

// --- Writing ------------------------------------------------------------------------

// Peak signal to noise ratio of b against a, both at maxval.
double psnr(const std::vector<unsigned>& a, const std::vector<unsigned>& b, unsigned maxval) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(static_cast<double>(maxval) * maxval * a.size() / sum);
}

struct WriteCase {
    const char* name;
    const char* suffix;
    unsigned maxval;  // of the underlying image
    bool grey;
    bool alpha;
    int expectBits;
};

class HeifWrite : public ::testing::TestWithParam<WriteCase> {};

// The exact result is the same run written as PAM; the encoded one, decoded
// by libheif, must come within 33 dB of it (the default quality, 50, gives
// 34.2 to 39.7 dB on these noisy pictures, whose chroma is halved) and
// hold the bit depth and the alpha channel the output's rule gives.
TEST_P(HeifWrite, DecodesCloseToTheExactResult) {
    const WriteCase& wc = GetParam();
    const std::string dir = makeTempDir();
    const int bits = wc.maxval > 255 ? 16 : 8;
    const Picture picture = makePicture(64, 48, bits, wc.grey, wc.alpha);
    PamImage under{64,
                   48,
                   picture.channels(),
                   wc.maxval,
                   std::string(wc.grey ? "GRAYSCALE" : "RGB") + (wc.alpha ? "_ALPHA" : ""),
                   picture.samples};
    writeFile(dir + "/under.pam", encodePam(under));
    const std::string over = overlayFile(dir, wc.grey);
    const std::string output = dir + "/out" + wc.suffix;
    ToolResult r = runTool({"-opacity", "0.5", over, dir + "/under.pam", output});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runTool({"-opacity", "0.5", over, dir + "/under.pam", dir + "/exact.pam"});
    ASSERT_EQ(r.status, 0) << r.err;
    PamImage exact;
    ASSERT_TRUE(decodePam(readFile(dir + "/exact.pam"), &exact));

    Decoded got;
    readHeif(output, wc.grey, &got);
    EXPECT_EQ(got.lumaBits, wc.expectBits);
    EXPECT_EQ(got.hasAlpha, wc.alpha);
    ASSERT_EQ(got.picture.cols, 64);
    ASSERT_EQ(got.picture.rows, 48);
    std::vector<unsigned> decoded;
    for (unsigned v : got.picture.samples)
        decoded.push_back(scaled(v, static_cast<unsigned>(got.picture.bits), exact.maxval));
    ASSERT_EQ(decoded.size(), exact.samples.size());
    EXPECT_GE(psnr(exact.samples, decoded, exact.maxval), 33.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeifWrite,
                         ::testing::Values(WriteCase{"avif_8bit", ".avif", 255, false, false, 8},
                                           WriteCase{"avif_8bit_alpha", ".avif", 255, false, true, 8},
                                           WriteCase{"avif_deep_is_12bit", ".avif", 65535, false, true, 12},
                                           WriteCase{"avif_grey", ".avif", 255, true, false, 8},
                                           WriteCase{"heic_8bit", ".heic", 255, false, false, 8},
                                           WriteCase{"heic_deep_is_10bit_alpha", ".heif", 65535, false, true, 10},
                                           WriteCase{"heic_grey", ".HEIC", 255, true, false, 8}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(HeifWriteQuality, LowerQualityMakesASmallerFile) {
    const std::string dir = makeTempDir();
    const Picture picture = makePicture(64, 48, 8, false, false);
    writeFile(dir + "/under.ppm", encodeImage(6, 64, 48, 255, picture.samples));
    const std::string over = overlayFile(dir, false);
    for (const char* suffix : {".avif", ".heic"}) {
        ASSERT_EQ(runTool({"-quality", "20", over, dir + "/under.ppm", dir + "/low" + suffix}).status, 0);
        ASSERT_EQ(runTool({"-quality", "95", over, dir + "/under.ppm", dir + "/high" + suffix}).status, 0);
        EXPECT_LT(readFile(dir + "/low" + suffix).size(), readFile(dir + "/high" + suffix).size()) << suffix;
    }
}

// --- Hostile files -------------------------------------------------------------------

std::string box(const char* type, const std::string& body) {
    const std::uint32_t size = static_cast<std::uint32_t>(8 + body.size());
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift & 0xFF);
    return out + type + body;
}

std::string u16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string u32(std::uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }
const std::string FULL_BOX_V0("\0\0\0\0", 4);

// A file whose primary item 1 is derived from tiles 2 to tiles + 1, each
// with an ispe of tileSide x tileSide: enough for the checks made before
// decoding, nothing for a decoder.
std::string gridFile(unsigned tiles, std::uint32_t tileSide) {
    std::string ftyp = box("ftyp", std::string("heic") + u32(0) + "mif1heic");
    std::string dimg = u16(1) + u16(tiles);
    for (unsigned t = 0; t < tiles; ++t) dimg += u16(2 + t);
    const std::string iref = box("iref", FULL_BOX_V0 + box("dimg", dimg));
    const std::string ipco = box("ipco", box("ispe", FULL_BOX_V0 + u32(tileSide) + u32(tileSide)));
    std::string ipma = FULL_BOX_V0 + u32(tiles);
    for (unsigned t = 0; t < tiles; ++t) ipma += u16(2 + t) + std::string("\x01\x81", 2);  // property 1, essential
    const std::string meta =
        box("meta", FULL_BOX_V0 + box("pitm", FULL_BOX_V0 + u16(1)) + iref + box("iprp", ipco + box("ipma", ipma)));
    return ftyp + meta;
}

// A file of items derived from others: each of dimgs is an item and the
// items it is derived from, each of auxls an auxiliary image and the item it
// belongs to (its alpha); the items in sized have an ispe of side x side.
// Item 1 is the primary one. Enough for the checks made before decoding.
struct Derived {
    std::uint32_t from;
    std::vector<std::uint32_t> to;
};
std::string derivedFile(const std::vector<Derived>& dimgs, const std::vector<Derived>& auxls,
                        const std::vector<std::uint32_t>& sized, std::uint32_t side) {
    std::string ftyp = box("ftyp", std::string("heic") + u32(0) + "mif1heic");
    std::string refs;
    for (const char* type : {"dimg", "auxl"})
        for (const Derived& d : std::string(type) == "dimg" ? dimgs : auxls) {
            std::string body = u16(d.from) + u16(static_cast<unsigned>(d.to.size()));
            for (std::uint32_t id : d.to) body += u16(id);
            refs += box(type, body);
        }
    const std::string ipco = box("ipco", box("ispe", FULL_BOX_V0 + u32(side) + u32(side)));
    std::string ipma = FULL_BOX_V0 + u32(static_cast<std::uint32_t>(sized.size()));
    for (std::uint32_t id : sized) ipma += u16(id) + std::string("\x01\x81", 2);
    const std::string meta = box("meta", FULL_BOX_V0 + box("pitm", FULL_BOX_V0 + u16(1)) +
                                             box("iref", FULL_BOX_V0 + refs) + box("iprp", ipco + box("ipma", ipma)));
    return ftyp + meta;
}

// A grid primary image (item 1) of one tile (item 2) whose 'ispe'
// properties say 7 x 5, and whose descriptor, in the idat box, says width x
// height: libheif decodes the grid at the descriptor's size.
std::string gridWithDescriptor(std::uint32_t width, std::uint32_t height) {
    std::string ftyp = box("ftyp", std::string("heic") + u32(0) + "mif1heic");
    const std::string infe1 = box("infe", std::string("\x02\0\0\0", 4) + u16(1) + u16(0) + "grid");
    const std::string infe2 = box("infe", std::string("\x02\0\0\0", 4) + u16(2) + u16(0) + "hvc1");
    const std::string iinf = box("iinf", FULL_BOX_V0 + u16(2) + infe1 + infe2);
    // Version 1: offsets and lengths of 4 bytes, no base offset; item 1
    // from the idat box (construction method 1), 12 bytes at 0.
    const std::string iloc = box("iloc", std::string("\x01\0\0\0", 4) + "\x44" + std::string(1, '\0') + u16(1) +
                                             u16(1) + u16(1) + u16(0) + u16(1) + u32(0) + u32(12));
    const std::string idat = box("idat", std::string("\0\x01\0\0", 4) + u32(width) + u32(height));
    const std::string iref = box("iref", FULL_BOX_V0 + box("dimg", u16(1) + u16(1) + u16(2)));
    const std::string ipco = box("ipco", box("ispe", FULL_BOX_V0 + u32(7) + u32(5)));
    const std::string ipma = box("ipma", FULL_BOX_V0 + u32(2) + u16(1) + std::string("\x01\x81", 2) + u16(2) +
                                             std::string("\x01\x81", 2));
    return ftyp + box("meta", FULL_BOX_V0 + box("pitm", FULL_BOX_V0 + u16(1)) + iinf + iloc + idat + iref +
                                  box("iprp", ipco + ipma));
}

// Items first to first + count - 1.
std::vector<std::uint32_t> items(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
}

// The first box of type within bytes, its size field's offset, or npos.
std::size_t findBox(const std::string& bytes, const char* type) {
    const std::size_t at = bytes.find(type);
    return at == std::string::npos ? at : at - 4;
}

// Every image's ispe property (the colour image's and the alpha image's)
// made to claim width x height.
std::string withIspe(std::string bytes, std::uint32_t width, std::uint32_t height) {
    for (std::size_t at = bytes.find("ispe"); at != std::string::npos; at = bytes.find("ispe", at + 4))
        bytes.replace(at + 8, 8, u32(width) + u32(height));
    return bytes;
}

struct Hostile {
    const char* name;
    std::string bytes;
    const char* message;  // a part of the one line expected; "" for any
};

TEST(HeifHostile, RefusedInOneLineWithNoOutput) {
    const std::string dir = makeTempDir();
    writeHeif(dir + "/good.avif", makePicture(32, 24, 8, false, true), HeifRecipe{});
    const std::string good = readFile(dir + "/good.avif");
    std::string damagedMeta = good;
    damagedMeta.replace(findBox(good, "meta"), 4, u32(0x7FFFFFF0));
    std::string noData = good.substr(0, findBox(good, "mdat") + 12);
    std::vector<Derived> nested = {{1, items(2, 40)}};
    for (std::uint32_t t = 2; t < 42; ++t) nested.push_back({t, items(42, 40)});
    const Hostile cases[] = {
        {"truncated_in_ftyp", good.substr(0, 20), ""},
        {"truncated_in_half", good.substr(0, good.size() / 2), ""},
        {"image_data_missing", noData, ""},
        {"meta_box_past_the_end", damagedMeta, ""},
        {"ftyp_alone", box("ftyp", std::string("avif") + u32(0) + "mif1avif"), ""},
        {"huge_dimensions", withIspe(good, 60000, 60000), "more than this program decodes"},
        {"past_libheif_limit", withIspe(good, 70000, 16), ""},
        {"coded_larger_than_its_boxes_say", withIspe(good, 16, 12), "not the 16 by 12 its header says"},
        {"thousands_of_tiles", gridFile(3000, 512), "made of 3000 tiles"},
        {"tiles_past_the_pixel_limit", gridFile(16, 8192), "pixels together"},
        // 40 tiles, each a grid of the same 40 tiles (items 42 to 81):
        // 40 + 40 x 40 decoded.
        {"tiles_that_are_grids", derivedFile(nested, {}, items(42, 40), 64), "made of 1640 tiles"},
        // A coded primary image whose alpha image (item 2) is a grid.
        {"alpha_image_a_grid", derivedFile({{2, items(3, 1100)}}, {{2, {1}}}, items(1, 1102), 64),
         "made of 1100 tiles"},
        // A grid of 7 x 5 by its header, decoded at 28777 x 29805 by its
        // descriptor: it took a minute and gigabytes before it was refused.
        {"grid_larger_than_its_header", gridWithDescriptor(28777, 29805), "the image's grid is 857698485 pixels"},
        // Tiles that are grids of themselves: the count ends past the limit.
        {"grid_of_itself", derivedFile({{1, {2, 3}}, {2, {1}}, {3, {1}}}, {}, {2, 3}, 64), "tiles, more than"},
    };
    const std::string over = overlayFile(dir, false);
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.name);
        const std::string in = dir + "/" + h.name + ".heic";
        writeFile(in, h.bytes);
        const std::string out = dir + "/" + h.name + ".png";
        const ToolResult r = runTool({over, in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("inlayer: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(h.message), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(out));
    }
}

// --- The order of the transform properties -------------------------------------------
//
// Files from other writers list a rotation, mirror or crop (irot, imir,
// clap) before the image's size (ispe), where libheif's header size does
// not follow them; libheif 1.15 itself lists irot and imir first but writes
// the turned size into ispe. These helpers rework a file libheif wrote,
// box by box, into each order; they know only the layout libheif writes
// (32-bit box sizes, ipma version 0 with one-byte indices, the image data
// after the meta box).

std::uint32_t be32At(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<unsigned char>(b[at + 3]);
}

void putBe(std::string* b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)) & 0xFF);
}

std::uint64_t beAt(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The first box of type among the boxes lying in [from, to), or npos.
std::size_t boxIn(const std::string& b, std::size_t from, std::size_t to, const char* type) {
    while (from + 8 <= to) {
        if (b.compare(from + 4, 4, type) == 0) return from;
        const std::uint32_t size = be32At(b, from);
        if (size < 8) break;
        from += size;
    }
    return std::string::npos;
}

struct MetaBoxes {
    std::size_t meta, iloc, iprp, ipco, ipma;
};

MetaBoxes metaBoxes(const std::string& b) {
    MetaBoxes m;
    m.meta = boxIn(b, 0, b.size(), "meta");
    const std::size_t metaEnd = m.meta + be32At(b, m.meta);
    m.iloc = boxIn(b, m.meta + 12, metaEnd, "iloc");
    m.iprp = boxIn(b, m.meta + 12, metaEnd, "iprp");
    const std::size_t iprpEnd = m.iprp + be32At(b, m.iprp);
    m.ipco = boxIn(b, m.iprp + 8, iprpEnd, "ipco");
    m.ipma = boxIn(b, m.iprp + 8, iprpEnd, "ipma");
    return m;
}

// The property types of ipco, in order (ipma indexes them from 1).
std::vector<std::string> propertyTypes(const std::string& b, const MetaBoxes& m) {
    std::vector<std::string> types;
    const std::size_t end = m.ipco + be32At(b, m.ipco);
    for (std::size_t at = m.ipco + 8; at + 8 <= end; at += be32At(b, at)) types.push_back(b.substr(at + 4, 4));
    return types;
}

// The offset of the primary item's association count in ipma: pitm names
// the item, and each entry of ipma (after the box header, version and flags
// and entry count) is its item ID, the count and one byte a property.
std::size_t primaryAssociations(const std::string& b, const MetaBoxes& m) {
    const std::size_t pitm = boxIn(b, m.meta + 12, m.meta + be32At(b, m.meta), "pitm");
    const std::uint64_t primary = beAt(b, pitm + 12, 2);
    const std::uint32_t entries = be32At(b, m.ipma + 12);
    std::size_t at = m.ipma + 16;
    for (std::uint32_t e = 0; e < entries; ++e) {
        if (beAt(b, at, 2) == primary) return at + 2;
        at += 3 + static_cast<unsigned char>(b[at + 2]);
    }
    ADD_FAILURE() << "the primary item has no properties";
    return at;
}

// The offset of the primary item's property of type, or npos.
std::size_t primaryProperty(const std::string& b, const char* type) {
    const MetaBoxes m = metaBoxes(b);
    const std::size_t count = primaryAssociations(b, m);
    std::vector<std::size_t> offsets;
    const std::size_t end = m.ipco + be32At(b, m.ipco);
    for (std::size_t at = m.ipco + 8; at + 8 <= end; at += be32At(b, at)) offsets.push_back(at);
    for (std::size_t k = 0; k < static_cast<unsigned char>(b[count]); ++k) {
        const unsigned index = static_cast<unsigned char>(b[count + 1 + k]) & 0x7F;
        if (index >= 1 && index <= offsets.size() && b.compare(offsets[index - 1] + 4, 4, type) == 0)
            return offsets[index - 1];
    }
    return std::string::npos;
}

// The primary image's ispe made to say width x height (a grid's tiles keep
// theirs).
std::string withPrimaryIspe(std::string b, std::uint32_t width, std::uint32_t height) {
    const std::size_t ispe = primaryProperty(b, "ispe");
    EXPECT_NE(ispe, std::string::npos);
    if (ispe != std::string::npos) b.replace(ispe + 12, 8, u32(width) + u32(height));
    return b;
}

// Moves every extent of the image data by delta bytes, for a meta box grown
// by delta ahead of it.
void shiftIloc(std::string* b, std::size_t iloc, std::uint32_t delta) {
    const int version = static_cast<unsigned char>((*b)[iloc + 8]);
    std::size_t at = iloc + 12;
    const int offsetSize = static_cast<unsigned char>((*b)[at]) >> 4;
    const int lengthSize = static_cast<unsigned char>((*b)[at]) & 15;
    const int baseSize = static_cast<unsigned char>((*b)[at + 1]) >> 4;
    const int indexSize = version >= 1 ? static_cast<unsigned char>((*b)[at + 1]) & 15 : 0;
    at += 2;
    const std::uint64_t items = beAt(*b, at, 2);
    at += 2;
    for (std::uint64_t i = 0; i < items; ++i) {
        at += 2;  // item ID
        // In the file (0), not in the meta box's idat (1), which stays put.
        const bool inFile = version == 0 || (beAt(*b, at, 2) & 15) == 0;
        at += (version >= 1 ? 2 : 0) + 2;  // construction method, data reference
        const std::size_t base = at;
        if (inFile && baseSize) putBe(b, base, beAt(*b, base, baseSize) + delta, baseSize);
        at += static_cast<std::size_t>(baseSize);
        const std::uint64_t extents = beAt(*b, at, 2);
        at += 2;
        for (std::uint64_t e = 0; e < extents; ++e) {
            at += static_cast<std::size_t>(indexSize);
            if (inFile && !baseSize) putBe(b, at, beAt(*b, at, offsetSize) + delta, offsetSize);
            at += static_cast<std::size_t>(offsetSize + lengthSize);
        }
    }
}

void growBox(std::string* b, std::size_t box, std::uint32_t delta) { putBe(b, box, be32At(*b, box) + delta, 4); }

// The primary item's association with ispe moved to the front of its list:
// the size first, every transform after it.
std::string withSizeFirst(std::string b) {
    const MetaBoxes m = metaBoxes(b);
    const std::vector<std::string> types = propertyTypes(b, m);
    const std::size_t count = primaryAssociations(b, m);
    const std::size_t first = count + 1, n = static_cast<unsigned char>(b[count]);
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned index = static_cast<unsigned char>(b[first + k]) & 0x7F;
        if (index >= 1 && types[index - 1] == "ispe") {
            const char association = b[first + k];
            b.erase(first + k, 1);
            b.insert(first, 1, association);
            return b;
        }
    }
    ADD_FAILURE() << "no ispe among the primary item's properties";
    return b;
}

// A property added to ipco and associated with the primary item at
// position among its properties.
std::string withProperty(std::string b, const std::string& property, std::size_t position) {
    MetaBoxes m = metaBoxes(b);
    const std::size_t index = propertyTypes(b, m).size() + 1;
    const std::size_t count = primaryAssociations(b, m);
    EXPECT_LE(position, static_cast<unsigned char>(b[count]));
    b.insert(count + 1 + position, 1, static_cast<char>(index));
    b[count] = static_cast<char>(b[count] + 1);
    for (std::size_t box : {m.ipma, m.iprp, m.meta}) growBox(&b, box, 1);
    shiftIloc(&b, m.iloc, 1);
    m = metaBoxes(b);
    b.insert(m.ipco + be32At(b, m.ipco), property);
    const std::uint32_t grown = static_cast<std::uint32_t>(property.size());
    for (std::size_t box : {m.ipco, m.iprp, m.meta}) growBox(&b, box, grown);
    shiftIloc(&b, m.iloc, grown);
    return b;
}

std::string boxOf(const char* type, const std::string& body) {
    std::string out(4, '\0');
    putBe(&out, 0, 8 + body.size(), 4);
    return out + type + body;
}

// A clean aperture of width x height, its centre moved by (dx, dy) from
// the image's: whole numbers, so that libheif's crop is exact.
std::string clap(std::int32_t width, std::int32_t height, std::int32_t dx, std::int32_t dy) {
    std::string body(32, '\0');
    const std::int32_t fields[8] = {width, 1, height, 1, dx, 1, dy, 1};
    for (int i = 0; i < 8; ++i) putBe(&body, 4 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(fields[i]), 4);
    return boxOf("clap", body);
}

struct OrderCase {
    const char* name;
    bool av1;
    heif_orientation orientation;
    bool sizeFirst;          // ispe moved before irot and imir
    bool crop;               // a clap added ...
    std::size_t cropAt;      // ... at this place among the primary item's properties
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class HeifTransformOrder : public ::testing::TestWithParam<OrderCase> {};

// The coded picture is 11 x 7 whichever way it is turned; its ispe says
// so, as other writers' do. Whatever the order, the tool reads libheif's
// own decoding, at its size, exactly.
TEST_P(HeifTransformOrder, ReadAsLibheifDecodesIt) {
    const OrderCase& oc = GetParam();
    const std::string dir = makeTempDir();
    const std::string written = dir + (oc.av1 ? "/written.avif" : "/written.heic");
    HeifRecipe recipe;
    recipe.av1 = oc.av1;
    recipe.orientation = oc.orientation;
    writeHeif(written, makePicture(11, 7, 8, false, false), recipe);
    std::string bytes = withPrimaryIspe(readFile(written), 11, 7);
    if (oc.sizeFirst) bytes = withSizeFirst(bytes);
    if (oc.crop) bytes = withProperty(bytes, clap(7, 5, -2, 1), oc.cropAt);
    const std::string path = dir + (oc.av1 ? "/under.avif" : "/under.heic");
    writeFile(path, bytes);
    Decoded reference;
    readHeif(path, false, &reference);
    const ToolResult r = runTool({"-opacity", "0.5", "-xoff", std::to_string(XOFF), "-yoff", std::to_string(YOFF),
                                  overlayFile(dir, false), path, dir + "/out.pam"});
    ASSERT_EQ(r.status, 0) << r.err;
    PamImage got;
    ASSERT_TRUE(decodePam(readFile(dir + "/out.pam"), &got));
    const PamImage want = expectedComposite(reference.picture, 255, OVERLAY_RGB, 0.5);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_TRUE(got.samples == want.samples) << "the samples differ from the formula";
}

// libheif lists an AVIF's associations colr, av1C, then irot and imir where
// there are any, then ispe and pixi; a HEIC's primary image is a grid of one
// tile, with irot, ispe and pixi.
INSTANTIATE_TEST_SUITE_P(
    Orders, HeifTransformOrder,
    ::testing::Values(OrderCase{"avif_turn_before_size", true, heif_orientation_rotate_90_cw, false, false, 0},
                      OrderCase{"avif_turn_after_size", true, heif_orientation_rotate_90_cw, true, false, 0},
                      OrderCase{"avif_turn_and_mirror_before_size", true,
                                heif_orientation_rotate_90_cw_then_flip_horizontally, false, false, 0},
                      OrderCase{"heic_turn_before_size", false, heif_orientation_rotate_270_cw, false, false, 0},
                      OrderCase{"avif_crop_before_size", true, heif_orientation_normal, false, true, 0},
                      OrderCase{"avif_crop_after_size", true, heif_orientation_normal, false, true, 4},
                      OrderCase{"avif_crop_then_turn_before_size", true, heif_orientation_rotate_90_cw, false, true,
                                2},
                      OrderCase{"heic_size_then_turn_then_crop", false, heif_orientation_rotate_90_cw, true, true, 2}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });
// What libheif holds of a decoded image counts against -ramlimit: the
// file and the decoder's copy of its coded data, the decoder's picture as
// coded (4:2:0, 1.5 bytes a pixel) and its records of the blocks (as much
// again), libheif's copy of the picture, and the RGB it is converted to (3):
// 9 bytes a pixel, where only the 3 converted ones were counted (a 6000 x
// 6000 photo took 306 MiB under a count of 103 MiB). Refused below that,
// read within it and a fixed allowance at it.
TEST(HeifHeld, DecodedPlanesAndTheConvertedCopyCount) {
    const std::string dir = makeTempDir();
    HeifRecipe hevc;
    hevc.av1 = false;
    writeHeif(dir + "/photo.heic", makePicture(1024, 1024, 8, false, false), hevc);
    const std::size_t fileBytes = readFile(dir + "/photo.heic").size();
    const std::size_t counted = 1024 * 1024 * 9 + 2 * fileBytes;
    const long mib = static_cast<long>((counted + (1 << 20) - 1) >> 20);
    const std::string over = overlayFile(dir, false);
    const ToolResult refused =
        runTool({"-ramlimit", std::to_string(mib - 1), over, dir + "/photo.heic", dir + "/out.pam"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "inlayer: " + dir + "/photo.heic: the HEIF image of 1024 x 1024 pixels would be held whole in " +
                               std::to_string(mib) + " MiB, more than the limit of " + std::to_string(mib - 1) +
                               " MiB (-ramlimit raises it)\n");
    EXPECT_FALSE(fileExists(dir + "/out.pam"));
    const ToolResult read = runTool({"-ramlimit", std::to_string(mib), over, dir + "/photo.heic", dir + "/out.pam"});
    EXPECT_EQ(read.status, 0) << read.err;
    if (!underAddressSanitizer()) {
        constexpr long ALLOWANCE_KB = 48 << 10;
        EXPECT_LT(read.peakKb, (mib << 10) + ALLOWANCE_KB);
    }
}

// An encoder that runs out of memory ends the run in one line that says
// so and names the output, quoting what the encoder printed: x265 printed
// "x265 [error]: malloc of size ... failed" and libheif then reported
// "Invalid image size", two lines and a wrong one. A 3000 x 3000 image in
// an address space of 100 MiB: the encoders' first large allocations fail
// (this size and limit are where x265 3.5 fails cleanly; at others it
// crashes or hangs on its own threads).
TEST(HeifEncoder, OutOfMemoryIsOneLine) {
    if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    const std::string dir = makeTempDir();
    std::string big = "P6\n3000 3000\n255\n";
    for (int i = 0; i < 3000 * 3000 * 3; ++i) big += static_cast<char>(i * 7 + i / 9001);
    writeFile(dir + "/big.ppm", big);
    const std::string over = overlayFile(dir, false);
    for (const char* name : {"out.heic", "out.avif"}) {
        SCOPED_TRACE(name);
        const std::string out = dir + "/" + name;
        const ToolResult r = runToolWithin(100 << 20, {over, dir + "/big.ppm", out});
        EXPECT_EQ(r.status, 1);
        const std::string expected = "inlayer: " + out + ": out of memory in the " +
                                     (std::string(name) == "out.heic" ? "HEVC" : "AV1") + " encoder";
        EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fileExists(out));
    }
}

}  // namespace
