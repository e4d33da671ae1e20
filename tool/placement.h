// placement.h: where the overlay lands on the underlying image, and, when it
// is tiled, which of its columns and rows covers a given position.
#ifndef INLAYER_TOOL_PLACEMENT_H
#define INLAYER_TOOL_PLACEMENT_H

#include <cstdint>

#include "command_line.h"

// The column and row of the underlying image on which the overlay's column 0
// and row 0 fall: by keyword (LEFT/TOP the margin, CENTER/MIDDLE half the
// difference of the sizes truncated toward zero, RIGHT/BOTTOM the difference
// less the margin) or by offset. The origin may lie outside the image; the
// compositor clips. Worked out in 64 bits and then fitted to an int by
// fitOrigin, with cmdline->tile and a period of the overlay's size plus gap
// (pixels between tiled copies). margin is in pixels, as computeFrameSizes
// works it out (cmdline->margin when it was given in pixels).
void computePlacement(int underlyingCols, int underlyingRows, int overlayCols, int overlayRows,
                      const CommandLine* cmdline, int margin, int gap, int* originLeftP, int* originTopP);

// The remainder of a / n in 0 to n - 1, whatever the sign of a; n > 0.
std::int64_t floorMod(std::int64_t a, std::int64_t n);

// An exact origin on one axis as an int that places the overlay the same
// way. Untiled, the origin is clamped to the int range: an origin beyond it
// puts the overlay wholly outside either way, since no size exceeds INT_MAX.
// Tiled (tile nonzero, length > 0: the period of the copies), it is the
// origin of the copy whose period covers position 0, in -(length - 1) to 0:
// every copy lies a whole multiple of length from the exact origin, so only
// its remainder matters.
int fitOrigin(std::int64_t origin, int length, unsigned int tile);

// With copies of an overlay of length positions at origin and at every whole
// multiple of length from it, the overlay's column (or row) that covers
// position: position - origin, floor modulo length; length > 0.
int tileIndex(int origin, int length, int position);

// The half-open range [*beginP, *endP) of underlying positions that an
// overlay of the given length starting at origin covers, clipped to
// [0, limit); empty when it covers none.
void coveredRange(int origin, int length, int limit, int* beginP, int* endP);

#endif
