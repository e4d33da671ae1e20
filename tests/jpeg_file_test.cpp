// jpeg_file_test.cpp: JPEG images through image.h, in-process: the pixels
// read equal libjpeg's own decoding of the same bytes (and ImageMagick's,
// where it is installed) for every kind of JPEG; markers, ICC and EXIF kept;
// the encoder's settings honoured; and damaged, unsupported and oversized
// files refused with one line naming the file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "imagelib/image.h"
#include "library_io.h"
#include "tool_runner.h"

namespace {

// --- Fixtures made and decoded with libjpeg directly -----------------------------

// Interleaved 8-bit samples, 1, 3 or 4 a pixel.
struct Picture {
    int cols = 0;
    int rows = 0;
    int components = 0;
    // Holds cols * rows * components bytes, top row first and without padding, so row y starts at
    // y * cols * components. The encoder, the decoder and pixelsOf all index it on that
    // assumption.
    std::vector<unsigned char> samples;
};

// Smooth gradients that differ per channel, so that a flip, a transpose or
// swapped channels show, plus a little noise, so that the DCT has work;
// noise 0 to 255 (its amplitude).
Picture makePicture(int cols, int rows, int components, unsigned noise = 24) {
    Picture p{cols, rows, components, {}};
    // The seed is fixed, so a picture of a given size and noise is the same on every run, and two
    // calls with equal arguments give equal pictures.
    unsigned seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < components; ++c) {
                // Unsigned arithmetic wraps by definition, which this generator relies on. The
                // noise is taken from bit 16 upwards because the low bits of such a generator
                // repeat after short periods.
                seed = seed * 1103515245u + 12345u;
                const unsigned n = noise ? (seed >> 16) % (noise + 1) : 0;
                // Channel 0 rises from 20 at the left edge to 180 at the right, channel 1 from 40
                // at the top to 190 at the bottom, and channel 2 falls along the diagonal. In a 37
                // x 29 picture its last pixel is 200 - 64 * 150 / 66 = 55. The inner conditions
                // keep a one-column or one-row picture from dividing by zero.
                unsigned v = (c == 0)   ? 20 + x * 160 / (cols > 1 ? cols - 1 : 1)
                             : (c == 1) ? 40 + y * 150 / (rows > 1 ? rows - 1 : 1)
                             : (c == 2) ? 200 - (x + y) * 150 / (cols + rows)
                                        : 90;
                // Clamped, not wrapped: with noise 255 a base of 180 can reach 435, which the cast
                // alone would turn into 179. With the default noise of 24 no channel gets as far
                // as 255.
                p.samples.push_back(static_cast<unsigned char>((v + n) > 255 ? 255 : v + n));
            }
    return p;
}

// How libjpeg is to encode a fixture.
struct Encoding {
    J_COLOR_SPACE space = JCS_YCbCr;  // of the JPEG; the picture is RGB, grey or CMYK to match
    // Used only when the space is YCbCr or YCCK. A grey or RGB encoding keeps the factors libjpeg
    // gives it, whatever these hold.
    int h = 2, v = 2;                 // luma sampling factors; chroma 1 x 1
    int quality = 90;
    bool progressive = false;
    bool separateScans = false;  // sequential, one scan a component
    int restartInterval = 0;     // in MCUs
    bool arithmetic = false;
    bool optimize = false;
    // When not empty this replaces the standard progressive script, and separateScans appends its
    // scans to it. Empty, with separateScans off, leaves the choice to the progressive flag.
    std::vector<jpeg_scan_info> scans;  // a scan script of its own
};

// Encodes a picture in memory with the settings of e. libjpeg's standard error handler is used,
// whose fatal errors end the whole process, so a combination of settings that libjpeg rejects
// stops the test program instead of returning an empty string.
std::string encodeWithLibjpeg(const Picture& pic, const Encoding& e) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the output itself and enlarges it as needed. The
    // pointer and the size are final only after jpeg_finish_compress, and the memory then belongs
    // to this function.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(pic.cols);
    c.image_height = static_cast<JDIMENSION>(pic.rows);
    c.input_components = pic.components;
    // Must be set before jpeg_set_defaults, which derives the JPEG's colour space and component
    // table from it. Two components have no colour space of their own and go in as unknown, which
    // the refusal tests use.
    c.in_color_space = pic.components == 1   ? JCS_GRAYSCALE
                       : pic.components == 3 ? JCS_RGB
                       : pic.components == 4 ? JCS_CMYK
                                             : JCS_UNKNOWN;
    // The order of these calls matters. jpeg_set_defaults resets quality, coding and scan
    // settings, and jpeg_set_colorspace rewrites the component table with its sampling factors.
    // Every setting of e is therefore applied after both, or it would be lost.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, e.space);
    jpeg_set_quality(&c, e.quality, TRUE);
    if (e.space == JCS_YCbCr || e.space == JCS_YCCK) {
        // Only component 0 is changed. The chroma components stay at 1 x 1, so 2 x 2 here means
        // one chroma sample for four luma samples.
        c.comp_info[0].h_samp_factor = e.h;
        c.comp_info[0].v_samp_factor = e.v;
    }
    c.restart_interval = static_cast<unsigned>(e.restartInterval);
    c.arith_code = e.arithmetic;
    c.optimize_coding = e.optimize;
    // A local copy, because libjpeg keeps only a pointer to the scan array. It has to stay alive
    // and unchanged until jpeg_finish_compress.
    std::vector<jpeg_scan_info> script = e.scans;
    // Builds its script from the number of components and the colour space, so it comes after
    // jpeg_set_colorspace.
    if (e.progressive) jpeg_simple_progression(&c);
    if (e.separateScans)
        for (int i = 0; i < c.num_components; ++i) {
            // Zero initialisation leaves Ah and Al at 0. With Ss 0 and Se 63 the scan carries all
            // 64 coefficients of each block at full precision, which makes the file sequential
            // although it has several scans.
            jpeg_scan_info s{};
            s.comps_in_scan = 1;
            s.component_index[0] = i;
            s.Ss = 0;
            s.Se = 63;
            script.push_back(s);
        }
    // Comes after jpeg_simple_progression, so a script given by the caller wins over the standard
    // one.
    if (!script.empty()) {
        c.scan_info = script.data();
        c.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&c, TRUE);
    const std::size_t stride = static_cast<std::size_t>(pic.cols) * pic.components;
    while (c.next_scanline < c.image_height) {
        // The libjpeg interface takes non-const rows but only reads them when compressing, so the
        // const picture is not changed.
        JSAMPROW row = const_cast<JSAMPLE*>(pic.samples.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Destroying the compressor does not release the output buffer. It is copied first and freed
    // afterwards.
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    return bytes;
}

// libjpeg's own decoding with its defaults, from memory in one piece: what
// the library's streaming reader must reproduce.
Picture decodeWithLibjpeg(const std::string& bytes) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&d, TRUE);
    // The output size and component count are valid from here on, so the picture is sized after
    // this call and not after reading the header.
    jpeg_start_decompress(&d);
    Picture p{static_cast<int>(d.output_width), static_cast<int>(d.output_height), d.output_components, {}};
    p.samples.resize(static_cast<std::size_t>(p.cols) * p.rows * p.components);
    while (d.output_scanline < d.output_height) {
        // Rows are written straight into their final place. output_scanline advances with each row
        // read, so it serves as both the loop counter and the row index.
        JSAMPROW row = p.samples.data() + static_cast<std::size_t>(d.output_scanline) * p.cols * p.components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return p;
}

// --- The library under test ----------------------------------------------------

struct ReadResult {
    // The result owns everything it holds, so tests can compare it after the file has been closed.
    image_header header;
    std::vector<pnm_pixel> pixels;
    image_metadata metadata;
};

// Reads the next image of an open file through image.h, to its end.
ReadResult readNext(pm_file* file) {
    ReadResult r;
    image_readinit(file, &r.header);
    // Copied between the header and the first row, so what the tests see is the metadata as it
    // stands before any pixel is decoded.
    r.metadata = *image_metadataof(file);
    std::vector<pnm_pixel> row(static_cast<std::size_t>(r.header.cols));
    for (int y = 0; y < r.header.rows; ++y) {
        image_readrow(file, &r.header, row.data(), nullptr);
        r.pixels.insert(r.pixels.end(), row.begin(), row.end());
    }
    // Ends this image but leaves the file open. That lets the stream tests call image_nextimage
    // and then readNext again on the same file.
    image_readend(file, &r.header);
    return r;
}

