// read.cpp: parsing headers and decoding rows of every format, and reading
// whole images.
#include <initializer_list>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagelib/core/array.h"
#include "imagelib/core/buffers.h"
#include "imagelib/core/checked.h"
#include "imagelib/core/raster.h"

namespace {

// Space, or tab, line feed, vertical tab, form feed and carriage return,
// which are 9 to 13.
inline bool isWhitespace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips a comment whose "#" has been taken, through its line break.
void skipComment(pm_file* file) {
    for (;;) {
        int c = stream_getc(file);
        if (c < 0 || c == '\n' || c == '\r') return;
    }
}

// Skips whitespace and comments; returns the next byte (taken) or -1.
int nextToken(pm_file* file) {
    for (;;) {
        int c = stream_getc(file);
        if (c == '#')
            skipComment(file);
        else if (!isWhitespace(c))
            return c;
    }
}

// Reads one unsigned decimal header field that must fit a signed 32-bit
// integer; leaves the byte after it untaken.
int readHeaderField(pm_file* file, const char* what) {
    int c = nextToken(file);
    if (c < 0) pm_error("%s: premature end of file in the header, reading the %s", file->name.c_str(), what);
    if (c < '0' || c > '9') pm_error("%s: the %s in the header is not a number", file->name.c_str(), what);
    long long value = c - '0';
    for (;;) {
        c = stream_peek(file);
        if (c < '0' || c > '9') break;
        stream_getc(file);
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            pm_error("%s: the %s in the header is too large (the limit is %d)", file->name.c_str(), what, INT_MAX);
    }
    if (c >= 0 && !isWhitespace(c) && c != '#')
        pm_error("%s: the %s in the header is not a number", file->name.c_str(), what);
    return static_cast<int>(value);
}

// Takes the single whitespace character that ends a raw header. A comment
// there ends with its line break.
void endRawHeader(pm_file* file) {
    int c = stream_getc(file);
    if (c == '#') skipComment(file);
}

// The row is read into a row buffer that grows, when it may, only as far as
// the pixels whose data has arrived: a header may claim a width far beyond
// what the file holds, and memory must follow the data, not the claim. A
// caller's row of the full width is a buffer that never needs to grow.

void readRawBitmapRow(pm_file* file, pnm_rowbuffer* buffer, int cols) {
    const unsigned char* bytes = buffer_rawrow(file, (static_cast<std::size_t>(cols) + 7) / 8);
    buffer_reserverow(buffer, static_cast<std::size_t>(cols), static_cast<std::size_t>(cols));
    pnm_pixel* row = buffer->pixels;
    for (int col = 0; col < cols; ++col) {
        // A set bit is black, sample 0.
        pnm_sample white = ((bytes[col >> 3] >> (7 - (col & 7))) & 1) ^ 1;
        row[col] = {white, white, white};
    }
}

void readRawRow(pm_file* file, pnm_rowbuffer* buffer, int cols, pnm_sample maxval, int channels) {
    int bytesPerSample = maxval < 256 ? 1 : 2;
    std::size_t n = static_cast<std::size_t>(cols) * channels * bytesPerSample;
    const unsigned char* bytes = buffer_rawrow(file, n);
    if (maxval != 255 && maxval != 65535) raster_checkbytes(file, bytes, cols, channels, maxval);
    buffer_reserverow(buffer, static_cast<std::size_t>(cols), static_cast<std::size_t>(cols));
    raster_decodeany(bytes, buffer->pixels, cols, channels, maxval);
}

// expected names what may stand there: "a digit", or "0 or 1" in a bitmap.
[[noreturn]] void badCharacter(pm_file* file, int c, int col, const char* expected) {
    if (c >= 0x20 && c < 0x7f)
        pm_error("%s: unexpected character '%c' in row %d, column %d (expected %s)",
                 file->name.c_str(), c, file->rowNext + 1, col + 1, expected);
    pm_error("%s: unexpected byte 0x%02x in row %d, column %d (expected %s)",
             file->name.c_str(), c, file->rowNext + 1, col + 1, expected);
}

// A plain row is read this many pixels at a time: the row buffer grows a
// stretch at a time, and the scratch of samples stays small however wide a
// header claims the image is.
constexpr int PLAIN_CHUNK_PIXELS = 1 << 14;

void readPlainBitmapRow(pm_file* file, pnm_rowbuffer* buffer, int cols) {
    // Stepping by the count taken keeps start from overflowing near the
    // signed 32-bit limit.
    for (int start = 0, count = 0; start < cols; start += count) {
        count = cols - start < PLAIN_CHUNK_PIXELS ? cols - start : PLAIN_CHUNK_PIXELS;
        buffer_reserverow(buffer, static_cast<std::size_t>(start) + count, static_cast<std::size_t>(cols));
        pnm_pixel* row = buffer->pixels;
        for (int col = start; col < start + count; ++col) {
            int c = nextToken(file);
            if (c < 0) raster_prematureend(file);
            if (c != '0' && c != '1') badCharacter(file, c, col, "0 or 1");
            pnm_sample white = c == '0';
            row[col] = {white, white, white};
        }
    }
}

// The value of the first len (1 to 7) decimal digits of the eight bytes in
// x, first byte lowest, in a few multiplications instead of a loop: the
// digits are moved to the top, so the bytes shifted in below count as leading
// zeros, then added up pairwise (tens, hundreds, ten thousands).
inline unsigned swarDigits(std::uint64_t x, int len) {
    std::uint64_t v = (x - 0x3030303030303030ULL) << (8 * (8 - len));
    v = (v & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
    v = (v & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
    v = (v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
    return static_cast<unsigned>(v);
}

// Bit i of *digitsP and *spacesP tells whether byte i of the 64 at p is a
// decimal digit or whitespace: four compares of 16 bytes with SSE2, byte by
// byte elsewhere.
inline void classify64(const unsigned char* p, std::uint64_t* digitsP, std::uint64_t* spacesP) {
#if defined(__SSE2__)
    const __m128i belowZero = _mm_set1_epi8('0' - 1), aboveNine = _mm_set1_epi8('9' + 1);
    const __m128i space = _mm_set1_epi8(' '), belowTab = _mm_set1_epi8('\t' - 1), aboveReturn = _mm_set1_epi8('\r' + 1);
    std::uint64_t digits = 0, spaces = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        // Signed compares: bytes from 0x80 on are negative, neither digit nor space.
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, belowZero), _mm_cmpgt_epi8(aboveNine, v));
        const __m128i white = _mm_or_si128(_mm_cmpeq_epi8(v, space),
                                           _mm_and_si128(_mm_cmpgt_epi8(v, belowTab), _mm_cmpgt_epi8(aboveReturn, v)));
        digits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digit))) << (16 * i);
        spaces |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(white))) << (16 * i);
    }
    *digitsP = digits;
    *spacesP = spaces;
