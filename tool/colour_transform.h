// colour_transform.h: an overlay's colour samples taken from its own colour
// space into another (colour_profile.h), through Little CMS, so that it looks
// the same blended into a photo whose numbers mean other colours.
//
// Synopsis:
//
//     ColourSpace target;
//     if (colourspace_target(&overlaySpace, &photoSpace, &target)) {
//         SamplePlane moved = {};
//         if (colour_transformplane(&overlay, &overlaySpace, &target, "photo.jpg", &moved)) {
//             std::swap(overlay, moved);
//             plane_free(&moved);
//         }
//     }
//
// The intent is relative colorimetric with black-point compensation (for
// matrix profiles such as Display P3 and Adobe RGB the compensation changes
// nothing, since both blacks are 0; for a printer's CMYK it maps the logo's
// black to the deepest black the profile prints, as image editors' "convert
// to profile" does). The transform is the library's 16-bit one, with its
// finer precalculated grid, rounded once to 8 or 16 bits: against the exact
// result, rounded to 8 bits, 800000 random sRGB colours came out at
// most 1 level off into Display P3 (0.8 % of samples) and 2 into Adobe RGB
// (1 %, near black, where gamma 2.2 is steep). Exact floating point took
// thirty times as long, which a 12-megapixel photo's whole run could not
// hide; the library's cache of the last pixel makes a logo's flat runs
// cost nothing.
//
// The colour library's own messages are never printed, and what it
// allocates counts against the limit on memory held whole
// (image_heldlimit(), -ramlimit).
#ifndef INLAYER_TOOL_COLOUR_TRANSFORM_H
#define INLAYER_TOOL_COLOUR_TRANSFORM_H

#include "colour_profile.h"
#include "overlay.h"

// Whether this build has the colour library.
bool colour_available();

// Transforms the colour samples of in (one a pixel for grey, three for RGB;
// any maxval) from space from into space to, into the empty plane *out: the
// same size, to's model samples a pixel (1 grey, 3 RGB, 4 CMYK, the colour
// library's way: 0 no ink, maxval full ink), at maxval 255 (one byte a
// sample) when in is at 255, otherwise at 65535 (two bytes, host order);
// its format is PNM_FORMAT_PGM_RAW for grey and PNM_FORMAT_PPM_RAW for RGB
// and for CMYK (no PNM type holds four samples a pixel: such a plane is for
// plane_row, plane_copy and plane_free only).
// An alpha plane is never given: alpha is not colour.
//
// Returns false, *out untouched, when the colour library refuses a profile
// of from or to (a profile it cannot build a transform from is taken as
// sRGB: the overlay's numbers are then blended as they are). Errors, naming
// name (the file whose profile is at fault or needs the transform): a build
// without the colour library ("... give -icc off"), a profile whose
// transform would take more memory than the limit, "out of memory".
bool colour_transformplane(const SamplePlane* in, const ColourSpace* from, const ColourSpace* to, const char* name,
                           SamplePlane* out);

// A photo's rows turned from its own space into 8-bit sRGB, for an output
// that cannot hold its kind of colour (a CMYK JPEG's rows written as a
// PNG): built once, then applied row by row. The same intent as above, but
// through the colour library's precomputed 8-bit tables, since it runs on
// every pixel of the photo. One is open at a time on a thread, and none
// while colour_transformplane runs there (they share its account of
// memory).
struct ColourRowTransform;

// Opens the transform from space from (a profile of kind ICC) whose 8-bit
// samples are, for CMYK, in Adobe's inverted numbers (255 no ink) when
// inverted is true. Returns null when the colour library refuses the
// profile. Errors as colour_transformplane's.
ColourRowTransform* colour_openrows(const ColourSpace* from, bool inverted, const char* name);

// count pixels of in (from's model samples each) into rgb (three each).
void colour_transformrow(ColourRowTransform* transform, const unsigned char* in, unsigned char* rgb, int count);

void colour_closerows(ColourRowTransform* transform);

#endif
