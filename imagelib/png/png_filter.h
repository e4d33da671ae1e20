// png_filter.h: PNG's five row filters as the writer applies them.
//
// Each filter predicts a byte from its neighbours (a: the byte one pixel to
// the left, b: the byte above, c: above and to the left; zero outside the
// image) and stores the difference, modulo 256. The writer chooses a row's
// filter by libpng's measure: the smallest sum of the filtered bytes'
// absolute values, read as signed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Filter types, as the format numbers them.
enum PngFilterType { PNG_FILTER_NONE = 0, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVERAGE, PNG_FILTER_PAETH };

// The five filters' sums for row (n bytes; bpp bytes a pixel, rounded up to
// one) under prior, the row above it (zeros above the first), into sums[type].
void pngfilter_sums(const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                    std::uint64_t sums[5]);

// The same sums over a sample of a long row: four slices spread over it,
// a quarter of its bytes in all, for the quickest levels, where a row's
// filter need not be the very best. Rows under 1 KiB are summed whole.
void pngfilter_sample_sums(const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                           std::uint64_t sums[5]);

// The filter that libpng's measure picks: the smallest sum, the lowest type
// on a tie.
int pngfilter_choose(const std::uint64_t sums[5]);

// Row filtered by type into out (n bytes, without the filter-type byte).
void pngfilter_apply(int type, const unsigned char* prior, const unsigned char* row, std::size_t n, std::size_t bpp,
                     unsigned char* out);
