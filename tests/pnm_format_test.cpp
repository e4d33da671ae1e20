// pnm_format_test.cpp: reading and writing every format in-process: round
// trips, header syntax, bitmap padding, plain line layout, several images in
// one stream and empty images.
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "library_io.h"
#include "tool_runner.h"

namespace {

// The result becomes part of a parameterized test's name, where googletest accepts only letters,
// digits and underscores. Any value not listed falls through to "RawPPM".
const char* formatName(int format) {
    switch (format) {
    case PNM_FORMAT_PBM_PLAIN: return "PlainPBM";
    case PNM_FORMAT_PBM_RAW: return "RawPBM";
    case PNM_FORMAT_PGM_PLAIN: return "PlainPGM";
    case PNM_FORMAT_PGM_RAW: return "RawPGM";
    case PNM_FORMAT_PPM_PLAIN: return "PlainPPM";
    default: return "RawPPM";
    }
}

// A 5 x 3 image whose samples differ from pixel to pixel and channel to
// channel, with 0, 1, maxval - 1 and maxval among them, so that a transpose,
// a flip, a swapped channel or a lost high byte shows.
Image testImage(int format, pnm_sample maxval) {
    Image im;
    im.cols = 5;
    im.rows = 3;
    im.maxval = maxval;
    im.format = format;
    // The first six samples are fixed so that the extremes are there whatever the generator
    // yields. For maxval 255 they are 255, 0, 1, 254, 127, 85. They fill six pixels of a graymap
    // but only two of a pixmap.
    const pnm_sample fixed[] = {maxval, 0, 1, maxval - 1, maxval / 2, maxval / 3};
    // A constant seed makes the image depend on format and maxval alone, so separate calls with
    // the same arguments return equal images. The stream tests rely on this.
    unsigned state = 12345;
    auto next = [&](int i) -> pnm_sample {
        if (i < 6) return fixed[i];
        state = state * 1103515245u + 12345u;
        // The lowest bits of such a generator repeat after very few steps, so they are shifted out
        // before the remainder is taken. The remainder by maxval + 1 keeps the sample within 0 to
        // maxval.
        return (state >> 8) % (maxval + 1);
    };
    int i = 0;
    for (int p = 0; p < im.cols * im.rows; ++p) {
        if (pnm_formattype(format) == PNM_TYPE_PPM) {
            // Separate initializers run from left to right, so the generator's values go to red,
            // green and blue in that order.
            pnm_sample r = next(i++), g = next(i++), b = next(i++);
            im.pixels.push_back({r, g, b});
        } else {
            // Graymaps and bitmaps carry their sample in all three places, the form in which the
            // reader returns them, so whole images can be compared with ==.
            pnm_sample v = next(i++);
            im.pixels.push_back({v, v, v});
        }
    }
    return im;
}

struct RoundTripCase {
    int format;
    pnm_sample maxval;
};

// The fixture holds no state; it only ties the tests below to the list of cases, and each of them
// runs once per case.
class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writer and reader are checked against each other here. A mistake they share, such as swapped
// bytes on both sides, would cancel out, which is why the next two tests set each of them against
// separate code.
TEST_P(RoundTrip, ReadOfWriteGivesTheImageBack) {
    Image x = testImage(GetParam().format, GetParam().maxval);
    Image back = readImageBytes(writeImageBytes(x));
    EXPECT_EQ(back, x);
}

TEST_P(RoundTrip, WritesWhatAnIndependentDecoderReads) {
    Image x = testImage(GetParam().format, GetParam().maxval);
    std::string bytes = writeImageBytes(x);
    DecodedImage d;
    std::string rest;
    // Stops the test at output that cannot be decoded, since the comparisons below would then look
    // at an unfilled d.
    ASSERT_TRUE(decodeImage(bytes, &d, &rest)) << bytes;
    EXPECT_EQ(d.magic, magicOf(x.format));
    EXPECT_EQ(d.cols, x.cols);
    EXPECT_EQ(d.rows, x.rows);
    EXPECT_EQ(d.maxval, x.maxval);
    EXPECT_EQ(d.samples, samplesOf(x));
    // Bytes left over after the raster would be taken for the start of the next image in a stream.
    EXPECT_EQ(rest, "");
    // A raw raster has exactly one layout; the header is the usual one.
    if (pnm_formatisraw(x.format)) {
        // Plain output may break its lines in different ways, so for plain formats only the
        // decoded samples are compared.
        EXPECT_EQ(bytes, encodeImage(magicOf(x.format), x.cols, x.rows, x.maxval, samplesOf(x)));
    }
}

// The counterpart for the reader: its input comes from the test's own encoder, so the library's
// writer plays no part.
TEST_P(RoundTrip, ReadsAnIndependentlyEncodedImage) {
    Image x = testImage(GetParam().format, GetParam().maxval);
    EXPECT_EQ(readImageBytes(encodeImage(magicOf(x.format), x.cols, x.rows, x.maxval, samplesOf(x))), x);
}

std::vector<RoundTripCase> roundTripCases() {
    // Bitmaps have no maxval but 1, so they are listed by hand. The loops add four maxvals for
    // each of four formats, 18 cases in all. 255 and 256 lie on either side of the step from one
    // byte to two per raw sample.
    std::vector<RoundTripCase> cases = {{PNM_FORMAT_PBM_PLAIN, 1}, {PNM_FORMAT_PBM_RAW, 1}};
    for (int format : {PNM_FORMAT_PGM_PLAIN, PNM_FORMAT_PGM_RAW, PNM_FORMAT_PPM_PLAIN, PNM_FORMAT_PPM_RAW})
        for (pnm_sample maxval : {1u, 255u, 256u, 65535u}) cases.push_back({format, maxval});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndMaxval, RoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             // Gives names such as "RawPGMMaxval255". Names must be unique within
                             // the suite, and format and maxval together are.
                             return std::string(formatName(info.param.format)) + "Maxval" +
                                    std::to_string(info.param.maxval);
                         });