// Reads the first image only and ignores anything after it. Used directly where a test already has
// a file on disk.
ReadResult readPath(const std::string& path) {
    pm_file* file = pm_openr(path.c_str());
    ReadResult r = readNext(file);
    pm_close(file);
    return r;
}

// Goes through a real file because the library reads from a pm_file. Input that the library
// refuses ends the process, so such input belongs in expectRefused and not here.
ReadResult readBytes(const std::string& bytes) {
    const std::string path = makeTempDir() + "/in.jpg";
    writeFile(path, bytes);
    return readPath(path);
}

// Writes pixels through image.h as the container header names; returns the
// bytes written.
std::string writeBytes(const image_header& header, const std::vector<pnm_pixel>& pixels,
                       const image_writeoptions& options) {
    // The pixels must number at least header.rows * header.cols, since row y is taken from offset
    // y * cols without a check.
    const std::string path = makeTempDir() + "/out.jpg";
    pm_file* file = pm_openw(path.c_str());
    image_writeinit(file, &header, &options);
    for (int y = 0; y < header.rows; ++y)
        image_writerow(file, &header, pixels.data() + static_cast<std::size_t>(y) * header.cols, nullptr);
    image_writeend(file, &header);
    // Closed before the file is read back, so that no buffered output is missing from the bytes
    // returned.
    pm_close(file);
    return readFile(path);
}

// Container and maxval are filled in as the JPEG writer accepts them. The refusal tests take this
// valid header and spoil one field, so each refusal has a single cause.
image_header jpegHeader(int cols, int rows, int format) {
    image_header h;
    h.container = IMAGE_CONTAINER_JPEG;
    h.cols = cols;
    h.rows = rows;
    h.format = format;
    h.maxval = 255;
    return h;
}

// A picture of 1 or 3 components as rows of pnm_pixel.
std::vector<pnm_pixel> pixelsOf(const Picture& p) {
    std::vector<pnm_pixel> out;
    // Steps one pixel at a time. A grey sample is repeated in all three channels, the form in
    // which the library returns grey rows, so 7 becomes 7, 7, 7.
    for (std::size_t i = 0; i < p.samples.size(); i += static_cast<std::size_t>(p.components)) {
        const unsigned char* s = &p.samples[i];
        out.push_back(p.components == 3 ? pnm_pixel{s[0], s[1], s[2]} : pnm_pixel{s[0], s[0], s[0]});
    }
    return out;
}

// Requires exact equality, which is possible because both sides decode the same bytes. Its ASSERT
// returns only from this helper, so the calling test continues after a failure.
void expectSameImage(const ReadResult& got, const Picture& want) {
    EXPECT_EQ(got.header.container, IMAGE_CONTAINER_JPEG);
    EXPECT_EQ(got.header.cols, want.cols);
    EXPECT_EQ(got.header.rows, want.rows);
    EXPECT_EQ(got.header.maxval, 255u);
    EXPECT_FALSE(got.header.hasAlpha);
    EXPECT_EQ(got.header.format, want.components == 3 ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW);
    const std::vector<pnm_pixel> expected = pixelsOf(want);
    // Guards the loop below, which indexes both lists with one counter.
    ASSERT_EQ(got.pixels.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!(got.pixels[i] == expected[i])) {
            // The index is turned back into x,y: in a picture 37 wide, index 40 is reported as
            // 3,1. Only the first difference is printed, since a shifted row would otherwise give
            // thousands of lines.
            ADD_FAILURE() << "pixel " << i % want.cols << "," << i / want.cols << ": " << got.pixels[i] << " instead of "
                          << expected[i];
            return;
        }
}

// --- Splicing JPEG files ----------------------------------------------------------

std::string marker(int code, const std::string& payload) {
    // The length field is big-endian and counts its own two bytes but not the 0xFF and the code: a
    // payload of 4 bytes gives 00 06. The largest payload that fits is therefore 65533 bytes.
    std::string m = {'\xFF', static_cast<char>(code)};
    m += static_cast<char>((payload.size() + 2) >> 8);
    m += static_cast<char>((payload.size() + 2) & 0xFF);
    return m + payload;
}

// Where the first marker with this code starts (its 0xFF), or npos.
std::size_t findMarker(const std::string& jpeg, int code) {
    // Starts behind the two-byte SOI, which has no length, and then hops from segment to segment.
    // The loop condition keeps the code and both length bytes inside the string.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        // The walk expects each segment to follow the last directly. Filler between segments ends
        // the search with npos, so look markers up before padding is spliced in.
        if (static_cast<unsigned char>(jpeg[at]) != 0xFF) return std::string::npos;
        const int c = static_cast<unsigned char>(jpeg[at + 1]);
        // Tested before the stop at 0xDA, so that the start of the first scan can itself be looked
        // up, as scanDataStart does.
        if (c == code) return at;
        if (c == 0xDA) return std::string::npos;  // the scan data: no more segments to walk
        // The casts matter where char is signed, since a length byte of 0x80 or more would become
        // negative. For a 16-byte JFIF segment at offset 2 the next one is at 2 + 2 + 16 = 20.
        at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
    }
    return std::string::npos;
}

// The JPEG with segments inserted after SOI and the encoder's APP0 JFIF.
std::string withMarkers(const std::string& jpeg, const std::string& segments) {
    // JFIF expects its segment directly after SOI, so insertions go behind it: at offset 20 for
    // the usual 16-byte segment, or at 2 when the file has none.
    std::size_t at = 2;
    if (static_cast<unsigned char>(jpeg[3]) == 0xE0)
        at += 2 + (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]));
    return jpeg.substr(0, at) + segments + jpeg.substr(at);
}

// The JPEG with its frame header's width and height replaced.
std::string withSize(std::string jpeg, int sofCode, unsigned width, unsigned height) {
    // Within the segment come the marker, the length at +2, the precision at +4, then height
    // before width, two big-endian bytes each: 65500 is written as FF DC. sofCode must be the
    // frame type the file has, 0xC0 for baseline or 0xC2 for progressive. The scan data is left
    // alone, so the header can claim far more than follows.
    const std::size_t sof = findMarker(jpeg, sofCode);
    EXPECT_NE(sof, std::string::npos);
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height & 0xFF);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

// Offset of the first byte of the first scan's entropy-coded data.
std::size_t scanDataStart(const std::string& jpeg) {
    // Skips the marker and the scan header, whose length includes its own two bytes. The file must
    // have an SOS marker that findMarker can reach.
    const std::size_t sos = findMarker(jpeg, 0xDA);
    return sos + 2 + (static_cast<unsigned char>(jpeg[sos + 2]) << 8 | static_cast<unsigned char>(jpeg[sos + 3]));
}

std::string regexQuoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (std::strchr(".()[]{}*+?^$|\\", c)) out += '\\';
        out += c;
    }
    return out;
}

// --- Ending a death test's child -------------------------------------------------

