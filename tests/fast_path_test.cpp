// fast_path_test.cpp: the raw pass-through path of the compositor must give
// what the row-by-row path gives, to the last bit and to the last word of an
// error message. Many random cases (formats, maxvals, offsets, alpha maps,
// opacities, invert) are run twice through the built binary: once raw, where
// the pass-through path applies whenever the underlying image is raw and in
// the output's format and maxval, and once with -plain, which always takes the
// row-by-row path. Both results are also held against a model written here
// from the documented rules: conversion (v * new + old / 2) / old, and the
// blend U * (1 - w) + O * w + 0.5 in double precision.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

struct Picture {
    int magic = 0;  // 1..6
    int cols = 0;
    int rows = 0;
    unsigned maxval = 1;
    std::vector<unsigned> samples;  // one per pixel (bitmap, graymap) or three
};

int channelsOf(int magic) { return magic == 3 || magic == 6 ? 3 : 1; }
bool isBitmap(int magic) { return magic == 1 || magic == 4; }

// Decodes what the tool wrote; a fault in the output fails the test.
Picture decode(const std::string& bytes) {
    Picture p;
    std::size_t at = 0;
    auto skipSpace = [&] {
        while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\t' || bytes[at] == '\r'))
            ++at;
    };
    auto number = [&] {
        skipSpace();
        unsigned v = 0;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') v = v * 10 + (bytes[at++] - '0');
        return v;
    };
    if (bytes.size() < 2 || bytes[0] != 'P') ADD_FAILURE() << "not an image: " << bytes.substr(0, 20);
    p.magic = bytes.size() >= 2 ? bytes[1] - '0' : 0;
    at = 2;
    p.cols = static_cast<int>(number());
    p.rows = static_cast<int>(number());
    p.maxval = isBitmap(p.magic) ? 1 : number();
    const bool raw = p.magic >= 4;
    if (raw) ++at;
    const std::size_t perRow = static_cast<std::size_t>(p.cols) * channelsOf(p.magic);
    for (int r = 0; r < p.rows; ++r) {
        for (std::size_t i = 0; i < perRow; ++i) {
            unsigned v = 0;
            if (isBitmap(p.magic) && raw) {
                unsigned char byte = static_cast<unsigned char>(bytes[at + i / 8]);
                v = ((byte >> (7 - i % 8)) & 1) ? 0 : 1;
            } else if (isBitmap(p.magic)) {
                skipSpace();
                v = bytes[at++] == '1' ? 0 : 1;
            } else if (raw && p.maxval > 255) {
                v = static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
                at += 2;
            } else if (raw) {
                v = static_cast<unsigned char>(bytes[at++]);
            } else {
                v = number();
            }
            p.samples.push_back(v);
        }
        if (isBitmap(p.magic) && raw) at += (perRow + 7) / 8;
    }
    return p;
}

unsigned lcmCapped(unsigned a, unsigned b) {
    std::uint64_t x = a, y = b;
    while (y) {
        std::uint64_t t = x % y;
        x = y;
        y = t;
    }
    std::uint64_t l = static_cast<std::uint64_t>(a) / x * b;
    return l > 65535 ? 65535 : static_cast<unsigned>(l);
}

// Sample k (0..2) of pixel (col, row), converted to maxval m.
unsigned sampleAt(const Picture& p, int col, int row, int k, unsigned m) {
    const int channels = channelsOf(p.magic);
    std::uint64_t v = p.samples[(static_cast<std::size_t>(row) * p.cols + col) * channels + (channels == 3 ? k : 0)];
    if (m == p.maxval) return static_cast<unsigned>(v);
    return static_cast<unsigned>((v * m + p.maxval / 2) / p.maxval);
}

struct Case {
    Picture under, over, alpha;
    bool haveAlpha = false;
    bool invert = false;
    int xoff = 0, yoff = 0;
    std::string opacity;
};

