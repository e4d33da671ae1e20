// The writer's row filters and its measure for choosing one, against the
// filters written out plainly from their definitions: every filter type,
// every pixel size a PNG has, rows shorter and longer than the sixteen-byte
// steps and not a multiple of them, and bytes that test the arithmetic's
// edges (0x80, whose absolute value as a signed byte is 128; 0 next to 255,
// where the Paeth distances tie and a sum could overflow a byte).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "imagelib/png/png_filter.h"

namespace {

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours, picking the one
// closest to a + b - c. Signed int is needed, as that estimate runs from -255 to 510. The order of
// the tests settles ties: a before b before c. With a 13, b 4, c 10 the estimate is 7 and the
// distances are 6, 3, 3, so b is returned.
unsigned referencePaeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<unsigned>(a);
    if (pb <= pc) return static_cast<unsigned>(b);
    return static_cast<unsigned>(c);
}

// Both rows hold unfiltered bytes, and prior must be at least as long as row.
std::vector<unsigned char> referenceFilter(int type, const std::vector<unsigned char>& prior,
                                           const std::vector<unsigned char>& row, std::size_t bpp) {
    std::vector<unsigned char> out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        // The left neighbours lie a whole pixel back, bpp bytes, and count as 0 within the first
        // pixel.
        const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
        // The average is taken in int, so 255 + 255 halves to 255 instead of wrapping first. Any
        // type other than 0 to 3 falls through to Paeth.
        const int predicted = type == 0   ? 0
                              : type == 1 ? a
                              : type == 2 ? b
                              : type == 3 ? (a + b) / 2
                                          : static_cast<int>(referencePaeth(a, b, c));
        // The difference wraps modulo 256: 3 less a prediction of 5 is stored as 254.
        out[i] = static_cast<unsigned char>(row[i] - predicted);
    }
    return out;
}

std::uint64_t referenceSum(const std::vector<unsigned char>& filtered) {
    std::uint64_t sum = 0;
    // Read as signed, 255 counts as 1 and 0x80 as 128; abs works on the promoted int, so -128 does
    // not overflow.
    for (unsigned char v : filtered) sum += static_cast<std::uint64_t>(std::abs(static_cast<signed char>(v)));
    return sum;
}

struct Rows {
    std::string kind;
    std::vector<unsigned char> prior, row;
};

// Equal arguments give equal rows, so a failure can be repeated. Both rows have n bytes, and any
// unlisted kind yields the smooth pattern.
Rows makeRows(const std::string& kind, std::size_t n, unsigned seed) {
    Rows r{kind, std::vector<unsigned char>(n), std::vector<unsigned char>(n)};
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "random") {
            r.prior[i] = static_cast<unsigned char>(random());
            r.row[i] = static_cast<unsigned char>(random());
        } else if (kind == "0x80") {
            r.prior[i] = 0;
            r.row[i] = 0x80;
        } else if (kind == "0 and 255") {
            // Runs of three against runs of two bring all four pairings of 0 and 255 within the
            // first six bytes.
            r.prior[i] = (i / 3) % 2 ? 255 : 0;
            r.row[i] = (i / 2) % 2 ? 0 : 255;
        } else {  // "smooth": small steps, where the filters differ most
            r.prior[i] = static_cast<unsigned char>(i * 3);
            // The same ramp as prior plus 0 to 4, both wrapping at 256, so the type 2 filter
            // leaves only 0 to 4.
            r.row[i] = static_cast<unsigned char>(i * 3 + random() % 5);
        }
    }
    return r;
}

