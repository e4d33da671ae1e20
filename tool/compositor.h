// compositor.h: produces the output image, row by row.
#ifndef INLAYER_TOOL_COMPOSITOR_H
#define INLAYER_TOOL_COMPOSITOR_H

#include <memory>

#include "../imagelib/image.h"

// Releases a row from pm_allocrow when its holder goes out of scope, so that
// rows are released however a run ends (a harness may make pm_error unwind).
struct RowDeleter {
    void operator()(void* row) const { pm_freerow(row); }
};

// How much of each overlay pixel shows: the opacity, times the weight map's
// sample over its maxval (one minus that with invert) where there is a
// weight map: the -alpha file, or else the overlay's own alpha channel.
struct OverlayWeights {
    pnm_sample** alpha = nullptr;  // [row][column] at the overlay's size; null: none
    pnm_sample alphaMaxval = 0;
    unsigned int invert = 0;
    float opacity = 1.0f;
};

// The rows an underlying image is read into, kept from one image of a
// stream to the next and grown only when an image is wider.
struct RowBuffers {
    std::unique_ptr<pnm_pixel, RowDeleter> pixels;
    std::unique_ptr<pnm_sample, RowDeleter> alpha;
    int pixelCols = 0;
    int alphaCols = 0;
};

// Writes the output header, then reads each row of the underlying image
// (whose header has been read), converts it to the output's type and maxval,
// blends the overlay where it covers the row, "over" the row's alpha when
// the underlying image has alpha, and writes it; then finishes both images.
// The overlay must already be at the output's format type and maxval; its
// column 0 and row 0 fall on column originLeft and row originTop of the
// underlying image, and what falls outside is clipped. When tile is nonzero,
// copies of the overlay (and its weights) also fall at every whole multiple
// of its width and height from there, in both directions, and each
// underlying pixel is blended with the one copy that covers it.
//
// Where the underlying image and the output are both raw PNM of the same
// format and maxval, converting a row changes nothing, so its bytes pass
// through: rows the overlay does not cover are copied in large blocks, and
// of a covered row only the covered span is decoded and encoded again.
void compositeRows(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
                   unsigned int tile, const OverlayWeights* weights, pm_file* underlyingFile,
                   const image_header* underlying, pm_file* outputFile, const image_header* output,
                   const image_writeoptions* options, RowBuffers* buffers);

#endif
