// svg_overlay.cpp: an SVG overlay drawn at each size asked.
#include "svg_overlay.h"

#include <cstdint>

namespace {

// a * b, or false when it does not fit.
bool product(std::size_t a, std::size_t b, std::size_t* productP) { return !__builtin_mul_overflow(a, b, productP); }

// Refuses a drawing at cols x rows that would hold more than the limit on
// an image held whole: the planes (three colour samples of one or two bytes
// and a 2-byte alpha a pixel) and the strip librsvg draws into. An SVG's
// own size, or a percentage of a wide photo, may be millions of pixels a
// side.
void checkDrawing(const char* overlayName, int cols, int rows, pnm_sample colourMaxval) {
    const std::size_t pixelBytes = 3 * static_cast<std::size_t>(plane_samplebytes(colourMaxval)) + 2;
    std::size_t pixels, planes, bytes = 0;
    const bool fits = product(static_cast<std::size_t>(cols), static_cast<std::size_t>(rows), &pixels) &&
                      product(pixels, pixelBytes, &planes) &&
                      !__builtin_add_overflow(planes, svg_drawheldbytes(cols, rows), &bytes);
    image_checkheld(overlayName, "drawn SVG overlay", cols, rows, bytes, fits);
}

}  // namespace

void svgoverlay_read(pm_file* file, SvgOverlay* svg, image_header* headerP) {
    svg->document.reset(svg_read(file));
    image_header header;
    header.container = IMAGE_CONTAINER_SVG;
    svg_naturalsize(svg->document.get(), &header.cols, &header.rows);
    header.format = PNM_FORMAT_PPM_RAW;
    header.maxval = 255;
    header.hasAlpha = true;
    *headerP = header;
}

void svgoverlay_draw(const SvgOverlay* svg, const char* overlayName, int cols, int rows, pnm_sample colourMaxval,
                     SamplePlane* pixels, SamplePlane* alpha) {
    checkDrawing(overlayName, cols, rows, colourMaxval);
    plane_free(pixels);
    plane_free(alpha);
    plane_allocate(pixels, cols, rows, 3, colourMaxval, PNM_FORMAT_PPM_RAW);
    plane_allocate(alpha, cols, rows, 1, SVG_OVERLAY_ALPHA_MAXVAL, PNM_FORMAT_PGM_RAW);
    // A plane holds a sample in one byte up to maxval 255 and in two, host
    // order, above: the layouts svg_draw fills.
    svg_draw(svg->document.get(), overlayName, cols, rows, colourMaxval, pixels->bytes,
             reinterpret_cast<std::uint16_t*>(alpha->bytes));
}

void svgoverlay_atsize(const SvgOverlay* svg, SizedOverlay* sized, const char* overlayName,
                       const OverlayWeights* weights, int cols, int rows, pnm_sample colourMaxval,
                       const SamplePlane** overlayP, OverlayWeights* weightsP) {
    *weightsP = *weights;
    if (!sized->valid || sized->pixels.cols != cols || sized->pixels.rows != rows ||
        sized->pixels.maxval != colourMaxval) {
        sized->valid = false;
        svgoverlay_draw(svg, overlayName, cols, rows, colourMaxval, &sized->pixels, &sized->alpha);
        sized->valid = true;
        ++sized->generation;
    }
    *overlayP = &sized->pixels;
    weightsP->alpha = &sized->alpha;
}
