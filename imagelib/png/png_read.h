// png_read.h: reading a PNG image row by row with our own chunk reader,
// inflate and unfilter (png_chunks.h, png_idat.h, png_unfilter.h), in place
// of libpng, which only the writer still uses. Internal: not part of the
// public interface.
//
// Rows are streamed: memory is a few rows of the image's width, but for an
// interlaced image, which is held whole (within image_heldlimit). What it
// reads, refuses and says is what libpng, set up as png_file.cpp had it,
// read, refused and said, message for message; so are the rows it gives
// (depths below 8 unpacked, grey scaled to 8 bits, palette indices kept for
// the caller's lookup, a grey or RGB tRNS made an alpha channel).
#ifndef INLAYER_IMAGELIB_PNG_READ_H
#define INLAYER_IMAGELIB_PNG_READ_H

#include <cstddef>

#include "imagelib/image.h"
#include "imagelib/pnm.h"

struct PngReader;

// A reader of the PNG that starts at the file's next byte (its signature
// checked by the caller); reads nothing yet.
PngReader* pngread_new(pm_file* file);

// Reads the chunks up to the image data and returns the header; the colour
// chunks and eXIf kept go into file->metadata.
void pngread_header(PngReader* r, image_header* header);

// The next row, alpha too when alpha is not null and the image has it.
void pngread_row(PngReader* r, pnm_pixel* row, pnm_sample* alpha);

// Reads the rest of the image up to and including IEND, checking it; an
// eXIf after the image data goes into file->metadata.
void pngread_end(PngReader* r);

void pngread_free(PngReader* r);

// For tests: read with zlib's inflate even where ISA-L's is there (false),
// or with the fastest there is (true, the default).
void pngread_setfastinflate(bool fast);

// The image data of a non-interlaced image of at least this many bytes
// inflated (its scanlines with their filter bytes) is read on a thread of
// its own (png_readahead.h): below it, starting the thread costs more than
// it saves.
constexpr std::size_t PNG_READ_AHEAD_DEFAULT = 4u << 20;

// For tests: that minimum; 0: every image's data, SIZE_MAX: none.
void pngread_setreadahead(std::size_t minimumBytes);

#endif
