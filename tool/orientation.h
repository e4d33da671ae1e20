// orientation.h: a photo's EXIF orientation, and the placement and overlay
// mapped from the picture a viewer displays into the pixels the file stores.
//
// A camera or phone stores a portrait photo as landscape pixels with an
// EXIF Orientation tag (1 to 8) that tells a viewer how to turn and mirror
// them. Placement happens in the displayed picture: the keywords, offsets,
// margin and tiling mean what they mean on the photo as it is shown, and
// the overlay appears upright there. The photo itself is never turned: its
// stored pixels are written as they are, tag and all, with the overlay
// turned (and mirrored) into them and its origin moved to match.
//
// Each orientation is a transform from displayed to stored coordinates: an
// optional swap of the axes, then an optional mirror of each stored axis.
// With W x H the stored size, (dx, dy) displayed and (sx, sy) stored:
//
//     tag  swap  mirror x  mirror y   stored pixel of displayed (dx, dy)
//      1    -       -         -       (dx, dy)
//      2    -       x         -       (W-1-dx, dy)
//      3    -       x         x       (W-1-dx, H-1-dy)        turned 180
//      4    -       -         x       (dx, H-1-dy)
//      5    x       -         -       (dy, dx)                transposed
//      6    x       -         x       (dy, H-1-dx)            shown turned 90 clockwise
//      7    x       x         x       (W-1-dy, H-1-dx)        transversed
//      8    x       x         -       (W-1-dy, dx)            shown turned 90 anticlockwise
#ifndef INLAYER_TOOL_ORIENTATION_H
#define INLAYER_TOOL_ORIENTATION_H

#include <memory>

#include "imagelib/image.h"
#include "command_line.h"
#include "overlay.h"

// The orientation 1 to 8 to place by on the image whose header was last
// read from file: its EXIF Orientation tag (1 for none, a damaged one, PBM,
// PGM, PPM and PAM), or 1 with -orientation stored.
int underlyingOrientation(const pm_file* file, const CommandLine* cmdline);
// The same for an image's metadata as image_probe gives it.
int metadataOrientation(const image_metadata* metadata, const CommandLine* cmdline);

// The width and height a viewer displays of an image stored storedCols x
// storedRows with the given orientation: swapped for 5 to 8.
void displayedSize(int storedCols, int storedRows, int orientation, int* displayedColsP, int* displayedRowsP);

// computePlacement (placement.h, with its margin and gap) in the displayed picture of an image
// stored storedCols x storedRows with the given orientation, for the upright
// overlay of overlayCols x overlayRows, mapped to the stored pixels: the
// column and row of the stored image on which column 0 and row 0 of the
// stored overlay (orientPlane's) fall, fitted as computePlacement fits them.
// With orientation 1, exactly computePlacement's origin.
void orientedPlacement(int storedCols, int storedRows, int orientation, int overlayCols, int overlayRows,
                       const CommandLine* cmdline, int margin, int gap, int* originLeftP, int* originTopP);

// Makes *stored the plane that shows as upright when displayed with the
// given orientation: upright turned and mirrored, cols and rows swapped for
// 5 to 8. Reuses the memory *stored holds. Error: "out of memory".
void orientPlane(const SamplePlane* upright, int orientation, SamplePlane* stored);

// The overlay and its weight map turned for one orientation, kept while
// the orientation and the overlay turned stay the same from one image of a
// stream to the next.
struct OrientedOverlay {
    int orientation = 1;  // 1: pixels and alpha hold nothing; use the upright planes
    unsigned long long source = 0;  // the caller's name for the overlay turned
    SamplePlane pixels = {};
    SamplePlane alpha = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> pixelsHeld{&pixels};
    std::unique_ptr<SamplePlane, PlaneReleaser> alphaHeld{&alpha};
};

// The overlay to composite onto an image of the given orientation: the
// upright one for 1, otherwise oriented->pixels, turned anew only when the
// orientation or source (the caller's name for the upright overlay, which
// changes when its pixels do) differs from the last call's. *alphaP becomes
// the matching weight map (null when alpha is null). Error: "out of memory".
void orientOverlay(const SamplePlane* overlay, const SamplePlane* alpha, int orientation, unsigned long long source,
                   OrientedOverlay* oriented, const SamplePlane** overlayP, const SamplePlane** alphaP);

#endif
