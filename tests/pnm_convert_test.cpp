// pnm_convert_test.cpp: conversion to a larger maxval or type, and pm_lcm.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "library_io.h"

namespace {

// One sample taken from maxval to newmaxval. The expected formula is integer arithmetic: adding
// maxval / 2 before dividing turns truncation into rounding. For {4, 6, 1, 2} it gives (1 * 6 + 2)
// / 4 = 2, where the exact value is 1.5; for {3, 4, 1, 1} it gives (4 + 1) / 3 = 1.
struct RescaleCase {
    pnm_sample maxval;
    pnm_sample newmaxval;
    pnm_sample value;
    pnm_sample expected;  // (value * newmaxval + maxval / 2) / maxval, worked by hand
};

TEST(Convert, RescalesRoundingHalfUp) {
    // The pairs near 65535 also probe the width of the arithmetic. 65533 * 65535 is 4294705155,
    // which fits 32 unsigned bits but not 32 signed ones, so an intermediate held in a signed int
    // would overflow.
    const RescaleCase cases[] = {
        {1, 255, 1, 255},         {1, 255, 0, 0},           {15, 255, 7, 119},      {4, 60, 3, 45},
        {15, 60, 7, 28},          {255, 65535, 1, 257},     {255, 65535, 128, 32896},
        // Not a multiple: rounded, halves up.
        {4, 6, 1, 2},             {4, 6, 3, 5},             {4, 6, 2, 3},           {2, 65535, 1, 32768},
        {255, 256, 128, 129},     {255, 256, 127, 127},     {255, 256, 1, 1},       {3, 4, 1, 1},
        {3, 4, 2, 3},             {65534, 65535, 32767, 32768}, {65534, 65535, 65533, 65534},
        {7, 10, 3, 4},            {7, 10, 1, 1},
    };
    for (const RescaleCase& c : cases) {
        // Distinct values in the three places show that each is rescaled on
        // its own.
        pnm_pixel row[2] = {{c.value, 0, c.maxval}, {c.maxval, c.value, 0}};
        // The row is converted in place: the same array is input and result. Both formats are the
        // raw pixmap, so the type stays and only the maxval changes.
        pnm_promoteformatrow(row, 2, c.maxval, PNM_FORMAT_PPM_RAW, c.newmaxval, PNM_FORMAT_PPM_RAW);
        EXPECT_EQ(row[0], (pnm_pixel{c.expected, 0, c.newmaxval}))
            << c.value << " from " << c.maxval << " to " << c.newmaxval;
        // The second pixel holds the value in green and maxval in red, so a conversion that
        // stopped after the first pixel or rescaled only red would fail here.
        EXPECT_EQ(row[1], (pnm_pixel{c.newmaxval, c.expected, 0}));
    }
}

// Every value of a few maxval pairs: 0 and maxval map to 0 and the new
// maxval, the map never decreases, and a multiple scales exactly.
TEST(Convert, RescaleKeepsEndsOrderAndExactMultiples) {
    // Three pairs have a new maxval that is a multiple of the old one (1 and 255 to 65535, 15 to
    // 60) and so reach the exact check below; the others are tested for their ends, order and
    // rounding alone.
    const pnm_sample pairs[][2] = {{1, 65535}, {3, 5}, {255, 256}, {255, 65535}, {15, 60}, {256, 65535}, {1000, 65535}};
    for (const auto& pair : pairs) {
        const pnm_sample m = pair[0], n = pair[1];
        std::vector<pnm_pixel> row;
        // One pixel per value from 0 to m, so that after the conversion row[v] is the image of v
        // and the index can stand for the old sample.
        for (pnm_sample v = 0; v <= m; ++v) row.push_back({v, v, v});
        pnm_promoteformatrow(row.data(), static_cast<int>(row.size()), m, PNM_FORMAT_PGM_PLAIN, n,
                             PNM_FORMAT_PGM_PLAIN);
        EXPECT_EQ(row.front().r, 0u);
        EXPECT_EQ(row.back().r, n);
        for (pnm_sample v = 1; v <= m; ++v) {
            ASSERT_LE(row[v - 1].r, row[v].r) << m << " to " << n << " at " << v;
            // With a whole factor there is nothing to round: 255 to 65535 has the factor 257, so
            // 128 must become exactly 32896.
            if (n % m == 0) {
                ASSERT_EQ(row[v].r, v * (n / m));
            }
            // Within half a step of the exact value.
            const double exact = static_cast<double>(v) * n / m;
            // The bound includes 0.5 because exact halves occur: from 256 to 65535, the value 128
            // is 32767.5 exactly and becomes 32768. The subtraction is done in double, so a result
            // below the exact value gives a small negative number and not a wrapped unsigned one.
            ASSERT_LE(std::abs(row[v].r - exact), 0.5) << m << " to " << n << " at " << v;
        }
    }
}

TEST(Convert, BitmapToGraymapAndPixmap) {
    // Black 0 stays 0; white 1 becomes the new maxval in every place.
    const struct {
        // The target type and maxval vary together. Raw bitmap with maxval 1 changes neither the
        // type nor the maxval, so it checks that such a call is accepted and leaves the samples
        // alone.
        int newformat;
        pnm_sample newmaxval;
    } cases[] = {{PNM_FORMAT_PGM_PLAIN, 1},     {PNM_FORMAT_PGM_RAW, 255}, {PNM_FORMAT_PPM_PLAIN, 60},
                 {PNM_FORMAT_PPM_RAW, 65535},   {PNM_FORMAT_PBM_RAW, 1}};
    for (const auto& c : cases) {
        pnm_pixel row[3] = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}};
        // A bitmap's maxval is 1, so rescaling takes white to 1 * newmaxval / 1, the new maxval
        // itself.
        pnm_promoteformatrow(row, 3, 1, PNM_FORMAT_PBM_PLAIN, c.newmaxval, c.newformat);
        const pnm_sample w = c.newmaxval;
        EXPECT_EQ(row[0], (pnm_pixel{0, 0, 0})) << c.newformat;
        EXPECT_EQ(row[1], (pnm_pixel{w, w, w})) << c.newformat;
        EXPECT_EQ(row[2], (pnm_pixel{0, 0, 0})) << c.newformat;
    }
}

