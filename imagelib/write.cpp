// write.cpp: writing headers and encoding rows of every format.
#include <cstdio>
#include <cstring>

#include "raster.h"

namespace {

// Plain output lines stay within this many characters.
constexpr int PLAIN_LINE_LIMIT = 70;

// Pixels encoded per stretch of the write buffer.
constexpr int CHUNK_PIXELS = 16384;

// Header and row writers both resolve the format here, so a plain header is followed by plain rows
// only if both calls pass the same forceplain and the global setting stays the same between them.
int effectiveFormat(int format, int forceplain) {
    return forceplain || pm_plainforced() ? pnm_plainformat(format) : format;
}

void writeRawBitmapRow(pm_file* file, const pnm_pixel* row, int cols) {
    // Rounds up to whole bytes, so 10 columns take 2. The cast comes before the addition, so a
    // width near the int limit can't overflow.
    std::size_t n = (static_cast<std::size_t>(cols) + 7) / 8;
    // Counts bytes, not pixels, so each stretch starts on a byte boundary and no reservation
    // exceeds the stream buffer.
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
                // The leftmost pixel takes the highest bit: with 10 columns, a black pixel in
                // column 8 sets 0x80 in the second byte. Columns 10 to 15 fail the width test
                // before row is read.
                byte |= black << (7 - bit);
            }
            out[i] = static_cast<unsigned char>(byte);
        }
        stream_commit(file, len);
    }
}

void writeRawRow(pm_file* file, const pnm_pixel* row, int cols, pnm_sample maxval, int channels) {
    // A maxval of 255 still fits one byte per sample; 256 needs two, so an RGB pixel then takes 6
    // bytes.
    int bytesPerSample = maxval < 256 ? 1 : 2;
    std::size_t pixelBytes = static_cast<std::size_t>(channels * bytesPerSample);
    for (int start = 0; start < cols; start += CHUNK_PIXELS) {
        int n = cols - start < CHUNK_PIXELS ? cols - start : CHUNK_PIXELS;
        unsigned char* out = stream_reserve(file, pixelBytes * static_cast<std::size_t>(n));
        raster_encodeany(row + start, n, channels, maxval, out);
        stream_commit(file, pixelBytes * static_cast<std::size_t>(n));
    }
}

// Appends the decimal digits of v to out; returns the count.
int formatSample(pnm_sample v, char* out) {
    char digits[10];
    int n = 0;
    // The body runs once even for 0, which gives "0". Digits come out lowest first (120 yields 0,
    // 2, 1), hence the reversed copy below. No terminator is added, so callers must use the
    // returned count.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

void writePlainRow(pm_file* file, const pnm_pixel* row, int cols, int channels, bool bitmap) {
    // Each sample takes at most 5 digits and one separator.
    constexpr std::size_t MAX_SAMPLE_CHARS = 6;
    // Carried across chunks, so line breaks fall in the same places wherever a chunk ends.
    int line = 0;
    for (int start = 0; start < cols; start += CHUNK_PIXELS) {
        int n = cols - start < CHUNK_PIXELS ? cols - start : CHUNK_PIXELS;
        // Reserves the worst case for three channels, which holds for samples up to 99999; the
        // commit passes on only what was written.
        char* out = reinterpret_cast<char*>(
            stream_reserve(file, MAX_SAMPLE_CHARS * 3 * static_cast<std::size_t>(n) + 1));
        char* p = out;
        for (int col = start; col < start + n; ++col) {
            const pnm_sample s[3] = {row[col].r, row[col].g, row[col].b};
            for (int k = 0; k < channels; ++k) {
                if (bitmap) {
                    // Tested before a digit is added, so a row of exactly 70 pixels gets no empty
                    // line after it.
                    if (line == PLAIN_LINE_LIMIT) {
                        *p++ = '\n';
                        line = 0;
                    }
                    *p++ = s[k] == 0 ? '1' : '0';
                    ++line;
                    continue;
                }
                char digits[10];
                int len = formatSample(s[k], digits);
                // Counts the separator too: at 66 characters a 3-digit sample still fits (70), at
                // 67 it wraps.
                if (line > 0 && line + 1 + len > PLAIN_LINE_LIMIT) {
                    *p++ = '\n';
                    line = 0;
                } else if (line > 0) {
                    *p++ = ' ';
                    ++line;
                }
                std::memcpy(p, digits, static_cast<std::size_t>(len));
                p += len;
                line += len;
            }
        }
        stream_commit(file, static_cast<std::size_t>(p - out));
    }
    // Ends the row, so the next call can start counting from zero.
    stream_write(file, "\n", 1);
}

}  // namespace

void pnm_writepnminit(pm_file* file, int cols, int rows, pnm_sample maxval, int format, int forceplain) {
    format = effectiveFormat(format, forceplain);
    // Indexed by type, then plain or raw, so the order must match the values pnm_formattype
    // returns.
    static const char magic[4][2] = {{'0', '0'}, {'1', '4'}, {'2', '5'}, {'3', '6'}};
    char header[64];
    int type = pnm_formattype(format);
    char m = magic[type][pnm_formatisraw(format) ? 1 : 0];
    // A bitmap header has no maxval line.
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
        writePlainRow(file, row, cols, channels, type == PNM_TYPE_PBM);
    }
}
