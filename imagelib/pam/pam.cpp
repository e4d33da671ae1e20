// pam.cpp: reading and writing PAM (P7) images of the tuple types
// BLACKANDWHITE, GRAYSCALE and RGB, each with or without an alpha plane.
//
// A PAM header is lines of a keyword and a value, ended by ENDHDR:
//
//     P7
//     WIDTH 227             at least 1
//     HEIGHT 149            at least 1
//     DEPTH 4               samples a pixel: 1 to 4, as the tuple type says
//     MAXVAL 255            1 to 65535 (BLACKANDWHITE: 1)
//     TUPLTYPE RGB_ALPHA    optional; without it DEPTH 1 is grey, 2 grey and
//     ENDHDR                alpha, 3 colour, 4 colour and alpha
//
// Lines starting with "#" are comments. The raster follows the line break
// after ENDHDR: samples of one or two bytes (maxval above 255), most
// significant first, the alpha sample last in each pixel. A BLACKANDWHITE
// sample 1 is white, as in the library's pixels.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "imagelib/core/checked.h"
#include "imagelib/core/buffers.h"
#include "imagelib/containers.h"
#include "imagelib/core/raster.h"

namespace {

// Header lines longer than this are not a PAM header: every line that
// means something fits in a few dozen bytes, and a bound keeps a hostile
// file from growing the line without end.
constexpr std::size_t PAM_LINE_LIMIT = 1024;

// Rows with an alpha plane are decoded this many pixels at a time, so the
// scratch stays small however wide a header claims the image is.
constexpr int PAM_CHUNK_PIXELS = 8192;

inline bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

struct TupleType {
    const char* name;
    int depth;
    int type;  // PNM_TYPE_*
    bool alpha;
};

constexpr TupleType TUPLE_TYPES[] = {
    {"BLACKANDWHITE", 1, PNM_TYPE_PBM, false}, {"GRAYSCALE", 1, PNM_TYPE_PGM, false},
    {"RGB", 3, PNM_TYPE_PPM, false},           {"BLACKANDWHITE_ALPHA", 2, PNM_TYPE_PBM, true},
    {"GRAYSCALE_ALPHA", 2, PNM_TYPE_PGM, true}, {"RGB_ALPHA", 4, PNM_TYPE_PPM, true},
};

// The tuple type a header without TUPLTYPE gets, by its depth.
const TupleType* tupleTypeOfDepth(int depth) {
    switch (depth) {
        case 1: return &TUPLE_TYPES[1];
        case 2: return &TUPLE_TYPES[4];
        case 3: return &TUPLE_TYPES[2];
        case 4: return &TUPLE_TYPES[5];
        default: return nullptr;
    }
}

const TupleType* tupleTypeNamed(const std::string& name) {
    for (const TupleType& t : TUPLE_TYPES)
        if (name == t.name) return &t;
    return nullptr;
}

// Reads one header line into *lineP, without its line break and without
// blanks at either end. Errors: end of file first, a line over the limit.
void readHeaderLine(pm_file* file, std::string* lineP) {
    std::string& line = *lineP;
    line.clear();
    for (;;) {
        int c = stream_getc(file);
        if (c < 0) pm_error("%s: premature end of file in the PAM header", file->name.c_str());
        if (c == '\n') break;
        if (line.size() >= PAM_LINE_LIMIT)
            pm_error("%s: a line of the PAM header is longer than %zu characters", file->name.c_str(),
                     PAM_LINE_LIMIT);
        line += static_cast<char>(c);
    }
    std::size_t first = 0, last = line.size();
    while (first < last && isBlank(static_cast<unsigned char>(line[first]))) ++first;
    while (last > first && isBlank(static_cast<unsigned char>(line[last - 1]))) --last;
    line = line.substr(first, last - first);
}

// The value of a numeric header field: a whole unsigned decimal number that
// fits a signed 32-bit integer.
int parseField(pm_file* file, const char* keyword, const std::string& value) {
    if (value.empty()) pm_error("%s: the PAM header's %s has no value", file->name.c_str(), keyword);
    long long v = 0;
    for (char ch : value) {
        if (ch < '0' || ch > '9')
            pm_error("%s: the PAM header's %s is not a number: '%s'", file->name.c_str(), keyword, value.c_str());
        v = v * 10 + (ch - '0');
        if (v > INT_MAX)
            pm_error("%s: the PAM header's %s is too large (the limit is %d)", file->name.c_str(), keyword,
                     INT_MAX);
    }
    return static_cast<int>(v);
}

struct PamFields {
    int width = -1, height = -1, depth = -1, maxval = -1;
    bool hasTupleType = false;
    std::string tupleType;
};

void storeField(pm_file* file, const char* keyword, const std::string& value, int* fieldP) {
    if (*fieldP >= 0) pm_error("%s: the PAM header gives %s twice", file->name.c_str(), keyword);
    *fieldP = parseField(file, keyword, value);
}

// Reads the header lines from the one after "P7" through ENDHDR.
void readFields(pm_file* file, PamFields* fields) {
    std::string line;
    for (;;) {
        readHeaderLine(file, &line);
        if (line.empty() || line[0] == '#') continue;
        std::size_t keyEnd = 0;
        while (keyEnd < line.size() && !isBlank(static_cast<unsigned char>(line[keyEnd]))) ++keyEnd;
        const std::string keyword = line.substr(0, keyEnd);
        std::size_t valueStart = keyEnd;
        while (valueStart < line.size() && isBlank(static_cast<unsigned char>(line[valueStart]))) ++valueStart;
        const std::string value = line.substr(valueStart);
        if (keyword == "ENDHDR") return;
        if (keyword == "WIDTH")
            storeField(file, "WIDTH", value, &fields->width);
        else if (keyword == "HEIGHT")
            storeField(file, "HEIGHT", value, &fields->height);
        else if (keyword == "DEPTH")
            storeField(file, "DEPTH", value, &fields->depth);
        else if (keyword == "MAXVAL")
            storeField(file, "MAXVAL", value, &fields->maxval);
        else if (keyword == "TUPLTYPE") {
            // Several TUPLTYPE lines make one type, their values joined by
            // a space.
            if (fields->hasTupleType) fields->tupleType += ' ';
            fields->tupleType += value;
            fields->hasTupleType = true;
        } else {
            // Quote at most a screenful of a stray keyword.
            pm_error("%s: unknown keyword '%.40s' in the PAM header", file->name.c_str(), keyword.c_str());
        }
    }
}

void requireField(pm_file* file, int value, const char* keyword) {
    if (value < 0) pm_error("%s: the PAM header has no %s line", file->name.c_str(), keyword);
}

int channelsOfType(int type) { return type == PNM_TYPE_PPM ? 3 : 1; }

// Bytes of one sample at maxval.
std::size_t sampleBytes(pnm_sample maxval) { return maxval < 256 ? 1 : 2; }

// Refuses the first sample above maxval among count samples of a chunk that
// starts at pixel firstCol.
void checkChunk(pm_file* file, const unsigned char* bytes, std::size_t count, int depth, int firstCol,
                pnm_sample maxval) {
    const bool wide = maxval >= 256;
    pnm_sample largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const pnm_sample v = wide ? raster_load<2>(bytes + 2 * i) : raster_load<1>(bytes + i);
        largest = v > largest ? v : largest;
    }
    if (largest <= maxval) return;
    for (std::size_t i = 0; i < count; ++i) {
        const pnm_sample v = wide ? raster_load<2>(bytes + 2 * i) : raster_load<1>(bytes + i);
        if (v > maxval) raster_sampletoolarge(file, v, firstCol + static_cast<int>(i / depth), maxval);
    }
}