#else
    std::uint64_t digits = 0, spaces = 0;
    for (int i = 0; i < 64; ++i) {
        digits |= static_cast<std::uint64_t>(p[i] >= '0' && p[i] <= '9') << i;
        spaces |= static_cast<std::uint64_t>(isWhitespace(p[i])) << i;
    }
    *digitsP = digits;
    *spacesP = spaces;
#endif
}

// Parses up to n samples straight out of the read buffer into out, 64 bytes
// at a time: the bytes are classified at once, and the numbers found between
// the separators are converted independently of each other, so no sample
// waits for the one before it. Stops, having taken the whitespace before it
// at most, at the first sample the careful path must decide: after a comment
// or a byte that is an error, one of eight digits or more, one above maxval,
// or one near the end of the buffered bytes. Returns the count parsed.
std::size_t parseBufferedSamples(pm_file* file, pnm_sample maxval, pnm_sample* out, std::size_t n) {
    const unsigned char* const start = file->buffer.get();
    const unsigned char* const end = start + file->end;
    const unsigned char* p = start + file->pos;
    std::size_t count = 0;
    // Each number is loaded as eight bytes, up to seven past the window.
    while (count < n && end - p >= 64 + 8) {
        std::uint64_t digits, spaces;
        classify64(p, &digits, &spaces);
        const std::uint64_t bad = ~(digits | spaces);
        // Only the bytes before the first bad one can be taken.
        const int limit = bad ? __builtin_ctzll(bad) : 64;
        const std::uint64_t usable = limit == 64 ? ~0ULL : (1ULL << limit) - 1;
        const std::uint64_t d = digits & usable;
        std::uint64_t starts = d & ~(d << 1);
        // A number ends where the next byte, whitespace, is usable too.
        std::uint64_t ends = d & ~(d >> 1) & (usable >> 1);
        int stop = -1;  // where a number starts that this pass leaves alone
        while (starts) {
            const int s = __builtin_ctzll(starts);
            if (!ends || count == n) {
                stop = s;
                break;
            }
            const int len = __builtin_ctzll(ends) - s + 1;
            std::uint64_t x;
            std::memcpy(&x, p + s, 8);
            if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap64(x);
            const unsigned value = len < 8 ? swarDigits(x, len) : 0;
            if (len >= 8 || value > maxval) {
                stop = s;
                break;
            }
            out[count++] = value;
            starts &= starts - 1;
            ends &= ends - 1;
        }
        if (stop >= 0) {
            p += stop;
            // Unless the number merely runs past the window, the careful
            // path takes it from here.
            if (ends || count == n || stop == 0) break;
            continue;
        }
        if (limit < 64) {
            // Every number before the bad byte is taken; whitespace may
            // remain, which the careful path skips.
            p += limit;
            break;
        }
        p += 64;
    }
    file->pos = static_cast<std::size_t>(p - start);
    return count;
}

