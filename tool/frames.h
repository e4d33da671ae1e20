// frames.h: -frames: one overlay composited onto every image of a stream.
#ifndef INLAYER_TOOL_FRAMES_H
#define INLAYER_TOOL_FRAMES_H

#include "imagelib/image.h"
#include "colour_profile.h"
#include "command_line.h"
#include "compositor.h"
#include "svg_overlay.h"

// Composites the overlay, as read with the header overlayHeader and weighted
// by weights, onto each image of underlyingFile in turn, placed by cmdline,
// and writes each result to outputFile right after the previous one, in the
// container and content that the output's name and the two images give
// (output_choice.h), flushing it when complete. The first image must be
// there; the stream then ends at end of file or after whitespace only.
// Errors about the second image on are prefixed "frame N: ". The overlay
// plane, at the overlay's own maxval and type, is left as read. With
// cmdline->icc, the overlay (in overlaySpace) is transformed into each
// image's colour space, once for each distinct space (colour_match.h). An
// SVG overlay (svg->document not null) is drawn at each frame's size instead
// of resampled from the plane, then transformed.
void compositeFrames(const CommandLine* cmdline, const SamplePlane* overlay, const image_header* overlayHeader,
                     const ColourSpace* overlaySpace, const SvgOverlay* svg, const OverlayWeights* weights,
                     pm_file* underlyingFile, pm_file* outputFile);

#endif
