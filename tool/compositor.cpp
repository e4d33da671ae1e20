// compositor.cpp: the only loop of a run: read a row, convert it, blend the
// covered span, write it.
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

}  // namespace

void composite(int originLeft, int originTop, pnm_pixel** overlay, int overlayCols, int overlayRows,
               pnm_sample overlayMaxval, int overlayFormat, int underlyingCols, int underlyingRows,
               pnm_sample underlyingMaxval, int underlyingFormat, pnm_sample** alpha, pnm_sample alphaMaxval,
               unsigned int invert, float opacity, pm_file* underlyingFile, pm_file* outputFile) {
    const int outputFormat = std::max(overlayFormat, underlyingFormat);
    const pnm_sample outputMaxval = pm_lcm(underlyingMaxval, overlayMaxval, 1, PNM_MAXMAXVAL);

    // Held so that the row is released however the run ends (a harness may
    // make pm_error unwind).
    struct RowDeleter {
        void operator()(pnm_pixel* p) const { pm_freerow(p); }
    };
    std::unique_ptr<pnm_pixel, RowDeleter> rowHolder(
        static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(underlyingCols), sizeof(pnm_pixel))));
    pnm_pixel* const row = rowHolder.get();

    if (overlayFormat != outputFormat || overlayMaxval != outputMaxval)
        pnm_promoteformat(overlay, overlayCols, overlayRows, overlayMaxval, overlayFormat, outputMaxval, outputFormat);

    pnm_writepnminit(outputFile, underlyingCols, underlyingRows, outputMaxval, outputFormat, 0);

    int colBegin, colEnd, rowBegin, rowEnd;
    coveredRange(originLeft, overlayCols, underlyingCols, &colBegin, &colEnd);
    coveredRange(originTop, overlayRows, underlyingRows, &rowBegin, &rowEnd);
    const bool convertRows = underlyingFormat != outputFormat || underlyingMaxval != outputMaxval;

    // Rows without columns carry no data: there is nothing to read or write.
    const int rowsToStream = underlyingCols == 0 ? 0 : underlyingRows;
    for (int r = 0; r < rowsToStream; ++r) {
        pnm_readpnmrow(underlyingFile, row, underlyingCols, underlyingMaxval, underlyingFormat);
        if (convertRows)
            pnm_promoteformatrow(row, underlyingCols, underlyingMaxval, underlyingFormat, outputMaxval, outputFormat);
        if (r >= rowBegin && r < rowEnd && colBegin < colEnd) {
            const int overlayRow = r - originTop;
            const int overlayCol = colBegin - originLeft;
            blendSpan(row + colBegin, overlay[overlayRow] + overlayCol,
                      alpha ? alpha[overlayRow] + overlayCol : nullptr, colEnd - colBegin, alphaMaxval, invert,
                      opacity);
        }
        pnm_writepnmrow(outputFile, row, underlyingCols, outputMaxval, outputFormat, 0);
    }
}
