// png_unfilter.h: the five PNG filters undone on one scanline. Internal:
// not part of the public interface.
#ifndef INLAYER_IMAGELIB_PNG_UNFILTER_H
#define INLAYER_IMAGELIB_PNG_UNFILTER_H

#include <cstddef>

// The slack a scanline buffer needs past its last byte: the fast paths load
// and store whole 4-byte pixels for 3-byte ones, 8-byte ones for 6.
constexpr std::size_t PNG_UNFILTER_SLACK = 16;

// Undoes filter type filter (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) on the
// n bytes of raw into out, the pixels bpp bytes apart (1 for depths below
// 8), given prior, the scanline above already undone (all zeros for the
// first of an image or pass). raw and prior must have PNG_UNFILTER_SLACK
// readable bytes after their n, out as many writable ones; out is neither.
// The result is the same bytes whichever path does the work.
void png_unfilter(int filter, const unsigned char* raw, const unsigned char* prior, unsigned char* out, std::size_t n,
                  int bpp);

// The portable path alone, for tests to compare with.
void png_unfilter_portable(int filter, const unsigned char* raw, const unsigned char* prior, unsigned char* out,
                           std::size_t n, int bpp);

#endif