// The process's peak resident memory so far, in KiB.
long peakKb() {
    // Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so the difference
    // of two readings is how far the peak rose between them.
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Exits 1 when pm_error ends the run having grown the peak by less than
// BOUNDED_GROWTH_KB since startPeakKb, 3 when it grew more: a header's claim
// must not be believed before the data bears it. (A death test's child may
// start with its parent's peak, which can only hide growth, never invent it.)
constexpr long BOUNDED_GROWTH_KB = 256 * 1024;
// A global because the exit handler takes no argument. expectRefused sets it in the child just
// before opening the file.
long startPeakKb = 0;
// Growth of 100 MiB is 102400 KiB, under the bound of 262144, and exits 1; 300 MiB exits 3.
// expectRefused demands exit code 1, so excessive memory use fails a test even when the message is
// right.
[[noreturn]] void exitCheckingPeak() { std::_Exit(peakKb() - startPeakKb < BOUNDED_GROWTH_KB ? 1 : 3); }

// Exits 1 without the exit handlers a death test's child need not run.
[[noreturn]] void exitQuietly() { std::_Exit(1); }

// --- Reading: pixels -------------------------------------------------------------

struct DecodeCase {
    const char* name;
    int cols, rows, components;
    Encoding encoding;
};

// Luma factors with chroma at 1 x 1: (2, 2) is 4:2:0, (2, 1) is 4:2:2, (1, 2) is 4:4:0, (4, 1) is
// 4:1:1 and (1, 1) is 4:4:4.
Encoding sampled(int h, int v) {
    Encoding e;
    e.h = h;
    e.v = v;
    return e;
}

Encoding grey() {
    Encoding e;
    e.space = JCS_GRAYSCALE;
    return e;
}

// Most sizes here are no multiple of 8 or 16, so the last column and row of MCUs are partly filled
// and have to be cropped. Since the reference is a decoding of the same JPEG, compression loss
// plays no part, even at quality 5.
TEST(ReadJpeg, PixelsEqualLibjpegsOwnDecoding) {
    Encoding progressive = sampled(2, 2);
    progressive.progressive = true;
    Encoding greyProgressive = grey();
    greyProgressive.progressive = true;
    Encoding restarts = sampled(2, 2);
    // At 40 x 33 with 16 x 16 MCUs there are 3 x 3 = 9 MCUs and so 8 restart markers, one of each
    // number from RST0 to RST7.
    restarts.restartInterval = 1;
    Encoding restarts7 = sampled(2, 1);
    // At 75 x 21 with 16 x 8 MCUs a row holds 5 MCUs, so markers after the 7th and the 14th fall
    // in the middle of MCU rows.
    restarts7.restartInterval = 7;
    Encoding arithmetic = sampled(2, 2);
    arithmetic.arithmetic = true;
    Encoding arithmeticProgressive = arithmetic;
    arithmeticProgressive.progressive = true;
    Encoding optimised = sampled(1, 1);
    optimised.optimize = true;
    Encoding rgb;
    rgb.space = JCS_RGB;
    Encoding separate = sampled(2, 2);
    separate.separateScans = true;
    Encoding lowQuality = sampled(2, 2);
    lowQuality.quality = 5;
    Encoding best = sampled(1, 1);
    best.quality = 100;
    const DecodeCase cases[] = {
        {"colour 4:2:0", 37, 29, 3, sampled(2, 2)},
        {"colour 4:2:2", 37, 29, 3, sampled(2, 1)},
        {"colour 4:4:0", 37, 29, 3, sampled(1, 2)},
        {"colour 4:4:4", 37, 29, 3, sampled(1, 1)},
        {"colour 4:1:1", 45, 20, 3, sampled(4, 1)},
        {"grey", 37, 29, 1, grey()},
        {"progressive colour", 37, 29, 3, progressive},
        {"progressive grey", 33, 18, 1, greyProgressive},
        {"restart marker every MCU", 40, 33, 3, restarts},
        {"restart marker every 7 MCUs", 75, 21, 3, restarts7},
        {"arithmetic coding", 37, 29, 3, arithmetic},
        {"arithmetic coding, progressive", 37, 29, 3, arithmeticProgressive},
        {"optimised Huffman tables", 37, 29, 3, optimised},
        {"RGB without colour transform", 23, 17, 3, rgb},
        {"sequential, one scan a component", 37, 29, 3, separate},
        {"quality 5", 37, 29, 3, lowQuality},
        {"quality 100", 37, 29, 3, best},
        {"one pixel", 1, 1, 3, sampled(2, 2)},
        {"one column", 1, 40, 3, sampled(2, 2)},
        {"one row", 301, 1, 1, grey()},
        {"wider than a row batch is tall", 203, 301, 3, sampled(2, 2)},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = encodeWithLibjpeg(makePicture(c.cols, c.rows, c.components), c.encoding);
        expectSameImage(readBytes(jpeg), decodeWithLibjpeg(jpeg));
    }
}

// Files larger than the stream's buffer: libjpeg suspends at the buffer's
// end and resumes after the refill, mid-MCU or mid-marker.
TEST(ReadJpeg, SpansSeveralBufferFills) {
    // Noise of amplitude 255 hardly compresses, which is what makes these files large.
    const Picture noisy = makePicture(900, 700, 3, 255);
    Encoding baseline = sampled(1, 1);
    baseline.quality = 100;
    Encoding progressive = baseline;
    progressive.progressive = true;
    // libjpeg's arithmetic decoder cannot suspend: the source reads on.
    Encoding arithmetic = baseline;
    arithmetic.arithmetic = true;
    const Picture smaller = makePicture(660, 600, 3, 255);  // arithmetic coding is slow, and compresses more
    const std::pair<const Picture*, Encoding> cases[] = {{&noisy, baseline}, {&noisy, progressive}, {&smaller, arithmetic}};
    for (const auto& [picture, e] : cases) {
        const std::string jpeg = encodeWithLibjpeg(*picture, e);
        // Checks the fixture, not the library: a file that fitted into one buffer fill would pass
        // without testing any refill.
        ASSERT_GT(jpeg.size(), std::size_t{1} << 20);
        expectSameImage(readBytes(jpeg), decodeWithLibjpeg(jpeg));
    }
    // Markers of 65533 bytes: one of them straddles the first refill.
    std::string comments;
    // 65533 is the largest payload a segment can have. Each comment gets its own letter, so one
    // that is repeated, lost or joined wrongly shows in the data.
    for (int i = 0; i < 20; ++i) comments += marker(0xFE, std::string(65533, static_cast<char>('a' + i)));
    const std::string small = encodeWithLibjpeg(makePicture(19, 11, 3), sampled(2, 2));
    const ReadResult r = readBytes(withMarkers(small, comments));
    expectSameImage(r, decodeWithLibjpeg(small));
    ASSERT_EQ(r.metadata.jpegMarkers.size(), 21u);  // the JFIF first
    // The JFIF segment takes index 0, so index 17 is the comment made with i = 16, filled with
    // 'q'.
    EXPECT_EQ(r.metadata.jpegMarkers[17].data, std::vector<unsigned char>(65533, 'a' + 16));
}

// Two JPEG images, then a PGM, one after another on one stream: each image
// reads exactly its own bytes.
TEST(ReadJpeg, ImagesOneAfterAnotherOnOneStream) {
    const std::string first = encodeWithLibjpeg(makePicture(21, 13, 3), sampled(2, 2));
    Encoding p = grey();
    p.progressive = true;
    const std::string second = encodeWithLibjpeg(makePicture(8, 30, 1), p);
    const std::string pgm = encodeImage(5, 2, 1, 255, {7, 9});
    const std::string path = makeTempDir() + "/stream";
    writeFile(path, first + second + pgm);
    pm_file* file = pm_openr(path.c_str());
    // Starts as true, so the first ASSERT_FALSE also shows that image_nextimage has set it.
    bool eof = true;
    expectSameImage(readNext(file), decodeWithLibjpeg(first));
    image_nextimage(file, &eof);
    ASSERT_FALSE(eof);
    expectSameImage(readNext(file), decodeWithLibjpeg(second));
    image_nextimage(file, &eof);
    ASSERT_FALSE(eof);
    // The third image is a PGM, so the container has to be recognised anew for each image. Its two
    // pixels also show that the JPEG reader has taken no bytes beyond its own end marker.
    const ReadResult last = readNext(file);
    EXPECT_EQ(last.header.container, IMAGE_CONTAINER_PNM);
    EXPECT_EQ(last.pixels, (std::vector<pnm_pixel>{{7, 7, 7}, {9, 9, 9}}));
    image_nextimage(file, &eof);
    EXPECT_TRUE(eof);
    pm_close(file);
}

// Through a pipe whose writer hands over a few bytes at a time, libjpeg
// suspends almost everywhere it can: in markers, in MCUs, between scans.
TEST(ReadJpeg, ThroughAPipeInSmallPieces) {
    Encoding p = sampled(2, 1);
    p.progressive = true;
    p.restartInterval = 2;
    // The string lengths are given explicitly because the literal contains NUL bytes. The payload
    // is 8 + 3000 bytes, and without the 6 bytes of the Exif identifier 3002 remain, as checked
    // below.
    const std::string first =
        withMarkers(encodeWithLibjpeg(makePicture(61, 35, 3), p),
                    marker(0xE1, std::string("Exif\0\0MM", 8) + std::string(3000, 'x')) + marker(0xFE, "note"));
    Encoding r = grey();
    r.restartInterval = 1;
    r.arithmetic = true;
    const std::string second = encodeWithLibjpeg(makePicture(30, 20, 1), r);
    const std::string path = makeTempDir() + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string all = first + second;
    // Opening a FIFO blocks until the other end is opened as well, so writer and reader need
    // separate threads. The lambda refers to path and all, which must outlive the join.
    std::thread writer([&] {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return;
        // Without this, stdio would collect the small pieces and hand the pipe large blocks.
        std::setvbuf(f, nullptr, _IONBF, 0);
        for (std::size_t at = 0; at < all.size(); at += 5) {
            std::fwrite(all.data() + at, 1, std::min<std::size_t>(5, all.size() - at), f);
            // The offset moves in steps of 5, so it is a multiple of 64 once in every 64 pieces,
            // that is every 320 bytes.
            if (at % 64 == 0) std::this_thread::yield();
        }
        // Closing the last write end is what gives the reader its end of file, and the second
        // image_nextimage waits for that.
        std::fclose(f);
    });
    pm_file* file = pm_openr(path.c_str());
    const ReadResult a = readNext(file);
    bool eof = true;
    image_nextimage(file, &eof);
    const ReadResult b = readNext(file);
    image_nextimage(file, &eof);
    pm_close(file);
    // The results are compared only after the join. Leaving the function with the thread still
    // joinable would terminate the process.
    writer.join();
    expectSameImage(a, decodeWithLibjpeg(first));
    EXPECT_EQ(a.metadata.exif.size(), 3002u);
    expectSameImage(b, decodeWithLibjpeg(second));
    EXPECT_TRUE(eof);
}

// Bytes between segments that libjpeg skips ("extraneous bytes before
// marker") do not change a pixel, and are accepted.
TEST(ReadJpeg, PaddingBetweenSegmentsIsAccepted) {
    const std::string jpeg = encodeWithLibjpeg(makePicture(16, 16, 3), sampled(2, 2));
    // The file ends in the two-byte EOI marker, so one variant puts the filler between the scan
    // data and EOI and the other between two header segments.
    const std::size_t eoi = jpeg.size() - 2;
    const std::size_t dqt = findMarker(jpeg, 0xDB);
    // Contains no 0xFF, so it cannot be taken for the start of a marker. The length is explicit
    // because of the NUL bytes.
    const std::string padding("\x00\x00\x17", 3);
    for (const std::string& padded : {jpeg.substr(0, eoi) + padding + jpeg.substr(eoi),
                                      jpeg.substr(0, dqt) + padding + jpeg.substr(dqt)})
        expectSameImage(readBytes(padded), decodeWithLibjpeg(jpeg));
}

// --- Reading and writing: metadata -------------------------------------------

std::vector<unsigned char> bytesOfString(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// An APP2 payload holds 12 identifying bytes including the NUL, the chunk's number counted from 1,
// the number of chunks, then the data. That leaves 65533 - 14 = 65519 bytes of profile in one
// marker.
std::string iccChunk(int sequence, int count, const std::string& data) {
    return std::string("ICC_PROFILE\0", 12) + static_cast<char>(sequence) + static_cast<char>(count) + data;
}

TEST(JpegMetadata, MarkersKeptInOrderWithIccAndExifAssembled) {
    const std::string exifPayload = std::string("Exif\0\0II*\0 tiff body", 20);
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
    // The second ICC chunk comes before the first. The marker list has to keep this file order,
    // while the assembled profile has to follow the sequence numbers.
    const std::string markers = marker(0xE1, exifPayload) + marker(0xE2, iccChunk(2, 2, "second half")) +
                                marker(0xFE, "a comment") + marker(0xE2, iccChunk(1, 2, "first half, ")) +
                                marker(0xE1, xmp) + marker(0xED, "Photoshop 3.0") +
                                marker(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12));
    const std::string jpeg = encodeWithLibjpeg(makePicture(20, 10, 3), sampled(2, 1));
    const ReadResult r = readBytes(withMarkers(jpeg, markers));
    expectSameImage(r, decodeWithLibjpeg(jpeg));
    // APP0 JFIF and APP14 Adobe are kept too, where they were.
    const std::size_t app0 = findMarker(jpeg, 0xE0);
    ASSERT_EQ(app0, 2u);
    // The payload starts 4 bytes into the segment at offset 2. The length field's own two bytes
    // are subtracted, so a field of 16 gives 14 bytes.
    const std::string jfif = jpeg.substr(6, (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5])) - 2);
    const std::vector<std::pair<int, std::string>> expected = {
        {0xE0, jfif}, {0xE1, exifPayload}, {0xE2, iccChunk(2, 2, "second half")}, {0xFE, "a comment"},
        {0xE2, iccChunk(1, 2, "first half, ")}, {0xE1, xmp}, {0xED, "Photoshop 3.0"},
        {0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12)}};
    ASSERT_EQ(r.metadata.jpegMarkers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.metadata.jpegMarkers[i].code, expected[i].first) << i;
        EXPECT_EQ(r.metadata.jpegMarkers[i].data, bytesOfString(expected[i].second)) << i;
    }
    // The assembled EXIF starts at the TIFF header: the 20-byte payload less its 6-byte identifier
    // gives 14. The marker list keeps the payload whole.
    EXPECT_EQ(r.metadata.exif, bytesOfString(std::string("II*\0 tiff body", 14)));
    EXPECT_EQ(r.metadata.xmp, bytesOfString("<x:xmpmeta/>"));
    EXPECT_EQ(r.metadata.icc, bytesOfString("first half, second half"));
    EXPECT_EQ(r.metadata.jpegSampling[0][0], 2);
    EXPECT_EQ(r.metadata.jpegSampling[0][1], 1);
    EXPECT_EQ(r.metadata.jpegSampling[1][0], 1);
    EXPECT_EQ(r.metadata.jpegSampling[2][1], 1);
}

