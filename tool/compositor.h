// compositor.h: produces the output image, row by row.
#ifndef INLAYER_TOOL_COMPOSITOR_H
#define INLAYER_TOOL_COMPOSITOR_H

#include <memory>

#include "imagelib/image.h"
#include "overlay.h"

struct CmykColours;

// Release a row, a row buffer, or the bytes of a raw row, when its holder
// goes out of scope, so that memory is released however a run ends (a
// harness may make pm_error unwind).
struct RowDeleter {
    void operator()(void* row) const { pm_freerow(row); }
};
struct RowBufferReleaser {
    void operator()(pnm_rowbuffer* buffer) const { pnm_freerowbuffer(buffer); }
};
struct ByteBufferReleaser {
    void operator()(pnm_bytebuffer* buffer) const { pnm_freebytebuffer(buffer); }
};
struct AlphaBufferReleaser {
    void operator()(image_alphabuffer* buffer) const { image_freealphabuffer(buffer); }
};

// How much of each overlay pixel shows: the opacity, times the weight map's
// sample over its maxval (one minus that with invert) where there is a
// weight map: the -alpha file, or else the overlay's own alpha channel.
struct OverlayWeights {
    const SamplePlane* alpha = nullptr;  // one sample a pixel at the overlay's size; null: none
    pnm_sample alphaMaxval = 0;
    unsigned int invert = 0;
    float opacity = 1.0f;
};

// The rows an underlying image is read into, kept from one image of a
// stream to the next; they grow only as row data arrives.
struct RowBuffers {
    pnm_rowbuffer pixels = {};
    image_alphabuffer alpha = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> pixelsHeld{&pixels};
    std::unique_ptr<image_alphabuffer, AlphaBufferReleaser> alphaHeld{&alpha};
};

// Writes the output header, then reads each row of the underlying image
// (whose header has been read), converts it to the output's type and maxval,
// blends the overlay where it covers the row, "over" the row's alpha when
// the underlying image has alpha, and writes it; then finishes both images.
// The overlay (overlay.h's plane, one or three samples a pixel) must already
// be at the output's type and maxval; its column 0 and row 0 fall on column originLeft and row originTop of the
// underlying image, and what falls outside is clipped. When tile is nonzero,
// copies of the overlay (and its weights) also fall at every whole multiple
// of its width and height plus gap from there, in both directions (gap
// columns and rows apart; 0: touching), and each underlying pixel is blended
// with the one copy that covers it, if any.
//
// Where the underlying image and the output are both raw PNM of the same
// format and maxval, converting a row changes nothing, so its bytes pass
// through: rows the overlay does not cover are copied in large blocks, and
// of a covered row only the covered span is decoded and encoded again.
//
// A CMYK underlying image (underlying->cmyk) with its colours given in
// cmykColours is read as CMYK: with a CMYK output (output->cmyk) the
// overlay must be in its inks (cmyk.h, four samples a pixel) and is blended
// into them; otherwise each row is turned into RGB (cmyk_rowtorgb) at
// maxval 255 and taken from there as a colour row. Without cmykColours a
// CMYK image's rows are read as image_readrow gives them.
void compositeRows(int originLeft, int originTop, const SamplePlane* overlay, unsigned int tile, int gap,
                   const OverlayWeights* weights, pm_file* underlyingFile, const image_header* underlying,
                   pm_file* outputFile, const image_header* output, const image_writeoptions* options,
                   RowBuffers* buffers, CmykColours* cmykColours = nullptr);

#endif