// Rows wider than the reader's and writer's chunks of work, in every raw
// layout and in plain form, so that every chunk boundary is crossed.
TEST(WideRows, RoundTripAcrossChunkBoundaries) {
    // The widths give uneven row sizes. The raw bitmap has 65536 * 8 + 13 pixels, which is 65536
    // full bytes and then 13 bits in two more, so its row is 65538 bytes with 3 padding bits. The
    // 16-bit pixmap has 22000 * 6 = 132000 bytes per row, and 65536 is not a multiple of 6, so a
    // boundary there would fall inside a pixel.
    const struct {
        int format;
        pnm_sample maxval;
        int cols;
    } cases[] = {
        {PNM_FORMAT_PBM_RAW, 1, 65536 * 8 + 13},  {PNM_FORMAT_PGM_RAW, 255, 65536 * 2 + 5},
        {PNM_FORMAT_PGM_RAW, 1000, 40000},        {PNM_FORMAT_PPM_RAW, 255, 30000},
        {PNM_FORMAT_PPM_RAW, 65535, 22000},       {PNM_FORMAT_PPM_PLAIN, 65535, 20000},
        {PNM_FORMAT_PBM_PLAIN, 1, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << formatName(c.format) << " maxval " << c.maxval << " width " << c.cols);
        Image im;
        im.cols = c.cols;
        im.rows = 2;
        im.maxval = c.maxval;
        im.format = c.format;
        unsigned state = 99;
        for (int i = 0; i < im.cols * im.rows; ++i) {
            pnm_sample v[3];
            for (pnm_sample& s : v) {
                state = state * 1103515245u + 12345u;
                s = (state >> 8) % (c.maxval + 1);
            }
            // Three values are drawn for every pixel, whatever the type; for graymaps and bitmaps
            // the first then replaces the other two, as the reader would return it.
            if (pnm_formattype(c.format) != PNM_TYPE_PPM) v[1] = v[2] = v[0];
            im.pixels.push_back({v[0], v[1], v[2]});
        }
        std::string bytes = writeImageBytes(im);
        // EXPECT_TRUE on a plain == is used for these comparisons because EXPECT_EQ would print
        // both operands on failure, and these rasters run to more than 100000 bytes.
        if (pnm_formatisraw(c.format)) {
            EXPECT_TRUE(bytes == encodeImage(magicOf(c.format), im.cols, im.rows, im.maxval, samplesOf(im)));
        }
        EXPECT_TRUE(readImageBytes(bytes) == im);
    }
}