TEST(JpegMetadata, IncompleteOrInconsistentIccGivesNoProfile) {
    struct Case {
        const char* name;
        std::string markers;
    };
    // Each set breaks one rule for joining chunks. The result must be no profile at all, not a
    // partial one, and the image must still be read without an error.
    const Case cases[] = {
        {"a chunk missing", marker(0xE2, iccChunk(1, 3, "a")) + marker(0xE2, iccChunk(3, 3, "c"))},
        {"a chunk twice", marker(0xE2, iccChunk(1, 2, "a")) + marker(0xE2, iccChunk(1, 2, "a"))},
        {"counts differ", marker(0xE2, iccChunk(1, 2, "a")) + marker(0xE2, iccChunk(2, 3, "b"))},
        {"sequence 0", marker(0xE2, iccChunk(0, 1, "a"))},
        {"sequence beyond the count", marker(0xE2, iccChunk(2, 1, "a"))},
    };
    const std::string jpeg = encodeWithLibjpeg(makePicture(8, 8, 3), sampled(2, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = readBytes(withMarkers(jpeg, c.markers));
        EXPECT_TRUE(r.metadata.icc.empty());
        EXPECT_FALSE(r.metadata.jpegMarkers.empty());
    }
}

// The number of times needle occurs in haystack.
int occurrences(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // Advances by one byte, so overlapping matches count too. The needle must not be empty, as an
    // empty string is found at every position.
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

TEST(JpegMetadata, JpegToJpegCopiesMarkersVerbatimAndKeepsSampling) {
    const std::string markers = marker(0xE1, std::string("Exif\0\0MM\0*", 10) + std::string(500, 'e')) +
                                marker(0xE2, iccChunk(1, 1, std::string(700, 'i'))) + marker(0xFE, "kept comment") +
                                marker(0xEF, "APP15");
    // Both samplings differ from the writer's 2 x 2 default for files without sampling of their
    // own, so neither can pass by accident.
    for (int h : {1, 2}) {
        SCOPED_TRACE(h);
        const Picture pic = makePicture(30, 20, 3);
        const ReadResult in = readBytes(withMarkers(encodeWithLibjpeg(pic, sampled(h, 1)), markers));
        image_writeoptions options;
        // Only a pointer is stored, so the input's result has to stay alive until writeBytes
        // returns.
        options.metadata = &in.metadata;
        const std::string out = writeBytes(jpegHeader(30, 20, PNM_FORMAT_PPM_RAW), in.pixels, options);
        // Searching for the whole run of segments as one string checks their bytes, their order
        // and that nothing was put between them. The count of 1 excludes a second copy.
        EXPECT_EQ(occurrences(out, markers), 1);
        // The JFIF segment occupies 2 + 16 = 18 bytes from its 0xFF.
        EXPECT_EQ(out.find(markers), out.find("\xFF\xE0") + 18);  // right after the input's JFIF APP0
        const ReadResult back = readBytes(out);
        // Four spliced markers and the input's JFIF make five. A sixth would mean that the writer
        // had added a JFIF segment of its own.
        EXPECT_EQ(back.metadata.jpegMarkers.size(), 5u);
        EXPECT_EQ(back.metadata.icc, in.metadata.icc);
        EXPECT_EQ(back.metadata.exif, in.metadata.exif);
        EXPECT_EQ(back.metadata.jpegSampling[0][0], h);
        EXPECT_EQ(back.metadata.jpegSampling[0][1], 1);
    }
}

// The payload of the first segment with this code, "" when there is none.
std::string segmentOf(const std::string& jpeg, int code) {
    // A segment without payload also gives "", so the result cannot tell it from a missing one.
    const std::size_t at = findMarker(jpeg, code);
    if (at == std::string::npos) return "";
    return jpeg.substr(at + 4, (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3])) - 2);
}

