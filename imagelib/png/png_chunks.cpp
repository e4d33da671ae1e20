// png_chunks.cpp: chunk headers, data and CRCs of a PNG being read (see
// png_chunks.h).
#include "png_chunks.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "deflate_api.h"

namespace {

constexpr std::uint32_t UINT31_MAX = 0x7fffffffu;

// What a chunk's data is skipped in: any size gives the same result.
constexpr std::size_t SKIP_PIECE = 64 * 1024;

bool isLetter(unsigned c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The chunk's name as printed: each byte that is not a letter as its value
// in hexadecimal between brackets ("a[31]cd").
void printableName(std::uint32_t name, char out[17]) {
    static const char HEX[] = "0123456789ABCDEF";
    int at = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (name >> shift) & 0xff;
        if (isLetter(c)) {
            out[at++] = static_cast<char>(c);
        } else {
            out[at++] = '[';
            out[at++] = HEX[c >> 4];
            out[at++] = HEX[c & 15];
            out[at++] = ']';
        }
    }
    out[at] = '\0';
}

[[noreturn]] void failWith(const PngSource* src, const char* prefix, const char* text) {
    const pm_file* file = src->file;
    switch (src->place) {
        case PNG_IN_ROW:
            pm_error("%s: %s%s in row %d of %d", file->name.c_str(), prefix, text,
                     (src->row >= 0 ? src->row : file->rowNext) + 1, file->rowsTotal);
        case PNG_IN_INTERLACED_IMAGE:
            pm_error("%s: %s%s while reading the interlaced image", file->name.c_str(), prefix, text);
        case PNG_AFTER_LAST_ROW:
            pm_error("%s: %s%s after the last row", file->name.c_str(), prefix, text);
        default: pm_error("%s: %s%s in the PNG header", file->name.c_str(), prefix, text);
    }
}

void addToCrc(PngSource* src, const unsigned char* data, std::size_t n) { src->crc = png_crc32(src->crc, data, n); }

}  // namespace

std::uint32_t png_bigendian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool png_readat(int fd, off_t at, unsigned char* to, std::size_t n) {
    while (n > 0) {
        const ssize_t got = pread(fd, to, n, at);
        if (got <= 0) return false;
        to += got;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t png_crc32(std::uint32_t crc, const unsigned char* data, std::size_t n) {
#if defined(INLAYER_HAVE_ISAL)
    // PCLMULQDQ where the processor has it: several times zlib's speed.
    return deflate_api_get().crc32_gzip_refl(crc, data, n);
#elif defined(INLAYER_HAVE_LIBDEFLATE)
    return deflate_api_get().libdeflate_crc32(crc, data, n);
#else
    while (n > 0) {
        const uInt step = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        crc = static_cast<std::uint32_t>(crc32(crc, data, step));
        data += step;
        n -= step;
    }
    return crc;
#endif
}

void pngsrc_fail(const PngSource* src, const char* text) { failWith(src, "", text); }

void pngsrc_chunkfail(const PngSource* src, const char* text) {
    char prefix[24];
    printableName(src->name, prefix);
    std::strcat(prefix, ": ");
    failWith(src, prefix, text);
}

void pngsrc_setidatlimit(PngSource* src, std::uint32_t width, std::uint32_t height, int channels, int bitDepth,
                         bool interlaced) {
    // A row's bytes at 8 or 16 bits a sample (whatever the depth), its
    // filter byte, and 6 more for the passes of an interlaced image; then
    // zlib's header and checksum and deflate's 5 bytes for each stored block
    // of at most 32566 bytes, the worst case of incompressible data.
    std::uint64_t rowFactor = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(channels) *
                                  (bitDepth > 8 ? 2 : 1) +
                              1 + (interlaced ? 6 : 0);
    std::uint64_t limit = height > 0xffffffffu / rowFactor ? UINT31_MAX : height * rowFactor;
    if (rowFactor > 32566) rowFactor = 32566;
    limit += 6 + 5 * (limit / rowFactor + 1);
    if (limit > UINT31_MAX) limit = UINT31_MAX;
    src->idatLimit = limit > PNG_CHUNK_MAX ? static_cast<std::uint32_t>(limit) : PNG_CHUNK_MAX;
}

std::uint32_t pngsrc_header(PngSource* src) {
    unsigned char head[8];
    if (stream_read(src->file, head, sizeof head) != sizeof head) pngsrc_fail(src, "premature end of file");
    const std::uint32_t length = png_bigendian32(head);
    if (length > UINT31_MAX) pngsrc_fail(src, "PNG unsigned integer out of range");
    src->name = png_bigendian32(head + 4);
    src->length = length;
    src->left = length;
    src->crc = png_crc32(0, head + 4, 4);
    for (int i = 4; i < 8; ++i)
        if (!isLetter(head[i])) pngsrc_chunkfail(src, "invalid chunk type");
    if (length > (src->name == PNG_IDAT ? src->idatLimit : PNG_CHUNK_MAX))
        pngsrc_chunkfail(src, "chunk data is too large");
    return length;
}

void pngsrc_read(PngSource* src, void* to, std::size_t n) {
    if (stream_read(src->file, to, n) != n) pngsrc_fail(src, "premature end of file");
    addToCrc(src, static_cast<const unsigned char*>(to), n);
    src->left -= static_cast<std::uint32_t>(n);
}

const unsigned char* pngsrc_take(PngSource* src, std::size_t n) {
    pm_file* file = src->file;
    if (stream_ensure(file, n) < n) pngsrc_fail(src, "premature end of file");
    const unsigned char* at = file->buffer.get() + file->pos;
    file->pos += n;
    addToCrc(src, at, n);
    src->left -= static_cast<std::uint32_t>(n);
    return at;
}

const unsigned char* pngsrc_takeready(PngSource* src, std::size_t max, std::size_t pieceBytes, std::size_t* n) {
    pm_file* file = src->file;
    std::size_t want = src->left < max ? src->left : max;
    if (want > STREAM_BUFFER_SIZE) want = STREAM_BUFFER_SIZE;
    std::size_t have = file->end - file->pos;
    // A buffer nearly used up is filled first, so that the decoder is not
    // fed in slivers.
    if (have < want && have < pieceBytes) have = stream_ensure(file, want);
    std::size_t take = have < want ? have : want;
    if (take < want) {
        // The chunk goes on past what is here (and perhaps past the end of
        // the file): whole pieces only, or the error of the piece cut short.
        const std::size_t done = src->length - src->left;
        const std::size_t pieceEnd = (done / pieceBytes + 1) * pieceBytes;
        take = (done + take) / pieceBytes * pieceBytes;
        take = take > done ? take - done : 0;
        if (take == 0) {
            const std::size_t piece = pieceEnd - done < src->left ? pieceEnd - done : src->left;
            *n = piece;
            return pngsrc_take(src, piece);
        }
    }
    *n = take;
    const unsigned char* at = file->buffer.get() + file->pos;
    file->pos += take;
    addToCrc(src, at, take);
    src->left -= static_cast<std::uint32_t>(take);
    return at;
}

void pngsrc_finish(PngSource* src) {
    while (src->left > 0) {
        const std::size_t n = src->left < SKIP_PIECE ? src->left : SKIP_PIECE;
        pngsrc_take(src, n);
    }
    unsigned char stored[4];
    if (stream_read(src->file, stored, sizeof stored) != sizeof stored) pngsrc_fail(src, "premature end of file");
    if (png_bigendian32(stored) != src->crc) pngsrc_chunkfail(src, "CRC error");
}
