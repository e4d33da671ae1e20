// colour_profile.h: what an image's numbers mean as colours, told from its
// metadata alone (an embedded ICC profile, a HEIF nclx box, or nothing),
// without the colour library: a run whose images are all sRGB never calls it.
//
// Synopsis:
//
//     ColourSpace photo, logo;
//     colourspace_of(image_metadataof(photoFile), 3, &photo);
//     colourspace_of(image_metadataof(logoFile), 3, &logo);
//     ColourSpace target;
//     if (colourspace_target(&logo, &photo, &target)) ...  // colour_transform.h
//
// Spaces, one line each:
//     standard  sRGB, or for grey the sRGB curve: untagged images, sRGB
//               profiles (recognised by their colorants and curves, not their
//               names), PNG sRGB chunks, nclx sRGB/BT.709, and every profile
//               that cannot be used (see below)
//     icc       an embedded profile of the image's own kind (grey, RGB, CMYK)
//     nclx      HEIF's code points: primaries (BT.709, BT.2020, DCI-P3,
//               Display P3) and a transfer (the sRGB curve, linear, gamma 2.2
//               or 2.8)
//
// A profile that cannot be used is what a viewer cannot use either, and a
// viewer shows such an image as sRGB, so it is taken as sRGB (its numbers
// blended as they are, and the profile still kept in the output): a
// truncated profile, one of a class no image carries (device link, abstract,
// named colours), one whose tag table or tags lie outside it, one of another
// kind than the image (an RGB profile on a grey JPEG).
#ifndef INLAYER_TOOL_COLOUR_PROFILE_H
#define INLAYER_TOOL_COLOUR_PROFILE_H

#include <cstddef>
#include <vector>

#include "imagelib/image.h"

// The kinds of colour an image's samples are; the value is the samples a pixel.
enum ColourModel : int { COLOUR_GREY = 1, COLOUR_RGB = 3, COLOUR_CMYK = 4 };

enum ColourSpaceKind : int {
    COLOURSPACE_STANDARD = 0,  // sRGB (grey: the sRGB curve on D65 white)
    COLOURSPACE_ICC = 1,       // icc holds the profile
    COLOURSPACE_NCLX = 2,      // primaries, white and transfer hold it
};

// The transfer curves an nclx box can name that are honoured.
enum ColourTransfer : int {
    COLOUR_TRANSFER_SRGB = 0,
    COLOUR_TRANSFER_LINEAR = 1,
    COLOUR_TRANSFER_GAMMA22 = 2,
    COLOUR_TRANSFER_GAMMA28 = 3,
};

struct ColourSpace {
    int model = COLOUR_RGB;
    int kind = COLOURSPACE_STANDARD;
    // COLOURSPACE_ICC: the profile, whole, as the image carries it.
    std::vector<unsigned char> icc;
    // COLOURSPACE_NCLX: the chromaticities (x, y) of red, green, blue and
    // white, and the transfer curve.
    double primaries[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int transfer = COLOUR_TRANSFER_SRGB;
};

// The space of an image whose samples are of the given model (COLOUR_GREY
// for a bitmap or graymap, COLOUR_RGB for a pixmap), from its metadata (null:
// none, as a PNM or PAM image has). The ICC profile comes first, then the
// PNG sRGB chunk, then the nclx box; gAMA and cHRM are not honoured (a PNG
// with them alone is taken as sRGB). Never fails: what cannot be used is
// taken as sRGB, as the header says.
void colourspace_of(const image_metadata* metadata, int model, ColourSpace* space);

// The same from a profile alone: *space is COLOURSPACE_ICC for a usable
// profile of that model that is not sRGB, COLOURSPACE_STANDARD otherwise.
void colourspace_ofprofile(const unsigned char* icc, std::size_t size, int model, ColourSpace* space);

// Whether the two spaces are the same: both standard of one model, or the
// same profile byte for byte, or the same nclx description.
bool colourspace_same(const ColourSpace* a, const ColourSpace* b);

// The space an overlay in space overlay must be transformed into to be
// blended onto an image in space underlying, into *target; false when its
// numbers are to be blended as they are: the spaces are the same, or the
// underlying image is standard grey (a colour overlay on an untagged grey
// image is blended as it always was; an overlay with a profile of its own
// is then made sRGB first, and true returned). A grey underlying image with
// a grey profile takes a colour overlay to grey.
bool colourspace_target(const ColourSpace* overlay, const ColourSpace* underlying, ColourSpace* target);

// The checks the header names, on a profile's bytes: true when it is whole,
// of an image's class, and every tag lies inside it; *model is then its kind
// (0 when it is none of grey, RGB and CMYK).
bool colourprofile_usable(const unsigned char* icc, std::size_t size, int* model);

// Whether a usable profile of model RGB or grey describes sRGB (grey: the
// sRGB curve): matrix and curves only, colorants within 0.001 of sRGB's and
// every curve within a quarter of an 8-bit level of sRGB's.
bool colourprofile_issrgb(const unsigned char* icc, std::size_t size);

#endif