// Builds a graymap or bitmap 3 wide and 2 high from samples given row by row. v must hold exactly
// six values, because its length is not checked against cols and rows. For a bitmap the values are
// samples, so 1 means white.
Image gray3x2(int format, pnm_sample maxval, std::vector<pnm_sample> v) {
    Image im;
    im.cols = 3;
    im.rows = 2;
    im.maxval = maxval;
    im.format = format;
    for (pnm_sample s : v) im.pixels.push_back({s, s, s});
    return im;
}

// Bytes to read and the image they must give; name labels a failing case.
struct HeaderCase {
    const char* name;
    std::string bytes;
    Image expected;
};

TEST(Header, WhitespaceAndCommentsAnywhereInTheHeader) {
    const Image plain = gray3x2(PNM_FORMAT_PGM_PLAIN, 9, {1, 2, 3, 4, 5, 6});
    const Image raw = gray3x2(PNM_FORMAT_PGM_RAW, 9, {1, 2, 3, 4, 5, 6});
    const std::string raster("\1\2\3\4\5\6", 6);
    // Space, tab, LF, VT, FF and CR all separate fields, and a comment may begin directly after a
    // digit and end at LF or CR. Before a raw raster exactly one such character is consumed; after
    // "9# raster follows" it is the line end that closes the comment. Taking one more would lose a
    // sample and leave the raster short.
    const HeaderCase cases[] = {
        {"one space each", "P2 3 2 9 1 2 3 4 5 6", plain},
        {"tab, VT, FF, CR", "P2\t3\v2\f9\r1\t2\v3\f4\r5\n6\n", plain},
        {"runs of whitespace", "P2 \t\n\r 3 \n\n 2\f\f9\n\n1 2 3 4 5 6", plain},
        {"comment lines", "P2\n# made by hand\n3 2\n# maxval next\n9\n1 2 3 4 5 6\n", plain},
        {"comments right after each field", "P2#a\n3#b\n2#c\n9#d\n1 2 3 4 5 6\n", plain},
        {"comment ended by CR", "P2 3 2# text\r9 1 2 3 4 5 6", plain},
        {"empty comment", "P2 3 2\n#\n9 1 2 3 4 5 6", plain},
        {"comments inside a plain raster", "P2 3 2 9\n1 2 # first row\n3\n#\n4 5#x\n6", plain},
        {"raw, one LF", "P5\n3 2\n9\n" + raster, raw},
        {"raw, one CR", "P5 3 2 9\r" + raster, raw},
        {"raw, one tab", "P5 3 2 9\t" + raster, raw},
        {"raw, comment right after the maxval", "P5 3 2 9# raster follows\n" + raster, raw},
        {"raw, comments in the header", "P5\n#c1\n3 #c2\n2\n#c3\n9\n" + raster, raw},
        // Only one whitespace character ends the header: raster bytes that
        // look like whitespace are samples.
        {"raw, raster starting with whitespace bytes", "P5 3 2 32\n\x20\x0a\x0d\x09\x0b\x0c",
         gray3x2(PNM_FORMAT_PGM_RAW, 32, {32, 10, 13, 9, 11, 12})},
        {"raw bitmap, comment after the height", "P4 3 2#c\n\xa0\x40",
         gray3x2(PNM_FORMAT_PBM_RAW, 1, {0, 1, 0, 1, 0, 1})},
    };
    for (const HeaderCase& c : cases) EXPECT_EQ(readImageBytes(c.bytes), c.expected) << c.name;
}