// Splits count pixels of Channels colour samples and one alpha sample each.
template <int Channels, int BytesPerSample>
void decodeWithAlpha(const unsigned char* bytes, int count, pnm_pixel* row, pnm_sample* alpha) {
    constexpr int step = (Channels + 1) * BytesPerSample;
    for (int col = 0; col < count; ++col) {
        const unsigned char* p = bytes + static_cast<std::size_t>(col) * step;
        if (Channels == 1) {
            const pnm_sample v = raster_load<BytesPerSample>(p);
            row[col] = {v, v, v};
        } else {
            row[col] = {raster_load<BytesPerSample>(p), raster_load<BytesPerSample>(p + BytesPerSample),
                        raster_load<BytesPerSample>(p + 2 * BytesPerSample)};
        }
        if (alpha) alpha[col] = raster_load<BytesPerSample>(p + Channels * BytesPerSample);
    }
}

template <int Channels, int BytesPerSample>
void encodeWithAlpha(const pnm_pixel* row, const pnm_sample* alpha, int count, unsigned char* bytes) {
    constexpr int step = (Channels + 1) * BytesPerSample;
    for (int col = 0; col < count; ++col) {
        unsigned char* p = bytes + static_cast<std::size_t>(col) * step;
        raster_store<BytesPerSample>(p, row[col].r);
        if (Channels == 3) {
            raster_store<BytesPerSample>(p + BytesPerSample, row[col].g);
            raster_store<BytesPerSample>(p + 2 * BytesPerSample, row[col].b);
        }
        raster_store<BytesPerSample>(p + Channels * BytesPerSample, alpha[col]);
    }
}

