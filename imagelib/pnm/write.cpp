// write.cpp: writing headers and encoding rows of every format.
#include <cstdio>
#include <cstring>

#include "imagelib/core/raster.h"

namespace {

// Plain output lines stay within this many characters.
constexpr int PLAIN_LINE_LIMIT = 70;

// Pixels encoded per stretch of the write buffer. Loops step by the stretch
// actually encoded, so that the column index never passes the width: stepping
// by this constant would overflow for a width near the signed 32-bit limit.
constexpr int CHUNK_PIXELS = 16384;

int effectiveFormat(int format, int forceplain) {
    return forceplain || pm_plainforced() ? pnm_plainformat(format) : format;
}

void writeRawBitmapRow(pm_file* file, const pnm_pixel* row, int cols) {
    std::size_t n = (static_cast<std::size_t>(cols) + 7) / 8;
    for (std::size_t start = 0; start < n; start += STREAM_BUFFER_SIZE) {
        std::size_t len = n - start < STREAM_BUFFER_SIZE ? n - start : STREAM_BUFFER_SIZE;
        unsigned char* out = stream_reserve(file, len);
        for (std::size_t i = 0; i < len; ++i) {
            std::size_t first = (start + i) * 8;
            unsigned byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                std::size_t col = first + static_cast<std::size_t>(bit);
                // Black (sample 0) is a set bit; padding bits stay clear.
                unsigned black = col < static_cast<std::size_t>(cols) && row[col].r == 0;
                byte |= black << (7 - bit);
            }
            out[i] = static_cast<unsigned char>(byte);
        }
        stream_commit(file, len);
    }
}

void writeRawRow(pm_file* file, const pnm_pixel* row, int cols, pnm_sample maxval, int channels) {
    int bytesPerSample = maxval < 256 ? 1 : 2;
    std::size_t pixelBytes = static_cast<std::size_t>(channels * bytesPerSample);
    for (int start = 0, n = 0; start < cols; start += n) {
        n = cols - start < CHUNK_PIXELS ? cols - start : CHUNK_PIXELS;
        unsigned char* out = stream_reserve(file, pixelBytes * static_cast<std::size_t>(n));
        raster_encodeany(row + start, n, channels, maxval, out);
        stream_commit(file, pixelBytes * static_cast<std::size_t>(n));
    }
}

// The number of decimal digits of v.
inline int digitCount(pnm_sample v) {
    if (v < 10) return 1;
    if (v < 100) return 2;
    if (v < 1000) return 3;
    if (v < 10000) return 4;
    int n = 5;
    for (v /= 100000; v; v /= 10) ++n;
    return n;
}

// Writes the n decimal digits of v at out, last digit first.
inline void formatSample(pnm_sample v, int n, char* out) {
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out[0] = static_cast<char>('0' + v);
}

void writePlainBitmapRow(pm_file* file, const pnm_pixel* row, int cols) {
    int line = 0;
    for (int start = 0; start < cols; start += CHUNK_PIXELS) {
        int n = cols - start < CHUNK_PIXELS ? cols - start : CHUNK_PIXELS;
        // A character a pixel and at most one line break for every 70.
        char* out = reinterpret_cast<char*>(stream_reserve(file, 2 * static_cast<std::size_t>(n)));
        char* p = out;
        for (int col = start; col < start + n; ++col) {
            if (line == PLAIN_LINE_LIMIT) {
                *p++ = '\n';
                line = 0;
            }
            *p++ = row[col].r == 0 ? '1' : '0';
            ++line;
        }
        stream_commit(file, static_cast<std::size_t>(p - out));
    }
    stream_write(file, "\n", 1);
}

// One plain sample and the separator before it: a space, or a line break
// where the sample would pass the line limit.
inline char* putPlainSample(char* p, pnm_sample v, int* line) {
    const int len = digitCount(v);
    if (*line > 0) {
        if (*line + 1 + len > PLAIN_LINE_LIMIT) {
            *p++ = '\n';
            *line = 0;
        } else {
            *p++ = ' ';
            ++*line;
        }
    }
    formatSample(v, len, p);
    *line += len;
    return p + len;
}

void writePlainRow(pm_file* file, const pnm_pixel* row, int cols, int channels) {
    // Each sample takes at most 10 digits and one separator.
    constexpr std::size_t MAX_SAMPLE_CHARS = 11;
    int line = 0;
    for (int start = 0, n = 0; start < cols; start += n) {
        n = cols - start < CHUNK_PIXELS ? cols - start : CHUNK_PIXELS;
        char* out = reinterpret_cast<char*>(
            stream_reserve(file, MAX_SAMPLE_CHARS * 3 * static_cast<std::size_t>(n)));
        char* p = out;
        if (channels == 1) {
            for (int col = start; col < start + n; ++col) p = putPlainSample(p, row[col].r, &line);
        } else {
            for (int col = start; col < start + n; ++col) {
                p = putPlainSample(p, row[col].r, &line);
                p = putPlainSample(p, row[col].g, &line);
                p = putPlainSample(p, row[col].b, &line);
            }
        }
        stream_commit(file, static_cast<std::size_t>(p - out));
    }
    stream_write(file, "\n", 1);
}

}  // namespace

void pnm_writepnminit(pm_file* file, int cols, int rows, pnm_sample maxval, int format, int forceplain) {
    format = effectiveFormat(format, forceplain);
    static const char magic[4][2] = {{'0', '0'}, {'1', '4'}, {'2', '5'}, {'3', '6'}};
    char header[64];
    int type = pnm_formattype(format);
    char m = magic[type][pnm_formatisraw(format) ? 1 : 0];
    int n = type == PNM_TYPE_PBM ? std::snprintf(header, sizeof header, "P%c\n%d %d\n", m, cols, rows)
                                 : std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", m, cols, rows, maxval);
    stream_write(file, header, static_cast<std::size_t>(n));
}

void pnm_writepnmrow(pm_file* file, const pnm_pixel* row, int cols, pnm_sample maxval, int format,
                     int forceplain) {
    format = effectiveFormat(format, forceplain);
    int type = pnm_formattype(format);
    int channels = type == PNM_TYPE_PPM ? 3 : 1;
    if (pnm_formatisraw(format)) {
        if (type == PNM_TYPE_PBM)
            writeRawBitmapRow(file, row, cols);
        else
            writeRawRow(file, row, cols, maxval, channels);
    } else {
        if (type == PNM_TYPE_PBM)
            writePlainBitmapRow(file, row, cols);
        else
            writePlainRow(file, row, cols, channels);
    }
}
