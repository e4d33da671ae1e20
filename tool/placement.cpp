// placement.cpp: the overlay's origin from keywords or offsets.
#include "placement.h"

void computePlacement(int underlyingCols, int underlyingRows, int overlayCols, int overlayRows,
                      const CommandLine* cmdline, int* originLeftP, int* originTopP) {
    // Both sizes lie in 0..INT_MAX, so their difference cannot overflow.
    const int colSlack = underlyingCols - overlayCols;
    const int rowSlack = underlyingRows - overlayRows;
    switch (cmdline->alignment) {
    case HorizontalPosition::LEFT: *originLeftP = 0; break;
    case HorizontalPosition::CENTER: *originLeftP = colSlack / 2; break;
    case HorizontalPosition::RIGHT: *originLeftP = colSlack; break;
    case HorizontalPosition::OFFSET: *originLeftP = cmdline->xoff; break;
    }
    switch (cmdline->valignment) {
    case VerticalPosition::TOP: *originTopP = 0; break;
    case VerticalPosition::MIDDLE: *originTopP = rowSlack / 2; break;
    case VerticalPosition::BOTTOM: *originTopP = rowSlack; break;
    case VerticalPosition::OFFSET: *originTopP = cmdline->yoff; break;
    }
}
