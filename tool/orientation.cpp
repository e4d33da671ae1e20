// orientation.cpp: the eight EXIF orientations as an axis swap and two
// mirrors, applied to the overlay's origin and to its planes.
#include "orientation.h"

#include <cstdint>
#include <cstring>

#include "imagelib/core/exif.h"
#include "placement.h"

namespace {

// Displayed to stored, as the table in orientation.h gives it.
struct Transform {
    bool swap;     // stored x follows displayed y, and stored y displayed x
    bool mirrorX;  // stored x counts from the right
    bool mirrorY;  // stored y counts from the bottom
};

Transform transformOf(int orientation) {
    static const Transform TRANSFORMS[8] = {
        {false, false, false}, {false, true, false}, {false, true, true}, {false, false, true},
        {true, false, false},  {true, false, true},  {true, true, true},  {true, true, false},
    };
    return orientation >= 1 && orientation <= 8 ? TRANSFORMS[orientation - 1] : TRANSFORMS[0];
}

}  // namespace

int underlyingOrientation(const pm_file* file, const CommandLine* cmdline) {
    return metadataOrientation(image_metadataof(file), cmdline);
}

int metadataOrientation(const image_metadata* metadata, const CommandLine* cmdline) {
    if (cmdline->orientation == OrientationMode::STORED) return 1;
    return exif_orientation(metadata->exif.data(), metadata->exif.size());
}

void displayedSize(int storedCols, int storedRows, int orientation, int* displayedColsP, int* displayedRowsP) {
    const bool swap = transformOf(orientation).swap;
    *displayedColsP = swap ? storedRows : storedCols;
    *displayedRowsP = swap ? storedCols : storedRows;
}

void orientedPlacement(int storedCols, int storedRows, int orientation, int overlayCols, int overlayRows,
                       const CommandLine* cmdline, int margin, int gap, int* originLeftP, int* originTopP) {
    const Transform t = transformOf(orientation);
    int displayedCols, displayedRows, left, top;
    displayedSize(storedCols, storedRows, orientation, &displayedCols, &displayedRows);
    computePlacement(displayedCols, displayedRows, overlayCols, overlayRows, cmdline, margin, gap, &left, &top);
    if (orientation == 1) {
        *originLeftP = left;
        *originTopP = top;
        return;
    }
    // The overlay covers displayed columns [left, left + overlayCols) and
    // rows [top, top + overlayRows); in stored terms, the same rectangle
    // with its axes swapped and mirrored. Exact in 64 bits: an origin fitted
    // for tiling keeps its remainder, and a clamped one stays outside.
    const std::int64_t u = t.swap ? top : left;
    const std::int64_t v = t.swap ? left : top;
    const int uLength = t.swap ? overlayRows : overlayCols;
    const int vLength = t.swap ? overlayCols : overlayRows;
    const std::int64_t storedLeft = t.mirrorX ? static_cast<std::int64_t>(storedCols) - u - uLength : u;
    const std::int64_t storedTop = t.mirrorY ? static_cast<std::int64_t>(storedRows) - v - vLength : v;
    // Tiled copies repeat every length plus gap on both axes, and mirroring
    // keeps that lattice.
    const int tileGap = cmdline->tile ? gap : 0;
    *originLeftP = fitOrigin(storedLeft, uLength + tileGap, cmdline->tile);
    *originTopP = fitOrigin(storedTop, vLength + tileGap, cmdline->tile);
}

void orientPlane(const SamplePlane* upright, int orientation, SamplePlane* stored) {
    const Transform t = transformOf(orientation);
    // A copy of the same bytes and layout, then refilled turned: the sample
    // count is the same whichever way round.
    plane_copy(upright, stored);
    const int cols = upright->cols, rows = upright->rows;
    stored->cols = t.swap ? rows : cols;
    stored->rows = t.swap ? cols : rows;
    const std::size_t pixelBytes = static_cast<std::size_t>(upright->channels * upright->sampleBytes);
    stored->rowBytes = static_cast<std::size_t>(stored->cols) * pixelBytes;
    if (cols == 0 || rows == 0) return;
    const int storedCols = stored->cols, storedRows = stored->rows;
    for (int j = 0; j < rows; ++j) {
        const unsigned char* from = plane_row(upright, j);
        for (int i = 0; i < cols; ++i, from += pixelBytes) {
            const int u = t.swap ? j : i;
            const int v = t.swap ? i : j;
            const int p = t.mirrorX ? storedCols - 1 - u : u;
            const int q = t.mirrorY ? storedRows - 1 - v : v;
            std::memcpy(stored->bytes + static_cast<std::size_t>(q) * stored->rowBytes +
                            static_cast<std::size_t>(p) * pixelBytes,
                        from, pixelBytes);
        }
    }
}

void orientOverlay(const SamplePlane* overlay, const SamplePlane* alpha, int orientation, unsigned long long source,
                   OrientedOverlay* oriented, const SamplePlane** overlayP, const SamplePlane** alphaP) {
    if (orientation == 1) {
        *overlayP = overlay;
        *alphaP = alpha;
        return;
    }
    if (oriented->orientation != orientation || oriented->source != source) {
        oriented->orientation = 1;  // until both planes are done
        orientPlane(overlay, orientation, &oriented->pixels);
        if (alpha) orientPlane(alpha, orientation, &oriented->alpha);
        oriented->orientation = orientation;
        oriented->source = source;
    }
    *overlayP = &oriented->pixels;
    *alphaP = alpha ? &oriented->alpha : nullptr;
}
