// exif.h: the Orientation tag of an EXIF block, read and set in place by a
// small bounded reader of its first IFD (IFD0), where the tag lives.
//
// An EXIF block here is what image_metadata::exif holds: a TIFF structure
// from its header on ("II" or "MM", 42, the offset of IFD0), as a JPEG's
// APP1 segment carries it after "Exif\0\0" and a PNG's eXIf chunk whole.
//
//     +------+------+-------------+      IFD0 at that offset:
//     | II/MM|  42  | IFD0 offset |      | count (2) | count x 12-byte entry | next IFD (4) |
//     +------+------+-------------+      entry: | tag (2) | type (2) | count (4) | value (4) |
//       2      2        4                Orientation: tag 0x0112, type SHORT (3), count 1,
//                                        the value in the first 2 bytes of the value field
//
// Only IFD0 is read and no offset is followed beyond it, so there is no
// loop to fall into; every read is checked against the block's size first.
// A block that is damaged, truncated or absent, or whose tag has another
// type, count or a value outside 1 to 8, has orientation 1.
#ifndef INLAYER_IMAGELIB_EXIF_H
#define INLAYER_IMAGELIB_EXIF_H

#include <cstddef>
#include <string>

// The orientation 1 to 8 of an EXIF block of size bytes (data may be null
// when size is 0): as the Orientation tag of IFD0 gives it, 1 for anything
// damaged or absent. Never fails.
int exif_orientation(const unsigned char* data, std::size_t size);

// Sets the Orientation tag of IFD0 in place to orientation (1 to 8), in a
// block the caller owns (a copy, for an image whose pixels have already been
// turned upright): only the tag's two value bytes change, every other byte
// of the block stays. Returns true when the tag was there and is now set;
// false, with the block unchanged, when orientation is out of range or the
// block has no well-formed tag to set (exif_orientation then reads it as 1,
// which is what a caller setting 1 wants).
bool exif_setorientation(unsigned char* data, std::size_t size, int orientation);

// Where a text tag lives: IFD0 itself, or the Exif IFD that IFD0's tag
// 0x8769 points to (DateTimeOriginal and the other capture details).
enum class ExifDirectory { IFD0 = 0, EXIF = 1 };

// The text of an ASCII tag (type 2; BYTE and UNDEFINED are taken alike) of
// the block, up to its first NUL and at most maxBytes bytes, as it is
// stored: bytes the caller must treat as untrusted (any encoding, any
// control characters). The Exif IFD is followed from IFD0 by its one
// pointer and no further. False, with *value empty, when the tag is absent,
// of another type, or its bytes lie outside the block.
bool exif_text(const unsigned char* data, std::size_t size, ExifDirectory directory, unsigned tag,
               std::size_t maxBytes, std::string* value);

#endif
