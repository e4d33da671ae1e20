// compositor.cpp: the only loop of a run: read a row, convert it, blend the
// covered span, write it.
//
// With -tile the overlay's copies cover the whole image, so every row is
// covered from its first column to its last, and the span is blended in
// segments, one for each copy it crosses; a narrow overlay's row is first
// repeated into a wider one, so that no segment is short.
//
// Where the underlying image is raw and already in the output's format and
// maxval, converting a row changes nothing, so its bytes pass through
// unconverted: the rows the overlay does not cover are copied in large blocks
// (by the kernel, between regular files), and of a covered row only the
// covered span is decoded, blended and encoded again. The output is the same
// to the last bit as the row-by-row path below produces.
#include "compositor.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "blend.h"
#include "placement.h"

namespace {

// The half-open range [begin, end) of underlying positions that an overlay
// of the given length starting at origin covers, clipped to [0, limit).
void coveredRange(int origin, int length, int limit, int* beginP, int* endP) {
    std::int64_t begin = std::max<std::int64_t>(0, origin);
    std::int64_t end = std::min<std::int64_t>(limit, static_cast<std::int64_t>(origin) + length);
    if (end < begin) end = begin;
    *beginP = static_cast<int>(begin);
    *endP = static_cast<int>(end);
}

// A tiled overlay narrower than this is blended from its row repeated to at
// least this width: a call of blendSpan costs about as much as blending a
// few pixels, which would more than double the cost of a row tiled with an
// overlay one pixel wide. Repeating a row costs fewer than twice this many
// copies, whatever the underlying image's width.
constexpr int MIN_TILE_SEGMENT = 64;

// What the row loops need to know about the overlay and where it falls.
struct Coverage {
    pnm_pixel** overlay;
    pnm_sample** alpha;
    int overlayCols, overlayRows;
    pnm_sample alphaMaxval;
    unsigned int invert;
    float opacity;
    unsigned int tile;  // nonzero: copies of the overlay repeat in both directions
    int originLeft, originTop;
    int colBegin, colEnd;  // covered columns of the underlying image
    int rowBegin, rowEnd;  // covered rows
    // Tiled overlays narrower than MIN_TILE_SEGMENT: wideCols, a multiple of
    // the overlay's width, and room for one overlay row (and alpha row)
    // repeated that wide; otherwise null.
    pnm_pixel* widePixels;
    pnm_sample* wideAlpha;
    int wideCols;
};

// Fills in the covered columns and rows. Tiled, some copy covers every
// position, so everything is covered unless the overlay is empty.
void computeCoverage(Coverage* c, int underlyingCols, int underlyingRows) {
    if (c->tile) {
        const bool empty = c->overlayCols == 0 || c->overlayRows == 0;
        c->colBegin = c->rowBegin = 0;
        c->colEnd = empty ? 0 : underlyingCols;
        c->rowEnd = empty ? 0 : underlyingRows;
        return;
    }
    coveredRange(c->originLeft, c->overlayCols, underlyingCols, &c->colBegin, &c->colEnd);
    coveredRange(c->originTop, c->overlayRows, underlyingRows, &c->rowBegin, &c->rowEnd);
}

// Blends the covered span of underlying row r, whose pixels from column
// colBegin on start at span[0]. The span is blended in segments, each from
// one run of columns of one overlay row: untiled there is one; tiled, one
// for each copy that the span crosses, so the cost of a row does not depend
// on the tiling but on its width.
void blendRow(const Coverage* c, int r, pnm_pixel* span) {
    const int overlayRow = c->tile ? tileIndex(c->originTop, c->overlayRows, r) : r - c->originTop;
    int overlayCol = c->tile ? tileIndex(c->originLeft, c->overlayCols, c->colBegin) : c->colBegin - c->originLeft;
    const pnm_pixel* pixels = c->overlay[overlayRow];
    const pnm_sample* alpha = c->alpha ? c->alpha[overlayRow] : nullptr;
    // The columns after which a segment returns to overlay column 0.
    int period = c->overlayCols;
    if (c->widePixels) {
        for (int start = 0; start < c->wideCols; start += c->overlayCols) {
            std::copy(pixels, pixels + c->overlayCols, c->widePixels + start);
            if (alpha) std::copy(alpha, alpha + c->overlayCols, c->wideAlpha + start);
        }
        pixels = c->widePixels;
        alpha = alpha ? c->wideAlpha : nullptr;
        period = c->wideCols;
    }
    const int count = c->colEnd - c->colBegin;
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, period - overlayCol);
        blendSpan(span + done, pixels + overlayCol, alpha ? alpha + overlayCol : nullptr, n, c->alphaMaxval,
                  c->invert, c->opacity);
        done += n;
        overlayCol = 0;
    }
}

// Every row read, converted, blended where covered and written as pixels:
// the path for every combination of formats and maxvals.
void streamRows(const Coverage* c, pnm_pixel* row, int cols, int rows, pnm_sample maxval, int format,
                pnm_sample outputMaxval, int outputFormat, pm_file* underlyingFile, pm_file* outputFile) {
    const bool convertRows = format != outputFormat || maxval != outputMaxval;
    for (int r = 0; r < rows; ++r) {
        pnm_readpnmrow(underlyingFile, row, cols, maxval, format);
        if (convertRows) pnm_promoteformatrow(row, cols, maxval, format, outputMaxval, outputFormat);
        if (r >= c->rowBegin && r < c->rowEnd && c->colBegin < c->colEnd) blendRow(c, r, row + c->colBegin);
        pnm_writepnmrow(outputFile, row, cols, outputMaxval, outputFormat, 0);
    }
}

