// cmyk.cpp: a CMYK photo's colours, by the plain formula or its profile.
#include "cmyk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// One pixel of 8-bit RGB as inks in Adobe's numbers (255 no ink): the
// inverse of the plain formula, black as large as the colour allows.
void plainInk(unsigned r, unsigned g, unsigned b, unsigned char* ink) {
    const unsigned k = std::max(r, std::max(g, b));
    if (k == 0) {
        // Black: all of it in the black ink, none in the others.
        ink[0] = ink[1] = ink[2] = 255;
        ink[3] = 0;
        return;
    }
    ink[0] = static_cast<unsigned char>((r * 255 + k / 2) / k);
    ink[1] = static_cast<unsigned char>((g * 255 + k / 2) / k);
    ink[2] = static_cast<unsigned char>((b * 255 + k / 2) / k);
    ink[3] = static_cast<unsigned char>(k);
}

}  // namespace

void cmyk_open(const image_metadata* photo, const char* photoName, CmykColours* colours) {
    (void)photo;
    (void)photoName;
    *colours = CmykColours();
}

void cmyk_close(CmykColours* colours) { *colours = CmykColours(); }

void cmyk_overlaytoink(const CmykColours* colours, const SamplePlane* overlay, SamplePlane* ink) {
    (void)colours;
    // At maxval 255 and in colour first: the inks are 8-bit.
    SamplePlane rgb = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> rgbHeld(&rgb);
    plane_copy(overlay, &rgb);
    plane_convert(&rgb, 255, PNM_FORMAT_PPM_RAW);
    plane_allocate(ink, rgb.cols, rgb.rows, 4, 255, PNM_FORMAT_PPM_RAW);
    for (int r = 0; r < rgb.rows; ++r) {
        const unsigned char* from = plane_row(&rgb, r);
        unsigned char* to = ink->bytes + static_cast<std::size_t>(r) * ink->rowBytes;
        for (int c = 0; c < rgb.cols; ++c, from += 3, to += 4) plainInk(from[0], from[1], from[2], to);
    }
}

void cmyk_rowtorgb(const CmykColours* colours, const unsigned char* cmyk, pnm_pixel* row, int cols) {
    (void)colours;
    for (int c = 0; c < cols; ++c, cmyk += 4) {
        const unsigned k = cmyk[3];
        row[c].r = (cmyk[0] * k + 127) / 255;
        row[c].g = (cmyk[1] * k + 127) / 255;
        row[c].b = (cmyk[2] * k + 127) / 255;
    }
}

void cmyk_rgbmetadata(const image_metadata* photo, image_metadata* out) {
    *out = *photo;
    out->icc.clear();
}

void prepareCmykOutput(const CmykColours* colours, const image_metadata* photo, SamplePlane* overlay,
                       image_header* output, image_metadata* rgbMetadata) {
    if (output->container == IMAGE_CONTAINER_JPEG) {
        output->cmyk = true;
        output->format = PNM_FORMAT_PPM_RAW;
        output->maxval = 255;
        output->hasAlpha = false;
        SamplePlane ink = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> inkHeld(&ink);
        cmyk_overlaytoink(colours, overlay, &ink);
        std::swap(*overlay, ink);
        return;
    }
    cmyk_rgbmetadata(photo, rgbMetadata);
}
