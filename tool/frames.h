// frames.h: -frames: one overlay composited onto every image of a stream.
#ifndef INLAYER_TOOL_FRAMES_H
#define INLAYER_TOOL_FRAMES_H

#include "../imagelib/pnm.h"
#include "command_line.h"

// Composites the overlay (and alpha map, which may be null) onto each image
// of underlyingFile in turn, placed by cmdline, and writes each result to
// outputFile right after the previous one, flushing it when complete. The
// first image must be there; the stream then ends at end of file or after
// whitespace only. Errors about the second image on are prefixed
// "frame N: ". The overlay array is left as read.
void compositeFrames(const CommandLine* cmdline, pnm_pixel** overlay, int overlayCols, int overlayRows,
                     pnm_sample overlayMaxval, int overlayFormat, pnm_sample** alpha, pnm_sample alphaMaxval,
                     pm_file* underlyingFile, pm_file* outputFile);

#endif
