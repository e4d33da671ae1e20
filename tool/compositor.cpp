// compositor.cpp: the only loop of a run: read a row, convert it, blend the
// covered span, write it.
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

// What the row loops need to know about the overlay and where it falls.
struct Coverage {
    pnm_pixel** overlay;
    pnm_sample** alpha;
    pnm_sample alphaMaxval;
    unsigned int invert;
    float opacity;
    int originLeft, originTop;
    int colBegin, colEnd;  // covered columns of the underlying image
    int rowBegin, rowEnd;  // covered rows
};

// Blends the covered span of underlying row r, whose pixels from column
// colBegin on start at span[0].
void blendRow(const Coverage* c, int r, pnm_pixel* span) {
    const int overlayRow = r - c->originTop;
    const int overlayCol = c->colBegin - c->originLeft;
    blendSpan(span, c->overlay[overlayRow] + overlayCol, c->alpha ? c->alpha[overlayRow] + overlayCol : nullptr,
              c->colEnd - c->colBegin, c->alphaMaxval, c->invert, c->opacity);
}

// Every row read, converted, blended where covered and written as pixels:
// the path for every combination of formats and maxvals.
void streamRows(const Coverage* c, pnm_rowbuffer* buffer, int cols, int rows, pnm_sample maxval, int format,
                pnm_sample outputMaxval, int outputFormat, pm_file* underlyingFile, pm_file* outputFile) {
    const bool convertRows = format != outputFormat || maxval != outputMaxval;
    for (int r = 0; r < rows; ++r) {
        pnm_readrowbuffer(underlyingFile, buffer, cols, maxval, format);
        pnm_pixel* const row = buffer->pixels;
        if (convertRows) pnm_promoteformatrow(row, cols, maxval, format, outputMaxval, outputFormat);
        if (r >= c->rowBegin && r < c->rowEnd && c->colBegin < c->colEnd) blendRow(c, r, row + c->colBegin);
        pnm_writepnmrow(outputFile, row, cols, outputMaxval, outputFormat, 0);
    }
}

// Raw rows already in the output's format and maxval, passed through as
// bytes. spanBuffer is made to hold the covered columns' pixels once a row
// has shown that they exist.
void streamRawRows(const Coverage* c, pnm_rowbuffer* spanBuffer, int cols, int rows, pnm_sample maxval, int format,
                   pm_file* underlyingFile, pm_file* outputFile) {
    if (c->rowBegin >= c->rowEnd || c->colBegin >= c->colEnd) {
        pnm_copyrawrows(underlyingFile, outputFile, cols, rows, maxval, format);
        return;
    }
    pnm_bytebuffer row = {};
    std::unique_ptr<pnm_bytebuffer, ByteBufferReleaser> held(&row);
    const int spanCols = c->colEnd - c->colBegin;
    pnm_copyrawrows(underlyingFile, outputFile, cols, c->rowBegin, maxval, format);
    for (int r = c->rowBegin; r < c->rowEnd; ++r) {
        pnm_readrawrowbuffer(underlyingFile, &row, cols, maxval, format);
        unsigned char* const bytes = row.bytes;
        pnm_growrowbuffer(spanBuffer, static_cast<std::size_t>(spanCols));
        pnm_pixel* const span = spanBuffer->pixels;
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
                      pnm_sample alphaMaxval, unsigned int invert, float opacity, pm_file* underlyingFile,
                      pm_file* outputFile, pnm_rowbuffer* row) {
    int outputFormat;
    pnm_sample outputMaxval;
    settleOutput(overlayFormat, overlayMaxval, underlyingFormat, underlyingMaxval, &outputFormat, &outputMaxval);

    if (overlayFormat != outputFormat || overlayMaxval != outputMaxval)
        pnm_promoteformat(overlay, overlayCols, overlayRows, overlayMaxval, overlayFormat, outputMaxval, outputFormat);

    pnm_writepnminit(outputFile, underlyingCols, underlyingRows, outputMaxval, outputFormat, 0);

    Coverage coverage = {overlay, alpha, alphaMaxval, invert, opacity, originLeft, originTop, 0, 0, 0, 0};
    coveredRange(originLeft, overlayCols, underlyingCols, &coverage.colBegin, &coverage.colEnd);
    coveredRange(originTop, overlayRows, underlyingRows, &coverage.rowBegin, &coverage.rowEnd);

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
               unsigned int invert, float opacity, pm_file* underlyingFile, pm_file* outputFile) {
    pnm_rowbuffer row = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> held(&row);
    compositeWithRow(originLeft, originTop, overlay, overlayCols, overlayRows, overlayMaxval, overlayFormat,
                     underlyingCols, underlyingRows, underlyingMaxval, underlyingFormat, alpha, alphaMaxval, invert,
                     opacity, underlyingFile, outputFile, &row);
}