TEST(Convert, GraymapToPixmapCopiesTheGrayIntoEveryPlace) {
    // Read from a graymap, so the samples are where the library puts them.
    Image gray = readImageBytes("P2 3 1 15\n0 7 15\n");
    // Both conversions below work on the image's own storage, and the second starts from what the
    // first left there.
    pnm_pixel* row = gray.pixels.data();
    pnm_promoteformatrow(row, 3, 15, PNM_FORMAT_PGM_PLAIN, 15, PNM_FORMAT_PPM_PLAIN);
    EXPECT_EQ(row[0], (pnm_pixel{0, 0, 0}));
    EXPECT_EQ(row[1], (pnm_pixel{7, 7, 7}));
    EXPECT_EQ(row[2], (pnm_pixel{15, 15, 15}));
    // The row now counts as a pixmap, so this step changes only the maxval. The factor is 60 / 15
    // = 4, which takes 7 to 28.
    pnm_promoteformatrow(row, 3, 15, PNM_FORMAT_PPM_PLAIN, 60, PNM_FORMAT_PPM_RAW);
    EXPECT_EQ(row[1], (pnm_pixel{28, 28, 28}));
    EXPECT_EQ(row[2], (pnm_pixel{60, 60, 60}));
}

TEST(Convert, WholeImageConvertsEveryRow) {
    // In the bitmap text 1 is black and is stored as sample 0, so the first row "10" is read as 0,
    // 1 and should end as 0, 255.
    Image im = readImageBytes("P1 2 3\n10\n01\n11\n");
    std::vector<pnm_pixel*> rows;
    // The library takes an array of row pointers, while the image keeps its pixels in one block.
    // Each pointer is an offset of r * cols into that block, so the conversion writes straight
    // into im.pixels, which must not be resized while the pointers are in use.
    for (int r = 0; r < im.rows; ++r) rows.push_back(im.pixels.data() + r * im.cols);
    pnm_promoteformat(rows.data(), im.cols, im.rows, 1, PNM_FORMAT_PBM_PLAIN, 255, PNM_FORMAT_PPM_RAW);
    const std::vector<pnm_pixel> expected = {{0, 0, 0},       {255, 255, 255}, {255, 255, 255},
                                             {0, 0, 0},       {0, 0, 0},       {0, 0, 0}};
    EXPECT_EQ(im.pixels, expected);
}

TEST(Convert, ToASmallerTypeIsRefused) {
    // The maxval is 255 on both sides, which leaves the step from pixmap down to graymap as the
    // only ground for refusal. The call ends the process, so it runs in the child that EXPECT_EXIT
    // starts.
    pnm_pixel row[1] = {{1, 2, 3}};
    EXPECT_EXIT(pnm_promoteformatrow(row, 1, 255, PNM_FORMAT_PPM_PLAIN, 255, PNM_FORMAT_PGM_RAW),
                ::testing::ExitedWithCode(1), "^inlayer: cannot convert an image to a format of a smaller type\n$");
}

// Arguments and result of one pm_lcm call; a 1 among a, b and c leaves the multiple of the others
// unchanged.
struct LcmCase {
    unsigned a, b, c, limit, expected;
};

TEST(Lcm, LeastCommonMultipleCappedAtTheLimit) {
    // The table covers both sides of the cap: 255 and 257 give 65535, exactly the limit, while 4
    // and 6 give 12, which a limit of 11 cuts to 11. The row starting with 65521 has a product far
    // beyond 32 bits, so it also shows that large inputs end at the limit and not at a wrapped
    // value.
    const LcmCase cases[] = {
        {1, 1, 1, 65535, 1},           {255, 15, 1, 65535, 255},     {15, 4, 1, 65535, 60},
        {4, 6, 1, 65535, 12},          {2, 3, 7, 65535, 42},         {1, 1, 9, 65535, 9},
        {255, 256, 1, 65535, 65280},   {256, 255, 1, 65535, 65280},  {255, 257, 1, 65535, 65535},
        {65535, 65535, 1, 65535, 65535},
        // Above the limit: the limit itself.
        {65535, 2, 1, 65535, 65535},   {65534, 65535, 1, 65535, 65535}, {256, 257, 1, 65535, 65535},
        {2, 3, 5, 20, 20},             {2, 3, 5, 30, 30},            {65521, 65519, 65497, 65535, 65535},
        {4, 6, 1, 11, 11},
    };
    for (const LcmCase& c : cases)
        EXPECT_EQ(pm_lcm(c.a, c.b, c.c, c.limit), c.expected) << c.a << ' ' << c.b << ' ' << c.c << " limit " << c.limit;
}

}  // namespace