TEST(Bitmap, PaddingBitsAreIgnoredOnRead) {
    // Only the top three bits of each byte are pixels, and a set bit is black, sample 0. bf is
    // 10111111, so its pixels 101 become 0, 1, 0 and the five set bits after them must have no
    // effect; 5f is 01011111 and gives 1, 0, 1. aa and 55 hold the same pixels with other padding.
    const struct {
        const char* name;
        std::string bytes;
        Image expected;
    } cases[] = {
        {"3 wide, padding all set", bytesOf("P4\n3 2\n\xbf\x5f"), gray3x2(PNM_FORMAT_PBM_RAW, 1, {0, 1, 0, 1, 0, 1})},
        {"3 wide, padding mixed", bytesOf("P4\n3 2\n\xaa\x55"), gray3x2(PNM_FORMAT_PBM_RAW, 1, {0, 1, 0, 1, 0, 1})},
    };
    for (const auto& c : cases) EXPECT_EQ(readImageBytes(c.bytes), c.expected) << c.name;

    // Nine wide: the ninth pixel sits in the high bit of a second byte.
    Image nine = readImageBytes(bytesOf("P4\n9 1\n\x00\xff"));
    // Checked with ASSERT because the lines below index up to the ninth pixel.
    ASSERT_EQ(nine.pixels.size(), 9u);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(nine.pixels[c].r, 1u) << c;
    // The second byte is ff: its high bit is the black ninth pixel, and the other seven set bits
    // are padding.
    EXPECT_EQ(nine.pixels[8].r, 0u);
}

TEST(Bitmap, PaddingBitsAreZeroOnWrite) {
    Image im = gray3x2(PNM_FORMAT_PBM_RAW, 1, {0, 1, 0, 1, 1, 0});
    // Samples are inverted on the way out: 0, 1, 0 becomes the bits 101, padded to 10100000 or a0,
    // and 1, 1, 0 becomes 001, padded to 20.
    EXPECT_EQ(writeImageBytes(im), bytesOf("P4\n3 2\n\xa0\x20"));
    Image nine;
    nine.cols = 9;
    nine.rows = 1;
    nine.maxval = 1;
    nine.format = PNM_FORMAT_PBM_RAW;
    nine.pixels.assign(9, pnm_pixel{0, 0, 0});
    // Nine black pixels are nine set bits, eight in ff and one at the top of 80. A writer that
    // filled up the last byte would give ff there.
    EXPECT_EQ(writeImageBytes(nine), bytesOf("P4\n9 1\n\xff\x80"));
}

TEST(Bitmap, PlainDigitsMayRunTogether) {
    // The digits 0 1 0 1 0 1 with black and white turned round, since the text uses 1 for black
    // and the samples use 0.
    const Image expected = gray3x2(PNM_FORMAT_PBM_PLAIN, 1, {1, 0, 1, 0, 1, 0});
    // Line breaks in the raster have no bearing on rows. In the third case the break comes after
    // two digits although a row has three, and the digits are still dealt out three to a row.
    const char* cases[] = {
        "P1\n3 2\n010101\n",
        "P1\n3 2\n0 1 0\n1 0 1\n",
        "P1 3 2 01\n01 01",
        "P1 3 2\n01#comment\n0\n1\t0 1",
        "P1\n3 2\n010\r\n101\r\n",
    };
    for (const char* bytes : cases) EXPECT_EQ(readImageBytes(bytes), expected) << bytes;
}

