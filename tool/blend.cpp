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

// Pixels blended per stretch: their weights fit in a small stack array.
constexpr int WEIGHT_CHUNK = 256;

// The weights come first, for a stretch of pixels at a time, in a loop of
// their own: mixing one alpha sample a pixel with three colour samples in one
// loop keeps the vectoriser from either.
void blendWeighted(pnm_pixel* __restrict__ row, const pnm_pixel* __restrict__ overlay,
                   const pnm_sample* __restrict__ alpha, int count, double maxval, bool invert, double opacity) {
    // Three copies of each weight, one a sample: the blend loop below then
    // reads its operands in the same pattern as the uniform one, which is
    // what lets it run as vector code.
    double weight[3 * WEIGHT_CHUNK];
    const double flip = invert ? 1.0 : 0.0;
    for (int start = 0; start < count; start += WEIGHT_CHUNK) {
        const int n = count - start < WEIGHT_CHUNK ? count - start : WEIGHT_CHUNK;
        for (int i = 0; i < n; ++i) {
            const double w = wide(alpha[start + i]) / maxval;
            // A select rather than a branch: 1 - w is computed either way.
            const double weighted = (flip != 0.0 ? 1.0 - w : w) * opacity;
            weight[3 * i] = weighted;
            weight[3 * i + 1] = weighted;
            weight[3 * i + 2] = weighted;
        }
        pnm_pixel* __restrict__ u = row + start;
        const pnm_pixel* __restrict__ o = overlay + start;
        for (int i = 0; i < n; ++i) {
            const double* w = weight + 3 * i;
            u[i].r = mix(u[i].r, o[i].r, 1.0 - w[0], w[0]);
            u[i].g = mix(u[i].g, o[i].g, 1.0 - w[1], w[1]);
            u[i].b = mix(u[i].b, o[i].b, 1.0 - w[2], w[2]);
        }
    }
}

// One pixel "over" an underlying pixel whose alpha is ua (0 to 1).
inline void over(pnm_pixel* u, pnm_sample* ualpha, const pnm_pixel& o, double w, double maxval) {
    const double ua = wide(*ualpha) / maxval;
    const double a = w + ua * (1.0 - w);
    if (a == 0.0) return;  // nothing shows: the pixel keeps its samples
    const auto colour = [&](pnm_sample under, pnm_sample overSample) {
        const double v = (wide(overSample) * w + wide(under) * ua * (1.0 - w)) / a + 0.5;
        return static_cast<pnm_sample>(static_cast<std::int32_t>(v));
    };
    u->r = colour(u->r, o.r);
    u->g = colour(u->g, o.g);
    u->b = colour(u->b, o.b);
    *ualpha = static_cast<pnm_sample>(static_cast<std::int32_t>(a * maxval + 0.5));
}

}  // namespace

void blendSpanOver(pnm_pixel* row, pnm_sample* rowAlpha, const pnm_pixel* overlay, const pnm_sample* alpha,
                   int count, pnm_sample alphaMaxval, unsigned int invert, float opacity, pnm_sample maxval) {
    // The weights as blendSpan computes them, operation for operation.
    const double opacityWide = static_cast<double>(opacity);
    const double alphaMax = static_cast<double>(alphaMaxval);
    const double maxvalWide = static_cast<double>(maxval);
    for (int i = 0; i < count; ++i) {
        double w = opacityWide;
        if (alpha) {
            const double m = wide(alpha[i]) / alphaMax;
            w = (invert ? 1.0 - m : m) * opacityWide;
        }
        over(&row[i], &rowAlpha[i], overlay[i], w, maxvalWide);
    }
}

void blendSpan(pnm_pixel* row, const pnm_pixel* overlay, const pnm_sample* alpha, int count,
               pnm_sample alphaMaxval, unsigned int invert, float opacity) {
    const double opacityWide = static_cast<double>(opacity);
    if (!alpha)
        blendUniform(row, overlay, count, opacityWide);
    else
        blendWeighted(row, overlay, alpha, count, static_cast<double>(alphaMaxval), invert != 0, opacityWide);
}
