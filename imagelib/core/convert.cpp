// convert.cpp: conversion to a larger maxval or format, and pm_lcm.
#include <cstdint>
#include <initializer_list>

#include "imagelib/pnm.h"

namespace {

// Rescales samples from one maxval to another and finds a common maxval as a capped least common
// multiple. pnm_promoteformat works row by row through pnm_promoteformatrow, which picks the exact
// or the rounding form of rescale; pnm_rescalesamples does the rounding form on a plain run of
// samples. The old maxval is a divisor, so it must not be zero when the two differ.
template <bool Exact>
void rescale(pnm_pixel* row, int cols, pnm_sample maxval, pnm_sample newmaxval) {
    const std::uint64_t factor = newmaxval / maxval;
    // Adding half the divisor rounds to nearest: 128 of 255 taken to 1023 gives (130944 + 127) /
    // 255 = 514, where plain division would give 513.
    const std::uint64_t half = maxval / 2;
    for (int col = 0; col < cols; ++col) {
        pnm_sample out[3];
        for (int k = 0; k < 3; ++k) {
            std::uint64_t v = k == 0 ? row[col].r : k == 1 ? row[col].g : row[col].b;
            out[k] = static_cast<pnm_sample>(Exact ? v * factor : (v * newmaxval + half) / maxval);
        }
        row[col] = {out[0], out[1], out[2]};
    }
}

}  // namespace

void pnm_promoteformatrow(pnm_pixel* row, int cols, pnm_sample maxval, int format, pnm_sample newmaxval,
                          int newformat) {
    if (pnm_formattype(newformat) < pnm_formattype(format))
        pm_error("cannot convert an image to a format of a smaller type");
    // Gray samples already stand in all three places, so a change of type
    // alone changes nothing; a bitmap's white 1 becomes the new maxval below.
    if (maxval == newmaxval) return;
    // From 255 to 65535 the remainder is 0 and each sample is multiplied by 257, with no division
    // per sample.
    if (newmaxval % maxval == 0)
        rescale<true>(row, cols, maxval, newmaxval);
    else
        rescale<false>(row, cols, maxval, newmaxval);
}

void pnm_promoteformat(pnm_pixel** image, int cols, int rows, pnm_sample maxval, int format,
                       pnm_sample newmaxval, int newformat) {
    if (cols == 0) return;  // an image without columns holds no rows
    for (int r = 0; r < rows; ++r) pnm_promoteformatrow(image[r], cols, maxval, format, newmaxval, newformat);
}

void pnm_rescalesamples(pnm_sample* samples, std::size_t count, pnm_sample maxval, pnm_sample newmaxval) {
    if (maxval == newmaxval) return;
    const std::uint64_t half = maxval / 2;
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<pnm_sample>((static_cast<std::uint64_t>(samples[i]) * newmaxval + half) / maxval);
}

unsigned int pm_lcm(unsigned int a, unsigned int b, unsigned int c, unsigned int limit) {
    auto gcd = [](std::uint64_t x, std::uint64_t y) {
        while (y) {
            std::uint64_t t = x % y;
            x = y;
            y = t;
        }
        return x;
    };
    std::uint64_t result = 1;
    for (std::uint64_t v : {a, b, c}) {
        if (v == 0) continue;
        // Zeros are skipped, so they put no constraint on the result. Dividing before multiplying
        // keeps the product within 64 bits: 4 and 6 give 4 / 2 * 6 = 12. Past the limit, the limit
        // itself is returned, which need not be a multiple of the inputs.
        result = result / gcd(result, v) * v;
        if (result > limit) return limit;
    }
    return static_cast<unsigned int>(result);
}