// The expected output, as the model computes it.
Picture model(const Case& c) {
    Picture out;
    int overType = (c.over.magic - 1) % 3, underType = (c.under.magic - 1) % 3;
    int overCode = overType * 10 + (c.over.magic >= 4), underCode = underType * 10 + (c.under.magic >= 4);
    int code = std::max(overCode, underCode);
    out.magic = code / 10 + 1 + (code % 10 ? 3 : 0);
    out.cols = c.under.cols;
    out.rows = c.under.rows;
    out.maxval = lcmCapped(c.under.maxval, c.over.maxval);
    if (isBitmap(out.magic)) out.maxval = 1;
    const int channels = channelsOf(out.magic);
    const double opacity = static_cast<double>(std::stof(c.opacity));
    for (int r = 0; r < out.rows; ++r) {
        for (int col = 0; col < out.cols; ++col) {
            const int oc = col - c.xoff, orow = r - c.yoff;
            const bool covered = oc >= 0 && oc < c.over.cols && orow >= 0 && orow < c.over.rows;
            double w = opacity;
            if (covered && c.haveAlpha) {
                w = static_cast<double>(c.alpha.samples[static_cast<std::size_t>(orow) * c.alpha.cols + oc]) /
                    static_cast<double>(c.alpha.maxval);
                if (c.invert) w = 1.0 - w;
                w = w * opacity;
            }
            for (int k = 0; k < channels; ++k) {
                unsigned u = sampleAt(c.under, col, r, k, out.maxval);
                if (covered) {
                    unsigned o = sampleAt(c.over, oc, orow, k, out.maxval);
                    u = static_cast<unsigned>(static_cast<double>(u) * (1.0 - w) + static_cast<double>(o) * w + 0.5);
                }
                out.samples.push_back(u);
            }
        }
    }
    return out;
}

Picture randomPicture(std::mt19937* rng, int magic, unsigned maxval, int cols, int rows) {
    Picture p;
    p.magic = magic;
    p.cols = cols;
    p.rows = rows;
    p.maxval = isBitmap(magic) ? 1 : maxval;
    std::uniform_int_distribution<unsigned> sample(0, p.maxval);
    const std::size_t n = static_cast<std::size_t>(cols) * rows * channelsOf(magic);
    for (std::size_t i = 0; i < n; ++i) p.samples.push_back(sample(*rng));
    return p;
}

std::string encode(const Picture& p) { return encodeImage(p.magic, p.cols, p.rows, p.maxval, p.samples); }

std::string describe(const Case& c) {
    std::ostringstream s;
    s << "under P" << c.under.magic << " " << c.under.cols << "x" << c.under.rows << " maxval " << c.under.maxval
      << ", over P" << c.over.magic << " " << c.over.cols << "x" << c.over.rows << " maxval " << c.over.maxval
      << ", at " << c.xoff << "," << c.yoff << ", opacity " << c.opacity;
    if (c.haveAlpha) s << ", alpha P" << c.alpha.magic << " maxval " << c.alpha.maxval << (c.invert ? " inverted" : "");
    return s.str();
}

}  // namespace

TEST(FastPath, MatchesRowByRowPathAndModel) {
    std::mt19937 rng(20261216);
    const unsigned maxvals[] = {1, 2, 3, 15, 100, 254, 255, 256, 1000, 4095, 65534, 65535};
    const int rawMagics[] = {5, 6};
    const int anyMagics[] = {1, 2, 3, 4, 5, 6};
    std::string dir = makeTempDir();
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    int passThroughCases = 0;
    for (int i = 0; i < 200; ++i) {
        Case c;
        const int underMagic = pick(4) ? rawMagics[pick(2)] : anyMagics[pick(6)];
        const unsigned underMaxval = maxvals[pick(12)];
        c.under = randomPicture(&rng, underMagic, underMaxval, 1 + pick(23), 1 + pick(9));
        // Mostly an overlay of the same format and maxval, which is what
        // lets the pass-through path run.
        const bool same = pick(3) != 0;
        c.over = randomPicture(&rng, same ? underMagic : anyMagics[pick(6)], same ? underMaxval : maxvals[pick(12)],
                               1 + pick(12), 1 + pick(6));
        c.xoff = pick(c.under.cols + c.over.cols + 4) - c.over.cols - 2;
        c.yoff = pick(c.under.rows + c.over.rows + 4) - c.over.rows - 2;
        const char* opacities[] = {"1", "0", "0.5", "0.25", "0.7", "0.333", "0.999"};
        c.opacity = opacities[pick(7)];
        c.haveAlpha = pick(2) == 0;
        if (c.haveAlpha) {
            c.alpha = randomPicture(&rng, pick(2) ? 5 : 2, maxvals[1 + pick(11)], c.over.cols, c.over.rows);
            c.invert = pick(2) == 0;
        }
        if ((underMagic == 5 || underMagic == 6) && (c.over.magic - 1) % 3 <= (underMagic - 1) % 3 &&
            lcmCapped(underMaxval, c.over.maxval) == underMaxval)
            ++passThroughCases;

        writeFile(dir + "/under.pnm", encode(c.under));
        writeFile(dir + "/over.pnm", encode(c.over));
        std::vector<std::string> args = {"-xoff", std::to_string(c.xoff), "-yoff", std::to_string(c.yoff),
                                         "-opacity", c.opacity};
        if (c.haveAlpha) {
            writeFile(dir + "/alpha.pgm", encode(c.alpha));
            args.insert(args.end(), {"-alpha", dir + "/alpha.pgm"});
            if (c.invert) args.push_back("-invert");
        }
        args.insert(args.end(), {dir + "/over.pnm", dir + "/under.pnm"});
        std::vector<std::string> plainArgs = args;
        plainArgs.insert(plainArgs.begin(), "-plain");

        ToolResult fast = runTool(args);
        ToolResult plain = runTool(plainArgs);
        ASSERT_EQ(fast.status, 0) << describe(c) << "\n" << fast.err;
        ASSERT_EQ(plain.status, 0) << describe(c) << "\n" << plain.err;
        Picture a = decode(fast.out), b = decode(plain.out), m = model(c);
        ASSERT_EQ(a.magic, m.magic) << describe(c);
        ASSERT_EQ(b.magic, m.magic > 3 ? m.magic - 3 : m.magic) << describe(c);
        ASSERT_EQ(a.maxval, m.maxval) << describe(c);
        ASSERT_EQ(b.maxval, m.maxval) << describe(c);
        ASSERT_EQ(a.samples, m.samples) << describe(c);
        ASSERT_EQ(b.samples, m.samples) << describe(c);
    }
    // The mix of cases must really exercise the path under test.
    EXPECT_GT(passThroughCases, 60);
}