// Reports a number too long for any maxval, quoting all its digits: those
// read so far and the rest of them.
[[noreturn]] void longSampleTooLarge(pm_file* file, std::string digits, int col, pnm_sample maxval) {
    int c;
    while ((c = stream_peek(file)) >= '0' && c <= '9') digits += static_cast<char>(stream_getc(file));
    if (c >= 0 && !isWhitespace(c) && c != '#') badCharacter(file, c, col, "a digit");
    pm_error("%s: sample value %s in row %d, column %d is greater than the maxval %u", file->name.c_str(),
             digits.c_str(), file->rowNext + 1, col + 1, maxval);
}

// One sample the careful way, a byte at a time, with every error reported.
__attribute__((noinline)) pnm_sample readPlainSampleSlowly(pm_file* file, int col, pnm_sample maxval) {
    int c = nextToken(file);
    if (c < 0) raster_prematureend(file);
    if (c < '0' || c > '9') badCharacter(file, c, col, "a digit");
    unsigned value = static_cast<unsigned>(c - '0');
    for (;;) {
        c = stream_peek(file);
        if (c < '0' || c > '9') break;
        stream_getc(file);
        // Past any maxval the number is an error; it is kept exact for the
        // message without overflowing.
        if (value > PNM_MAXMAXVAL) longSampleTooLarge(file, std::to_string(value) + static_cast<char>(c), col, maxval);
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (c >= 0 && !isWhitespace(c) && c != '#') badCharacter(file, c, col, "a digit");
    if (value > maxval) raster_sampletoolarge(file, value, col, maxval);
    return value;
}

// Most samples are parsed straight out of the buffer into the row's scratch;
// one that is not (at the end of the buffered bytes, after a comment, or at
// an error) is read the careful way, which refills the buffer or reports the
// error.
void readPlainRow(pm_file* file, pnm_rowbuffer* buffer, int cols, pnm_sample maxval, int channels) {
    const std::size_t chunkSamples = static_cast<std::size_t>(PLAIN_CHUNK_PIXELS) * channels;
    if (file->rowSamples.size() < chunkSamples) file->rowSamples.resize(chunkSamples);
    pnm_sample* samples = file->rowSamples.data();
    // Stepping by the count taken keeps start from overflowing near the
    // signed 32-bit limit.
    for (int start = 0, count = 0; start < cols; start += count) {
        count = cols - start < PLAIN_CHUNK_PIXELS ? cols - start : PLAIN_CHUNK_PIXELS;
        const std::size_t n = static_cast<std::size_t>(count) * channels;
        std::size_t k = 0;
        for (;;) {
            k += parseBufferedSamples(file, maxval, samples + k, n - k);
            if (k == n) break;
            samples[k] = readPlainSampleSlowly(file, start + static_cast<int>(k / channels), maxval);
            ++k;
        }
        buffer_reserverow(buffer, static_cast<std::size_t>(start) + count, static_cast<std::size_t>(cols));
        pnm_pixel* out = buffer->pixels + start;
        if (channels == 1) {
            for (int col = 0; col < count; ++col) out[col] = {samples[col], samples[col], samples[col]};
        } else {
            for (int col = 0; col < count; ++col)
                out[col] = {samples[3 * col], samples[3 * col + 1], samples[3 * col + 2]};
        }
    }
}

void readAnyRow(pm_file* file, pnm_rowbuffer* buffer, int cols, pnm_sample maxval, int format) {
    int channels = pnm_formattype(format) == PNM_TYPE_PPM ? 3 : 1;
    if (pnm_formattype(format) == PNM_TYPE_PBM) {
        if (pnm_formatisraw(format))
            readRawBitmapRow(file, buffer, cols);
        else
            readPlainBitmapRow(file, buffer, cols);
    } else if (pnm_formatisraw(format)) {
        readRawRow(file, buffer, cols, maxval, channels);
    } else {
        readPlainRow(file, buffer, cols, maxval, channels);
    }
    ++file->rowNext;
}

struct RowBufferReleaser {
    void operator()(pnm_rowbuffer* buffer) const { pnm_freerowbuffer(buffer); }
};

}  // namespace

