// tiff_exif.h: a TIFF's EXIF directory made into an EXIF block for the
// containers that carry one (a JPEG's APP1, a PNG's eXIf, WebP's and
// HEIF's EXIF), read with bounded reads of the file itself. Internal to the
// TIFF container.
//
// A TIFF holds its EXIF as a directory of its own that its first directory
// points to (tag 34665); other containers hold a small TIFF structure whose
// IFD0 does the same. The block built here is that structure, in the
// file's byte order, so every value is copied as its bytes:
//
//     | II*\0 or MM\0* | 8 | IFD0: 1 entry (34665, LONG, 1, 26), next 0 |
//     | EXIF directory: n entries, next 0 | the values over 4 bytes, each at an even offset |
//
// IFD0 holds nothing else: the TIFF's own tags describe its pixels, and its
// Orientation, which this program does not apply to a TIFF, is not carried.
#ifndef INLAYER_IMAGELIB_TIFF_EXIF_H
#define INLAYER_IMAGELIB_TIFF_EXIF_H

#include <cstdint>
#include <vector>

// The largest block built: what one JPEG APP1 segment holds after its
// "Exif\0\0". A directory whose block would be larger (a maker note of many
// kilobytes) is not carried, rather than refused by a JPEG output.
constexpr std::size_t TIFF_EXIF_BLOCK_MAX = 65527;

// Reads the EXIF directory at offset ifd of the TIFF or BigTIFF whose
// bytes are those of fd from base on, and fills *exifP with its block.
// Entries of types a classic TIFF lacks (BigTIFF's 64-bit ones), pointers
// to further directories (the Interoperability one, type IFD) and entries
// of unknown type are left out. Returns false, *exifP untouched, when the
// header or the directory cannot be read, a value lies outside the file, or
// the block would exceed TIFF_EXIF_BLOCK_MAX. Never fails otherwise.
bool tiff_exifblock(int fd, std::uint64_t base, std::uint64_t ifd, std::vector<unsigned char>* exifP);

#endif