// One writer call whose line layout is examined. A raw format with forceplain set must come out in
// the plain format of the same type.
struct PlainLayoutCase {
    const char* name;
    int format;      // as passed to the writer
    int forceplain;
    int cols;
    pnm_sample maxval;
};

// Lines of plain output are at most 70 characters and every row starts on a
// line of its own.
TEST(PlainOutput, LinesAreShortAndRowsStartOnNewLines) {
    // The widths are chosen around the limit of 70. A bitmap 70 wide just fills one line, and one
    // of 75 or 150 has to be split. Eleven five-digit samples with single spaces take 65
    // characters and a twelfth would make 71, so a row of 40 samples needs several lines.
    const PlainLayoutCase cases[] = {
        {"bitmap, 150 wide", PNM_FORMAT_PBM_PLAIN, 0, 150, 1},
        {"bitmap, exactly 70 wide", PNM_FORMAT_PBM_PLAIN, 0, 70, 1},
        {"graymap, five-digit samples", PNM_FORMAT_PGM_PLAIN, 0, 40, 65535},
        {"pixmap, five-digit samples", PNM_FORMAT_PPM_PLAIN, 0, 13, 65535},
        {"pixmap, one-digit samples", PNM_FORMAT_PPM_PLAIN, 0, 30, 9},
        {"raw pixmap forced plain", PNM_FORMAT_PPM_RAW, 1, 13, 65535},
        {"raw bitmap forced plain", PNM_FORMAT_PBM_RAW, 1, 75, 1},
    };
    for (const PlainLayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image im;
        im.cols = c.cols;
        im.rows = 3;
        im.maxval = c.maxval;
        im.format = c.format;
        for (int i = 0; i < im.cols * im.rows; ++i) {
            // Mostly the widest samples, so that lines fill up.
            pnm_sample v = i % 7 == 3 ? static_cast<pnm_sample>(i) % (c.maxval + 1) : c.maxval;
            // A bitmap gets its own pattern, runs of three equal samples, because the formula
            // above would make nearly all of its pixels white.
            if (pnm_formattype(c.format) == PNM_TYPE_PBM) v = (i / 3) % 2;
            // In a pixmap, green is the complement of the other two, so a shifted or swapped
            // channel shows in the comparison. v is at most maxval, so the subtraction cannot wrap
            // below zero.
            im.pixels.push_back({v, pnm_formattype(c.format) == PNM_TYPE_PPM ? c.maxval - v : v, v});
        }
        std::string bytes = writeImageBytes(im, c.forceplain);
        Image expected = im;
        // The reader reports the format it finds in the stream, so for forced output that is the
        // plain one, not the one passed to the writer.
        expected.format = pnm_plainformat(c.format);
        EXPECT_EQ(readImageBytes(bytes), expected);

        std::istringstream in(bytes);
        std::string line;
        // The magic number, the size and, except for bitmaps, the maxval stand on lines of their
        // own. They are skipped so that only raster lines are counted.
        int headerLines = pnm_formattype(c.format) == PNM_TYPE_PBM ? 2 : 3;
        for (int i = 0; i < headerLines; ++i) std::getline(in, line);
        const int channels = pnm_formattype(c.format) == PNM_TYPE_PPM ? 3 : 1;
        const long perRow = static_cast<long>(c.cols) * channels;
        long count = 0;
        std::vector<long> lineEnds;
        while (std::getline(in, line)) {
            EXPECT_LE(line.size(), 70u) << line;
            if (pnm_formattype(c.format) == PNM_TYPE_PBM) {
                // Bitmap digits are written without separators, so the length of a line is its
                // number of samples; a space in the output would spoil the totals checked below.
                count += static_cast<long>(line.size());
            } else {
                std::istringstream words(line);
                std::string w;
                while (words >> w) ++count;
            }
            // Stores the running total of samples at each line end. A row ends a line exactly when
            // a multiple of perRow is in this list; for a bitmap 150 wide and 3 high those are
            // 150, 300 and 450.
            lineEnds.push_back(count);
        }
        for (long r = 1; r <= im.rows; ++r)
            EXPECT_NE(std::find(lineEnds.begin(), lineEnds.end(), r * perRow), lineEnds.end())
                << "row " << r << " does not end a line";
        EXPECT_EQ(count, perRow * im.rows);
        // getline treats a last line without a newline like any other, so the final newline has to
        // be checked on the bytes.
        EXPECT_EQ(bytes.back(), '\n');
    }
}

