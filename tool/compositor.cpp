// compositor.cpp: the only loop of a run: read a row, convert it, blend the
// covered span, write it.
//
// Where the underlying image is raw PNM and already in the output's format
// and maxval, converting a row changes nothing, so its bytes pass through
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
    pnm_sample maxval;     // of the rows blended, for "over"
};

// Blends the covered span of underlying row r, whose pixels from column
// colBegin on start at span[0]; spanAlpha, when not null, holds the same
// pixels' alpha samples, and the blend is "over" them.
void blendRow(const Coverage* c, int r, pnm_pixel* span, pnm_sample* spanAlpha) {
    const int overlayRow = r - c->originTop;
    const int overlayCol = c->colBegin - c->originLeft;
    const pnm_sample* alpha = c->alpha ? c->alpha[overlayRow] + overlayCol : nullptr;
    if (spanAlpha)
        blendSpanOver(span, spanAlpha, c->overlay[overlayRow] + overlayCol, alpha, c->colEnd - c->colBegin,
                      c->alphaMaxval, c->invert, c->opacity, c->maxval);
    else
        blendSpan(span, c->overlay[overlayRow] + overlayCol, alpha, c->colEnd - c->colBegin, c->alphaMaxval,
                  c->invert, c->opacity);
}

// Every row read, converted, blended where covered and written as pixels:
// the path for every container and every combination of formats and
// maxvals. alpha is the underlying image's alpha row, null when it has none.
void streamRows(const Coverage* c, pnm_pixel* row, pnm_sample* alpha, const image_header* in, const image_header* out,
                pm_file* underlyingFile, pm_file* outputFile) {
    const bool convertRows = in->format != out->format || in->maxval != out->maxval;
    // Rows without columns carry no data: there is nothing to read or write.
    const int rows = in->cols == 0 ? 0 : in->rows;
    const std::size_t cols = static_cast<std::size_t>(in->cols);
    for (int r = 0; r < rows; ++r) {
        image_readrow(underlyingFile, in, row, alpha);
        if (convertRows) pnm_promoteformatrow(row, in->cols, in->maxval, in->format, out->maxval, out->format);
        if (alpha) pnm_rescalesamples(alpha, cols, in->maxval, out->maxval);
        if (r >= c->rowBegin && r < c->rowEnd && c->colBegin < c->colEnd)
            blendRow(c, r, row + c->colBegin, alpha ? alpha + c->colBegin : nullptr);
        image_writerow(outputFile, out, row, out->hasAlpha ? alpha : nullptr);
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
        blendRow(c, r, span, nullptr);
        pnm_encoderawspan(span, c->colBegin, spanCols, maxval, format, bytes);
        pnm_writerawrow(outputFile, bytes, cols, maxval, format);
    }
    pnm_copyrawrows(underlyingFile, outputFile, cols, rows - c->rowEnd, maxval, format);
}

// Makes *held at least cols elements wide.
template <typename Element>
void ensureRow(std::unique_ptr<Element, RowDeleter>* held, int* heldCols, int cols) {
    if (*held && cols <= *heldCols) return;
    held->reset();
    held->reset(static_cast<Element*>(pm_allocrow(static_cast<std::size_t>(cols), sizeof(Element))));
    *heldCols = cols;
}

}  // namespace

void compositeRows(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
                   const OverlayWeights* weights, pm_file* underlyingFile, const image_header* underlying,
                   pm_file* outputFile, const image_header* output, const image_writeoptions* options,
                   RowBuffers* buffers) {
    image_writeinit(outputFile, output, options);

    Coverage coverage = {overlay, weights->alpha, weights->alphaMaxval, weights->invert, weights->opacity,
                         originLeft, originTop, 0, 0, 0, 0, output->maxval};
    coveredRange(originLeft, overlayCols, underlying->cols, &coverage.colBegin, &coverage.colEnd);
    coveredRange(originTop, overlayRows, underlying->rows, &coverage.rowBegin, &coverage.rowEnd);

    ensureRow(&buffers->pixels, &buffers->pixelCols, underlying->cols);
    if (underlying->hasAlpha) ensureRow(&buffers->alpha, &buffers->alphaCols, underlying->cols);

    // Bitmaps pack eight pixels to a byte, so a span rarely starts on one;
    // they take the row-by-row path.
    const bool passThrough = underlying->container == IMAGE_CONTAINER_PNM &&
                             output->container == IMAGE_CONTAINER_PNM && pnm_formatisraw(underlying->format) &&
                             underlying->format == output->format && underlying->maxval == output->maxval &&
                             pnm_formattype(output->format) != PNM_TYPE_PBM && !pm_plainforced();
    if (passThrough) {
        const int rowsToStream = underlying->cols == 0 ? 0 : underlying->rows;
        streamRawRows(&coverage, buffers->pixels.get(), underlying->cols, rowsToStream, underlying->maxval,
                      underlying->format, underlyingFile, outputFile);
    } else {
        streamRows(&coverage, buffers->pixels.get(), underlying->hasAlpha ? buffers->alpha.get() : nullptr,
                   underlying, output, underlyingFile, outputFile);
    }
    image_readend(underlyingFile, underlying);
    image_writeend(outputFile, output);
}