// A bad underlying raster is refused with the same message whichever path
// reads it: a sample above the maxval in a covered or an uncovered row, and
// an end of file in either.
TEST(FastPath, RefusesBadRastersAsRowByRowPathDoes) {
    std::string dir = makeTempDir();
    struct Bad {
        int magic;
        unsigned maxval;
        int row;           // where the fault lies
        bool truncate;     // cut the file there instead of a large sample
    };
    const Bad cases[] = {
        {5, 100, 0, false}, {6, 100, 2, false}, {6, 100, 5, false}, {5, 1000, 4, false}, {6, 4095, 2, false},
        {5, 255, 1, true},  {6, 255, 3, true},  {6, 65535, 5, true}, {5, 100, 0, true},
    };
    std::mt19937 rng(7);
    for (const Bad& bad : cases) {
        Picture under = randomPicture(&rng, bad.magic, bad.maxval, 9, 7);
        Picture over = randomPicture(&rng, bad.magic, bad.maxval, 3, 2);
        const int channels = channelsOf(bad.magic);
        std::string bytes;
        if (bad.truncate) {
            bytes = encode(under);
            const std::size_t rowBytes = static_cast<std::size_t>(9) * channels * (bad.maxval > 255 ? 2 : 1);
            bytes.resize(bytes.size() - (7 - bad.row) * rowBytes + rowBytes / 2);
        } else {
            under.samples[(static_cast<std::size_t>(bad.row) * 9 + 4) * channels] = bad.maxval + 1;
            bytes = encode(under);
        }
        writeFile(dir + "/under.pnm", bytes);
        writeFile(dir + "/over.pnm", encode(over));
        // The overlay covers rows 2 and 3, columns 3 to 5.
        std::vector<std::string> args = {"-xoff", "3", "-yoff", "2", "-opacity", "0.5", dir + "/over.pnm",
                                         dir + "/under.pnm"};
        std::vector<std::string> plainArgs = args;
        plainArgs.insert(plainArgs.begin(), "-plain");
        ToolResult fast = runTool(args);
        ToolResult plain = runTool(plainArgs);
        EXPECT_EQ(fast.status, 1) << "P" << bad.magic << " row " << bad.row;
        EXPECT_NE(fast.err, "");
        EXPECT_EQ(fast.err, plain.err) << "P" << bad.magic << " row " << bad.row;
    }
}

// Between pipes the kernel cannot copy file to file; the rows then go
// through the program's buffers, with the same result.
TEST(FastPath, PassesRowsThroughPipes) {
    std::string dir = makeTempDir();
    std::mt19937 rng(11);
    // Rows of 3000 bytes, enough of them that the copies span many blocks.
    Picture under = randomPicture(&rng, 6, 255, 1000, 700);
    Picture over = randomPicture(&rng, 6, 255, 10, 10);
    writeFile(dir + "/under.pnm", encode(under));
    writeFile(dir + "/over.pnm", encode(over));
    ToolResult direct = runTool({"-xoff", "500", "-yoff", "300", "-opacity", "0.5", dir + "/over.pnm", dir + "/under.pnm"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const std::string command = "cat '" + dir + "/under.pnm' | '" + INLAYER_BINARY +
                                "' -xoff 500 -yoff 300 -opacity 0.5 '" + dir + "/over.pnm' | cat > '" + dir +
                                "/piped.pnm'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(readFile(dir + "/piped.pnm") == direct.out);
}
