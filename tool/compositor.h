// compositor.h: produces the output image, row by row.
#ifndef INLAYER_TOOL_COMPOSITOR_H
#define INLAYER_TOOL_COMPOSITOR_H

#include "../imagelib/pnm.h"

// Releases a row from pm_allocrow when its holder goes out of scope, so that
// rows are released however a run ends (a harness may make pm_error unwind).
struct RowDeleter {
    void operator()(void* row) const { pm_freerow(row); }
};

// The output's format, the larger of the two format codes, and maxval, the
// least common multiple of the two maxvals capped at 65535.
void settleOutput(int overlayFormat, pnm_sample overlayMaxval, int underlyingFormat, pnm_sample underlyingMaxval,
                  int* outputFormatP, pnm_sample* outputMaxvalP);

// Settles the output's format (the larger of the two format codes) and maxval
// (the least common multiple of the two, capped at 65535), converts the
// overlay to them in place, writes the output header, then reads each row of
// the underlying image, converts it, blends the overlay where it covers the
// row, and writes it. The overlay's column 0 and row 0 fall on column
// originLeft and row originTop of the underlying image; what falls outside is
// clipped. When tile is nonzero, copies of the overlay (and alpha map) also
// fall at every whole multiple of its width and height from there, in both
// directions, and each underlying pixel is blended with the one copy that
// covers it. alpha may be null; alphaMaxval is then not read.
void composite(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
               pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
               pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha, pnm_sample alphaMaxval,
               unsigned int invert, float opacity, unsigned int tile, pm_file* underlyingFile, pm_file* outputFile);

// The same, blending in row, a buffer of at least underlyingCols pixels that
// the caller owns: a run over many images allocates it only when the width
// grows. composite allocates its own and releases it after the last row.
void compositeWithRow(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
                      pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
                      pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha,
                      pnm_sample alphaMaxval, unsigned int invert, float opacity, unsigned int tile,
                      pm_file* underlyingFile, pm_file* outputFile, pnm_pixel* row);

#endif
