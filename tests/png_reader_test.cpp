// png_reader_test.cpp: our PNG reader against libpng, which read our PNGs
// before it. Every colour type and bit depth, plain and interlaced, with
// and without tRNS, all five filters, the image data in one chunk, in many
// tiny ones and among empty ones: the same pixels as libpng decodes, with
// ISA-L's inflate and with zlib's. The unfilter's fast paths against its
// portable one. Damaged files of the kinds the reader checks itself (the
// zlib stream against its chunks, chunk order, chunk names, truncation
// anywhere): refused in one line, in libpng's words, by either inflate.
#include <gtest/gtest.h>
#include <png.h>

#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "imagelib/png/png_read.h"
#include "imagelib/png/png_unfilter.h"
#include "png_io.h"

namespace {

struct PmErrorThrown {};
[[noreturn]] void throwOnError() { throw PmErrorThrown{}; }

class PngReading : public ::testing::Test {
protected:
    void SetUp() override { pm_setexithandler(throwOnError); }
    void TearDown() override {
        pngread_setfastinflate(true);
        pngread_setreadahead(PNG_READ_AHEAD_DEFAULT);
        pm_setexithandler(nullptr);
        pm_resetstate();
    }
};

// --- Files made for the comparison -------------------------------------------------

struct Layout {
    int colourType;
    int depth;
};

const Layout LAYOUTS[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8},  {0, 16}, {2, 8},  {2, 16}, {3, 1},
                          {3, 2}, {3, 4}, {3, 8}, {4, 8},  {4, 16}, {6, 8},  {6, 16}};

// 1x1; widths that leave part of a byte (depths below 8) and Adam7 passes
// empty or partly so; a row wider than ISA-L's lookahead.
const int SIZES[][2] = {{1, 1}, {7, 5}, {9, 3}, {17, 2}, {3, 17}, {33, 9}, {300, 2}};

enum Split { ONE_CHUNK, TINY_CHUNKS, AMONG_EMPTY_CHUNKS };

int paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filters one scanline (the test's own encoder: each byte minus its
// predictor from the unfiltered bytes).
std::string filtered(int filter, const std::string& line, const std::string& above, std::size_t bpp) {
    std::string out(1, static_cast<char>(filter));
    for (std::size_t i = 0; i < line.size(); ++i) {
        const int x = static_cast<unsigned char>(line[i]);
        const int a = i >= bpp ? static_cast<unsigned char>(line[i - bpp]) : 0;
        const int b = static_cast<unsigned char>(above[i]);
        const int c = i >= bpp ? static_cast<unsigned char>(above[i - bpp]) : 0;
        const int predictor = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paethPredictor(a, b, c) : 0;
        out += static_cast<char>((x - predictor) & 0xff);
    }
    return out;
}

// The scanlines of picture p (samples drawn from few values, so that runs
// and the tRNS colour recur), each filtered with a filter drawn at random:
// the whole image, or the seven passes.
std::string filteredData(const PngPicture& p, bool interlaced, std::mt19937* random) {
    static const int passes[7][4] = {{0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
                                     {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1}};
    const int bitsPerPixel = channelsOf(p.colourType) * p.depth;
    const std::size_t bpp = bitsPerPixel >= 8 ? static_cast<std::size_t>(bitsPerPixel / 8) : 1;
    std::string out;
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const int* g = interlaced ? passes[pass] : nullptr;
        const std::string lines = g ? pngScanlines(p, g[0], g[1], g[2], g[3]) : pngScanlines(p, 0, 1, 0, 1);
        if (lines.empty()) continue;
        const int cols = g ? (p.cols - g[2] + g[3] - 1) / g[3] : p.cols;
        const std::size_t n = (static_cast<std::size_t>(cols) * bitsPerPixel + 7) / 8;
        std::string above(n, '\0');
        for (std::size_t at = 0; at < lines.size(); at += n + 1) {
            const std::string line = lines.substr(at + 1, n);
            out += filtered(static_cast<int>((*random)() % 5), line, above, bpp);
            above = line;
        }
    }
    return out;
}

// A file of the layout and size: a full palette (so that any index is
// valid), tRNS naming the first pixel's colour or the palette's first
// entries, and the image data split as asked.
std::string comparisonFile(const Layout& l, const int size[2], bool interlaced, bool trns, Split split,
                           std::mt19937* random) {
    PngPicture p;
    p.cols = size[0];
    p.rows = size[1];
    p.depth = l.depth;
    p.colourType = l.colourType;
    const unsigned most = (1u << l.depth) - 1;
    const std::size_t samples = static_cast<std::size_t>(p.cols) * p.rows * channelsOf(l.colourType);
    for (std::size_t i = 0; i < samples; ++i) p.samples.push_back((*random)() % 4 * (most / 3 + 1) % (most + 1));
    std::string extra;
    if (l.colourType == 3) {
        std::string plte;
        for (unsigned i = 0; i < (1u << l.depth) * 3; ++i) plte += static_cast<char>((*random)());
        extra += pngChunk("PLTE", plte);
        if (trns) {
            std::string alphas;
            for (unsigned i = 0; i <= most / 2; ++i) alphas += static_cast<char>((*random)());
            extra += pngChunk("tRNS", alphas);
        }
    } else if (trns) {
        std::string key;
        for (int k = 0; k < channelsOf(l.colourType); ++k) key += bigEndian32(p.samples[k]).substr(2);
        extra += pngChunk("tRNS", key);
    }
    const std::string data = zlibOf(filteredData(p, interlaced, random));
    std::string idats;
    if (split == ONE_CHUNK) {
        idats = pngChunk("IDAT", data);
    } else {
        const std::size_t step = split == TINY_CHUNKS ? 1 : 3;
        for (std::size_t at = 0; at < data.size(); at += step) {
            if (split == AMONG_EMPTY_CHUNKS) idats += pngChunk("IDAT", "");
            idats += pngChunk("IDAT", data.substr(at, step));
        }
        if (split == AMONG_EMPTY_CHUNKS) idats += pngChunk("IDAT", "");
    }
    return PNG_SIGNATURE_BYTES + pngIhdr(p.cols, p.rows, l.depth, l.colourType, interlaced ? 1 : 0) + extra + idats +
           PNG_IEND;
}

// --- libpng, as png_file.cpp had it read ------------------------------------------

struct LibpngInput {
    const std::string* bytes;
    std::size_t at;
};

void libpngRead(png_structp png, png_bytep to, size_t n) {
    LibpngInput* in = static_cast<LibpngInput*>(png_get_io_ptr(png));
    if (in->at + n > in->bytes->size()) png_error(png, "premature end of file");
    std::memcpy(to, in->bytes->data() + in->at, n);
    in->at += n;
}

void libpngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct LibpngImage {
    png_uint_32 width = 0, height = 0;
    int colourType = 0, channels = 0, depth = 0;
    bool trns = false;
    std::size_t rowBytes = 0;
};

// The header and libpng's transformations: depths below 8 unpacked (grey
// scaled up), tRNS to alpha but for a palette, the passes combined.
bool libpngStart(png_structp png, png_infop info, LibpngImage* im) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    im->colourType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    im->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (im->colourType == PNG_COLOR_TYPE_PALETTE) {
        if (depth < 8) png_set_packing(png);
    } else {
        if (im->colourType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (im->trns) png_set_tRNS_to_alpha(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    im->width = png_get_image_width(png, info);
    im->height = png_get_image_height(png, info);
    im->channels = png_get_channels(png, info);
    im->depth = png_get_bit_depth(png, info);
    im->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool libpngRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

// The file decoded by libpng, in the form image.h gives.
bool decodeWithLibpng(const std::string& bytes, ReadImage* out) {
    LibpngInput input = {&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, libpngFail, libpngFail);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &input, libpngRead);
    LibpngImage im;
    bool ok = libpngStart(png, info, &im);
    std::vector<std::vector<png_byte>> rows;
    std::vector<png_bytep> pointers;
    if (ok) {
        rows.assign(im.height, std::vector<png_byte>(im.rowBytes));
        for (auto& row : rows) pointers.push_back(row.data());
        ok = libpngRows(png, info, pointers.data());
    }
    png_colorp palette = nullptr;
    int paletteCount = 0;
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_color_16p unused = nullptr;
    if (ok && im.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_get_PLTE(png, info, &palette, &paletteCount);
        if (im.trns) png_get_tRNS(png, info, &alphas, &alphaCount, &unused);
    }
    if (ok) {
        const bool colour = (im.colourType & PNG_COLOR_MASK_COLOR) != 0;
        const bool sixteen = im.depth == 16;
        out->header.container = IMAGE_CONTAINER_PNG;
        out->header.cols = static_cast<int>(im.width);
        out->header.rows = static_cast<int>(im.height);
        out->header.format = colour ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
        out->header.maxval = sixteen ? 65535 : 255;
        out->header.hasAlpha = im.colourType == PNG_COLOR_TYPE_PALETTE ? im.trns : im.channels == 2 || im.channels == 4;
        for (const auto& row : rows)
            for (png_uint_32 x = 0; x < im.width; ++x) {
                auto sample = [&](int k) -> pnm_sample {
                    const png_byte* s = row.data() + (static_cast<std::size_t>(x) * im.channels + k) * (sixteen ? 2 : 1);
                    return sixteen ? static_cast<pnm_sample>(s[0] << 8 | s[1]) : s[0];
                };
                if (im.colourType == PNG_COLOR_TYPE_PALETTE) {
                    const int index = row[x];
                    out->pixels.push_back({palette[index].red, palette[index].green, palette[index].blue});
                    if (im.trns) out->alpha.push_back(index < alphaCount ? alphas[index] : 255);
                } else {
                    out->pixels.push_back(im.channels >= 3 ? pnm_pixel{sample(0), sample(1), sample(2)}
                                                           : pnm_pixel{sample(0), sample(0), sample(0)});
                    if (out->header.hasAlpha) out->alpha.push_back(sample(im.channels - 1));
                }
            }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

void expectSameImage(const ReadImage& want, const ReadImage& got) {
    EXPECT_EQ(want.header.container, got.header.container);
    EXPECT_EQ(want.header.cols, got.header.cols);
    EXPECT_EQ(want.header.rows, got.header.rows);
    EXPECT_EQ(want.header.format, got.header.format);
    EXPECT_EQ(want.header.maxval, got.header.maxval);
    EXPECT_EQ(want.header.hasAlpha, got.header.hasAlpha);
    EXPECT_TRUE(want.pixels == got.pixels);
    EXPECT_TRUE(want.alpha == got.alpha);
}

TEST_F(PngReading, SamePixelsAsLibpngForEveryLayout) {
    const std::string path = makeTempDir() + "/in.png";
    std::mt19937 random(2024);
    int compared = 0;
    for (const Layout& l : LAYOUTS)
        for (const auto& size : SIZES)
            for (bool interlaced : {false, true})
                for (bool trns : {false, true}) {
                    if (trns && (l.colourType == 4 || l.colourType == 6)) continue;  // tRNS forbidden there
                    for (Split split : {ONE_CHUNK, TINY_CHUNKS, AMONG_EMPTY_CHUNKS}) {
                        if (split != ONE_CHUNK && size[0] * size[1] > 64) continue;  // many chunks: small images
                        SCOPED_TRACE("colour type " + std::to_string(l.colourType) + " depth " +
                                     std::to_string(l.depth) + " " + std::to_string(size[0]) + "x" +
                                     std::to_string(size[1]) + (interlaced ? " interlaced" : "") +
                                     (trns ? " tRNS" : "") + " split " + std::to_string(split));
                        const std::string bytes = comparisonFile(l, size, interlaced, trns, split, &random);
                        ReadImage want;
                        ASSERT_TRUE(decodeWithLibpng(bytes, &want));
                        writeFile(path, bytes);
                        for (bool fast : {true, false})
                            for (bool ahead : {false, true}) {
                                SCOPED_TRACE(std::string(fast ? "fast inflate" : "zlib's inflate") +
                                             (ahead ? ", read ahead" : ""));
                                pngread_setfastinflate(fast);
                                pngread_setreadahead(ahead ? 0 : SIZE_MAX);
                                try {
                                    expectSameImage(want, readThroughImage(path));
                                } catch (const PmErrorThrown&) {
                                    ADD_FAILURE() << "the read ended in pm_error";
                                    pm_resetstate();
                                }
                                ++compared;
                            }
                    }
                }
    EXPECT_GT(compared, 500);
}

// An image of many rows, large enough that the inflate works in many steps
// and the file's buffer is refilled: every filter on every row.
TEST_F(PngReading, LargeImageSameAsLibpng) {
    std::mt19937 random(7);
    const int size[2] = {1500, 700};
    const std::string path = makeTempDir() + "/big.png";
    for (const Layout& l : {Layout{2, 8}, Layout{6, 16}, Layout{0, 4}}) {
        const std::string bytes = comparisonFile(l, size, false, false, ONE_CHUNK, &random);
        ReadImage want;
        ASSERT_TRUE(decodeWithLibpng(bytes, &want));
        writeFile(path, bytes);
        expectSameImage(want, readThroughImage(path));
    }
}

// --- The unfilter ------------------------------------------------------------------

// Every filter at every pixel size, over lengths around the fast paths'
// whole pixels: the fast paths give the portable path's bytes, and write
// nothing past the slack.
TEST(PngUnfilter, FastPathsMatchThePortableOne) {
    std::mt19937 random(11);
    for (int bpp = 1; bpp <= 8; ++bpp)
        for (int filter = 0; filter <= 4; ++filter)
            for (std::size_t pixels : {1u, 2u, 3u, 5u, 16u, 17u, 333u}) {
                const std::size_t n = pixels * static_cast<std::size_t>(bpp);
                std::vector<unsigned char> raw(n + PNG_UNFILTER_SLACK), prior(n + PNG_UNFILTER_SLACK);
                for (auto& b : raw) b = static_cast<unsigned char>(random());
                for (auto& b : prior) b = static_cast<unsigned char>(random());
                std::vector<unsigned char> fast(n + PNG_UNFILTER_SLACK + 8, 0xA5), portable(n, 0);
                png_unfilter(filter, raw.data(), prior.data(), fast.data(), n, bpp);
                png_unfilter_portable(filter, raw.data(), prior.data(), portable.data(), n, bpp);
                SCOPED_TRACE("bpp " + std::to_string(bpp) + " filter " + std::to_string(filter) + " pixels " +
                             std::to_string(pixels));
                EXPECT_TRUE(std::equal(portable.begin(), portable.end(), fast.begin()));
                for (std::size_t i = n + PNG_UNFILTER_SLACK; i < fast.size(); ++i) EXPECT_EQ(fast[i], 0xA5);
            }
}

// Paeth's predictor for every a, b and c, against the definition's three
// distances and its order of ties: four lanes of a 4-byte pixel, whose first
// pixel undoes to a (its predictor is the c above it) and whose second, with
// nothing added, to the predictor of a, b and c.
TEST(PngUnfilter, PaethPredictorForEveryValue) {
    const auto predictor = [](int a, int b, int c) {
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    };
    const int PAETH = 4;  // the filter type (png.h's PNG_FILTER_PAETH is a writer's flag)
    const std::size_t bytes = 8 + PNG_UNFILTER_SLACK;
    std::vector<unsigned char> raw(bytes, 0), prior(bytes, 0), out(bytes);
    long wrong = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; c += 4) {
                for (int lane = 0; lane < 4; ++lane) {
                    prior[lane] = static_cast<unsigned char>(c + lane);
                    prior[4 + lane] = static_cast<unsigned char>(b);
                    raw[lane] = static_cast<unsigned char>(a - (c + lane));
                }
                png_unfilter(PAETH, raw.data(), prior.data(), out.data(), 8, 4);
                for (int lane = 0; lane < 4; ++lane) wrong += out[4 + lane] != predictor(a, b, c + lane);
            }
    EXPECT_EQ(wrong, 0);
}

// --- Damaged files -----------------------------------------------------------------

struct DamagedCase {
    const char* name;
    std::string bytes;
    std::string message;  // how the line goes on after "<file>: "; empty: read without a fault
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

// A 4x3 RGB picture, its raw and compressed data.
std::string rawRgb() {
    std::string raw;
    for (int r = 0; r < 3; ++r) {
        raw += '\0';
        for (int i = 0; i < 12; ++i) raw += static_cast<char>((i * 17 + r * 5) % 256);
    }
    return raw;
}

std::string idats(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += pngChunk("IDAT", p);
    return out;
}

// Deflate data written bit by bit, to put a fault exactly where a case
// wants it.
struct DeflateBits {
    std::string bytes;
    unsigned acc = 0;
    int count = 0;
    // n bits of v, least significant first (deflate's header fields, extra bits).
    void put(unsigned v, int n) {
        for (int i = 0; i < n; ++i) {
            acc |= ((v >> i) & 1u) << count;
            if (++count == 8) {
                bytes += static_cast<char>(acc);
                acc = 0;
                count = 0;
            }
        }
    }
    // A Huffman code of n bits, most significant first.
    void code(unsigned c, int n) {
        for (int i = n - 1; i >= 0; --i) put((c >> i) & 1u, 1);
    }
    // A literal of the fixed code (all ours are below 144).
    void literal(unsigned v) { code(0x30 + v, 8); }
    std::string zlibStream() {
        std::string out = std::string("\x78\x01") + bytes;
        if (count > 0) out += static_cast<char>(acc);
        return out + std::string(4, '\0');
    }
    // The stream under the zlib header given, with the right Adler-32 of
    // raw: whatever is refused is refused for its deflate data alone.
    std::string zlibStream(const std::string& header, const std::string& raw) {
        std::string out = header + bytes;
        if (count > 0) out += static_cast<char>(acc);
        const uLong adler =
            adler32(adler32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
        return out + bigEndian32(static_cast<std::uint32_t>(adler));
    }
};

// A 4x2 grey image whose second row copies from 100 bytes back, before the
// data began: zlib meets it in row 2 (ISA-L, decoding ahead, in row 1).
std::string distanceTooFarBack() {
    DeflateBits b;
    b.put(1, 1);  // the last block
    b.put(1, 2);  // fixed codes
    for (unsigned v : {0u, 10u, 20u, 30u, 40u, 0u, 50u}) b.literal(v);
    b.code(1, 7);  // length 3
    b.code(13, 5);  // distance 97 to 128
    b.put(3, 6);   // 100
    b.code(0, 7);  // end of block
    return b.zlibStream();
}

// distanceTooFarBack() over two blocks: the first row in a block of its
// own, the second reaching 8 bytes back when only 7 came before. An inflate
// that goes on from one block to the next must still know where the data
// began.
std::string distanceTooFarBackInTheSecondBlock() {
    DeflateBits b;
    b.put(0, 1);  // not the last block
    b.put(1, 2);  // fixed codes
    for (unsigned v : {0u, 10u, 20u, 30u, 40u}) b.literal(v);
    b.code(0, 7);  // end of block
    b.put(1, 1);   // the last block
    b.put(1, 2);
    for (unsigned v : {0u, 50u}) b.literal(v);
    b.code(1, 7);  // length 3
    b.code(5, 5);  // distance 7 to 8
    b.put(1, 1);   // 8
    b.code(0, 7);
    return b.zlibStream();
}

// A 300x2 grey image under a zlib header declaring a window of 256 bytes
// (CINFO 0), whose second row copies the first from 301 bytes back: past
// the window and the bytes inflated in the same call. zlib, inflating a
// scanline a call as libpng had it, refuses it in row 2.
std::string distancePastASmallWindow(std::string* raw) {
    DeflateBits b;
    b.put(1, 1);  // the last block
    b.put(1, 2);  // fixed codes
    raw->assign(1, '\0');
    b.literal(0);
    for (int i = 0; i < 300; ++i) {
        const unsigned v = static_cast<unsigned>(i * 7 % 144);
        b.literal(v);
        *raw += static_cast<char>(v);
    }
    *raw += raw->substr(0, 301);
    b.code(0xc5, 8);  // length 258
    b.code(16, 5);    // distance 257 to 384
    b.put(44, 7);     // 301
    b.code(18, 7);    // length 43 to 50
    b.put(0, 3);      // 43
    b.code(16, 5);
    b.put(44, 7);
    b.code(0, 7);  // end of block
    return b.zlibStream(std::string("\x08\x1d", 2), *raw);
}

// rawRgb() in a dynamic block whose distance code is two codes of 2 bits:
// incomplete, and never used. zlib refuses the header; an inflate that only
// fails on a code met takes the block whole.
std::string incompleteDistanceCodes() {
    const std::string raw = rawRgb();
    DeflateBits b;
    b.put(1, 1);   // the last block
    b.put(2, 2);   // dynamic codes
    b.put(0, 5);   // 257 literal/length codes
    b.put(1, 5);   // 2 distance codes
    b.put(14, 4);  // 18 code length code lengths, in their order up to length 1's:
    // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    for (unsigned len : {0u, 0u, 0u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u, 0u, 2u}) b.put(len, 3);
    // Lengths 9 ("0"), 1 ("10") and 2 ("11"): every literal 9 bits, the end
    // of block 1 bit (a complete code), the two distances 2 bits each.
    for (int i = 0; i < 256; ++i) b.code(0, 1);
    b.code(2, 2);
    b.code(3, 2);
    b.code(3, 2);
    for (unsigned char c : raw) b.code(256 + c, 9);
    b.code(0, 1);  // end of block
    return b.zlibStream(std::string("\x78\x01"), raw);
}

// A block header declaring 288 literal/length codes.
std::string tooManyCodes() {
    DeflateBits b;
    b.put(1, 1);
    b.put(2, 2);   // dynamic codes
    b.put(31, 5);  // 257 + 31 literal/length codes
    b.put(0, 5);
    b.put(0, 4);
    b.put(0, 24);
    return b.zlibStream();
}

std::string fromHex(const char* hex) {
    std::string out;
    for (const char* p = hex; p[0] && p[1]; p += 2) out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    return out;
}

// A file the fuzzer made: an interlaced 17x4 grey image whose deflate data,
// over chunks of 9 bytes, ISA-L refuses (a distance too far back) while
// zlib, a step behind it, first hands over a scanline whose filter type is
// past 4.
const char ISAL_REFUSES_EARLY[] =
    "89504e470d0a1a0a0000000d4948445200000011000000040100000001370ad9e90000000a74455874436f6d6d656e74"
    "006869a2a258660000000274524e5300007693cd38000000094944415478da635ac9e0c852ca3427dfb1000000094944"
    "41542b87495de418003590832e45f0000000004944415435af061e0000000949444154a8b79a3995a19d31c00e7109af"
    "00000009494441542b87495de418003590832e45f0000000024944415405395e89c1f70000000049454e44ae426082";

std::vector<DamagedCase> damagedCases() {
    const std::string sig = PNG_SIGNATURE_BYTES;
    const std::string ihdr = pngIhdr(4, 3, 8, 2);
    const std::string raw = rawRgb();
    const std::string z = zlibOf(raw);
    const std::size_t half = z.size() / 2;
    std::string badAdler = z;
    badAdler.back() = static_cast<char>(badAdler.back() ^ 0x55);
    const std::string text = pngChunk("tEXt", std::string("a\0b", 3));
    const std::string gama = pngChunk("gAMA", bigEndian32(45455));
    const std::string grey = pngIhdr(4, 3, 8, 0);
    const std::string greyData = pngChunk("IDAT", zlibOf(std::string(15, '\0')));
    const std::string palette = pngIhdr(2, 1, 8, 3);
    const std::string paletteData = pngChunk("IDAT", zlibOf(std::string(3, '\0')));
    const std::string tooMuch = zlibOf(raw + std::string(30, '\0'));
    std::string manyKept;
    for (int i = 0; i < 63; ++i) manyKept += gama;
    const std::string body = z.substr(2);
    std::string smallWindowRaw;
    const std::string smallWindow = distancePastASmallWindow(&smallWindowRaw);
    return {
        // The zlib stream against its chunks.
        {"data after the stream in its chunk", sig + ihdr + pngChunk("IDAT", z + "xyz") + PNG_IEND,
         "IDAT: Extra compressed data in row 3 of 3"},
        {"data after the stream in the next IDAT", sig + ihdr + idats({z, "junk"}) + PNG_IEND, ""},
        {"data after the stream, interlaced",
         sig + pngIhdr(1, 1, 8, 0, 1) + pngChunk("IDAT", zlibOf(std::string("\0\7", 2)) + "z") + PNG_IEND,
         "IDAT: Extra compressed data while reading the interlaced image"},
        {"Adler-32 wrong, the stream over three chunks",
         sig + ihdr + idats({badAdler.substr(0, 5), badAdler.substr(5, 4), badAdler.substr(9)}) + PNG_IEND,
         "IDAT: incorrect data check in row 3 of 3"},
        {"Adler-32 wrong in a chunk of its own",
         sig + ihdr + idats({badAdler.substr(0, badAdler.size() - 4), badAdler.substr(badAdler.size() - 4)}) +
             PNG_IEND,
         "IDAT: incorrect data check in row 3 of 3"},
        {"Adler-32 in a chunk of its own", sig + ihdr + idats({z.substr(0, z.size() - 4), z.substr(z.size() - 4)}) +
                                               PNG_IEND,
         ""},
        {"image data interrupted by another chunk",
         sig + ihdr + pngChunk("IDAT", z.substr(0, half)) + text + pngChunk("IDAT", z.substr(half)) + PNG_IEND,
         "Not enough image data in row 2 of 3"},
        {"stream ending before the image", sig + ihdr + pngChunk("IDAT", zlibOf(raw.substr(0, raw.size() - 5))) + PNG_IEND,
         "Not enough image data in row 3 of 3"},
        {"only empty IDAT chunks", sig + ihdr + idats({"", ""}) + PNG_IEND, "Not enough image data in row 1 of 3"},
        {"more image data in the next IDAT",
         sig + ihdr + idats({tooMuch.substr(0, tooMuch.size() - 10), tooMuch.substr(tooMuch.size() - 10)}) + PNG_IEND,
         "IDAT: Too much image data in row 3 of 3"},
        {"a preset dictionary", sig + ihdr + pngChunk("IDAT", std::string("\x78\xbb\0\0\0\1", 6) + body) + PNG_IEND,
         "IDAT: missing LZ dictionary in row 1 of 3"},
        {"a window over 32 KiB", sig + ihdr + pngChunk("IDAT", std::string("\x88\x1d") + body) + PNG_IEND,
         "IDAT: invalid window size \\(libpng\\) in row 1 of 3"},
        {"a distance too far back in the second row",
         sig + pngIhdr(4, 2, 8, 0) + pngChunk("IDAT", distanceTooFarBack()) + PNG_IEND,
         "IDAT: invalid distance too far back in row 2 of 2"},
        {"too many codes in a block header", sig + pngIhdr(4, 2, 8, 0) + pngChunk("IDAT", tooManyCodes()) + PNG_IEND,
         "IDAT: too many length or distance symbols in row 1 of 2"},
        {"a distance too far back in the second block",
         sig + pngIhdr(4, 2, 8, 0) + pngChunk("IDAT", distanceTooFarBackInTheSecondBlock()) + PNG_IEND,
         "IDAT: invalid distance too far back in row 2 of 2"},
        {"a distance past a window of 256 bytes",
         sig + pngIhdr(300, 2, 8, 0) + pngChunk("IDAT", smallWindow) + PNG_IEND,
         "IDAT: invalid distance too far back in row 2 of 2"},
        {"the same within a window of 32 KiB",
         sig + pngIhdr(300, 2, 8, 0) + pngChunk("IDAT", zlibOf(smallWindowRaw)) + PNG_IEND, ""},
        {"an incomplete set of distance codes",
         sig + ihdr + pngChunk("IDAT", incompleteDistanceCodes()) + PNG_IEND,
         "IDAT: invalid distances set in row 1 of 3"},
        {"ISA-L refusing the data before zlib would", fromHex(ISAL_REFUSES_EARLY),
         "bad adaptive filter value while reading the interlaced image"},
        {"filter type 5, interlaced",
         sig + pngIhdr(4, 3, 8, 0, 1) + pngChunk("IDAT", zlibOf(std::string("\5", 1) + std::string(21, '\0'))) +
             PNG_IEND,
         "bad adaptive filter value while reading the interlaced image"},
        // Chunk order.
        {"IEND before the image data", sig + ihdr + PNG_IEND + pngChunk("IDAT", z) + PNG_IEND,
         "IEND: out of place in the PNG header"},
        {"IHDR after the image data", sig + ihdr + pngChunk("IDAT", z) + ihdr + PNG_IEND,
         "IHDR: out of place after the last row"},
        {"IDAT after another chunk after the image data", sig + ihdr + pngChunk("IDAT", z) + text + idats({""}) + PNG_IEND,
         "IDAT: \\.\\.Too many IDATs found after the last row"},
        {"critical unknown chunk after the image data", sig + ihdr + pngChunk("IDAT", z) + pngChunk("CRIT", "x") + PNG_IEND,
         "CRIT: unhandled critical chunk after the last row"},
        {"PLTE after the image data", sig + ihdr + pngChunk("IDAT", z) + pngChunk("PLTE", "abc") + PNG_IEND,
         "PLTE: out of place after the last row"},
        {"second PLTE after the image data",
         sig + palette + pngChunk("PLTE", "abc") + paletteData + pngChunk("PLTE", "abc") + PNG_IEND,
         "PLTE: duplicate after the last row"},
        {"tRNS after the image data",
         sig + ihdr + pngChunk("IDAT", z) + pngChunk("tRNS", std::string("\0\1\0\2\0\3", 6)) + PNG_IEND,
         ""},  // a malformed ancillary chunk is dropped
        {"two PLTE chunks", sig + palette + pngChunk("PLTE", "abc") + pngChunk("PLTE", "abc") + paletteData + PNG_IEND,
         "PLTE: duplicate in the PNG header"},
        {"empty PLTE", sig + palette + pngChunk("PLTE", "") + paletteData + PNG_IEND, "Invalid palette in the PNG header"},
        {"PLTE in a grey image", sig + grey + pngChunk("PLTE", "abc") + greyData + PNG_IEND,
         "PLTE: ignored in grayscale PNG in the PNG header"},
        {"tRNS before PLTE, RGB",
         sig + ihdr + pngChunk("tRNS", std::string("\0\1\0\2\0\3", 6)) + pngChunk("PLTE", "abc") +
             pngChunk("IDAT", z) + PNG_IEND,
         "PLTE: tRNS must be after in the PNG header"},
        {"tRNS before PLTE, palette",
         sig + palette + pngChunk("tRNS", std::string(1, '\0')) + pngChunk("PLTE", "abc") + paletteData + PNG_IEND,
         ""},
        {"two tRNS chunks",
         sig + grey + pngChunk("tRNS", std::string("\0\1", 2)) + pngChunk("tRNS", std::string("\0\1", 2)) + greyData +
             PNG_IEND,
         ""},
        {"tRNS grey over 8 bits", sig + grey + pngChunk("tRNS", std::string("\1\0", 2)) + greyData + PNG_IEND, ""},
        {"kept chunk before IHDR", sig + gama + ihdr + pngChunk("IDAT", z) + PNG_IEND,
         "invalid location in png_set_unknown_chunks in the PNG header"},
        {"63 kept chunks", sig + ihdr + manyKept + pngChunk("IDAT", z) + PNG_IEND,
         "gAMA: no space in chunk cache in the PNG header"},
        {"62 kept chunks", sig + ihdr + manyKept.substr(gama.size()) + pngChunk("IDAT", z) + PNG_IEND, ""},
        {"IHDR after a chunk, too wide", sig + text + pngIhdr(2000000, 1, 8, 0) + pngChunk("IDAT", z) + PNG_IEND,
         "Image width exceeds user limit in IHDR in the PNG header"},
        {"IHDR filter method 1", sig + pngChunk("IHDR", bigEndian32(4) + bigEndian32(3) + std::string("\10\2\0\1\0", 5)) +
                                     pngChunk("IDAT", z) + PNG_IEND,
         "Unknown filter method in IHDR in the PNG header"},
        {"IHDR compression method 1",
         sig + pngChunk("IHDR", bigEndian32(4) + bigEndian32(3) + std::string("\10\2\1\0\0", 5)) + pngChunk("IDAT", z) +
             PNG_IEND,
         "Unknown compression method in IHDR in the PNG header"},
        {"height over 31 bits", sig + pngIhdr(1, 0x80000000u, 8, 0) + pngChunk("IDAT", z) + PNG_IEND,
         "PNG unsigned integer out of range in the PNG header"},
        {"IDAT claiming 9 MiB before IHDR", sig + bigEndian32(9u << 20) + "IDATabc",
         "IDAT: chunk data is too large in the PNG header"},
        // Chunk names.
        {"a name with a space", sig + ihdr + pngChunk("tE t", "x") + pngChunk("IDAT", z) + PNG_IEND,
         "tE\\[20\\]t: invalid chunk type in the PNG header"},
        {"a name with a byte over 127", sig + ihdr + pngChunk("\xc3" "abc", "x") + pngChunk("IDAT", z) + PNG_IEND,
         "\\[C3\\]abc: invalid chunk type in the PNG header"},
        {"a bad name among the image data", sig + ihdr + pngChunk("IDAT", z.substr(0, half)) + pngChunk("a1cd", "x") + PNG_IEND,
         "a\\[31\\]cd: invalid chunk type in row 2 of 3"},
        {"CRC error in IEND", sig + ihdr + pngChunk("IDAT", z) + pngChunk("IEND", "", 1),
         "IEND: CRC error after the last row"},
        {"eXIf after the image data", sig + ihdr + pngChunk("IDAT", z) + pngChunk("eXIf", std::string("MM\0*\0\0\0\10\0\0", 10)) + PNG_IEND,
         ""},
    };
}

// The path as a regular expression: test paths hold only letters, digits,
// "/", "-", "_" and ".".
std::string quoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// Reads the file in a child process (a death test's), with the inflate
// given and the image data read on the caller's thread or, however small
// the image, on a thread of its own that runs ahead.
void readWhole(const std::string& path, bool fast, bool ahead) {
    pngread_setfastinflate(fast);
    pngread_setreadahead(ahead ? 0 : SIZE_MAX);
    readThroughImage(path);
    std::exit(0);
}

class PngDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(PngDamaged, SameLineWithEitherInflateOnEitherThread) {
    const DamagedCase& c = GetParam();
    const std::string path = makeTempDir() + "/damaged.png";
    writeFile(path, c.bytes);
    for (bool fast : {true, false})
        for (bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(fast ? "fast inflate" : "zlib's inflate") + (ahead ? ", read ahead" : ""));
            if (c.message.empty())
                EXPECT_EXIT(readWhole(path, fast, ahead), ::testing::ExitedWithCode(0), "^$");
            else
                EXPECT_EXIT(readWhole(path, fast, ahead), ::testing::ExitedWithCode(1),
                            "^inlayer: " + quoted(path) + ": " + c.message + "\n$");
        }
}

std::string caseName(const ::testing::TestParamInfo<DamagedCase>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Files, PngDamaged, ::testing::ValuesIn(damagedCases()), caseName);

// --- Truncation --------------------------------------------------------------------

// A file cut at every chunk boundary and inside every chunk: "premature end
// of file", placed in the header, a row or after the last row by where the
// cut falls, the same with either inflate on either thread (one case each,
// which CTest runs side by side: the cuts are hundreds of death tests).
struct Reading {
    bool fastInflate, readAhead;
};

class PngTruncated : public ::testing::TestWithParam<Reading> {};

TEST_P(PngTruncated, AtEveryChunkBoundaryAndInside) {
    const std::string raw = rawRgb();
    const std::string z = zlibOf(raw);
    const std::string head = PNG_SIGNATURE_BYTES + pngIhdr(4, 3, 8, 2) + pngChunk("tEXt", std::string("a\0b", 3));
    const std::string data = idats({z.substr(0, 6), z.substr(6, 6), z.substr(12)});
    const std::string tail = pngChunk("tEXt", std::string("c\0d", 3)) + PNG_IEND;
    const std::string whole = head + data + tail;
    const std::string path = makeTempDir() + "/cut.png";
    for (std::size_t cut = 8; cut < whole.size(); ++cut) {
        const char* place = cut < head.size() + 8                ? "in the PNG header"
                            : cut < head.size() + data.size()    ? "in row [123] of 3"
                                                                 : "after the last row";
        SCOPED_TRACE("cut at " + std::to_string(cut));
        writeFile(path, whole.substr(0, cut));
        EXPECT_EXIT(readWhole(path, GetParam().fastInflate, GetParam().readAhead), ::testing::ExitedWithCode(1),
                    "^inlayer: " + quoted(path) + ": premature end of file " + place + "\n$");
    }
}

INSTANTIATE_TEST_SUITE_P(Reading, PngTruncated,
                         ::testing::Values(Reading{true, false}, Reading{true, true}, Reading{false, false},
                                           Reading{false, true}),
                         [](const ::testing::TestParamInfo<Reading>& info) {
                             return std::string(info.param.fastInflate ? "isal" : "zlib") +
                                    (info.param.readAhead ? "_read_ahead" : "_on_the_caller");
                         });

}  // namespace