void raster_prematureend(pm_file* file) {
    pm_error("%s: premature end of file in row %d of %d", file->name.c_str(), file->rowNext + 1,
             file->rowsTotal);
}

void raster_sampletoolarge(pm_file* file, unsigned value, int col, pnm_sample maxval) {
    pm_error("%s: sample value %u in row %d, column %d is greater than the maxval %u",
             file->name.c_str(), value, file->rowNext + 1, col + 1, maxval);
}

namespace {

// The largest of count samples: a reduction without branches, so that it
// runs as vector code over the whole row.
template <int BytesPerSample>
pnm_sample largestSample(const unsigned char* bytes, std::size_t count) {
    pnm_sample largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        pnm_sample v = raster_load<BytesPerSample>(bytes + i * BytesPerSample);
        largest = v > largest ? v : largest;
    }
    return largest;
}

}  // namespace

void raster_checkbytes(pm_file* file, const unsigned char* bytes, int cols, int channels, pnm_sample maxval) {
    const std::size_t count = static_cast<std::size_t>(cols) * channels;
    const int bytesPerSample = maxval < 256 ? 1 : 2;
    pnm_sample largest = bytesPerSample == 1 ? largestSample<1>(bytes, count) : largestSample<2>(bytes, count);
    if (largest <= maxval) return;
    for (std::size_t i = 0; i < count; ++i) {
        pnm_sample v = bytesPerSample == 1 ? raster_load<1>(bytes + i) : raster_load<2>(bytes + 2 * i);
        if (v > maxval) raster_sampletoolarge(file, v, static_cast<int>(i / channels), maxval);
    }
}

void pnm_readpnminit(pm_file* file, int* colsP, int* rowsP, pnm_sample* maxvalP, int* formatP) {
    // Whitespace may stand between two images of one stream: a plain raster
    // usually ends with a line break.
    int c1 = stream_getc(file);
    while (isWhitespace(c1)) c1 = stream_getc(file);
    if (c1 < 0) pm_error("%s: premature end of file: there is no image", file->name.c_str());
    int c2 = stream_getc(file);
    if (c1 != 'P' || c2 < '1' || c2 > '6')
        pm_error("%s: bad magic number: not a PBM, PGM or PPM image", file->name.c_str());
    static const int formats[] = {PNM_FORMAT_PBM_PLAIN, PNM_FORMAT_PGM_PLAIN, PNM_FORMAT_PPM_PLAIN,
                                  PNM_FORMAT_PBM_RAW,   PNM_FORMAT_PGM_RAW,   PNM_FORMAT_PPM_RAW};
    int format = formats[c2 - '1'];
    int cols = readHeaderField(file, "width");
    int rows = readHeaderField(file, "height");
    pnm_sample maxval = 1;
    if (pnm_formattype(format) != PNM_TYPE_PBM) {
        int m = readHeaderField(file, "maxval");
        if (m == 0) pm_error("%s: the maxval is 0; it must be 1 to %u", file->name.c_str(), PNM_MAXMAXVAL);
        if (static_cast<unsigned>(m) > PNM_MAXMAXVAL)
            pm_error("%s: the maxval %d is too large; it must be 1 to %u", file->name.c_str(), m, PNM_MAXMAXVAL);
        maxval = static_cast<pnm_sample>(m);
    }
    if (pnm_formatisraw(format)) endRawHeader(file);
    file->rowsTotal = rows;
    file->rowNext = 0;
    *colsP = cols;
    *rowsP = rows;
    *maxvalP = maxval;
    *formatP = format;
}

