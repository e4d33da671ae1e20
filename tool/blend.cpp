// blend.cpp: the blend. Built with floating-point contraction off, so no
// compiler fuses a multiply and an add and every build gives the same bits.
//
// The loops are written for the vectoriser: no branch inside them, the weight
// hoisted when it is the same for every pixel, and samples converted through
// signed 32-bit integers, which have vector instructions where unsigned ones
// need long sequences. Samples never exceed 65535, so the signed conversions
// give exactly the doubles and integers the unsigned ones would.
#include "blend.h"

#include <cstdint>

namespace {

inline double wide(pnm_sample v) { return static_cast<double>(static_cast<std::int32_t>(v)); }

// U * (1 - w) + O * w + 0.5, truncated; keep is 1 - w.
inline pnm_sample mix(pnm_sample under, pnm_sample over, double keep, double w) {
    const double v = wide(under) * keep + wide(over) * w + 0.5;
    return static_cast<pnm_sample>(static_cast<std::int32_t>(v));
}

void blendUniform(pnm_pixel* __restrict__ row, const pnm_pixel* __restrict__ overlay, int count, double w) {
    const double keep = 1.0 - w;
    for (int i = 0; i < count; ++i) {
        row[i].r = mix(row[i].r, overlay[i].r, keep, w);
        row[i].g = mix(row[i].g, overlay[i].g, keep, w);
        row[i].b = mix(row[i].b, overlay[i].b, keep, w);
    }
}

void blendWeighted(pnm_pixel* __restrict__ row, const pnm_pixel* __restrict__ overlay,
                   const pnm_sample* __restrict__ alpha, int count, double maxval, bool invert, double opacity) {
    for (int i = 0; i < count; ++i) {
        double w = wide(alpha[i]) / maxval;
        // A select rather than a branch: 1 - w is computed either way.
        w = invert ? 1.0 - w : w;
        w = w * opacity;
        const double keep = 1.0 - w;
        row[i].r = mix(row[i].r, overlay[i].r, keep, w);
        row[i].g = mix(row[i].g, overlay[i].g, keep, w);
        row[i].b = mix(row[i].b, overlay[i].b, keep, w);
    }
}

}  // namespace

void blendSpan(pnm_pixel* row, const pnm_pixel* overlay, const pnm_sample* alpha, int count,
               pnm_sample alphaMaxval, unsigned int invert, float opacity) {
    const double opacityWide = static_cast<double>(opacity);
    if (!alpha)
        blendUniform(row, overlay, count, opacityWide);
    else
        blendWeighted(row, overlay, alpha, count, static_cast<double>(alphaMaxval), invert != 0, opacityWide);
}
