// read.cpp: parsing headers and decoding rows of every format, and reading
// whole images.
#include <initializer_list>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "checked.h"
#include "stream.h"

namespace {

bool isWhitespace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

[[noreturn]] void prematureEnd(pm_file* file) {
    pm_error("%s: premature end of file in row %d of %d", file->name.c_str(), file->rowNext + 1,
             file->rowsTotal);
}

[[noreturn]] void sampleTooLarge(pm_file* file, unsigned value, int col, pnm_sample maxval) {
    pm_error("%s: sample value %u in row %d, column %d is greater than the maxval %u",
             file->name.c_str(), value, file->rowNext + 1, col + 1, maxval);
}

// The row scratch's first step of growth; after it, it at most doubles.
constexpr std::size_t RASTER_CHUNK = 1 << 16;

// Fills the row scratch with exactly n raster bytes. A row's size comes from
// the header, so the scratch grows only as the bytes arrive (to at most twice
// what was read): a tiny file that claims a huge width fails at its end of
// data instead of first allocating what its header claims.
const unsigned char* readRasterBytes(pm_file* file, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        std::size_t step = have < RASTER_CHUNK ? RASTER_CHUNK : have;
        std::size_t want = n - have < step ? n - have : step;
        if (file->rowBytes.size() < have + want) file->rowBytes.resize(have + want);
        if (stream_read(file, file->rowBytes.data() + have, want) != want) prematureEnd(file);
        have += want;
    }
    return file->rowBytes.data();
}

void readRawBitmapRow(pm_file* file, pnm_pixel* row, int cols) {
    const unsigned char* bytes = readRasterBytes(file, (static_cast<std::size_t>(cols) + 7) / 8);
    for (int col = 0; col < cols; ++col) {
        // A set bit is black, sample 0.
        pnm_sample white = ((bytes[col >> 3] >> (7 - (col & 7))) & 1) ^ 1;
        row[col] = {white, white, white};
    }
}

// Finds the first sample above maxval in a decoded row and reports it.
void checkRow(pm_file* file, const pnm_pixel* row, int cols, pnm_sample maxval) {
    pnm_sample largest = 0;
    for (int col = 0; col < cols; ++col) {
        pnm_sample m = row[col].r | row[col].g | row[col].b;
        largest = m > largest ? m : largest;
    }
    if (largest <= maxval) return;
    for (int col = 0; col < cols; ++col)
        for (pnm_sample v : {row[col].r, row[col].g, row[col].b})
            if (v > maxval) sampleTooLarge(file, v, col, maxval);
}

template <int Channels, int BytesPerSample>
void decodeRaw(const unsigned char* bytes, pnm_pixel* row, int cols) {
    for (int col = 0; col < cols; ++col) {
        pnm_sample s[3];
        for (int k = 0; k < Channels; ++k) {
            const unsigned char* p = bytes + (static_cast<std::size_t>(col) * Channels + k) * BytesPerSample;
            s[k] = BytesPerSample == 1 ? p[0] : static_cast<pnm_sample>(p[0] << 8 | p[1]);
        }
        if (Channels == 1)
            row[col] = {s[0], s[0], s[0]};
        else
            row[col] = {s[0], s[1], s[2]};
    }
}

void readRawRow(pm_file* file, pnm_pixel* row, int cols, pnm_sample maxval, int channels) {
    int bytesPerSample = maxval < 256 ? 1 : 2;
    std::size_t n = static_cast<std::size_t>(cols) * channels * bytesPerSample;
    const unsigned char* bytes = readRasterBytes(file, n);
    if (channels == 1)
        bytesPerSample == 1 ? decodeRaw<1, 1>(bytes, row, cols) : decodeRaw<1, 2>(bytes, row, cols);
    else
        bytesPerSample == 1 ? decodeRaw<3, 1>(bytes, row, cols) : decodeRaw<3, 2>(bytes, row, cols);
    if (maxval != 255 && maxval != 65535) checkRow(file, row, cols, maxval);
}

[[noreturn]] void badCharacter(pm_file* file, int c, int col) {
    if (c >= 0x20 && c < 0x7f)
        pm_error("%s: unexpected character '%c' in row %d, column %d (expected a digit)",
                 file->name.c_str(), c, file->rowNext + 1, col + 1);
    pm_error("%s: unexpected byte 0x%02x in row %d, column %d (expected a digit)",
             file->name.c_str(), c, file->rowNext + 1, col + 1);
}

void readPlainBitmapRow(pm_file* file, pnm_pixel* row, int cols) {
    for (int col = 0; col < cols; ++col) {
        int c = nextToken(file);
        if (c < 0) prematureEnd(file);
        if (c != '0' && c != '1') badCharacter(file, c, col);
        pnm_sample white = c == '0';
        row[col] = {white, white, white};
    }
}

