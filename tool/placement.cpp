// placement.cpp: the overlay's origin from keywords, margins or offsets, and
// the arithmetic of tiling.
#include "placement.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// The origin on one axis, exact: every operand lies in the int range, so
// sums and differences of three of them fit in 64 bits with room to spare.
// position is 0 for the start edge, 1 for the centre, 2 for the end edge and
// 3 for the offset, as both position enumerations number them.
std::int64_t axisOrigin(int underlyingLength, int overlayLength, int position, int offset, int margin) {
    const std::int64_t slack = static_cast<std::int64_t>(underlyingLength) - overlayLength;
    switch (position) {
    case 0: return margin;
    case 1: return slack / 2;
    case 2: return slack - margin;
    default: return offset;
    }
}

}  // namespace

std::int64_t floorMod(std::int64_t a, std::int64_t n) {
    const std::int64_t r = a % n;
    return r < 0 ? r + n : r;
}

int fitOrigin(std::int64_t origin, int length, unsigned int tile) {
    if (tile && length > 0) {
        const std::int64_t phase = floorMod(origin, length);
        return static_cast<int>(phase == 0 ? 0 : phase - length);
    }
    if (origin < INT_MIN) return INT_MIN;
    if (origin > INT_MAX) return INT_MAX;
    return static_cast<int>(origin);
}

int tileIndex(int origin, int length, int position) {
    return static_cast<int>(floorMod(static_cast<std::int64_t>(position) - origin, length));
}

void computePlacement(int underlyingCols, int underlyingRows, int overlayCols, int overlayRows,
                      const CommandLine* cmdline, int margin, int gap, int* originLeftP, int* originTopP) {
    const std::int64_t left =
        axisOrigin(underlyingCols, overlayCols, static_cast<int>(cmdline->alignment), cmdline->xoff, margin);
    const std::int64_t top =
        axisOrigin(underlyingRows, overlayRows, static_cast<int>(cmdline->valignment), cmdline->yoff, margin);
    // computeFrameSizes keeps a size plus the gap within an int.
    *originLeftP = fitOrigin(left, overlayCols + (cmdline->tile ? gap : 0), cmdline->tile);
    *originTopP = fitOrigin(top, overlayRows + (cmdline->tile ? gap : 0), cmdline->tile);
}

// The half-open range [begin, end) of underlying positions that an overlay
// of the given length starting at origin covers, clipped to [0, limit).
void coveredRange(int origin, int length, int limit, int* beginP, int* endP) {
    std::int64_t begin = std::max<std::int64_t>(0, origin);
    std::int64_t end = std::min<std::int64_t>(limit, static_cast<std::int64_t>(origin) + length);
    if (end < begin) end = begin;
    *beginP = static_cast<int>(begin);
    *endP = static_cast<int>(end);
}
