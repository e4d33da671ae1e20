// cmyk.h: the colours of a CMYK photo (a CMYK or YCCK JPEG): the overlay
// turned into its inks, to be blended in the photo's own numbers, and its
// rows turned into RGB for an output that holds no CMYK.
//
// The photo's numbers are Adobe's inverted ones (image.h): 255 no ink, 0
// full ink. With a CMYK profile of its own (and -icc on), both ways go
// through the profile (colour_transform.h: relative colorimetric with
// black-point compensation): the overlay, already in sRGB (colour_match.h
// takes an overlay with a profile of its own there first), into the
// profile's inks; the rows into sRGB. A photo without a usable CMYK
// profile, one the colour library refuses, or any photo under -icc off,
// takes the plain formula both ways: R = C * K / 255 (G from M, B from Y
// alike, in those numbers), and back K = max(R, G, B), C = R * 255 / K,
// which gives each colour it can show to within one step. That formula is
// how web browsers show a CMYK JPEG without a profile, so on such a photo
// the logo shows in its own colours there; no default CMYK profile stands
// in, since no printing condition is more likely than another, and a
// shipped one would tie every untagged file to one press's inks.
#ifndef INLAYER_TOOL_CMYK_H
#define INLAYER_TOOL_CMYK_H

#include <string>

#include "colour_profile.h"
#include "imagelib/image.h"
#include "overlay.h"

struct ColourRowTransform;

struct CmykColours {
    ColourSpace space;  // COLOURSPACE_ICC: the photo's CMYK profile; otherwise the plain formula
    std::string name;   // the photo's, for messages
    ColourRowTransform* rows = nullptr;  // the rows into sRGB through the profile, once opened
};

// The colours of the photo whose metadata is photo, named photoName in
// messages; profiles honoured when icc is true.
void cmyk_open(const image_metadata* photo, const char* photoName, bool icc, CmykColours* colours);

// Releases what cmyk_open and the rows' conversion hold.
void cmyk_close(CmykColours* colours);
struct CmykColoursReleaser {
    void operator()(CmykColours* colours) const { cmyk_close(colours); }
};

// The overlay's pixels (grey or colour, any maxval, in sRGB) as the
// photo's inks: *ink becomes a plane of four samples a pixel at maxval 255,
// in the photo's numbers. A profile the colour library refuses leaves the
// plain formula for the overlay and the rows alike. Errors: those of
// colour_transformplane, "out of memory".
void cmyk_overlaytoink(CmykColours* colours, const SamplePlane* overlay, SamplePlane* ink);

// A row of the photo, cmyk[0..4 * cols - 1], as RGB at maxval 255 (sRGB
// through the profile) into row[0..cols-1]. The first call opens the
// profile's transform. Errors: those of colour_openrows.
void cmyk_rowtorgb(CmykColours* colours, const unsigned char* cmyk, pnm_pixel* row, int cols);

// Makes a chosen output (*output, as chooseOutput made it for this photo)
// fit a CMYK photo: a JPEG output stays CMYK (output->cmyk, maxval 255) and
// *overlay is turned into the photo's inks; any other holds RGB (the
// photo's rows turned into sRGB through its profile, or by the plain
// formula), and *rgbMetadata gets what it keeps of the photo's metadata:
// all but the CMYK profile, which does not describe its pixels.
void prepareCmykOutput(CmykColours* colours, const image_metadata* photo, SamplePlane* overlay, image_header* output,
                       image_metadata* rgbMetadata);

#endif