pnm_sample readPlainSample(pm_file* file, int col, pnm_sample maxval) {
    int c = nextToken(file);
    if (c < 0) prematureEnd(file);
    if (c < '0' || c > '9') badCharacter(file, c, col);
    unsigned value = static_cast<unsigned>(c - '0');
    for (;;) {
        c = stream_peek(file);
        if (c < '0' || c > '9') break;
        stream_getc(file);
        // Past any maxval the exact value no longer matters; cap it.
        if (value <= 1000000u) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (c >= 0 && !isWhitespace(c) && c != '#') badCharacter(file, c, col);
    if (value > maxval) sampleTooLarge(file, value, col, maxval);
    return value;
}

void readPlainRow(pm_file* file, pnm_pixel* row, int cols, pnm_sample maxval, int channels) {
    for (int col = 0; col < cols; ++col) {
        if (channels == 1) {
            pnm_sample v = readPlainSample(file, col, maxval);
            row[col] = {v, v, v};
        } else {
            pnm_sample r = readPlainSample(file, col, maxval);
            pnm_sample g = readPlainSample(file, col, maxval);
            pnm_sample b = readPlainSample(file, col, maxval);
            row[col] = {r, g, b};
        }
    }
}

struct RowDeleter {
    void operator()(void* row) const { pm_freerow(row); }
};

// Rows are read one at a time into memory of their own, so an image takes
// memory only as its data arrives.
template <typename Element, typename ReadRow>
Element** readRows(int cols, int rows, ReadRow readRow) {
    std::vector<std::unique_ptr<Element, RowDeleter>> held;
    // An image without columns has no raster; its array holds no rows.
    int stored = cols == 0 ? 0 : rows;
    for (int r = 0; r < stored; ++r) {
        held.emplace_back(static_cast<Element*>(pm_allocrow(static_cast<std::size_t>(cols), sizeof(Element))));
        readRow(held.back().get());
    }
    Element** array = static_cast<Element**>(std::malloc(sizeof(Element*) * (held.size() + 1)));
    if (!array) pm_error("out of memory");
    for (std::size_t r = 0; r < held.size(); ++r) array[r] = held[r].release();
    array[held.size()] = nullptr;
    return array;
}

}  // namespace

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
    int channels = pnm_formattype(format) == PNM_TYPE_PPM ? 3 : 1;
    if (pnm_formattype(format) == PNM_TYPE_PBM) {
        if (pnm_formatisraw(format))
            readRawBitmapRow(file, row, cols);
        else
            readPlainBitmapRow(file, row, cols);
    } else if (pnm_formatisraw(format)) {
        readRawRow(file, row, cols, maxval, channels);
    } else {
        readPlainRow(file, row, cols, maxval, channels);
    }
    ++file->rowNext;
}

pnm_pixel** pnm_readpnm(pm_file* file, int* colsP, int* rowsP, pnm_sample* maxvalP, int* formatP) {
    int cols, rows, format;
    pnm_sample maxval;
    pnm_readpnminit(file, &cols, &rows, &maxval, &format);
    pnm_pixel** image = readRows<pnm_pixel>(cols, rows, [&](pnm_pixel* row) {
        pnm_readpnmrow(file, row, cols, maxval, format);
    });
    *colsP = cols;
    *rowsP = rows;
    *maxvalP = maxval;
    *formatP = format;
    return image;
}

pnm_sample** pgm_readpgm(pm_file* file, int* colsP, int* rowsP, pnm_sample* maxvalP) {
    int cols, rows, format;
    pnm_sample maxval;
    pnm_readpnminit(file, &cols, &rows, &maxval, &format);
    if (pnm_formattype(format) == PNM_TYPE_PPM)
        pm_error("%s: a graymap or bitmap is needed here, but this is a pixmap", file->name.c_str());
    std::unique_ptr<pnm_pixel, RowDeleter> pixels(
        static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(cols), sizeof(pnm_pixel))));
    pnm_sample** image = readRows<pnm_sample>(cols, rows, [&](pnm_sample* row) {
        pnm_readpnmrow(file, pixels.get(), cols, maxval, format);
        for (int col = 0; col < cols; ++col) row[col] = pixels.get()[col].r;
    });
    *colsP = cols;
    *rowsP = rows;
    *maxvalP = maxval;
    return image;
}

void pnm_freearray(void* array, int rows) {
    if (!array) return;
    void** rowPointers = static_cast<void**>(array);
    (void)rows;
    // Rows were stored only for an image with columns; the list ends at the
    // first null entry after them.
    for (void** p = rowPointers; *p; ++p) pm_freerow(*p);
    std::free(array);
}
