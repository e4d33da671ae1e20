// blend.h: the weighted mix of overlay and underlying samples, the one piece
// of arithmetic whose every bit the output depends on.
#ifndef INLAYER_TOOL_BLEND_H
#define INLAYER_TOOL_BLEND_H

#include "../imagelib/pnm.h"

// Blends count pixels of overlay (and, when alpha is not null, alpha) into
// row, in place. Each weight is w = opacity, or with an alpha map
// w = a / alphaMaxval, inverted to 1 - w when invert is nonzero, times
// opacity; each sample becomes U * (1 - w) + O * w + 0.5 truncated, all in
// double precision in that order.
void blendSpan(pnm_pixel* row, const pnm_pixel* overlay, const pnm_sample* alpha, int count,
               pnm_sample alphaMaxval, unsigned int invert, float opacity);

#endif
