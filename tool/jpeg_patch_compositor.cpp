// jpeg_patch_compositor.cpp: the overlay blended into the MCUs of a JPEG it
// touches, the rest of the JPEG written through untouched.
#include "jpeg_patch_compositor.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "blend.h"
#include "cmyk.h"
#include "placement.h"
#include "compositor.h"

namespace {

// The CMYK image's rectangle, blended in its inks with the overlay's.
void compositeCmykPatch(jpeg_patch* underlying, pm_file* output, int originLeft, int originTop,
                        const SamplePlane* overlay, const SamplePlane* alpha, pnm_sample alphaMaxval,
                        unsigned int invert, float opacity, CmykColours* cmykColours) {
    // The inks go into a plane of their own, so the caller's overlay keeps its samples; the holder
    // releases this plane on return.
    SamplePlane ink = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> inkHeld(&ink);
    cmyk_overlaytoink(cmykColours, overlay, &ink);
    // Without an alpha plane the 1 only fills the argument, since the pointer passed to the blend
    // is then null.
    const int alphaBytes = alpha ? alpha->sampleBytes : 1;

    int colBegin, colEnd, rowBegin, rowEnd;
    // The ranges are half-open and clipped to the image: 50 ink columns from originLeft -10 on a
    // 100-column JPEG cover columns 0 to 39, so colBegin is 0 and colEnd 40.
    coveredRange(originLeft, ink.cols, underlying->cols, &colBegin, &colEnd);
    coveredRange(originTop, ink.rows, underlying->rows, &rowBegin, &rowEnd);
    jpegpatch_begin(underlying, output, colBegin, rowBegin, colEnd - colBegin, rowEnd - rowBegin);
    // A width of 0 leaves no row to pass through, yet jpegpatch_finish below still has to run.
    if (underlying->width > 0) {
        std::unique_ptr<unsigned char, RowDeleter> held(
            static_cast<unsigned char*>(pm_allocrow(static_cast<std::size_t>(underlying->width), 4)));
        unsigned char* const row = held.get();
        // Columns clipped off the left are skipped in the overlay too: with originLeft -10 and
        // colBegin 0, reading starts at overlay column 10.
        const std::size_t overlayCol = static_cast<std::size_t>(colBegin - originLeft);
        for (int r = 0; r < underlying->height; ++r) {
            // Each row of the rectangle is read and written back in turn, also those above or
            // below the overlay, which go through unblended.
            jpegpatch_readcmykrow(underlying, row);
            const int y = underlying->top + r;
            if (y >= rowBegin && y < rowEnd) {
                const int overlayRow = y - originTop;
                // The row buffer starts at the rectangle's left edge, not the image's: with left
                // 16 and colBegin 21, blending starts 5 pixels, or 20 bytes, in.
                blendSpanCmyk(row + static_cast<std::size_t>(colBegin - underlying->left) * 4,
                              plane_row(&ink, overlayRow) + overlayCol * 4,
                              alpha ? plane_row(alpha, overlayRow) + overlayCol * static_cast<std::size_t>(alphaBytes)
                                    : nullptr,
                              colEnd - colBegin, alphaBytes, alphaMaxval, invert, opacity);
            }
            jpegpatch_writecmykrow(underlying, row);
        }
    }
    jpegpatch_finish(underlying);
}

}  // namespace

void compositeJpegPatch(jpeg_patch* underlying, const char* underlyingName, pm_file* output, int originLeft,
                        int originTop, SamplePlane* overlay, const SamplePlane* alpha, pnm_sample alphaMaxval,
                        unsigned int invert, float opacity, CmykColours* cmykColours) {
    // This path returns before plane_convert, so the overlay reaches the ink conversion at its own
    // maxval and type.
    if (underlying->components == 4) {
        // Without the photo's colours given, the plain formula's.
        CmykColours plain;
        compositeCmykPatch(underlying, output, originLeft, originTop, overlay, alpha, alphaMaxval, invert, opacity,
                           cmykColours ? cmykColours : &plain);
        return;
    }
    const int jpegFormat = underlying->components == 1 ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW;
    // Checked before jpegpatch_begin is given the output. A grey overlay on a colour JPEG passes
    // and is widened by the conversion below.
    if (pnm_formattype(overlay->format) > pnm_formattype(jpegFormat))
        pm_error("%s: a colour overlay cannot be blended into this grey JPEG without re-encoding it in colour: give "
                 "-quality",
                 underlyingName);
    // A sample of 7 at maxval 15 becomes (7 * 255 + 7) / 15 = 119. This can change the channel
    // count and sample size, so the layout below must be taken after it. The alpha plane is not
    // converted and keeps alphaMaxval.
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
                // Both pointers start at image column colBegin: the row counts from the
                // rectangle's left edge, in pixels, the overlay from its own column 0, in bytes.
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
