// blend.cpp: the blend. Built with floating-point contraction off, so no
// compiler fuses a multiply and an add and every build gives the same bits.
#include "blend.h"

namespace {

inline pnm_sample mix(pnm_sample under, pnm_sample over, double w) {
    return static_cast<pnm_sample>(static_cast<double>(under) * (1.0 - w) + static_cast<double>(over) * w + 0.5);
}

}  // namespace

void blendSpan(pnm_pixel* row, const pnm_pixel* overlay, const pnm_sample* alpha, int count,
               pnm_sample alphaMaxval, unsigned int invert, float opacity) {
    const double opacityWide = static_cast<double>(opacity);
    const double maxvalWide = static_cast<double>(alphaMaxval);
    for (int i = 0; i < count; ++i) {
        double w;
        if (!alpha) {
            w = opacityWide;
        } else {
            w = static_cast<double>(alpha[i]) / maxvalWide;
            if (invert) w = 1.0 - w;
            w = w * opacityWide;
        }
        row[i].r = mix(row[i].r, overlay[i].r, w);
        row[i].g = mix(row[i].g, overlay[i].g, w);
        row[i].b = mix(row[i].b, overlay[i].b, w);
    }
}
