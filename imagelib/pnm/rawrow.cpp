// rawrow.cpp: raw rows as bytes: read, written and copied without
// conversion, and converted only over the span a program changes.
#include "imagelib/core/buffers.h"
#include "imagelib/core/checked.h"
#include "imagelib/core/raster.h"

namespace {

int channelsOf(int format) { return pnm_formattype(format) == PNM_TYPE_PPM ? 3 : 1; }

void requireRaw(int format, const char* operation) {
    if (!pnm_formatisraw(format)) pm_error("%s needs a raw format", operation);
}

// Samples of a graymap or pixmap row can exceed the maxval only when it is
// not 255 or 65535, the largest value its one or two bytes hold.
bool needsCheck(pnm_sample maxval, int format) {
    return pnm_formattype(format) != PNM_TYPE_PBM && maxval != 255 && maxval != 65535;
}

}  // namespace

std::size_t pnm_rawrowbytes(int cols, pnm_sample maxval, int format) {
    const std::size_t columns = cols < 0 ? 0 : static_cast<std::size_t>(cols);
    if (pnm_formattype(format) == PNM_TYPE_PBM) return (columns + 7) / 8;
    std::size_t bytes;
    if (!checked_mul(columns, static_cast<std::size_t>(channelsOf(format) * (maxval < 256 ? 1 : 2)), &bytes))
        pm_error("out of memory: a row of %d pixels is too large", cols);
    return bytes;
}

void pnm_readrawrow(pm_file* file, unsigned char* bytes, int cols, pnm_sample maxval, int format) {
    requireRaw(format, "pnm_readrawrow");
    const std::size_t n = pnm_rawrowbytes(cols, maxval, format);
    if (stream_read(file, bytes, n) != n) raster_prematureend(file);
    if (needsCheck(maxval, format)) raster_checkbytes(file, bytes, cols, channelsOf(format), maxval);
    ++file->rowNext;
}

void pnm_readrawrows(pm_file* file, unsigned char* bytes, int cols, int count, pnm_sample maxval, int format) {
    requireRaw(format, "pnm_readrawrows");
    if (count <= 0) return;
    const std::size_t n = pnm_rawrowbytes(cols, maxval, format);
    std::size_t total;
    if (!checked_mul(n, static_cast<std::size_t>(count), &total))
        pm_error("out of memory: %d rows of %d pixels are too large", count, cols);
    const std::size_t got = stream_read(file, bytes, total);
    // The rows that arrived whole are checked first, as reading them one by
    // one would have found a bad sample before the end of the file.
    const std::size_t whole = n == 0 ? static_cast<std::size_t>(count) : got / n;
    for (std::size_t r = 0; r < whole; ++r) {
        if (needsCheck(maxval, format)) raster_checkbytes(file, bytes + r * n, cols, channelsOf(format), maxval);
        ++file->rowNext;
    }
    if (got != total) raster_prematureend(file);
}

void pnm_readrawrowbuffer(pm_file* file, pnm_bytebuffer* buffer, int cols, pnm_sample maxval, int format) {
    requireRaw(format, "pnm_readrawrowbuffer");
    buffer_gather(file, buffer, pnm_rawrowbytes(cols, maxval, format));
    if (needsCheck(maxval, format)) raster_checkbytes(file, buffer->bytes, cols, channelsOf(format), maxval);
    ++file->rowNext;
}

void pnm_writerawrow(pm_file* file, const unsigned char* bytes, int cols, pnm_sample maxval, int format) {
    requireRaw(format, "pnm_writerawrow");
    stream_write(file, bytes, pnm_rawrowbytes(cols, maxval, format));
}

void pnm_copyrawrows(pm_file* in, pm_file* out, int cols, int count, pnm_sample maxval, int format) {
    requireRaw(format, "pnm_copyrawrows");
    if (count <= 0 || cols <= 0) return;
    const std::size_t n = pnm_rawrowbytes(cols, maxval, format);
    if (needsCheck(maxval, format)) {
        // Every sample must be seen: row by row, from the read buffer or
        // through the scratch, which grows only as the bytes arrive.
        for (int r = 0; r < count; ++r) {
            const unsigned char* bytes = buffer_rawrow(in, n);
            raster_checkbytes(in, bytes, cols, channelsOf(format), maxval);
            ++in->rowNext;
            stream_write(out, bytes, n);
        }
        return;
    }
    std::size_t total;
    if (!checked_mul(n, static_cast<std::size_t>(count), &total))
        pm_error("out of memory: %d rows of %d pixels are too large", count, cols);
    const std::size_t done = stream_copy(in, out, total);
    if (done != total) {
        in->rowNext += static_cast<int>(done / n);
        raster_prematureend(in);
    }
    in->rowNext += count;
}

void pnm_decoderawspan(const unsigned char* bytes, int begin, int count, pnm_sample maxval, int format,
                       pnm_pixel* pixels) {
    if (count <= 0) return;
    const int channels = channelsOf(format);
    if (pnm_formattype(format) == PNM_TYPE_PBM) pm_error("pnm_decoderawspan needs a graymap or pixmap");
    const std::size_t offset = static_cast<std::size_t>(begin) * channels * (maxval < 256 ? 1 : 2);
    raster_decodeany(bytes + offset, pixels, count, channels, maxval);
}

void pnm_encoderawspan(const pnm_pixel* pixels, int begin, int count, pnm_sample maxval, int format,
                       unsigned char* bytes) {
    if (count <= 0) return;
    const int channels = channelsOf(format);
    if (pnm_formattype(format) == PNM_TYPE_PBM) pm_error("pnm_encoderawspan needs a graymap or pixmap");
    const std::size_t offset = static_cast<std::size_t>(begin) * channels * (maxval < 256 ? 1 : 2);
    raster_encodeany(pixels, count, channels, maxval, bytes + offset);
}