// The JPEG without its APP0 segment, or with app0 in its place.
std::string withApp0(const std::string& jpeg, const std::string& app0) {
    const std::size_t at = findMarker(jpeg, 0xE0);
    std::string out = jpeg;
    // Removes marker, length and payload: 4 + 14 = 18 bytes for a plain JFIF segment. A file
    // without one is left as it is, and app0 is then simply added after SOI.
    if (at != std::string::npos) out.erase(at, 4 + segmentOf(jpeg, 0xE0).size());
    return app0.empty() ? out : out.substr(0, 2) + marker(0xE0, app0) + out.substr(2);
}

double psnrOf(const Picture& a, const Picture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i)
        sum += (a.samples[i] - b.samples[i]) * (a.samples[i] - b.samples[i]);
    // Ten times the logarithm of 255 squared over the mean squared error: a mean error of 65.025
    // gives 30 dB. Equal pictures would divide by zero and get 99 instead. Both pictures should
    // have the same size, since the mean is taken over a's samples.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.samples.size()) / sum);
}

// A JPEG written again keeps its JFIF segment (density and all) and its
// Adobe segment as they were, and gains neither: encoded anew (-quality,
// -tile) or patched in its coefficients. Encoded anew, the Adobe segment's
// transform flag says YCbCr (1), as written, even where the input stored
// RGB (0): the output decodes to the input's colours either way.
TEST(JpegMetadata, JfifAndAdobeKeptOnEveryPath) {
    const Picture pic = makePicture(32, 24, 3);
    const std::string ycc = encodeWithLibjpeg(pic, sampled(2, 2));
    // After the identifier come version 1.2, the unit 1 for dots per inch, the two densities 01 2C
    // = 300 and an empty thumbnail, 14 bytes in all.
    const std::string jfif300 = std::string("JFIF\0\x01\x02\x01\x01\x2C\x01\x2C\0\0", 14);  // dots per inch, 300 x 300
    const std::string adobeYcc = std::string("Adobe\0\x64\0\0\0\0\x01", 12);
    Encoding rgbSpace = sampled(1, 1);
    rgbSpace.space = JCS_RGB;
    const std::string rgbStored = encodeWithLibjpeg(pic, rgbSpace);  // libjpeg gives it Adobe, transform 0, no JFIF
    // Checks what the last case builds on, that libjpeg marks stored RGB with transform 0.
    // Otherwise the expected change to 1 would prove nothing.
    ASSERT_EQ(segmentOf(rgbStored, 0xEE), std::string("Adobe\0\x64\0\0\0\0\0", 12));
    const struct {
        const char* name;
        std::string jpeg;
        std::string app14Encoded;  // what a file encoded anew holds; a patched one keeps the input's
    } cases[] = {
        {"JFIF at 300 dpi", withApp0(ycc, jfif300), ""},
        {"no JFIF", withApp0(ycc, ""), ""},
        {"JFIF and Adobe", withMarkers(ycc, marker(0xEE, adobeYcc)), adobeYcc},
        {"RGB stored under Adobe", rgbStored, adobeYcc},
    };
    const std::string dir = makeTempDir();
    writeFile(dir + "/logo.pgm", encodeImage(5, 2, 1, 255, {7, 9}));
    // The empty entry adds no option and so takes the patching path. The other two force the image
    // to be encoded anew.
    const std::vector<std::vector<std::string>> paths = {{"-quality", "85"}, {"-tile"}, {}};
    for (const auto& c : cases) {
        writeFile(dir + "/in.jpg", c.jpeg);
        for (const std::vector<std::string>& path : paths) {
            SCOPED_TRACE(std::string(c.name) + (path.empty() ? ", patched" : ", " + path[0]));
            std::vector<std::string> args = path;
            for (const char* a : {"-opacity", "0"}) args.push_back(a);
            // The tool takes overlay, input and output in this order, after the options.
            for (const std::string& f : {dir + "/logo.pgm", dir + "/in.jpg", dir + "/out.jpg"}) args.push_back(f);
            const ToolResult r = runTool(args);
            // Every run writes the same out.jpg, so a failed run must stop here, or the checks
            // below would read the output of the run before.
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string out = readFile(dir + "/out.jpg");
            // Since segmentOf gives "" for an absent segment, this also fails when the tool adds a
            // JFIF segment to an input that had none.
            EXPECT_EQ(segmentOf(out, 0xE0), segmentOf(c.jpeg, 0xE0));
            EXPECT_EQ(segmentOf(out, 0xEE), path.empty() ? segmentOf(c.jpeg, 0xEE) : c.app14Encoded);
            EXPECT_GT(psnrOf(decodeWithLibjpeg(out), pic), 25.0);  // colours taken as the wrong kind: 10 dB
        }
    }
}

// Metadata from another container (a PNG's iCCP and eXIf) has no JPEG
// markers: the profile goes into APP2 chunks, the EXIF into APP1.
TEST(JpegMetadata, IccAndExifWrittenIntoTheirMarkers) {
    struct Case {
        const char* name;
        std::size_t iccSize;
        std::size_t exifSize;
    };
    const Case cases[] = {
        {"both small", 560, 90},
        {"a profile of three chunks", 150000, 0},
        {"EXIF alone, as large as one marker takes", 0, 65527},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_metadata metadata;
        // The pattern repeats every 256 bytes, and a full chunk of 65519 bytes is no multiple of
        // that. A chunk lost or out of place therefore shifts the pattern and is noticed.
        for (std::size_t i = 0; i < c.iccSize; ++i) metadata.icc.push_back(static_cast<unsigned char>(i * 31 + 7));
        for (std::size_t i = 0; i < c.exifSize; ++i) metadata.exif.push_back(static_cast<unsigned char>(i * 17 + 3));
        image_writeoptions options;
        options.metadata = &metadata;
        const Picture pic = makePicture(9, 9, 1);
        const std::string out = writeBytes(jpegHeader(9, 9, PNM_FORMAT_PGM_RAW), pixelsOf(pic), options);
        const ReadResult back = readBytes(out);
        EXPECT_EQ(back.metadata.icc, metadata.icc);
        EXPECT_EQ(back.metadata.exif, metadata.exif);
        if (c.exifSize) {
            // 65527 bytes of EXIF and the 6 bytes of the identifier make 65533, exactly the most
            // one marker holds.
            const std::string app1 = std::string("Exif\0\0", 6) + std::string(metadata.exif.begin(), metadata.exif.end());
            EXPECT_EQ(occurrences(out, app1), 1);
        }
        // Division rounded up by the 65519 profile bytes a chunk holds: 150000 needs 3 chunks, 560
        // needs 1 and an empty profile none.
        EXPECT_EQ(occurrences(out, "ICC_PROFILE"), static_cast<int>((c.iccSize + 65518) / 65519));
    }
}