TEST(PngFilter, EveryFilterAndSumMatchesTheDefinitions) {
    const std::size_t pixelSizes[] = {1, 2, 3, 4, 6, 8};
    // Lengths below bpp are included, where no byte has a left neighbour.
    const std::size_t lengths[] = {1, 2, 5, 15, 16, 17, 31, 33, 100, 1000, 4099};
    const char* kinds[] = {"random", "0x80", "0 and 255", "smooth"};
    unsigned seed = 1;
    for (std::size_t bpp : pixelSizes)
        for (std::size_t n : lengths)
            for (const char* kind : kinds) {
                const Rows r = makeRows(kind, n, seed++);
                SCOPED_TRACE(std::string(kind) + ", " + std::to_string(n) + " bytes, " + std::to_string(bpp) +
                             " a pixel");
                std::uint64_t sums[5];
                // One call fills the sums of all five types; each is checked below against the
                // type filtered on its own.
                pngfilter_sums(r.prior.data(), r.row.data(), n, bpp, sums);
                std::uint64_t expectedSums[5];
                for (int type = 0; type < 5; ++type) {
                    const std::vector<unsigned char> expected = referenceFilter(type, r.prior, r.row, bpp);
                    expectedSums[type] = referenceSum(expected);
                    std::vector<unsigned char> got(n);
                    pngfilter_apply(type, r.prior.data(), r.row.data(), n, bpp, got.data());
                    EXPECT_EQ(got, expected) << "filter type " << type;
                    EXPECT_EQ(sums[type], expectedSums[type]) << "filter type " << type;
                }
            }
}

// The quick levels' sample: four slices, each a sixteenth of the row, at
// its quarters; each byte in a slice still sees its real neighbours.
TEST(PngFilter, SampledSumsCoverFourSpreadSlicesOrAShortRowWhole) {
    // 1023 and 1024 sit on either side of the switch from the whole row to slices.
    const std::size_t lengths[] = {10, 1023, 1024, 4099, 24000};
    const std::size_t pixelSizes[] = {1, 3, 4, 8};
    unsigned seed = 99;
    for (std::size_t n : lengths)
        for (std::size_t bpp : pixelSizes) {
            const Rows r = makeRows("random", n, seed++);
            SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(bpp) + " a pixel");
            std::uint64_t expected[5] = {0, 0, 0, 0, 0};
            for (int type = 0; type < 5; ++type) {
                // The whole row is filtered before slices are cut from it; filtering a slice alone
                // would give its first pixel zeros for left neighbours.
                const std::vector<unsigned char> filtered = referenceFilter(type, r.prior, r.row, bpp);
                if (n < 1024) {
                    expected[type] = referenceSum(filtered);
                    continue;
                }
                for (std::size_t k = 0; k < 4; ++k) {
                    // The division comes before the multiplication, which matters for odd lengths:
                    // 4099 gives slices of 256 bytes at 0, 1024, 2048 and 3072, whereas 4099 * 3 /
                    // 4 would be 3074.
                    const std::size_t from = n / 4 * k;
                    expected[type] += referenceSum(std::vector<unsigned char>(
                        filtered.begin() + static_cast<long>(from), filtered.begin() + static_cast<long>(from + n / 16)));
                }
            }
            std::uint64_t sums[5];
            pngfilter_sample_sums(r.prior.data(), r.row.data(), n, bpp, sums);
            for (int type = 0; type < 5; ++type) EXPECT_EQ(sums[type], expected[type]) << "filter type " << type;
        }
}

// The last case needs exact 64-bit comparison: as doubles, UINT64_MAX and UINT64_MAX - 1 would be
// equal and type 0 would win the tie.
TEST(PngFilter, TheSmallestSumWinsAndTiesGoToTheLowerType) {
    const struct {
        std::uint64_t sums[5];
        int chosen;
    } cases[] = {
        {{5, 4, 3, 2, 1}, 4},
        {{1, 1, 1, 1, 1}, 0},
        {{9, 2, 2, 3, 2}, 1},
        {{9, 9, 9, 8, 8}, 3},
        {{0, 0, 0, 0, 0}, 0},
        {{UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, UINT64_MAX}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(pngfilter_choose(c.sums), c.chosen);
}

}  // namespace