void pnm_readpnmrow(pm_file* file, pnm_pixel* row, int cols, pnm_sample maxval, int format) {
    pnm_rowbuffer whole = {row, cols < 0 ? 0 : static_cast<std::size_t>(cols)};
    readAnyRow(file, &whole, cols, maxval, format);
}

void pnm_readrowbuffer(pm_file* file, pnm_rowbuffer* buffer, int cols, pnm_sample maxval, int format) {
    readAnyRow(file, buffer, cols, maxval, format);
}

// A whole image is read a row at a time into the array's blocks. Its first
// row goes through a growing buffer first: until a row has been read, the
// width is only a claim. After it, a row of that width is backed by data and
// may be taken whole before it is read.
pnm_pixel** pnm_readpnm(pm_file* file, int* colsP, int* rowsP, pnm_sample* maxvalP, int* formatP) {
    int cols, rows, format;
    pnm_sample maxval;
    pnm_readpnminit(file, &cols, &rows, &maxval, &format);
    // An image without columns has no raster; its array holds no rows.
    const int stored = cols == 0 ? 0 : rows;
    std::unique_ptr<ImageArray, ImageArrayReleaser> image(array_create(static_cast<std::size_t>(stored)));
    if (stored > 0) {
        pnm_rowbuffer first = {};
        std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> held(&first);
        readAnyRow(file, &first, cols, maxval, format);
        std::memcpy(array_addrowof<pnm_pixel>(image.get(), 0, cols), first.pixels,
                    static_cast<std::size_t>(cols) * sizeof(pnm_pixel));
    }
    for (int r = 1; r < stored; ++r)
        pnm_readpnmrow(file, array_addrowof<pnm_pixel>(image.get(), r, cols), cols, maxval, format);
    *colsP = cols;
    *rowsP = rows;
    *maxvalP = maxval;
    *formatP = format;
    return reinterpret_cast<pnm_pixel**>(array_table(image.release()));
}

pnm_sample** pgm_readpgm(pm_file* file, int* colsP, int* rowsP, pnm_sample* maxvalP) {
    int cols, rows, format;
    pnm_sample maxval;
    pnm_readpnminit(file, &cols, &rows, &maxval, &format);
    if (pnm_formattype(format) == PNM_TYPE_PPM)
        pm_error("%s: a graymap or bitmap is needed here, but this is a pixmap", file->name.c_str());
    const int stored = cols == 0 ? 0 : rows;
    std::unique_ptr<ImageArray, ImageArrayReleaser> image(array_create(static_cast<std::size_t>(stored)));
    pnm_rowbuffer pixels = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> held(&pixels);
    for (int r = 0; r < stored; ++r) {
        readAnyRow(file, &pixels, cols, maxval, format);
        pnm_sample* row = array_addrowof<pnm_sample>(image.get(), r, cols);
        for (int col = 0; col < cols; ++col) row[col] = pixels.pixels[col].r;
    }
    *colsP = cols;
    *rowsP = rows;
    *maxvalP = maxval;
    return reinterpret_cast<pnm_sample**>(array_table(image.release()));
}

void pnm_nextimage(pm_file* file, bool* eofP) {
    // Only whitespace may end a stream: a comment or anything else here is
    // the start of a header that the next pnm_readpnminit judges.
    int c = stream_peek(file);
    while (isWhitespace(c)) {
        stream_getc(file);
        c = stream_peek(file);
    }
    *eofP = c < 0;
}
