// heif_boxes.h: what a HEIF file's boxes say about the work of decoding its
// primary image, read before libheif decodes anything, so that a size bomb
// is refused from its description alone. Internal to the HEIF container.
#ifndef INLAYER_IMAGELIB_HEIF_BOXES_H
#define INLAYER_IMAGELIB_HEIF_BOXES_H

#include <cstddef>
#include <cstdint>

// The primary image as the meta box describes it.
struct heif_layout {
    bool found = false;         // a meta box with a primary item (pitm) was read
    std::uint32_t primary = 0;  // the primary item's ID
    // The images the primary one and its auxiliary images (its alpha, whose
    // 'auxl' reference names it) are derived from ('dimg' references: a
    // grid's tiles, an overlay's layers), each decoded on its own, counted
    // through every level (a tile may itself be a grid), up to 65536 (a
    // loop of references counts that many); 0 for coded images.
    std::size_t tiles = 0;
    // The pixels of those images together, by their 'ispe' properties
    // (saturating at UINT64_MAX; a tile without one counts nothing here, and
    // libheif refuses it).
    std::uint64_t tilePixels = 0;
    // The coded image (the primary one or its first tile) is monochrome by
    // its decoder configuration (hvcC chroma format 0, av1C mono_chrome).
    bool grey = false;
    // The size a grid primary image's descriptor gives it, which libheif
    // decodes to whatever its 'ispe' property says (0 when the primary
    // image is no grid or its descriptor was not found).
    std::uint64_t canvasPixels = 0;
    // The coded image's samples for every 4 pixels, luma and chroma: 4
    // monochrome, 6 at 4:2:0, 8 at 4:2:2, 12 at 4:4:4 or when not known.
    int samplesPer4Pixels = 12;
};

// Reads the top-level boxes of data[0..size-1] up to the meta box, and in it
// pitm, iref, iprp's ipco and ipma, and for the grids' descriptors iinf,
// iloc and idat. Never reads outside data. A box that
// does not fit, or a truncated field, ends the walk there with what was
// found so far: libheif reports a malformed file in its own words.
void heif_readlayout(const unsigned char* data, std::size_t size, heif_layout* layoutP);

#endif