// --- Writing ---------------------------------------------------------------------

TEST(WriteJpeg, SamplingIsTheInputsElse420) {
    struct Case {
        const char* name;
        int format;
        int sampling[3][2];
        int expected[3][2];
    };
    // The fallback to 2 x 2 covers sampling that cannot be used: luma 3 against chroma 2 does not
    // divide, and 4 x 4 with two chroma blocks makes 16 + 1 + 1 = 18 blocks, over the limit of 10
    // in an MCU. A grey input's zero chroma factors describe no colour sampling either.
    const Case cases[] = {
        {"no input sampling", PNM_FORMAT_PPM_RAW, {{0, 0}, {0, 0}, {0, 0}}, {{2, 2}, {1, 1}, {1, 1}}},
        {"4:4:4", PNM_FORMAT_PPM_RAW, {{1, 1}, {1, 1}, {1, 1}}, {{1, 1}, {1, 1}, {1, 1}}},
        {"4:2:2", PNM_FORMAT_PPM_RAW, {{2, 1}, {1, 1}, {1, 1}}, {{2, 1}, {1, 1}, {1, 1}}},
        {"4:1:1", PNM_FORMAT_PPM_RAW, {{4, 1}, {1, 1}, {1, 1}}, {{4, 1}, {1, 1}, {1, 1}}},
        {"a grey input's", PNM_FORMAT_PPM_RAW, {{1, 1}, {0, 0}, {0, 0}}, {{2, 2}, {1, 1}, {1, 1}}},
        {"chroma not dividing luma", PNM_FORMAT_PPM_RAW, {{3, 1}, {2, 1}, {1, 1}}, {{2, 2}, {1, 1}, {1, 1}}},
        {"more than 10 blocks an MCU", PNM_FORMAT_PPM_RAW, {{4, 4}, {1, 1}, {1, 1}}, {{2, 2}, {1, 1}, {1, 1}}},
        {"grey output", PNM_FORMAT_PGM_RAW, {{2, 1}, {1, 1}, {1, 1}}, {{1, 1}, {0, 0}, {0, 0}}},
        {"bitmap type output is grey", PNM_FORMAT_PBM_RAW, {{2, 2}, {1, 1}, {1, 1}}, {{1, 1}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_metadata metadata;
        std::memcpy(metadata.jpegSampling, c.sampling, sizeof c.sampling);
        image_writeoptions options;
        options.metadata = &metadata;
        const std::string out =
            writeBytes(jpegHeader(24, 17, c.format), pixelsOf(makePicture(24, 17, 3)), options);
        const ReadResult back = readBytes(out);
        // A bitmap format is accepted here because jpegHeader sets maxval 255, and it comes back
        // as grey. The refusal test uses the same format with maxval 1.
        EXPECT_EQ(back.header.format, c.format == PNM_FORMAT_PPM_RAW ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(back.metadata.jpegSampling[i][0], c.expected[i][0]) << i;
            EXPECT_EQ(back.metadata.jpegSampling[i][1], c.expected[i][1]) << i;
        }
    }
}

// What we write decodes (by libjpeg on its own, and by our reader alike)
// close to what went in: at quality 100 and 4:4:4 within 4 levels,
// which a swapped channel, a flipped row order or a shifted row would not be.
TEST(WriteJpeg, DecodesCloseToTheOriginal) {
    struct Case {
        const char* name;
        int cols, rows, components;
        int format;
    };
    const Case cases[] = {
        {"colour", 45, 31, 3, PNM_FORMAT_PPM_RAW},
        {"grey", 33, 40, 1, PNM_FORMAT_PGM_RAW},
        {"one pixel", 1, 1, 3, PNM_FORMAT_PPM_RAW},
        {"rows not a multiple of the batch", 17, 35, 3, PNM_FORMAT_PPM_RAW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No noise: smooth gradients lose little in compression, so the bound can be tight enough
        // to expose a wrong channel or row.
        const Picture pic = makePicture(c.cols, c.rows, c.components, 0);
        image_metadata metadata;
        // Full chroma resolution is asked for through the metadata. Without it the writer would
        // use 2 x 2, and averaged chroma would add an error of its own.
        const int full[3][2] = {{1, 1}, {1, 1}, {1, 1}};
        std::memcpy(metadata.jpegSampling, full, sizeof full);
        image_writeoptions options;
        options.jpegQuality = 100;
        options.metadata = &metadata;
        const std::string out = writeBytes(jpegHeader(c.cols, c.rows, c.format), pixelsOf(pic), options);
        const Picture decoded = decodeWithLibjpeg(out);
        const ReadResult ours = readBytes(out);
        // Compares our reader with libjpeg exactly first. The tolerance below then concerns the
        // writer alone.
        expectSameImage(ours, decoded);
        ASSERT_EQ(decoded.samples.size(), pic.samples.size());
        int worst = 0;
        for (std::size_t i = 0; i < pic.samples.size(); ++i)
            worst = std::max(worst, std::abs(int{decoded.samples[i]} - int{pic.samples[i]}));
        EXPECT_LE(worst, 4);
    }
}

TEST(WriteJpeg, QualityDecidesTheSize) {
    // The noise supplies fine detail, which is what a lower quality discards, so that the sizes
    // differ clearly.
    const Picture pic = makePicture(64, 48, 3, 60);
    // Starting at 0, the first round only requires some output. Each later one must be strictly
    // larger than the one before.
    std::size_t previous = 0;
    for (int quality : {10, 50, 90, 100}) {
        image_writeoptions options;
        options.jpegQuality = quality;
        const std::size_t size = writeBytes(jpegHeader(64, 48, PNM_FORMAT_PPM_RAW), pixelsOf(pic), options).size();
        EXPECT_GT(size, previous) << quality;
        previous = size;
    }
}

TEST(WriteJpeg, RefusesWhatJpegCannotHold) {
    struct Case {
        const char* name;
        image_header header;
        int quality;
        const char* message;
    };
    image_header deep = jpegHeader(4, 4, PNM_FORMAT_PPM_RAW);
    deep.maxval = 65535;
    // Maxval 1 is normal for a bitmap, but the writer does not scale samples, so it has to be
    // refused like 65535.
    image_header bitmap = jpegHeader(4, 4, PNM_FORMAT_PBM_RAW);
    bitmap.maxval = 1;
    image_header alpha = jpegHeader(4, 4, PNM_FORMAT_PPM_RAW);
    alpha.hasAlpha = true;
    const Case cases[] = {
        {"16-bit", deep, 90, "a JPEG image holds 8-bit samples \\(maxval 255\\), not maxval 65535"},
        {"maxval 1", bitmap, 90, "a JPEG image holds 8-bit samples \\(maxval 255\\), not maxval 1"},
        {"alpha", alpha, 90, "a JPEG image cannot hold an alpha channel"},
        {"too wide", jpegHeader(65501, 1, PNM_FORMAT_PGM_RAW), 90,
         "a JPEG image is 1 to 65500 pixels each way, not 65501 x 1"},
        {"quality 0", jpegHeader(4, 4, PNM_FORMAT_PPM_RAW), 0, "the JPEG quality is 1 to 100, not 0"},
        {"quality 101", jpegHeader(4, 4, PNM_FORMAT_PPM_RAW), 101, "the JPEG quality is 1 to 100, not 101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeTempDir() + "/out.jpg";
        // The statement runs in a child process, since a refusal ends the process. The pattern is
        // anchored at both ends, so standard error must hold exactly this one line.
        EXPECT_EXIT(
            {
                pm_setexithandler(exitQuietly);
                pm_file* file = pm_openw(path.c_str());
                image_writeoptions options;
                options.jpegQuality = c.quality;
                image_writeinit(file, &c.header, &options);
            },
            ::testing::ExitedWithCode(1), "^inlayer: " + regexQuoted(path) + ": " + c.message + "\n$");
        // Checked in the parent after the child has ended: a refused write leaves no output file
        // behind.
        EXPECT_FALSE(fileExists(path));
    }
}

// --- Reading: refusals -----------------------------------------------------------


struct RefusedCase {
    const char* name;
    std::string bytes;
    std::string message;  // regular expression after "<file>: "
};

void expectRefused(const RefusedCase& c) {
    SCOPED_TRACE(c.name);
    const std::string path = makeTempDir() + "/image.jpg";
    writeFile(path, c.bytes);
    // Reads the image to its end, so damage that shows only in the last rows or at the end marker
    // is met as well. The starting peak is taken first, which leaves the growth since then to
    // opening and reading.
    EXPECT_EXIT(
        {
            startPeakKb = peakKb();
            pm_setexithandler(exitCheckingPeak);
            pm_file* file = pm_openr(path.c_str());
            readNext(file);
        },
        ::testing::ExitedWithCode(1), "^inlayer: " + regexQuoted(path) + ": " + c.message + "\n$");
}

TEST(ReadJpegError, TruncatedAnywhere) {
    const std::string baseline = encodeWithLibjpeg(makePicture(40, 40, 3), sampled(2, 2));
    Encoding p = sampled(2, 2);
    p.progressive = true;
    const std::string progressive = encodeWithLibjpeg(makePicture(40, 40, 3), p);
    Encoding a = sampled(2, 2);
    a.arithmetic = true;
    const std::string arithmetic = encodeWithLibjpeg(makePicture(40, 40, 3), a);
    const std::string premature = "premature end of JPEG file";
    // The cuts move from the header to the very end. Without the last two bytes every pixel could
    // still be decoded, yet the file is refused, where libjpeg alone would only warn. The last
    // case announces 0xF0 = 240 bytes and has three; its literal is split because the hex escape
    // would otherwise take in the letters after it.
    const RefusedCase cases[] = {
        {"only the start of image", baseline.substr(0, 3), premature},
        {"in a marker's length", baseline.substr(0, 5), premature},
        {"in the quantisation tables", baseline.substr(0, findMarker(baseline, 0xDB) + 30), premature},
        {"in the frame header", baseline.substr(0, findMarker(baseline, 0xC0) + 9), premature},
        {"before the scan data", baseline.substr(0, scanDataStart(baseline)), premature},
        {"in the scan data", baseline.substr(0, scanDataStart(baseline) + 40), premature},
        {"without the end of image marker", baseline.substr(0, baseline.size() - 2), premature},
        {"half an end of image marker", baseline.substr(0, baseline.size() - 1), premature},
        {"progressive, in the first scan", progressive.substr(0, scanDataStart(progressive) + 10), premature},
        {"progressive, in a later scan", progressive.substr(0, progressive.size() * 3 / 4), premature},
        {"progressive, without the end of image marker", progressive.substr(0, progressive.size() - 2), premature},
        {"arithmetic-coded, in the scan data", arithmetic.substr(0, scanDataStart(arithmetic) + 40), premature},
        {"arithmetic-coded, without the end of image marker", arithmetic.substr(0, arithmetic.size() - 2), premature},
        {"a marker longer than the file", std::string("\xFF\xD8\xFF\xFE\x00\xF0" "abc", 9), premature},
    };
    for (const RefusedCase& c : cases) expectRefused(c);
}

TEST(ReadJpegError, DamagedData) {
    Encoding r = sampled(2, 2);
    r.restartInterval = 1;
    const std::string restarts = encodeWithLibjpeg(makePicture(64, 32, 3), r);
    const std::string baseline = encodeWithLibjpeg(makePicture(64, 32, 3), sampled(2, 2));
    const std::size_t data = scanDataStart(baseline);
    // The first restart marker made the fourth: libjpeg finds it out of order.
    std::string reordered = restarts;
    // The search begins at the scan data, where a 0xFF belonging to the data is followed by a 00,
    // so FF D0 there is a real restart marker.
    const std::size_t rst = reordered.find("\xFF\xD0", scanDataStart(restarts));
    ASSERT_NE(rst, std::string::npos);
    reordered[rst + 1] = '\xD3';
    // This file has its end marker, only too little data before it. The error therefore differs
    // from that of a truncated file.
    std::string shortSegment = baseline.substr(0, data + 20) + "\xFF\xD9";
    // A 0xFF in scan data has to be written as FF 00. The loop below overwrites 40 bytes with such
    // pairs, which decode to 20 bytes or 160 one bits without forming a marker.
    std::string badHuffman = baseline;
    // Sixteen 1 bits and more: no Huffman code is all ones.
    for (std::size_t i = data; i < data + 40; i += 2) badHuffman.replace(i, 2, std::string("\xFF\x00", 2));
    const RefusedCase cases[] = {
        {"the image ends inside the scan data", shortSegment, "corrupt JPEG data: premature end of data segment"},
        {"a restart marker out of order", reordered, "corrupt JPEG data: found marker 0xd3 instead of RST0"},
        {"an invalid Huffman code", badHuffman, "corrupt JPEG data: bad Huffman code"},
        {"not a JPEG after its first bytes", std::string("\xFF\xD8\xFF\x4A\x02\x03\x04\x05", 8),
         "unsupported marker type 0x4a"},
        {"a marker length below 2", baseline.substr(0, 2) + std::string("\xFF\xFE\x00\x01", 4) + baseline.substr(2),
         "bogus marker length"},
        {"a frame of width 0", withSize(baseline, 0xC0, 0, 32), "empty JPEG image \\(DNL not supported\\)"},
        {"an unknown SOF type", [&] {
             std::string s = baseline;
             // Only the frame type changes, from SOF0 to SOF3, the lossless process. The rest of
             // the file stays as it was, so the refusal rests on the marker code.
             s[findMarker(s, 0xC0) + 1] = '\xC3';
             return s;
         }(),
         "unsupported JPEG process: SOF type 0xc3"},
    };
    for (const RefusedCase& c : cases) expectRefused(c);
}

TEST(ReadJpegError, UnsupportedKinds) {
    Encoding asUnknown;
    asUnknown.space = JCS_UNKNOWN;
    std::string twelveBit = encodeWithLibjpeg(makePicture(16, 16, 3), sampled(2, 2));
    // The sample precision follows the two length bytes of the frame header. The data is still
    // 8-bit, so the refusal has to come from the header.
    twelveBit[findMarker(twelveBit, 0xC0) + 4] = 12;
    const std::string only = "; only grey, colour \\(YCbCr or RGB\\) and CMYK \\(CMYK or YCCK\\) JPEG images can be read";
    const RefusedCase cases[] = {
        {"two components", encodeWithLibjpeg(makePicture(16, 16, 2), asUnknown),
         "the JPEG image has 2 components in an unknown colour space" + only},
        {"12-bit", twelveBit, "the JPEG image has 12-bit samples; only 8-bit JPEG images can be read"},
    };
    for (const RefusedCase& c : cases) expectRefused(c);
}

// A large frame header over a few bytes fails at once, in bounded memory:
// a single-scan image at the end of its data, a multi-scan one (which
// libjpeg would hold whole) before anything is allocated.
TEST(ReadJpegError, SizeBombs) {
    const std::string baseline = encodeWithLibjpeg(makePicture(16, 16, 3), sampled(2, 2));
    Encoding p = sampled(2, 2);
    p.progressive = true;
    const std::string progressive = encodeWithLibjpeg(makePicture(16, 16, 3), p);
    Encoding s = grey();
    s.progressive = true;
    // Grey makes the size easy to check: 65500 pixels need 8188 blocks each way, and 8188 x 8188
    // blocks of 64 two-byte coefficients come to just over 8184 MiB, which the message gives as
    // 8185. At 20000 x 20000 it is 2500 x 2500 blocks, about 763 MiB and under the limit.
    const std::string progressiveGrey = encodeWithLibjpeg(makePicture(16, 16, 1), s);
    Encoding sep = sampled(1, 1);
    // These scans are sequential with an SOF0 frame. It is the number of scans, not the
    // progressive type, that makes the whole image be held.
    sep.separateScans = true;
    const std::string separate = encodeWithLibjpeg(makePicture(16, 16, 3), sep);
    const std::string held = "would be held whole in [0-9]+ MiB, more than the limit of 1024 MiB";
    const RefusedCase cases[] = {
        {"baseline 65500 x 65500", withSize(baseline, 0xC0, 65500, 65500),
         "corrupt JPEG data: premature end of data segment"},
        {"progressive 65500 x 65500", withSize(progressive, 0xC2, 65500, 65500),
         "the progressive JPEG image of 65500 x 65500 pixels " + held},
        {"progressive grey 65500 x 65500", withSize(progressiveGrey, 0xC2, 65500, 65500),
         "the progressive JPEG image of 65500 x 65500 pixels would be held whole in 8185 MiB, more than the limit "
         "of 1024 MiB"},
        {"one scan a component, 30000 x 30000", withSize(separate, 0xC0, 30000, 30000),
         "the multi-scan JPEG image of 30000 x 30000 pixels " + held},
    };
    for (const RefusedCase& c : cases) expectRefused(c);
    // Just under the limit, the header is believed until the data runs out.
    expectRefused({"progressive grey 20000 x 20000", withSize(progressiveGrey, 0xC2, 20000, 20000),
                   "corrupt JPEG data: premature end of data segment"});
}

// Scans that repeat cheaply would make decoding take hours; more than 500
// are refused.
TEST(ReadJpegError, TooManyScans) {
    Encoding e = grey();
    jpeg_scan_info dc{}, ac{};
    // A minimal progressive script for one component: the first scan has coefficient 0 only, since
    // Ss and Se stay 0, and the second has coefficients 1 to 63.
    dc.comps_in_scan = ac.comps_in_scan = 1;
    ac.Ss = 1;
    ac.Se = 63;
    e.scans = {dc, ac};
    // Without noise the last scan is short, which keeps the file small after hundreds of repeats.
    const std::string jpeg = encodeWithLibjpeg(makePicture(16, 16, 1, 0), e);
    // The last scan's header and data, from its SOS to the end of image.
    const std::size_t lastScan = jpeg.rfind("\xFF\xDA");
    const std::string scan = jpeg.substr(lastScan, jpeg.size() - 2 - lastScan);
    // The end marker is left off so that scans can be appended, and each use adds it again. The
    // Huffman tables defined earlier stay in force for the copies, and a repeated scan sets the
    // same coefficients, so the pixels do not change.
    std::string repeated = jpeg.substr(0, jpeg.size() - 2);
    // The two original scans and 498 copies make exactly 500, the most that is accepted. One more
    // copy gives 501.
    for (int i = 0; i < 498; ++i) repeated += scan;
    expectSameImage(readBytes(repeated + "\xFF\xD9"), decodeWithLibjpeg(jpeg));  // 500 scans
    expectRefused({"501 scans", repeated + scan + "\xFF\xD9", "the JPEG image has more than 500 scans"});
}

TEST(ReadJpegError, MarkerFloodsRefused) {
    const std::string jpeg = encodeWithLibjpeg(makePicture(8, 8, 1), grey());
    std::string empties;
    // Each of these is 4 bytes with no payload, about 1 MiB in all. They exceed 16 MiB only if
    // every marker also counts for its bookkeeping, at more than 62 bytes each.
    for (int i = 0; i < 270000; ++i) empties += std::string("\xFF\xFE\x00\x02", 4);
    std::string large;
    // 257 payloads of 65533 bytes are 16841981 bytes, just over 16 MiB = 16777216, while 256 would
    // stay below it.
    for (int i = 0; i < 257; ++i) large += marker(0xFE, std::string(65533, 'm'));
    const std::string limit = "the APPn and COM markers exceed the limit of 16 MiB";
    const RefusedCase cases[] = {
        {"many empty comments", withMarkers(jpeg, empties), limit},
        {"257 full-size markers", withMarkers(jpeg, large), limit},
    };
    for (const RefusedCase& c : cases) expectRefused(c);
}

// --- ImageMagick ----------------------------------------------------------------

std::string findConvert() {
    for (const char* candidate : {"/usr/bin/convert", "/usr/bin/convert-im6.q16"}) {
        std::string command = std::string(candidate) + " -version 2>/dev/null";
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) continue;
        std::string text;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        ::pclose(p);
        // A missing program prints nothing on standard output, so its text is empty and the next
        // candidate is tried.
        if (text.find("ImageMagick") != std::string::npos) return candidate;
    }
    return "";
}

const std::string& convertPath() {
    // Initialised on the first call only, so the programs are started once per process and not for
    // each test.
    static const std::string path = findConvert();
    return path;
}

// The arguments reach the shell unquoted, so paths and options must not contain spaces within a
// word or shell metacharacters. A result of 0 means that convert ran and succeeded.
bool convert(const std::string& args) { return std::system((convertPath() + " " + args + " 2>/dev/null").c_str()) == 0; }

// ImageMagick's decoding of a JPEG, as 8-bit RGB.
Picture imageMagickDecoding(const std::string& jpegPath) {
    const std::string ppm = jpegPath + ".ppm";
    // Written at 8 bits a sample, so the narrowing to unsigned char below loses nothing.
    EXPECT_TRUE(convert(jpegPath + " -depth 8 ppm:" + ppm));
    DecodedImage d;
    EXPECT_TRUE(decodeImage(readFile(ppm), &d));
    Picture p{d.cols, d.rows, 3, {}};
    for (unsigned s : d.samples) p.samples.push_back(static_cast<unsigned char>(s));
    return p;
}

// Our pixels against ImageMagick's as RGB (ImageMagick gives grey as RGB).
void expectSamePixels(const ReadResult& ours, const Picture& theirs) {
    ASSERT_EQ(ours.header.cols, theirs.cols);
    ASSERT_EQ(ours.header.rows, theirs.rows);
    // Checked before the loop, which reads three of their samples for each of our pixels.
    ASSERT_EQ(ours.pixels.size() * 3, theirs.samples.size());
    for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
        const pnm_pixel want{theirs.samples[3 * i], theirs.samples[3 * i + 1], theirs.samples[3 * i + 2]};
        if (!(ours.pixels[i] == want)) {
            ADD_FAILURE() << "pixel " << i << ": " << ours.pixels[i] << " instead of ImageMagick's " << want;
            return;
        }
    }
}

TEST(ImageMagickJpeg, OurPixelsAreImageMagicks) {
    if (convertPath().empty()) GTEST_SKIP() << "no ImageMagick";
    const std::string dir = makeTempDir();
    const Picture pic = makePicture(53, 37, 3, 40);
    writeFile(dir + "/source.ppm",
              encodeImage(6, pic.cols, pic.rows, 255, std::vector<unsigned>(pic.samples.begin(), pic.samples.end())));
    struct Case {
        const char* name;
        const char* options;
    };
    const Case cases[] = {
        {"4:2:0", "-sampling-factor 2x2 -quality 85"},
        {"4:2:2", "-sampling-factor 2x1"},
        {"4:4:4", "-sampling-factor 1x1 -quality 97"},
        {"progressive", "-sampling-factor 2x2 -interlace JPEG"},
        {"restart markers", "-sampling-factor 2x2 -define jpeg:restart-interval=1"},
        {"progressive with restart markers", "-interlace JPEG -define jpeg:restart-interval=1"},
        {"grey", "-colorspace Gray"},
        {"grey progressive", "-colorspace Gray -interlace JPEG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are named by the case's index, which the loop can compute because c is a reference
        // into the array. The case names contain colons and spaces, which do not suit a convert
        // command line.
        const std::string jpeg = dir + "/" + std::to_string(&c - cases) + ".jpg";
        ASSERT_TRUE(convert(dir + "/source.ppm " + c.options + " " + jpeg));
        // Both sides decode the same JPEG file, so the loss in ImageMagick's encoding does not
        // matter and exact equality can be asked for.
        expectSamePixels(readPath(jpeg), imageMagickDecoding(jpeg));
    }
    // And what we write, ImageMagick reads as we do.
    image_writeoptions options;
    const std::string ours = dir + "/ours.jpg";
    // The bytes are stored again under a known path because writeBytes returns only the contents,
    // while ImageMagick needs a file.
    writeFile(ours, writeBytes(jpegHeader(pic.cols, pic.rows, PNM_FORMAT_PPM_RAW), pixelsOf(pic), options));
    expectSamePixels(readPath(ours), imageMagickDecoding(ours));
}

}  // namespace
