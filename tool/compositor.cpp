// compositor.cpp: the only loop of a run: read a row, convert it, blend the
// covered span, write it.
//
// With -tile the overlay's copies cover the whole image, so every row is
// covered from its first column to its last, and the span is blended in
// segments, one for each copy it crosses; a narrow overlay's row is first
// repeated into a wider one, so that no segment is short.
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
#include <cstring>
#include <memory>

#include "blend.h"
#include "cmyk.h"
#include "placement.h"

namespace {

// A tiled overlay narrower than this is blended from its row repeated to at
// least this width: a call of blendSpan costs about as much as blending a
// few pixels, which would more than double the cost of a row tiled with an
// overlay one pixel wide. Repeating a row costs fewer than twice this many
// copies, whatever the underlying image's width.
constexpr int MIN_TILE_SEGMENT = 64;

// What the row loops need to know about the overlay and where it falls.
struct Coverage {
    const SamplePlane* overlay;
    const SamplePlane* alpha;  // null: no weight map
    OverlayLayout layout;
    int overlayCols, overlayRows;
    pnm_sample alphaMaxval;
    unsigned int invert;
    float opacity;
    unsigned int tile;  // nonzero: copies of the overlay repeat in both directions
    int gap;            // tiled: columns and rows between copies
    int originLeft, originTop;
    int colBegin, colEnd;  // covered columns of the underlying image
    int rowBegin, rowEnd;  // covered rows
    pnm_sample maxval;     // of the rows blended, for "over"
    // Tiled overlays narrower than MIN_TILE_SEGMENT: wideCols, a multiple of
    // the overlay's width, and room for one overlay row (and alpha row)
    // repeated that wide; otherwise null.
    unsigned char* widePixels;
    unsigned char* wideAlpha;
    int wideCols;
    // Without an alpha map and at one byte a sample, the blend's every result
    // (blend.h's BlendTable); otherwise null.
    const BlendTable* table;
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

// Walks the covered span of underlying row r in segments, each from one run
// of columns of one overlay row: untiled there is one; tiled, one for each
// copy that the span crosses, so the cost of a row does not depend on the
// tiling but on its width. blend(segment, segmentAlpha, done, n) gets the
// overlay's pixels (and weights, or null) for span columns done to
// done + n - 1, counted from colBegin. Tiled with a gap, copies repeat every
// overlay size plus gap columns and rows, and the columns and rows between
// them are left alone.
template <typename Blend>
void forEachSegment(const Coverage* c, int r, Blend blend) {
    const int periodRows = c->overlayRows + c->gap;
    const int overlayRow = c->tile ? tileIndex(c->originTop, periodRows, r) : r - c->originTop;
    if (overlayRow >= c->overlayRows) return;  // between two rows of copies
    int overlayCol =
        c->tile ? tileIndex(c->originLeft, c->overlayCols + c->gap, c->colBegin) : c->colBegin - c->originLeft;
    const unsigned char* pixels = plane_row(c->overlay, overlayRow);
    const unsigned char* alpha = c->alpha ? plane_row(c->alpha, overlayRow) : nullptr;
    const std::size_t pixelBytes = static_cast<std::size_t>(c->layout.channels * c->layout.sampleBytes);
    const std::size_t alphaBytes = static_cast<std::size_t>(c->layout.alphaBytes);
    // Each period of columns starts with segmentCols of the overlay's.
    int segmentCols = c->overlayCols;
    int period = c->overlayCols + c->gap;
    if (c->widePixels) {
        const std::size_t cols = static_cast<std::size_t>(c->overlayCols);
        for (std::size_t start = 0; start < static_cast<std::size_t>(c->wideCols); start += cols) {
            std::memcpy(c->widePixels + start * pixelBytes, pixels, cols * pixelBytes);
            if (alpha) std::memcpy(c->wideAlpha + start * alphaBytes, alpha, cols * alphaBytes);
        }
        pixels = c->widePixels;
        alpha = alpha ? c->wideAlpha : nullptr;
        segmentCols = period = c->wideCols;
    }
    const int count = c->colEnd - c->colBegin;
    for (int done = 0; done < count;) {
        if (overlayCol < segmentCols) {
            const int n = std::min(count - done, segmentCols - overlayCol);
            const std::size_t at = static_cast<std::size_t>(overlayCol);
            blend(pixels + at * pixelBytes, alpha ? alpha + at * alphaBytes : nullptr, done, n);
            done += n;
            overlayCol += n;
        } else {
            done += std::min(count - done, period - overlayCol);
            overlayCol = period;
        }
        if (overlayCol == period) overlayCol = 0;
    }
}

// Blends the covered span of underlying row r, whose pixels from column
// colBegin on start at span[0]; spanAlpha, when not null, holds the same
// pixels' alpha samples, and the blend is "over" them.
void blendRow(const Coverage* c, int r, pnm_pixel* span, pnm_sample* spanAlpha) {
    forEachSegment(c, r, [&](const unsigned char* segment, const unsigned char* segmentAlpha, int done, int n) {
        if (spanAlpha)
            blendSpanOver(span + done, spanAlpha + done, segment, segmentAlpha, n, &c->layout, c->alphaMaxval,
                          c->invert, c->opacity, c->maxval);
        else if (c->table)
            blendSpanTable(span + done, segment, n, c->layout.channels, c->table);
        else
            blendSpan(span + done, segment, segmentAlpha, n, &c->layout, c->alphaMaxval, c->invert, c->opacity);
    });
}

// The same on a raw row's bytes, for a table blend whose overlay has the
// row's samples a pixel: the covered span's bytes are blended where they lie.
void blendRawRow(const Coverage* c, int r, unsigned char* rowBytes) {
    const std::size_t channels = static_cast<std::size_t>(c->layout.channels);
    unsigned char* const span = rowBytes + static_cast<std::size_t>(c->colBegin) * channels;
    forEachSegment(c, r, [&](const unsigned char* segment, const unsigned char*, int done, int n) {
        blendBytes(span + static_cast<std::size_t>(done) * channels, segment, static_cast<std::size_t>(n) * channels,
                   c->table);
    });
}

// The same on a CMYK row's bytes (four a pixel), whose covered span starts
// at span[0]; the overlay is in the same inks.
void blendCmykRow(const Coverage* c, int r, unsigned char* span) {
    forEachSegment(c, r, [&](const unsigned char* segment, const unsigned char* segmentAlpha, int done, int n) {
        unsigned char* const at = span + static_cast<std::size_t>(done) * 4;
        if (c->table)
            blendBytes(at, segment, static_cast<std::size_t>(n) * 4, c->table);
        else
            blendSpanCmyk(at, segment, segmentAlpha, n, c->layout.alphaBytes, c->alphaMaxval, c->invert,
                          c->opacity);
    });
}

// A CMYK photo's rows: blended in its own inks and written as CMYK, or,
// for an output that holds no CMYK, turned into RGB first and then taken
// as any other row.
void streamCmykRows(const Coverage* c, RowBuffers* buffers, const image_header* in, const image_header* out,
                    CmykColours* colours, pm_file* underlyingFile, pm_file* outputFile) {
    const int rows = in->cols == 0 ? 0 : in->rows;
    if (rows == 0) return;
    const std::size_t cols = static_cast<std::size_t>(in->cols);
    // The decoder holds the row already: the row exists.
    std::unique_ptr<unsigned char, RowDeleter> held(static_cast<unsigned char*>(pm_allocrow(cols, 4)));
    unsigned char* const cmyk = held.get();
    if (!out->cmyk) pnm_growrowbuffer(&buffers->pixels, cols);
    for (int r = 0; r < rows; ++r) {
        image_readcmykrow(underlyingFile, in, cmyk);
        const bool covered = r >= c->rowBegin && r < c->rowEnd && c->colBegin < c->colEnd;
        if (out->cmyk) {
            if (covered) blendCmykRow(c, r, cmyk + static_cast<std::size_t>(c->colBegin) * 4);
            image_writecmykrow(outputFile, out, cmyk);
            continue;
        }
        pnm_pixel* const row = buffers->pixels.pixels;
        cmyk_rowtorgb(colours, cmyk, row, in->cols);
        if (out->format != PNM_FORMAT_PPM_RAW || out->maxval != 255)
            pnm_promoteformatrow(row, in->cols, 255, PNM_FORMAT_PPM_RAW, out->maxval, out->format);
        if (covered) blendRow(c, r, row + c->colBegin, nullptr);
        image_writerow(outputFile, out, row, nullptr);
    }
}

// Every row read, converted, blended where covered and written as pixels:
// the path for every container and every combination of formats and
// maxvals, "over" the underlying image's alpha where it has one.
void streamRows(const Coverage* c, RowBuffers* buffers, const image_header* in, const image_header* out,
                pm_file* underlyingFile, pm_file* outputFile) {
    const bool convertRows = in->format != out->format || in->maxval != out->maxval;
    // Rows without columns carry no data: there is nothing to read or write.
    const int rows = in->cols == 0 ? 0 : in->rows;
    const std::size_t cols = static_cast<std::size_t>(in->cols);
    for (int r = 0; r < rows; ++r) {
        image_readrowbuffer(underlyingFile, in, &buffers->pixels, in->hasAlpha ? &buffers->alpha : nullptr);
        pnm_pixel* const row = buffers->pixels.pixels;
        pnm_sample* const alpha = in->hasAlpha ? buffers->alpha.samples : nullptr;
        if (convertRows) pnm_promoteformatrow(row, in->cols, in->maxval, in->format, out->maxval, out->format);
        if (alpha) pnm_rescalesamples(alpha, cols, in->maxval, out->maxval);
        if (r >= c->rowBegin && r < c->rowEnd && c->colBegin < c->colEnd)
            blendRow(c, r, row + c->colBegin, alpha ? alpha + c->colBegin : nullptr);
        image_writerow(outputFile, out, row, out->hasAlpha ? alpha : nullptr);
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
    const bool inPlace = c->table && c->layout.channels == plane_channels(format);
    for (int r = c->rowBegin; r < c->rowEnd; ++r) {
        pnm_readrawrowbuffer(underlyingFile, &row, cols, maxval, format);
        unsigned char* const bytes = row.bytes;
        if (inPlace) {
            blendRawRow(c, r, bytes);
            pnm_writerawrow(outputFile, bytes, cols, maxval, format);
            continue;
        }
        pnm_growrowbuffer(spanBuffer, static_cast<std::size_t>(spanCols));
        pnm_pixel* const span = spanBuffer->pixels;
        pnm_decoderawspan(bytes, c->colBegin, spanCols, maxval, format, span);
        blendRow(c, r, span, nullptr);
        pnm_encoderawspan(span, c->colBegin, spanCols, maxval, format, bytes);
        pnm_writerawrow(outputFile, bytes, cols, maxval, format);
    }
    pnm_copyrawrows(underlyingFile, outputFile, cols, rows - c->rowEnd, maxval, format);
}

}  // namespace

void compositeRows(int originLeft, int originTop, const SamplePlane* overlay, unsigned int tile, int gap,
                   const OverlayWeights* weights, pm_file* underlyingFile, const image_header* underlying,
                   pm_file* outputFile, const image_header* output, const image_writeoptions* options,
                   RowBuffers* buffers, CmykColours* cmykColours) {
    image_writeinit(outputFile, output, options);

    const int overlayCols = overlay->cols;
    const OverlayLayout layout = {overlay->channels, overlay->sampleBytes,
                                  weights->alpha ? weights->alpha->sampleBytes : 1};
    Coverage coverage = {overlay, weights->alpha, layout, overlayCols, overlay->rows, weights->alphaMaxval,
                         weights->invert, weights->opacity, tile, tile ? gap : 0, originLeft, originTop,
                         0, 0, 0, 0, output->maxval, nullptr, nullptr, 0, nullptr};
    computeCoverage(&coverage, underlying->cols, underlying->rows);
    std::unique_ptr<BlendTable> table;
    if (!weights->alpha && layout.sampleBytes == 1 && coverage.rowBegin < coverage.rowEnd &&
        coverage.colBegin < coverage.colEnd) {
        table = std::make_unique<BlendTable>();
        blendtable_build(table.get(), weights->opacity);
        coverage.table = table.get();
    }
    std::unique_ptr<unsigned char, RowDeleter> widePixels;
    std::unique_ptr<unsigned char, RowDeleter> wideAlpha;
    // With a gap the copies' segments are apart: each is blended alone.
    if (tile && coverage.gap == 0 && coverage.rowBegin < coverage.rowEnd && overlayCols < MIN_TILE_SEGMENT) {
        coverage.wideCols = (MIN_TILE_SEGMENT + overlayCols - 1) / overlayCols * overlayCols;
        const std::size_t wideCols = static_cast<std::size_t>(coverage.wideCols);
        widePixels.reset(static_cast<unsigned char*>(
            pm_allocrow(wideCols, static_cast<std::size_t>(layout.channels * layout.sampleBytes))));
        coverage.widePixels = widePixels.get();
        if (weights->alpha) {
            wideAlpha.reset(
                static_cast<unsigned char*>(pm_allocrow(wideCols, static_cast<std::size_t>(layout.alphaBytes))));
            coverage.wideAlpha = wideAlpha.get();
        }
    }

    // Bitmaps pack eight pixels to a byte, so a span rarely starts on one;
    // they take the row-by-row path.
    const bool passThrough = underlying->container == IMAGE_CONTAINER_PNM &&
                             output->container == IMAGE_CONTAINER_PNM && pnm_formatisraw(underlying->format) &&
                             underlying->format == output->format && underlying->maxval == output->maxval &&
                             pnm_formattype(output->format) != PNM_TYPE_PBM && !pm_plainforced();
    if (underlying->cmyk && cmykColours) {
        streamCmykRows(&coverage, buffers, underlying, output, cmykColours, underlyingFile, outputFile);
    } else if (passThrough) {
        const int rowsToStream = underlying->cols == 0 ? 0 : underlying->rows;
        streamRawRows(&coverage, &buffers->pixels, underlying->cols, rowsToStream, underlying->maxval,
                      underlying->format, underlyingFile, outputFile);
    } else {
        streamRows(&coverage, buffers, underlying, output, underlyingFile, outputFile);
    }
    image_readend(underlyingFile, underlying);
    image_writeend(outputFile, output);
}
