// sizing.cpp: percentages worked out exactly in integers, the overlay's size
// at its aspect ratio, and the resampled overlay kept from frame to frame.
#include "sizing.h"

#include <algorithm>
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

// value as an int; name: the underlying image the sizes are for.
int fitted(std::int64_t value, const char* what, const char* name) {
    if (value > INT_MAX || value < INT_MIN)
        pm_error("%s: the %s would be %lld pixels: more than %d", name, what, static_cast<long long>(value),
                 INT_MAX);
    return static_cast<int>(value);
}

// numerator * scale / denominator rounded to the nearest integer, halves up,
// and at least 1; all positive and below 2^31.
std::int64_t proportional(int numerator, std::int64_t scale, int denominator) {
    const std::int64_t rounded =
        (2 * static_cast<std::int64_t>(numerator) * scale + denominator) / (2 * static_cast<std::int64_t>(denominator));
    return rounded < 1 ? 1 : rounded;
}

// The largest size at the aspect ratio of an overlay of overlayCols x
// overlayRows within width x height, a side of 0 unbounded (not both): the
// side that binds is the one given, or the one with the smaller ratio to the
// overlay's, compared exactly; the other is rounded to the nearest pixel,
// halves up, and at least 1. All positive and below 2^31, as their products
// need.
void sizeWithin(int overlayCols, int overlayRows, std::int64_t width, std::int64_t height, const char* name,
                int* colsP, int* rowsP) {
    const bool widthBinds =
        height == 0 || (width != 0 && width * overlayRows <= height * static_cast<std::int64_t>(overlayCols));
    if (widthBinds) {
        *colsP = static_cast<int>(width);
        *rowsP = fitted(proportional(overlayRows, width, overlayCols), "overlay's height", name);
    } else {
        *rowsP = static_cast<int>(height);
        *colsP = fitted(proportional(overlayCols, height, overlayRows), "overlay's width", name);
    }
}

// The box that -fit keeps the overlay within: the displayed image less the
// margin at both ends of each axis that a keyword places (the margin a
// LEFT, RIGHT, TOP or BOTTOM overlay keeps from its edge is then kept from
// the other edge too, and a centred one keeps it on both sides); an axis
// placed by offset has the whole length. A negative margin widens nothing,
// and a box of less than a pixel is a pixel.
void fitBox(const CommandLine* cmdline, int margin, int referenceCols, int referenceRows, std::int64_t* colsP,
            std::int64_t* rowsP) {
    const std::int64_t inset = margin > 0 ? 2 * static_cast<std::int64_t>(margin) : 0;
    const std::int64_t cols = cmdline->alignment == HorizontalPosition::OFFSET ? referenceCols : referenceCols - inset;
    const std::int64_t rows = cmdline->valignment == VerticalPosition::OFFSET ? referenceRows : referenceRows - inset;
    *colsP = cols < 1 ? 1 : cols;
    *rowsP = rows < 1 ? 1 : rows;
}

// computeFrameSizes but for the check of the tiling period.
void computeSizes(const CommandLine* cmdline, const char* name, int referenceCols, int referenceRows, int overlayCols,
                  int overlayRows, FrameSizes* sizes) {
    const int shorter = referenceCols < referenceRows ? referenceCols : referenceRows;
    sizes->margin = cmdline->marginMeasure.percent
                        ? fitted(percentOf(&cmdline->marginMeasure, shorter), "margin", name)
                        : cmdline->margin;
    sizes->gap = cmdline->tile ? fitted(pixelsOf(&cmdline->gap, shorter), "gap", name) : 0;
    sizes->overlayCols = overlayCols;
    sizes->overlayRows = overlayRows;
    if (overlayCols == 0 || overlayRows == 0) return;

    // The box the overlay is to fit: a side not given leaves it unbounded.
    // Both sides are below 2^31, so their products with the overlay's fit.
    std::int64_t width = 0, height = 0;
    if (cmdline->widthGiven) {
        width = fitted(pixelsOf(&cmdline->width, referenceCols), "overlay's width", name);
        if (width < 1) width = 1;
    }
    if (cmdline->heightGiven) {
        height = fitted(pixelsOf(&cmdline->height, referenceRows), "overlay's height", name);
        if (height < 1) height = 1;
    }
    if (cmdline->widthGiven || cmdline->heightGiven)
        sizeWithin(overlayCols, overlayRows, width, height, name, &sizes->overlayCols, &sizes->overlayRows);

    // -fit: an overlay, as sized so far, that the image less its margins
    // cannot hold is made the largest size at its own aspect ratio that it
    // can; a smaller one stays as it is.
    if (cmdline->fit) {
        std::int64_t boxCols, boxRows;
        fitBox(cmdline, sizes->margin, referenceCols, referenceRows, &boxCols, &boxRows);
        if (sizes->overlayCols > boxCols || sizes->overlayRows > boxRows)
            sizeWithin(overlayCols, overlayRows, std::min<std::int64_t>(boxCols, sizes->overlayCols),
                       std::min<std::int64_t>(boxRows, sizes->overlayRows), name, &sizes->overlayCols,
                       &sizes->overlayRows);
    }
}

void checkPeriod(const FrameSizes* sizes, const char* name) {
    // The copies' period, the overlay's size and the gap together, is an int
    // like every other length the compositor walks.
    const std::int64_t longer = sizes->overlayCols > sizes->overlayRows ? sizes->overlayCols : sizes->overlayRows;
    if (longer + sizes->gap > INT_MAX)
        pm_error("%s: the overlay and the gap together would be %lld pixels: more than %d", name,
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

std::int64_t measurePixels(const OptionMeasure* measure, int length) { return pixelsOf(measure, length); }

void referenceSize(const image_header* underlying, int orientation, int* colsP, int* rowsP) {
    displayedSize(underlying->cols, underlying->rows, orientation, colsP, rowsP);
}

void computeFrameSizes(const CommandLine* cmdline, const char* underlyingName, int referenceCols, int referenceRows,
                       int overlayCols, int overlayRows, FrameSizes* sizes) {
    computeSizes(cmdline, underlyingName, referenceCols, referenceRows, overlayCols, overlayRows, sizes);
    if (cmdline->tile) checkPeriod(sizes, underlyingName);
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
