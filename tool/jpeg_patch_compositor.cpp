// jpeg_patch_compositor.cpp: the overlay blended into the MCUs of a JPEG it
// touches, the rest of the JPEG written through untouched.
#include "jpeg_patch_compositor.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "blend.h"
#include "placement.h"
#include "compositor.h"

void compositeJpegPatch(jpeg_patch* underlying, const char* underlyingName, pm_file* output, int originLeft,
                        int originTop, SamplePlane* overlay, const SamplePlane* alpha, pnm_sample alphaMaxval,
                        unsigned int invert, float opacity) {
    const int jpegFormat = underlying->components == 1 ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW;
    if (pnm_formattype(overlay->format) > pnm_formattype(jpegFormat))
        pm_error("%s: a colour overlay cannot be blended into this grey JPEG without re-encoding it in colour: give "
                 "-quality",
                 underlyingName);
    plane_convert(overlay, 255, jpegFormat);
    const int overlayCols = overlay->cols, overlayRows = overlay->rows;
    const OverlayLayout layout = {overlay->channels, overlay->sampleBytes, alpha ? alpha->sampleBytes : 1};
    const std::size_t pixelBytes = static_cast<std::size_t>(layout.channels * layout.sampleBytes);

    int colBegin, colEnd, rowBegin, rowEnd;
    coveredRange(originLeft, overlayCols, underlying->cols, &colBegin, &colEnd);
    coveredRange(originTop, overlayRows, underlying->rows, &rowBegin, &rowEnd);
    jpegpatch_begin(underlying, output, colBegin, rowBegin, colEnd - colBegin, rowEnd - rowBegin);

    if (underlying->width > 0) {
        std::unique_ptr<pnm_pixel, RowDeleter> held(
            static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(underlying->width), sizeof(pnm_pixel))));
        pnm_pixel* const row = held.get();
        // The rectangle is whole MCUs; the overlay covers part of its rows
        // and of each row's columns.
        const int overlayCol = colBegin - originLeft;
        for (int r = 0; r < underlying->height; ++r) {
            jpegpatch_readrow(underlying, row);
            const int y = underlying->top + r;
            if (y >= rowBegin && y < rowEnd) {
                const int overlayRow = y - originTop;
                const std::size_t at = static_cast<std::size_t>(overlayCol);
                blendSpan(row + (colBegin - underlying->left), plane_row(overlay, overlayRow) + at * pixelBytes,
                          alpha ? plane_row(alpha, overlayRow) + at * static_cast<std::size_t>(layout.alphaBytes)
                                : nullptr,
                          colEnd - colBegin, &layout, alphaMaxval, invert, opacity);
            }
            jpegpatch_writerow(underlying, row);
        }
    }
    jpegpatch_finish(underlying);
}
