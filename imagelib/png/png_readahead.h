// png_readahead.h: the image data of a large PNG read on a thread of its
// own, a few scanlines ahead of the rows handed over. Internal: not part of
// the public interface.
//
// Inflating the image data is most of the time of reading a PNG, and the
// caller's thread has its own work on each row (unfiltering, compositing,
// encoding the output). So the thread takes the chunks, checks their CRCs
// and inflates scanline after scanline into a ring of slots, exactly as the
// caller's thread would have, with the same calls and in the same order;
// the caller takes each scanline from its slot. The bytes, and every check
// and its message, are the same as reading on the caller's thread: a fault
// the thread meets is kept with the scanline it was reading and reported
// when the caller asks for that scanline, in the words and with the row the
// caller's thread would have used, and nothing is reported earlier.
#ifndef INLAYER_IMAGELIB_PNG_READAHEAD_H
#define INLAYER_IMAGELIB_PNG_READAHEAD_H

#include <cstddef>

#include "png_chunks.h"
#include "png_idat.h"

struct PngReadAhead;

// Starts reading rows scanlines of scanlineBytes bytes each (the filter
// byte included) from idat, whose chunks come from src, then finishing the
// image data (pngidat_finish) with the last one. Until pngreadahead_free
// the caller leaves idat, src and the file alone. Returns null when no
// thread can be started: the caller then reads on its own thread.
PngReadAhead* pngreadahead_start(PngIdat* idat, PngSource* src, std::size_t scanlineBytes, int rows);

// The next scanline, valid until the next call. Ends the run, as the
// caller's thread would have, when reading it failed.
const unsigned char* pngreadahead_next(PngReadAhead* a);

// Once the caller has taken the scanlines it wants (all of them, as a
// rule): stops the thread and waits for it; ends the run with its failure
// if it had one, the scanline it failed on not taken (a fault beyond the
// rows the caller took is still a fault of the file); releases everything.
void pngreadahead_end(PngReadAhead* a);

// Stops the thread where it is and waits for it, then releases everything.
// After that the caller's thread may read the file again.
void pngreadahead_free(PngReadAhead* a);

#endif