// Reads a row with alpha chunk by chunk, growing the buffers only ahead of
// the chunks that have arrived; alpha may be null.
void readAlphaRow(pm_file* file, const image_header* header, pnm_rowbuffer* rowBuffer, image_alphabuffer* alpha) {
    const int channels = channelsOfType(pnm_formattype(header->format));
    const int depth = channels + 1;
    const std::size_t bytesPerSample = sampleBytes(header->maxval);
    const std::size_t chunkBytes = static_cast<std::size_t>(PAM_CHUNK_PIXELS) * depth * bytesPerSample;
    if (file->chunkBytes.size() < chunkBytes) file->chunkBytes.resize(chunkBytes);
    unsigned char* bytes = file->chunkBytes.data();
    const std::size_t cols = static_cast<std::size_t>(header->cols);
    for (int start = 0, count = 0; start < header->cols; start += count) {
        count = header->cols - start < PAM_CHUNK_PIXELS ? header->cols - start : PAM_CHUNK_PIXELS;
        const std::size_t samples = static_cast<std::size_t>(count) * depth;
        const std::size_t n = samples * bytesPerSample;
        if (stream_read(file, bytes, n) != n) raster_prematureend(file);
        if (header->maxval != 255 && header->maxval != 65535)
            checkChunk(file, bytes, samples, depth, start, header->maxval);
        const std::size_t filled = static_cast<std::size_t>(start) + static_cast<std::size_t>(count);
        buffer_reserverow(rowBuffer, filled, cols);
        if (alpha) buffer_reservealpha(alpha, filled, cols);
        pnm_pixel* const row = rowBuffer->pixels;
        pnm_sample* alphaOut = alpha ? alpha->samples + start : nullptr;
        if (channels == 1)
            bytesPerSample == 1 ? decodeWithAlpha<1, 1>(bytes, count, row + start, alphaOut)
                                : decodeWithAlpha<1, 2>(bytes, count, row + start, alphaOut);
        else
            bytesPerSample == 1 ? decodeWithAlpha<3, 1>(bytes, count, row + start, alphaOut)
                                : decodeWithAlpha<3, 2>(bytes, count, row + start, alphaOut);
    }
    ++file->rowNext;
}

}  // namespace

void pam_readinit(pm_file* file, image_header* headerP) {
    // The dispatcher has seen "P7"; a line break (or other whitespace) must
    // end the magic number.
    stream_getc(file);
    stream_getc(file);
    const int after = stream_getc(file);
    if (after < 0) pm_error("%s: premature end of file in the PAM header", file->name.c_str());
    if (after != '\n' && !isBlank(after))
        pm_error("%s: bad magic number: \"P7\" is not followed by a line break", file->name.c_str());
    if (after != '\n') {
        // The rest of the magic number's line must be blank.
        std::string rest;
        readHeaderLine(file, &rest);
        if (!rest.empty()) pm_error("%s: bad magic number: \"P7\" is not followed by a line break", file->name.c_str());
    }

    PamFields fields;
    readFields(file, &fields);
    requireField(file, fields.width, "WIDTH");
    requireField(file, fields.height, "HEIGHT");
    requireField(file, fields.depth, "DEPTH");
    requireField(file, fields.maxval, "MAXVAL");
    if (fields.width == 0) pm_error("%s: the PAM WIDTH is 0; it must be at least 1", file->name.c_str());
    if (fields.height == 0) pm_error("%s: the PAM HEIGHT is 0; it must be at least 1", file->name.c_str());
    if (fields.maxval == 0 || static_cast<unsigned>(fields.maxval) > PNM_MAXMAXVAL)
        pm_error("%s: the PAM MAXVAL %d is out of range; it must be 1 to %u", file->name.c_str(), fields.maxval,
                 PNM_MAXMAXVAL);

    const TupleType* tuple = nullptr;
    if (fields.hasTupleType) {
        tuple = tupleTypeNamed(fields.tupleType);
        if (!tuple)
            pm_error("%s: the PAM tuple type '%.40s' is not supported (BLACKANDWHITE, GRAYSCALE, RGB and their "
                     "_ALPHA forms are)",
                     file->name.c_str(), fields.tupleType.c_str());
        if (tuple->depth != fields.depth)
            pm_error("%s: the PAM DEPTH %d does not fit the tuple type %s, whose depth is %d", file->name.c_str(),
                     fields.depth, tuple->name, tuple->depth);
    } else {
        tuple = tupleTypeOfDepth(fields.depth);
        if (!tuple)
            pm_error("%s: the PAM DEPTH %d needs a TUPLTYPE line; this reader takes depths 1 to 4", file->name.c_str(),
                     fields.depth);
    }
    if (tuple->type == PNM_TYPE_PBM && fields.maxval != 1)
        pm_error("%s: a PAM %s image must have MAXVAL 1, not %d", file->name.c_str(), tuple->name, fields.maxval);

    // The raster's size is only read, never allocated: rows are read as the
    // data arrives. It must still be a size the machine can count.
    std::size_t rowBytes;
    if (!checked_mul(static_cast<std::size_t>(fields.width),
                     static_cast<std::size_t>(fields.depth) * sampleBytes(static_cast<pnm_sample>(fields.maxval)),
                     &rowBytes))
        pm_error("%s: a row of %d pixels is too large", file->name.c_str(), fields.width);

    image_header header;
    header.container = IMAGE_CONTAINER_PAM;
    header.cols = fields.width;
    header.rows = fields.height;
    header.format = tuple->type * 10 + 1;  // the raw format code of the type
    header.maxval = static_cast<pnm_sample>(fields.maxval);
    header.hasAlpha = tuple->alpha;
    file->rowsTotal = header.rows;
    file->rowNext = 0;
    *headerP = header;
}

