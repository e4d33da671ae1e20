// raster.h: the inner loops that turn raw raster bytes into pixels and back,
// and the reports of a bad raster, shared by the row readers and writers.
// Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_RASTER_H
#define INLAYER_IMAGELIB_RASTER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream.h"

// Reports a premature end of file in the row being read and ends the run.
[[noreturn]] void raster_prematureend(pm_file* file);

// Reports a sample above the maxval in the row being read and ends the run.
[[noreturn]] void raster_sampletoolarge(pm_file* file, unsigned value, int col, pnm_sample maxval);

// Refuses the first sample above maxval among the samples of a raw row of a
// graymap (channels 1) or pixmap (channels 3). A row without one costs one
// branch-free pass over its bytes.
void raster_checkbytes(pm_file* file, const unsigned char* bytes, int cols, int channels, pnm_sample maxval);

// One sample of BytesPerSample bytes, most significant first. The 16-bit
// form is a load and a byte swap, which compilers turn into vector shuffles.
template <int BytesPerSample>
inline pnm_sample raster_load(const unsigned char* p) {
    if (BytesPerSample == 1) return p[0];
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}

template <int BytesPerSample>
inline void raster_store(unsigned char* p, pnm_sample s) {
    if (BytesPerSample == 1) {
        p[0] = static_cast<unsigned char>(s);
        return;
    }
    std::uint16_t v = __builtin_bswap16(static_cast<std::uint16_t>(s));
    std::memcpy(p, &v, 2);
}

// Decodes cols pixels of a raw graymap or pixmap in one pass: the format is
// settled by the template arguments, so the loop holds no branch.
template <int Channels, int BytesPerSample>
inline void raster_decode(const unsigned char* bytes, pnm_pixel* row, int cols) {
    constexpr int step = Channels * BytesPerSample;
    for (int col = 0; col < cols; ++col) {
        const unsigned char* p = bytes + static_cast<std::size_t>(col) * step;
        if (Channels == 1) {
            pnm_sample v = raster_load<BytesPerSample>(p);
            row[col] = {v, v, v};
        } else {
            row[col] = {raster_load<BytesPerSample>(p), raster_load<BytesPerSample>(p + BytesPerSample),
                        raster_load<BytesPerSample>(p + 2 * BytesPerSample)};
        }
    }
}

// Encodes cols pixels the same way; a graymap takes each pixel's first sample.
template <int Channels, int BytesPerSample>
inline void raster_encode(const pnm_pixel* row, int cols, unsigned char* bytes) {
    constexpr int step = Channels * BytesPerSample;
    for (int col = 0; col < cols; ++col) {
        unsigned char* p = bytes + static_cast<std::size_t>(col) * step;
        raster_store<BytesPerSample>(p, row[col].r);
        if (Channels == 3) {
            raster_store<BytesPerSample>(p + BytesPerSample, row[col].g);
            raster_store<BytesPerSample>(p + 2 * BytesPerSample, row[col].b);
        }
    }
}

// Calls raster_decode or raster_encode with the arguments that fit a
// graymap (channels 1) or pixmap (channels 3) of the given maxval.
inline void raster_decodeany(const unsigned char* bytes, pnm_pixel* row, int cols, int channels,
                             pnm_sample maxval) {
    if (channels == 1)
        maxval < 256 ? raster_decode<1, 1>(bytes, row, cols) : raster_decode<1, 2>(bytes, row, cols);
    else
        maxval < 256 ? raster_decode<3, 1>(bytes, row, cols) : raster_decode<3, 2>(bytes, row, cols);
}

inline void raster_encodeany(const pnm_pixel* row, int cols, int channels, pnm_sample maxval,
                             unsigned char* bytes) {
    if (channels == 1)
        maxval < 256 ? raster_encode<1, 1>(row, cols, bytes) : raster_encode<1, 2>(row, cols, bytes);
    else
        maxval < 256 ? raster_encode<3, 1>(row, cols, bytes) : raster_encode<3, 2>(row, cols, bytes);
}

#endif
