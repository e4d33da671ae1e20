// blend.h: the weighted mix of overlay and underlying samples, the one piece
// of arithmetic whose every bit the output depends on.
#ifndef INLAYER_TOOL_BLEND_H
#define INLAYER_TOOL_BLEND_H

#include <cstddef>

#include "imagelib/pnm.h"

// How the overlay's samples and its weights lie in memory (as in overlay.h's
// planes): overlay pixels one after another, each channels samples of
// sampleBytes bytes (host order), one sample standing for red, green and
// blue; weights one a pixel, of alphaBytes bytes.
struct OverlayLayout {
    int channels;     // 1 or 3
    int sampleBytes;  // 1 or 2
    int alphaBytes;   // 1 or 2
};

// Blends count pixels of overlay (and, when alpha is not null, its weights
// alpha), laid out as layout says, into row, in place. Each weight is
// w = opacity, or with an alpha map w = a / alphaMaxval, inverted to 1 - w
// when invert is nonzero, times opacity; each sample becomes
// U * (1 - w) + O * w + 0.5 truncated, all in double precision in that order.
void blendSpan(pnm_pixel* row, const void* overlay, const void* alpha, int count, const OverlayLayout* layout,
               pnm_sample alphaMaxval, unsigned int invert, float opacity);

// The same weights, blended "over" an underlying row that has an alpha
// channel: rowAlpha[0..count-1] holds its alpha samples, at maxval like the
// row's colour samples. For each pixel, in double precision in this order:
// ua = Ua / maxval; a = w + ua * (1 - w); where a is 0 the pixel stays as it
// was; otherwise each colour sample becomes (O * w + U * ua * (1 - w)) / a
// + 0.5 truncated and the alpha sample a * maxval + 0.5 truncated. Where ua
// is 1 this gives blendSpan's result to the bit.
void blendSpanOver(pnm_pixel* row, pnm_sample* rowAlpha, const void* overlay, const void* alpha, int count,
                   const OverlayLayout* layout, pnm_sample alphaMaxval, unsigned int invert, float opacity,
                   pnm_sample maxval);

// The same weights and formula on CMYK: count pixels of four one-byte
// samples each, overlay's (and alpha's, of alphaBytes bytes, when not null)
// into row's, every one of the four samples blended alike.
void blendSpanCmyk(unsigned char* row, const unsigned char* overlay, const void* alpha, int count, int alphaBytes,
                   pnm_sample alphaMaxval, unsigned int invert, float opacity);

// Every blend of two samples of at most 255 at one weight, w = opacity:
// mixed[U * 256 + O] is what blendSpan makes of U under O, to the bit. A
// look-up costs a fraction of the arithmetic, and 64 KB stay in cache.
//
// For most weights the same bits also come from integer arithmetic,
// (U * keepWeight + O * overWeight + bias) >> 15, which vector instructions
// do sixteen samples at a time: blendtable_build tries it on every pair of
// samples and sets linear only where it gives the table's every entry.
struct BlendTable {
    unsigned char mixed[256 * 256];
    bool linear;
    int keepWeight, overWeight, bias;
};

void blendtable_build(BlendTable* table, float opacity);

// blendSpan without an alpha map, for an output maxval of at most 255 and an
// overlay of one byte a sample: count pixels of overlay (channels samples
// each) into row.
void blendSpanTable(pnm_pixel* row, const unsigned char* overlay, int count, int channels, const BlendTable* table);

// The same on samples stored one byte each, as raw rows and planes store
// them: samples[0..count-1] blended in place with overlay[0..count-1].
void blendBytes(unsigned char* samples, const unsigned char* overlay, std::size_t count, const BlendTable* table);

#endif
