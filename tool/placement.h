// placement.h: where the overlay lands on the underlying image.
#ifndef INLAYER_TOOL_PLACEMENT_H
#define INLAYER_TOOL_PLACEMENT_H

#include "command_line.h"

// The column and row of the underlying image on which the overlay's column 0
// and row 0 fall: by keyword (LEFT/TOP 0, CENTER/MIDDLE half the difference
// truncated toward zero, RIGHT/BOTTOM the difference) or by offset. The
// origin may lie outside the image; the compositor clips.
void computePlacement(int underlyingCols, int underlyingRows, int overlayCols, int overlayRows,
                      const CommandLine* cmdline, int* originLeftP, int* originTopP);

#endif
