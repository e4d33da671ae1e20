// resample.h: the overlay and its weight map resampled to another size, for
// -width and -height.
//
// The filter is Lanczos-3, sinc(x) sinc(x / 3) for |x| < 3, applied along
// the rows and then along the columns. Shrinking, it is stretched by the
// ratio of the sizes (its support widened to 3 input pixels times the ratio)
// so that every input pixel counts; enlarging, it interpolates with 6 taps.
// Output pixel o of n, from m input pixels, is centred at (o + 0.5) * m / n
// in input coordinates, where input pixel i spans i to i + 1; taps that fall
// outside the image are left out and the others' weights scaled to sum to 1.
//
// With a weight map, each colour sample is multiplied by its pixel's weight
// (the map's sample, or maxval less it with invert) before filtering and
// divided by the filtered weight after, so the colour of a pixel that does
// not show (weight 0) never bleeds into the pixels around it.
//
// Every result is the same on every machine and build: the arithmetic is
// IEEE double, each sum taken in one fixed order, and the kernel's sines
// come from a polynomial of +, - and * alone (libm's sin may differ in its
// last bit between versions), so no library function that is not exactly
// rounded enters the weights.
#ifndef INLAYER_TOOL_RESAMPLE_H
#define INLAYER_TOOL_RESAMPLE_H

#include "overlay.h"

// Fills *overlayOut with overlay resampled to cols x rows (both at least 1;
// overlay not empty), at overlay's maxval, type and format; and, when alpha
// is not null (one sample a pixel, at its own maxval, of overlay's size),
// *alphaOut with alpha resampled the same way, at alpha's maxval. invert
// says that the weight a pixel shows with is maxval less the map's sample.
// Each sample is the filtered value rounded to the nearest level (halves
// up) and clipped to 0 to maxval; a colour whose filtered weight is not
// above 0 is 0. What the output planes held is released. Errors: "out of
// memory".
void plane_resample(const SamplePlane* overlay, const SamplePlane* alpha, unsigned int invert, int cols, int rows,
                    SamplePlane* overlayOut, SamplePlane* alphaOut);

// The bytes plane_resample holds at once for the same arguments: the
// output planes, its rows of filtered values and its filter taps, computed
// without resampling; *fits false when they are past counting. An overlay
// of a few pixels resampled to the size of a wide image can take gigabytes
// (3 x 2 to 76986 x 51324), which the caller checks first.
std::size_t resample_heldbytes(const SamplePlane* overlay, const SamplePlane* alpha, int cols, int rows, bool* fits);

// sin(pi x) for |x| < 2^52, to within a few units in the last place, from a
// fixed sequence of double operations; and the Lanczos-3 kernel from it.
double resample_sinpi(double x);
double resample_lanczos3(double x);

#endif
