// jpeg_patch_compositor.h: the overlay blended into a JPEG's own
// coefficients, for a JPEG output of a JPEG input that is not to be
// recompressed.
#ifndef INLAYER_TOOL_JPEG_PATCH_COMPOSITOR_H
#define INLAYER_TOOL_JPEG_PATCH_COMPOSITOR_H

#include "imagelib/jpeg/jpeg_patch.h"
#include "imagelib/pnm.h"
#include "overlay.h"

struct CmykColours;

// Composites the overlay onto the JPEG that jpegpatch_readinit has read into
// underlying and writes the result to output as a JPEG of the same kind, in
// which only the MCUs the overlay touches are encoded again: every other
// block keeps its coefficients. The overlay is converted in place to maxval
// 255 and to the JPEG's type (grey or colour), as (v * 255 + maxval / 2) /
// maxval; each covered pixel is then blended with blendSpan exactly as the
// pixel path blends it, onto the pixels libjpeg's default decode gives. The
// overlay's column 0 and row 0 fall on column originLeft and row originTop;
// what falls outside is clipped. alpha, one sample a pixel at alphaMaxval,
// may be null. Errors: a colour overlay onto a grey JPEG (which its
// coefficients cannot hold in colour; the message names underlyingName), and
// those of jpeg_patch.h.
//
// A CMYK JPEG (components 4) takes the overlay turned into its inks by
// cmykColours (cmyk.h; null: by the plain formula; the overlay itself is
// left as it was), blended into the rectangle's CMYK numbers with
// blendSpanCmyk.
void compositeJpegPatch(jpeg_patch* underlying, const char* underlyingName, pm_file* output, int originLeft,
                        int originTop, SamplePlane* overlay, const SamplePlane* alpha, pnm_sample alphaMaxval,
                        unsigned int invert, float opacity, CmykColours* cmykColours = nullptr);

#endif
