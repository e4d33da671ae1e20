// cmyk.h: the colours of a CMYK photo (a CMYK or YCCK JPEG): the overlay
// turned into its inks, to be blended in the photo's own numbers, and its
// rows turned into RGB for an output that holds no CMYK.
//
// The photo's numbers are Adobe's inverted ones (image.h): 255 no ink, 0
// full ink. Without a profile the plain formula stands for the inks' colour
// both ways: R = C * K / 255 (G from M, B from Y alike, in those numbers),
// and back K = max(R, G, B), C = R * 255 / K, which gives each colour it can
// show to within one step. That formula is also how a CMYK image without a
// profile is commonly shown, so an untagged photo shows the logo's own
// colours in such a viewer.
#ifndef INLAYER_TOOL_CMYK_H
#define INLAYER_TOOL_CMYK_H

#include "imagelib/image.h"
#include "overlay.h"

struct CmykColours {
    bool profiled = false;  // through the photo's ICC profile; false: the plain formula
};

// The colours of the photo whose metadata is photo, named photoName in
// messages.
void cmyk_open(const image_metadata* photo, const char* photoName, CmykColours* colours);

// Releases what cmyk_open holds.
void cmyk_close(CmykColours* colours);
struct CmykColoursReleaser {
    void operator()(CmykColours* colours) const { cmyk_close(colours); }
};

// The overlay's pixels (grey or colour, any maxval) as the photo's inks:
// *ink becomes a plane of four samples a pixel at maxval 255, in the
// photo's numbers. Error: "out of memory".
void cmyk_overlaytoink(const CmykColours* colours, const SamplePlane* overlay, SamplePlane* ink);

// A row of the photo, cmyk[0..4 * cols - 1], as RGB at maxval 255 (sRGB
// through a profile) into row[0..cols-1].
void cmyk_rowtorgb(const CmykColours* colours, const unsigned char* cmyk, pnm_pixel* row, int cols);

// What an output other than JPEG keeps of the photo's metadata: everything
// but its CMYK profile, since its pixels are RGB.
void cmyk_rgbmetadata(const image_metadata* photo, image_metadata* out);

// Makes a chosen output (*output, as chooseOutput made it for this photo)
// fit a CMYK photo: a JPEG output stays CMYK (output->cmyk, maxval 255) and
// *overlay is turned into the photo's inks; any other holds RGB (the
// photo's rows turned into sRGB through its profile, or by the plain
// formula), and *rgbMetadata gets what it keeps of the photo's metadata.
void prepareCmykOutput(const CmykColours* colours, const image_metadata* photo, SamplePlane* overlay,
                       image_header* output, image_metadata* rgbMetadata);

#endif
