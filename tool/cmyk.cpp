// cmyk.cpp: a CMYK photo's colours, through its profile or by the plain
// formula.
#include "cmyk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "colour_transform.h"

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

void plainOverlay(const SamplePlane* overlay, SamplePlane* ink) {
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

}  // namespace

void cmyk_open(const image_metadata* photo, const char* photoName, bool icc, CmykColours* colours) {
    cmyk_close(colours);
    colours->name = photoName;
    colours->space.model = COLOUR_CMYK;
    if (icc && !photo->icc.empty())
        colourspace_ofprofile(photo->icc.data(), photo->icc.size(), COLOUR_CMYK, &colours->space);
    colours->space.model = COLOUR_CMYK;
}

void cmyk_close(CmykColours* colours) {
    if (colours->rows) colour_closerows(colours->rows);
    *colours = CmykColours();
}

void cmyk_overlaytoink(CmykColours* colours, const SamplePlane* overlay, SamplePlane* ink) {
    if (colours->space.kind == COLOURSPACE_ICC) {
        ColourSpace srgb;
        srgb.model = overlay->channels == 1 ? COLOUR_GREY : COLOUR_RGB;
        SamplePlane inks = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> inksHeld(&inks);
        if (colour_transformplane(overlay, &srgb, &colours->space, colours->name.c_str(), &inks)) {
            // The colour library's inks, 0 none to its maxval full (255 or
            // 65535), in the photo's 8-bit inverted numbers.
            plane_allocate(ink, inks.cols, inks.rows, 4, 255, PNM_FORMAT_PPM_RAW);
            const std::size_t count = inks.cols == 0 ? 0 : static_cast<std::size_t>(inks.cols) * inks.rows * 4;
            if (inks.sampleBytes == 1) {
                for (std::size_t i = 0; i < count; ++i) ink->bytes[i] = static_cast<unsigned char>(255 - inks.bytes[i]);
            } else {
                const std::uint16_t* from = reinterpret_cast<const std::uint16_t*>(inks.bytes);
                for (std::size_t i = 0; i < count; ++i)
                    ink->bytes[i] = static_cast<unsigned char>(255 - (from[i] * 255u + 32767u) / 65535u);
            }
            return;
        }
        // A profile the colour library refuses is taken as none.
        colours->space = ColourSpace();
        colours->space.model = COLOUR_CMYK;
    }
    plainOverlay(overlay, ink);
}

void cmyk_rowtorgb(CmykColours* colours, const unsigned char* cmyk, pnm_pixel* row, int cols) {
    if (colours->space.kind == COLOURSPACE_ICC && !colours->rows) {
        colours->rows = colour_openrows(&colours->space, true, colours->name.c_str());
        if (!colours->rows) {
            colours->space = ColourSpace();
            colours->space.model = COLOUR_CMYK;
        }
    }
    if (colours->rows) {
        // Through the profile into three bytes a pixel, spread into the
        // row's pixels from its end, where the bytes cannot overtake them.
        unsigned char* rgb = reinterpret_cast<unsigned char*>(row);
        static_assert(sizeof(pnm_pixel) >= 3, "a pixel holds three bytes");
        colour_transformrow(colours->rows, cmyk, rgb, cols);
        for (int c = cols - 1; c >= 0; --c) {
            const unsigned char* p = rgb + 3 * static_cast<std::size_t>(c);
            const pnm_pixel pixel = {p[0], p[1], p[2]};
            row[c] = pixel;
        }
        return;
    }
    for (int c = 0; c < cols; ++c, cmyk += 4) {
        const unsigned k = cmyk[3];
        row[c].r = (cmyk[0] * k + 127) / 255;
        row[c].g = (cmyk[1] * k + 127) / 255;
        row[c].b = (cmyk[2] * k + 127) / 255;
    }
}

void prepareCmykOutput(CmykColours* colours, const image_metadata* photo, SamplePlane* overlay, image_header* output,
                       image_metadata* rgbMetadata) {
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
    *rgbMetadata = *photo;
    rgbMetadata->icc.clear();
}
