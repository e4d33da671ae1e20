// png_deflate.h: the image data of a PNG being written (its IDAT chunks),
// filtered and compressed in segments on worker threads while the caller
// produces the next rows. Internal: not part of the public interface.
//
// Rows are cut into segments of about PNG_SEGMENT_BYTES at row boundaries;
// each segment is filtered (each row by whichever of the five PNG filters
// gives the smallest sum of absolute values, libpng's own default choice, or
// not at all, whichever a quick trial compresses better) and deflated on its
// own, with no history from the segment before, ending on a byte boundary (a
// sync flush), so that the segments' outputs, one after another, between the
// zlib header and an empty final block, form one zlib stream. The cut and
// every choice depend only on the rows, never on timing or on the number of
// threads: the same rows give the same bytes with the same libraries.
// An image of one segment is compressed on the caller's thread at the end.
#ifndef INLAYER_IMAGELIB_PNG_DEFLATE_H
#define INLAYER_IMAGELIB_PNG_DEFLATE_H

#include <cstddef>

#include "imagelib/pnm.h"

struct PngDeflate;

// Starts the image data of rows of rowBytes bytes (bytesPerPixel bytes a
// pixel, for the filters) at compression level 0 (stored) to 9 (smallest;
// the table in png_deflate.cpp). No thread starts yet.
PngDeflate* pngdeflate_start(std::size_t rowBytes, int bytesPerPixel, int level);

// Takes the next row (rowBytes bytes, copied) and writes to out, through
// stream_write, the IDAT chunks of every segment finished so far. Errors:
// zlib's (out of memory), a write error.
void pngdeflate_row(PngDeflate* d, const unsigned char* row, pm_file* out);

// Compresses what is left and writes every remaining IDAT chunk, the last
// with the stream's checksum. Errors: as pngdeflate_row.
void pngdeflate_finish(PngDeflate* d, pm_file* out);

// Sets how many worker threads later images start (2 by default; 0: all on
// the caller's thread). For tests: the output is the same bytes whatever it is.
void pngdeflate_setworkers(int workers);

// Stops the workers and frees everything, writing nothing; for any end of
// the image, finished or not.
void pngdeflate_free(PngDeflate* d);

#endif
