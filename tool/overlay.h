// overlay.h: the overlay and its weight map held whole in as few bytes as
// their samples need, for the run that composites them onto a stream.
//
// A plane holds an image's samples row after row, with nothing between rows
// and nothing a row besides its samples: one byte a sample when the maxval is
// at most 255, two (host order) otherwise; one sample a pixel for a bitmap or
// a graymap, which stands for all three of a pnm_pixel, and three (red, green,
// blue) for a pixmap. An 8000 x 6000 pixmap at maxval 255 takes 144 MB, and a
// 1 x 10000000 bitmap 10 MB.
//
// Synopsis:
//
//     SamplePlane overlay = {}, alpha = {};
//     image_header header;
//     plane_readimage(file, &header, &overlay, &alpha);   // alpha: if the image has it
//     plane_convert(&overlay, outputMaxval, outputFormat); // in place, to the output's
//     const unsigned char* row = plane_row(&overlay, r);
//     plane_free(&overlay); plane_free(&alpha);
#ifndef INLAYER_TOOL_OVERLAY_H
#define INLAYER_TOOL_OVERLAY_H

#include <cstddef>

#include "imagelib/image.h"

// The samples of a whole image. {} is an empty plane; plane_free releases it.
struct SamplePlane {
    unsigned char* bytes;
    std::size_t capacity;  // bytes reserved, at least rows * rowBytes
    int cols;
    int rows;
    int channels;     // 1 (bitmap, graymap) or 3 (pixmap)
    int sampleBytes;  // 1 when maxval <= 255, else 2
    pnm_sample maxval;
    int format;        // PNM format code of the image's type
    std::size_t rowBytes;  // cols * channels * sampleBytes
    bool mapped;           // bytes are a mapping of their own, not from malloc
};

// The bytes one sample takes at a maxval.
inline int plane_samplebytes(pnm_sample maxval) { return maxval > 255 ? 2 : 1; }

// The samples a pixel takes in a format.
inline int plane_channels(int format) { return pnm_formattype(format) == PNM_TYPE_PPM ? 3 : 1; }

// Row r (0 <= r < rows) of the plane.
inline const unsigned char* plane_row(const SamplePlane* plane, int r) {
    return plane->bytes + static_cast<std::size_t>(r) * plane->rowBytes;
}

// Reads a whole image of any container, header to end, into *pixels at its
// own maxval and type and, when the image has alpha and alpha is not null,
// its alpha samples into *alpha (one channel at the same maxval; otherwise
// *alpha is left empty). The planes grow with the rows actually read, never
// with what the header claims. A CMYK image (a CMYK or YCCK JPEG) becomes
// colour at maxval 255: sRGB through its own CMYK profile when cmykProfile
// is true and it has a usable one, else by the plain formula (cmyk.h).
// Errors: those of reading the image, and "out of memory".
void plane_readimage(pm_file* file, image_header* headerP, SamplePlane* pixels, SamplePlane* alpha,
                     bool cmykProfile = false);

// Reads a whole grey image (or bitmap: 0 black, 1 white) of any container,
// for an alpha map; an alpha plane the image has is dropped. Errors: those
// of plane_readimage, and a colour image.
void plane_readgrey(pm_file* file, image_header* headerP, SamplePlane* samples);

// Converts the plane in place to maxval and format, as pnm_promoteformat
// converts an array of pixels, sample for sample the same. The format's type
// may not be smaller than the plane's; the maxval may be anything. Errors:
// a smaller type, "out of memory".
void plane_convert(SamplePlane* plane, pnm_sample maxval, int format);

// Packs a [row][column] array of pixels at maxval in format, or of grey
// samples at maxval, into an empty plane, for a caller that holds an image
// as the library's arrays give it. Error: "out of memory".
void plane_frompixels(pnm_pixel* const* pixels, int cols, int rows, pnm_sample maxval, int format,
                      SamplePlane* plane);
void plane_fromsamples(pnm_sample* const* samples, int cols, int rows, pnm_sample maxval, SamplePlane* plane);

// Sets an empty plane's layout for an image of cols x rows with channels
// samples a pixel at maxval, and reserves room for all of it (its contents
// are undefined). Error: "out of memory".
void plane_allocate(SamplePlane* plane, int cols, int rows, int channels, pnm_sample maxval, int format);

// Makes *to a copy of *from, reusing the memory *to already holds.
void plane_copy(const SamplePlane* from, SamplePlane* to);

// Releases the plane's memory and leaves it empty.
void plane_free(SamplePlane* plane);

// Releases a plane however a run ends (a harness may make pm_error unwind).
struct PlaneReleaser {
    void operator()(SamplePlane* plane) const { plane_free(plane); }
};

#endif
