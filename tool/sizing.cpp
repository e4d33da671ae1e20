// sizing.cpp: percentages worked out exactly in integers, the overlay's size
// at its aspect ratio, and the resampled overlay kept from frame to frame.
#include "sizing.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "orientation.h"
#include "resample.h"

namespace {

// length * digits / (100 * 10^decimals) rounded to the nearest integer,
// halves away from zero. |digits| < 2^30 and 0 <= length < 2^31 (the
// option parser and the image headers bound them), so the product and
// twice it fit 64 bits.
std::int64_t percentOf(const OptionMeasure* measure, int length) {
    std::int64_t denominator = 100;
    for (int i = 0; i < measure->decimals; ++i) denominator *= 10;
    const std::int64_t magnitude = measure->digits < 0 ? -measure->digits : measure->digits;
    const std::int64_t rounded = (2 * magnitude * length + denominator) / (2 * denominator);
    return measure->digits < 0 ? -rounded : rounded;
}

// A measure in pixels: as given, or the percentage of length.
std::int64_t pixelsOf(const OptionMeasure* measure, int length) {
    return measure->percent ? percentOf(measure, length) : measure->whole;
}

int fitted(std::int64_t value, const char* what) {
    if (value > INT_MAX || value < INT_MIN)
        pm_error("The %s would be %lld pixels: more than %d", what, static_cast<long long>(value), INT_MAX);
    return static_cast<int>(value);
}

// numerator * scale / denominator rounded to the nearest integer, halves up,
// and at least 1; all positive and below 2^31.
std::int64_t proportional(int numerator, std::int64_t scale, int denominator) {
    const std::int64_t rounded =
        (2 * static_cast<std::int64_t>(numerator) * scale + denominator) / (2 * static_cast<std::int64_t>(denominator));
    return rounded < 1 ? 1 : rounded;
}

// computeFrameSizes but for the check of the tiling period.
void computeSizes(const CommandLine* cmdline, int referenceCols, int referenceRows, int overlayCols, int overlayRows,
                  FrameSizes* sizes) {
    const int shorter = referenceCols < referenceRows ? referenceCols : referenceRows;
    sizes->margin =
        cmdline->marginMeasure.percent ? fitted(percentOf(&cmdline->marginMeasure, shorter), "margin") : cmdline->margin;
    sizes->gap = cmdline->tile ? fitted(pixelsOf(&cmdline->gap, shorter), "gap") : 0;
    sizes->overlayCols = overlayCols;
    sizes->overlayRows = overlayRows;
    if ((!cmdline->widthGiven && !cmdline->heightGiven) || overlayCols == 0 || overlayRows == 0) return;

    // The box the overlay is to fit: a side not given leaves it unbounded.
    // Both sides are below 2^31, so their products with the overlay's fit.
    std::int64_t width = 0, height = 0;
    if (cmdline->widthGiven) {
        width = fitted(pixelsOf(&cmdline->width, referenceCols), "overlay's width");
        if (width < 1) width = 1;
    }
    if (cmdline->heightGiven) {
        height = fitted(pixelsOf(&cmdline->height, referenceRows), "overlay's height");
        if (height < 1) height = 1;
    }
    // The width binds when only it is given, or when width / overlayCols
    // <= height / overlayRows, compared exactly.
    const bool widthBinds = !cmdline->heightGiven ||
                            (cmdline->widthGiven && width * overlayRows <= height * static_cast<std::int64_t>(overlayCols));
    if (widthBinds) {
        sizes->overlayCols = static_cast<int>(width);
        sizes->overlayRows = fitted(proportional(overlayRows, width, overlayCols), "overlay's height");
    } else {
        sizes->overlayRows = static_cast<int>(height);
        sizes->overlayCols = fitted(proportional(overlayCols, height, overlayRows), "overlay's width");
    }
}

void checkPeriod(const FrameSizes* sizes) {
    // The copies' period, the overlay's size and the gap together, is an int
    // like every other length the compositor walks.
    const std::int64_t longer = sizes->overlayCols > sizes->overlayRows ? sizes->overlayCols : sizes->overlayRows;
    if (longer + sizes->gap > INT_MAX)
        pm_error("The overlay and the gap together would be %lld pixels: more than %d",
                 static_cast<long long>(longer + sizes->gap), INT_MAX);
}

// Refuses a resampling of the overlay that would hold more than the limit
// on an image held whole: a logo of a few pixels sized as a percentage of a
// wide image could otherwise take gigabytes and minutes.
void checkResampling(const char* overlayName, const SamplePlane* overlay, const SamplePlane* alpha, int cols,
                     int rows) {
    bool fits;
    const std::size_t bytes = resample_heldbytes(overlay, alpha, cols, rows, &fits);
    image_checkheld(overlayName, "resampled overlay", cols, rows, bytes, fits);
}

}  // namespace

void referenceSize(const image_header* underlying, int orientation, int* colsP, int* rowsP) {
    displayedSize(underlying->cols, underlying->rows, orientation, colsP, rowsP);
}

void computeFrameSizes(const CommandLine* cmdline, int referenceCols, int referenceRows, int overlayCols,
                       int overlayRows, FrameSizes* sizes) {
    computeSizes(cmdline, referenceCols, referenceRows, overlayCols, overlayRows, sizes);
    if (cmdline->tile) checkPeriod(sizes);
}

void overlayAtSize(SizedOverlay* sized, const char* overlayName, const SamplePlane* overlay,
                   const OverlayWeights* weights, int cols, int rows, const SamplePlane** overlayP,
                   OverlayWeights* weightsP) {
    *weightsP = *weights;
    if (cols == overlay->cols && rows == overlay->rows) {
        *overlayP = overlay;
        return;
    }
    if (!sized->valid || sized->pixels.cols != cols || sized->pixels.rows != rows) {
        sized->valid = false;
        checkResampling(overlayName, overlay, weights->alpha, cols, rows);
        plane_resample(overlay, weights->alpha, weights->invert, cols, rows, &sized->pixels,
                       weights->alpha ? &sized->alpha : nullptr);
        sized->valid = true;
        ++sized->generation;
    }
    *overlayP = &sized->pixels;
    if (weights->alpha) weightsP->alpha = &sized->alpha;
}

void resizeOverlay(const char* overlayName, SamplePlane* overlay, SamplePlane* alpha, const OverlayWeights* weights,
                   int cols, int rows) {
    if (cols == overlay->cols && rows == overlay->rows) return;
    checkResampling(overlayName, overlay, weights->alpha, cols, rows);
    SizedOverlay sized;
    plane_resample(overlay, weights->alpha, weights->invert, cols, rows, &sized.pixels,
                   weights->alpha ? &sized.alpha : nullptr);
    // The originals go with sized.
    std::swap(*overlay, sized.pixels);
    if (weights->alpha) std::swap(*alpha, sized.alpha);
}
