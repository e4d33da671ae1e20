// buffers.h: growing a buffer as its data arrives, shared by the row readers
// and the raw-row operations. Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_BUFFERS_H
#define INLAYER_IMAGELIB_BUFFERS_H

#include <cstddef>

#include "imagelib/image.h"
#include "imagelib/pnm.h"

// Enlarges data, which has room for *capacityP elements of size bytes, to
// room for at least needed elements (needed <= limit): to twice its capacity,
// or to limit when that is smaller, or to needed when that is larger. Returns
// the memory, moved perhaps; its first *capacityP elements are kept, the rest
// are undefined. Doubling keeps the copying linear; the limit keeps a buffer
// from outgrowing the row it is for. Error: "out of memory", with data still
// owned by the caller.
void* buffer_grow(void* data, std::size_t* capacityP, std::size_t needed, std::size_t limit, std::size_t size);

// Room for the first needed pixels of a row of limit pixels.
inline void buffer_reserverow(pnm_rowbuffer* row, std::size_t needed, std::size_t limit) {
    if (needed > row->capacity)
        row->pixels =
            static_cast<pnm_pixel*>(buffer_grow(row->pixels, &row->capacity, needed, limit, sizeof(pnm_pixel)));
}

// Room for the first needed alpha samples of a row of limit samples.
inline void buffer_reservealpha(image_alphabuffer* alpha, std::size_t needed, std::size_t limit) {
    if (needed > alpha->capacity)
        alpha->samples = static_cast<pnm_sample*>(
            buffer_grow(alpha->samples, &alpha->capacity, needed, limit, sizeof(pnm_sample)));
}

// Reads the next n bytes of file into buffer->bytes[0..n-1], enlarging the
// buffer only ahead of the bytes that have arrived (by at most as many as
// have, or a first step of a mebibyte), so a file that ends early is refused
// with the premature-end message having cost what it held.
void buffer_gather(pm_file* file, pnm_bytebuffer* buffer, std::size_t n);

// The bytes of the next raw row, n of them: straight from the read buffer
// when the row lies whole in it, else gathered into the file's row scratch.
// Errors: a premature end of file.
const unsigned char* buffer_rawrow(pm_file* file, std::size_t n);

#endif