void pam_readrowbuffer(pm_file* file, const image_header* header, pnm_rowbuffer* row, image_alphabuffer* alpha) {
    if (header->hasAlpha) {
        readAlphaRow(file, header, row, alpha);
        return;
    }
    // Without alpha a PAM raster is laid out as a raw graymap's or pixmap's
    // (a BLACKANDWHITE one as a graymap of maxval 1), so the raw PNM reader
    // decodes it, checks included.
    const int format = pnm_formattype(header->format) == PNM_TYPE_PPM ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    pnm_readrowbuffer(file, row, header->cols, header->maxval, format);
}

void pam_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha) {
    // Buffers already a row wide never grow, so the caller's memory is used.
    const std::size_t cols = static_cast<std::size_t>(header->cols);
    pnm_rowbuffer rowBuffer = {row, cols};
    image_alphabuffer alphaBuffer = {alpha, cols};
    pam_readrowbuffer(file, header, &rowBuffer, alpha ? &alphaBuffer : nullptr);
}

void pam_writeinit(pm_file* file, const image_header* header) {
    const bool colour = pnm_formattype(header->format) == PNM_TYPE_PPM;
    const char* type = colour ? (header->hasAlpha ? "RGB_ALPHA" : "RGB")
                              : (header->hasAlpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE");
    const int depth = (colour ? 3 : 1) + (header->hasAlpha ? 1 : 0);
    if (header->cols < 1 || header->rows < 1)
        pm_error("%s: a PAM image must be at least 1 by 1 pixel, not %d by %d", file->name.c_str(), header->cols,
                 header->rows);
    if (header->maxval < 1 || header->maxval > PNM_MAXMAXVAL)
        pm_error("%s: cannot write a PAM image of maxval %u", file->name.c_str(), header->maxval);
    char text[160];
    const int n = std::snprintf(text, sizeof text, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                                header->cols, header->rows, depth, header->maxval, type);
    stream_write(file, text, static_cast<std::size_t>(n));
}

void pam_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha) {
    const int channels = pnm_formattype(header->format) == PNM_TYPE_PPM ? 3 : 1;
    const int depth = channels + (header->hasAlpha ? 1 : 0);
    const std::size_t bytesPerSample = sampleBytes(header->maxval);
    const std::size_t pixelBytes = static_cast<std::size_t>(depth) * bytesPerSample;
    for (int start = 0, count = 0; start < header->cols; start += count) {
        count = header->cols - start < PAM_CHUNK_PIXELS ? header->cols - start : PAM_CHUNK_PIXELS;
        const std::size_t n = pixelBytes * static_cast<std::size_t>(count);
        unsigned char* out = stream_reserve(file, n);
        if (!header->hasAlpha)
            raster_encodeany(row + start, count, channels, header->maxval, out);
        else if (channels == 1)
            bytesPerSample == 1 ? encodeWithAlpha<1, 1>(row + start, alpha + start, count, out)
                                : encodeWithAlpha<1, 2>(row + start, alpha + start, count, out);
        else
            bytesPerSample == 1 ? encodeWithAlpha<3, 1>(row + start, alpha + start, count, out)
                                : encodeWithAlpha<3, 2>(row + start, alpha + start, count, out);
        stream_commit(file, n);
    }
}
