// svg_overlay.h: an overlay read from an SVG document, which is not
// resampled to the size a photo asks for but drawn at that size, and kept
// to be drawn again at another.
//
// The drawing takes librsvg's premultiplied 8-bit pixels into a colour
// plane at the output's depth (maxval 255 for an output of at most 8 bits,
// 65535 for a deeper one, so that an 8-bit output needs no conversion and
// a deeper one loses nothing) and an alpha plane at 65535, a / 255 exactly
// (svg_file.h). Blended with that alpha, colour times alpha gives back
// librsvg's premultiplied sample to within half a level of the output, so
// the result is what Cairo makes of the same drawing composited over the
// photo, to within 1.
#ifndef INLAYER_TOOL_SVG_OVERLAY_H
#define INLAYER_TOOL_SVG_OVERLAY_H

#include <memory>

#include "imagelib/image.h"
#include "imagelib/svg/svg_file.h"
#include "compositor.h"
#include "overlay.h"
#include "sizing.h"

struct SvgDocumentReleaser {
    void operator()(svg_document* document) const { svg_free(document); }
};

// The document of an SVG overlay; null for a raster overlay.
struct SvgOverlay {
    std::unique_ptr<svg_document, SvgDocumentReleaser> document;
};

// Reads the SVG document that file (image_peekcontainer: IMAGE_CONTAINER_SVG)
// holds into *svg, and fills *headerP for the run: its own size, colour
// with alpha, maxval 255 so that the output is chosen as for an 8-bit logo.
// Errors: those of svg_read.
void svgoverlay_read(pm_file* file, SvgOverlay* svg, image_header* headerP);

// The maxval of the alpha plane svgoverlay_draw fills.
constexpr pnm_sample SVG_OVERLAY_ALPHA_MAXVAL = 65535;

// The colour maxval to draw at for an output of outputMaxval: 255 or 65535.
inline pnm_sample svgoverlay_colourmaxval(pnm_sample outputMaxval) { return outputMaxval > 255 ? 65535 : 255; }

// Draws the document at cols x rows into *pixels (colour at colourMaxval,
// svgoverlay_colourmaxval's) and *alpha, releasing what they held. What it
// holds (the planes and a strip of drawing) is refused past the limit on
// an image held whole, before any of it is taken, naming overlayName.
// Errors: that, and those of svg_draw.
void svgoverlay_draw(const SvgOverlay* svg, const char* overlayName, int cols, int rows, pnm_sample colourMaxval,
                     SamplePlane* pixels, SamplePlane* alpha);

// overlayAtSize (sizing.h) for an SVG overlay: *overlayP and *weightsP the
// document drawn at cols x rows and colourMaxval into *sized, drawn anew
// only when the size or the maxval differs from the last one asked for.
void svgoverlay_atsize(const SvgOverlay* svg, SizedOverlay* sized, const char* overlayName,
                       const OverlayWeights* weights, int cols, int rows, pnm_sample colourMaxval,
                       const SamplePlane** overlayP, OverlayWeights* weightsP);

#endif
