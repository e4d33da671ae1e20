// buffers.cpp: row buffers and raw-row scratch that grow with the data read,
// never with the size a header claims.
#include "buffers.h"

#include <cstdlib>

#include "checked.h"
#include "raster.h"

namespace {

// The first step by which the bytes of a row run ahead of the data: large
// enough that a real row takes few steps, small next to any memory limit.
constexpr std::size_t GATHER_FIRST_STEP = 1 << 20;

}  // namespace

void* buffer_grow(void* data, std::size_t* capacityP, std::size_t needed, std::size_t limit, std::size_t size) {
    std::size_t capacity = *capacityP > limit / 2 ? limit : 2 * *capacityP;
    if (capacity < needed) capacity = needed;
    std::size_t bytes;
    if (!checked_mul(capacity, size, &bytes))
        pm_error("out of memory: a buffer of %zu elements of %zu bytes is too large", capacity, size);
    void* grown = std::realloc(data, bytes);
    if (!grown) pm_error("out of memory");
    *capacityP = capacity;
    return grown;
}

void buffer_gather(pm_file* file, pnm_bytebuffer* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const std::size_t ahead = got > GATHER_FIRST_STEP ? got : GATHER_FIRST_STEP;
        const std::size_t want = n - got > ahead ? got + ahead : n;
        if (want > buffer->capacity)
            buffer->bytes = static_cast<unsigned char*>(buffer_grow(buffer->bytes, &buffer->capacity, want, n, 1));
        got += stream_read(file, buffer->bytes + got, want - got);
        if (got < want) raster_prematureend(file);
    }
}

const unsigned char* buffer_rawrow(pm_file* file, std::size_t n) {
    if (file->end - file->pos >= n) {
        const unsigned char* bytes = file->buffer.get() + file->pos;
        file->pos += n;
        return bytes;
    }
    buffer_gather(file, &file->rowBytes, n);
    return file->rowBytes.bytes;
}

void pnm_growrowbuffer(pnm_rowbuffer* buffer, std::size_t count) { buffer_reserverow(buffer, count, count); }

void pnm_freerowbuffer(pnm_rowbuffer* buffer) {
    std::free(buffer->pixels);
    *buffer = {};
}

void pnm_freebytebuffer(pnm_bytebuffer* buffer) {
    std::free(buffer->bytes);
    *buffer = {};
}