// Raw rows already in the output's format and maxval, passed through as
// bytes. span holds at least the covered columns' pixels.
void streamRawRows(const Coverage* c, pnm_pixel* span, int cols, int rows, pnm_sample maxval, int format,
                   pm_file* underlyingFile, pm_file* outputFile) {
    if (c->rowBegin >= c->rowEnd || c->colBegin >= c->colEnd) {
        pnm_copyrawrows(underlyingFile, outputFile, cols, rows, maxval, format);
        return;
    }
    std::unique_ptr<unsigned char, RowDeleter> held(
        static_cast<unsigned char*>(pm_allocrow(pnm_rawrowbytes(cols, maxval, format), 1)));
    unsigned char* const bytes = held.get();
    const int spanCols = c->colEnd - c->colBegin;
    pnm_copyrawrows(underlyingFile, outputFile, cols, c->rowBegin, maxval, format);
    for (int r = c->rowBegin; r < c->rowEnd; ++r) {
        pnm_readrawrow(underlyingFile, bytes, cols, maxval, format);
        pnm_decoderawspan(bytes, c->colBegin, spanCols, maxval, format, span);
        blendRow(c, r, span);
        pnm_encoderawspan(span, c->colBegin, spanCols, maxval, format, bytes);
        pnm_writerawrow(outputFile, bytes, cols, maxval, format);
    }
    pnm_copyrawrows(underlyingFile, outputFile, cols, rows - c->rowEnd, maxval, format);
}

}  // namespace

void settleOutput(int overlayFormat, pnm_sample overlayMaxval, int underlyingFormat, pnm_sample underlyingMaxval,
                  int* outputFormatP, pnm_sample* outputMaxvalP) {
    *outputFormatP = std::max(overlayFormat, underlyingFormat);
    *outputMaxvalP = pm_lcm(underlyingMaxval, overlayMaxval, 1, PNM_MAXMAXVAL);
}

void compositeWithRow(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
                      pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
                      pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha,
                      pnm_sample alphaMaxval, unsigned int invert, float opacity, unsigned int tile,
                      pm_file* underlyingFile, pm_file* outputFile, pnm_pixel* row) {
    int outputFormat;
    pnm_sample outputMaxval;
    settleOutput(overlayFormat, overlayMaxval, underlyingFormat, underlyingMaxval, &outputFormat, &outputMaxval);

    if (overlayFormat != outputFormat || overlayMaxval != outputMaxval)
        pnm_promoteformat(overlay, overlayCols, overlayRows, overlayMaxval, overlayFormat, outputMaxval, outputFormat);

    pnm_writepnminit(outputFile, underlyingCols, underlyingRows, outputMaxval, outputFormat, 0);

    Coverage coverage = {overlay, alpha, overlayCols, overlayRows, alphaMaxval, invert, opacity, tile,
                         originLeft, originTop, 0, 0, 0, 0, nullptr, nullptr, 0};
    computeCoverage(&coverage, underlyingCols, underlyingRows);
    std::unique_ptr<pnm_pixel, RowDeleter> widePixels;
    std::unique_ptr<pnm_sample, RowDeleter> wideAlpha;
    if (tile && coverage.rowBegin < coverage.rowEnd && overlayCols < MIN_TILE_SEGMENT) {
        coverage.wideCols = (MIN_TILE_SEGMENT + overlayCols - 1) / overlayCols * overlayCols;
        const std::size_t wideCols = static_cast<std::size_t>(coverage.wideCols);
        widePixels.reset(static_cast<pnm_pixel*>(pm_allocrow(wideCols, sizeof(pnm_pixel))));
        coverage.widePixels = widePixels.get();
        if (alpha) {
            wideAlpha.reset(static_cast<pnm_sample*>(pm_allocrow(wideCols, sizeof(pnm_sample))));
            coverage.wideAlpha = wideAlpha.get();
        }
    }

    // Rows without columns carry no data: there is nothing to read or write.
    const int rowsToStream = underlyingCols == 0 ? 0 : underlyingRows;
    // Bitmaps pack eight pixels to a byte, so a span rarely starts on one;
    // they take the row-by-row path.
    const bool passThrough = pnm_formatisraw(underlyingFormat) && underlyingFormat == outputFormat &&
                             underlyingMaxval == outputMaxval && pnm_formattype(outputFormat) != PNM_TYPE_PBM &&
                             !pm_plainforced();
    if (passThrough)
        streamRawRows(&coverage, row, underlyingCols, rowsToStream, underlyingMaxval, underlyingFormat,
                      underlyingFile, outputFile);
    else
        streamRows(&coverage, row, underlyingCols, rowsToStream, underlyingMaxval, underlyingFormat, outputMaxval,
                   outputFormat, underlyingFile, outputFile);
}

void composite(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
               pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
               pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha, pnm_sample alphaMaxval,
               unsigned int invert, float opacity, unsigned int tile, pm_file* underlyingFile, pm_file* outputFile) {
    std::unique_ptr<pnm_pixel, RowDeleter> row(
        static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(underlyingCols), sizeof(pnm_pixel))));
    compositeWithRow(originLeft, originTop, overlay, overlayCols, overlayRows, overlayMaxval, overlayFormat,
                     underlyingCols, underlyingRows, underlyingMaxval, underlyingFormat, alpha, alphaMaxval, invert,
                     opacity, tile, underlyingFile, outputFile, row.get());
}