// Two images, each followed by the next in the same stream.
struct StreamCase {
    // Labels the case through SCOPED_TRACE, so a failure inside the loop can be traced to its
    // pair.
    const char* name;
    Image first;
    Image second;
};

std::vector<StreamCase> streamCases() {
    // The pairs differ in how one image meets the next. A raw raster is followed at once by the
    // next magic number, so reading one byte too many or too few spoils the second image. After a
    // plain raster comes a line end, which has to be skipped before that magic number.
    return {
        {"plain graymap then raw pixmap", testImage(PNM_FORMAT_PGM_PLAIN, 255), testImage(PNM_FORMAT_PPM_RAW, 65535)},
        {"raw pixmap then plain graymap", testImage(PNM_FORMAT_PPM_RAW, 65535), testImage(PNM_FORMAT_PGM_PLAIN, 9)},
        {"raw bitmap then plain bitmap", testImage(PNM_FORMAT_PBM_RAW, 1), testImage(PNM_FORMAT_PBM_PLAIN, 1)},
        {"plain pixmap then raw bitmap", testImage(PNM_FORMAT_PPM_PLAIN, 256), testImage(PNM_FORMAT_PBM_RAW, 1)},
        {"raw graymap then raw graymap", testImage(PNM_FORMAT_PGM_RAW, 255), testImage(PNM_FORMAT_PGM_RAW, 1)},
    };
}

TEST(Stream, TwoImagesInOneFileAreReadOneAfterTheOther) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        std::string path = makeTempDir() + "/two";
        writeFile(path, writeImageBytes(c.first) + writeImageBytes(c.second));
        // Both reads use the same open file, so the position after the first image carries over to
        // the second. It is closed only after both.
        pm_file* file = pm_openr(path.c_str());
        EXPECT_EQ(readNextImage(file), c.first);
        EXPECT_EQ(readNextImage(file), c.second);
        pm_close(file);
    }
}

