// compositor.h: produces the output image, row by row.
#ifndef INLAYER_TOOL_COMPOSITOR_H
#define INLAYER_TOOL_COMPOSITOR_H

#include "../imagelib/pnm.h"

// Release a row buffer, or the bytes of a raw row, when its holder goes out
// of scope, so that buffers are released however a run ends (a harness may
// make pm_error unwind).
struct RowBufferReleaser {
    void operator()(pnm_rowbuffer* buffer) const { pnm_freerowbuffer(buffer); }
};
struct ByteBufferReleaser {
    void operator()(pnm_bytebuffer* buffer) const { pnm_freebytebuffer(buffer); }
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
// clipped. alpha may be null; alphaMaxval is then not read.
void composite(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
               pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
               pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha, pnm_sample alphaMaxval,
               unsigned int invert, float opacity, pm_file* underlyingFile, pm_file* outputFile);

// The same, reading each row into row, a buffer that the caller owns and
// that grows only as row data arrives: a run over many images reuses it.
// composite uses one of its own and releases it after the last row.
void compositeWithRow(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
                      pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
                      pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha,
                      pnm_sample alphaMaxval, unsigned int invert, float opacity, pm_file* underlyingFile,
                      pm_file* outputFile, pnm_rowbuffer* row);

#endif