// Standard input opened twice continues where the first image ended, even
// though the first read buffered past it.
TEST(Stream, StandardInputOpenedTwiceYieldsConsecutiveImages) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        std::string path = makeTempDir() + "/two";
        // The child puts this file on descriptor 0. Its exit status tells failures apart: 2 if the
        // redirection failed, 3 if an image differs, and 1 if the library refused the input.
        // Reading in blocks moves the descriptor past the first image, so the bytes already
        // buffered must outlive the first pm_close for the second image to be found.
        writeFile(path, writeImageBytes(c.first) + writeImageBytes(c.second));
        // The library keeps one standard-input stream per process, so each
        // case runs in a child of its own.
        EXPECT_EXIT(
            {
                int fd = ::open(path.c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(2);
                pm_file* in = pm_openr("-");
                Image a = readNextImage(in);
                pm_close(in);
                in = pm_openr("-");
                Image b = readNextImage(in);
                pm_close(in);
                ::_exit(a == c.first && b == c.second ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(Stream, ImagesWithoutPixelsAreValidAndConsumeNoRaster) {
    // What has to be read after each empty image. A reader that took raster bytes for an image
    // without pixels would eat into this one and fail on its magic number or samples.
    const Image follower = gray3x2(PNM_FORMAT_PGM_PLAIN, 9, {1, 2, 3, 4, 5, 6});
    const std::string followerBytes = "P2 3 2 9\n1 2 3\n4 5 6\n";
    const struct {
        // Either dimension may be 0, or both. The one that is not 0 must still be reported as
        // written, so 0 by 3 does not turn into 0 by 0.
        const char* bytes;
        int cols, rows, format;
    } cases[] = {
        {"P5\n0 3\n255\n", 0, 3, PNM_FORMAT_PGM_RAW},   {"P6\n2 0\n255\n", 2, 0, PNM_FORMAT_PPM_RAW},
        {"P4\n0 2\n", 0, 2, PNM_FORMAT_PBM_RAW},        {"P3 0 0 65535\n", 0, 0, PNM_FORMAT_PPM_PLAIN},
        {"P1\n0 5\n", 0, 5, PNM_FORMAT_PBM_PLAIN},      {"P2\n4 0\n9\n", 4, 0, PNM_FORMAT_PGM_PLAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string path = makeTempDir() + "/empty";
        // Nothing is put between the two: the single newline that ends the raw header is followed
        // directly by the "P" of the next image.
        writeFile(path, c.bytes + followerBytes);
        pm_file* file = pm_openr(path.c_str());
        Image empty = readNextImage(file);
        EXPECT_EQ(empty.cols, c.cols);
        EXPECT_EQ(empty.rows, c.rows);
        EXPECT_EQ(empty.format, c.format);
        EXPECT_TRUE(empty.pixels.empty());
        EXPECT_EQ(readNextImage(file), follower);
        pm_close(file);

        // Written back, it is the header alone.
        Image back = empty;
        DecodedImage d;
        std::string rest;
        // An empty rest shows that no stray line end or padding byte follows the header.
        ASSERT_TRUE(decodeImage(writeImageBytes(back), &d, &rest));
        EXPECT_EQ(d.cols, c.cols);
        EXPECT_EQ(d.rows, c.rows);
        EXPECT_EQ(rest, "");
    }
}

TEST(Graymap, ReadsAGraymapOrABitmapAsSamples) {
    // A bitmap read this way has maxval 1 and samples with black as 0. In the raw one, 80 is
    // 10000000, whose first three bits 100 give 0, 1, 1, and 20 is 00100000, which gives 1, 1, 0;
    // the plain case spells out the same picture.
    const struct {
        std::string bytes;
        pnm_sample maxval;
        std::vector<pnm_sample> samples;
    } cases[] = {
        {"P2 3 2 300\n0 300 7\n299 1 150\n", 300, {0, 300, 7, 299, 1, 150}},
        {bytesOf("P5 3 2 255\n\x00\x01\xfe\xff\x10\x20"), 255, {0, 1, 254, 255, 16, 32}},
        {"P1 3 2\n1 0 0\n0 0 1\n", 1, {0, 1, 1, 1, 1, 0}},
        {"P4 3 2\n\x80\x20", 1, {0, 1, 1, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string path = makeTempDir() + "/alpha";
        writeFile(path, c.bytes);
        pm_file* file = pm_openr(path.c_str());
        int cols, rows;
        pnm_sample maxval;
        // Returns an array of row pointers with one sample per pixel and fills in cols, rows and
        // maxval. The array stays usable after the file is closed, and the caller has to release
        // it with pnm_freearray, passing the same number of rows.
        pnm_sample** array = pgm_readpgm(file, &cols, &rows, &maxval);
        pm_close(file);
        // The sizes are asserted before they are used as bounds for reading the array.
        ASSERT_EQ(cols, 3);
        ASSERT_EQ(rows, 2);
        EXPECT_EQ(maxval, c.maxval);
        std::vector<pnm_sample> got;
        // Joins the rows into one list, left to right and top to bottom, the order in which the
        // expected samples are written.
        for (int r = 0; r < rows; ++r) got.insert(got.end(), array[r], array[r] + cols);
        EXPECT_EQ(got, c.samples);
        pnm_freearray(array, rows);
    }
}

}  // namespace
