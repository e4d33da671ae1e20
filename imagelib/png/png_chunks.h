// png_chunks.h: the chunks of a PNG being read, one after another from the
// file's buffer: each chunk's length, name and CRC, and the messages of
// whatever is wrong with them. Internal: not part of the public interface.
//
// Every check and every message is the one libpng made when it read our
// PNGs (which it no longer does): a length over 31 bits, a name of other
// than ASCII letters, a chunk longer than its limit, a CRC error in any
// chunk, an end of file anywhere. Each message ends with where the reading
// was (the header, a row, the interlaced image, after the last row), so
// that the line names the file, the fault and the place.
#ifndef INLAYER_IMAGELIB_PNG_CHUNKS_H
#define INLAYER_IMAGELIB_PNG_CHUNKS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "imagelib/core/stream.h"

// A chunk name as a number, its first letter in the top byte.
constexpr std::uint32_t pngChunkName(const char (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<unsigned char>(name[3]);
}

constexpr std::uint32_t PNG_IHDR = pngChunkName("IHDR");
constexpr std::uint32_t PNG_PLTE = pngChunkName("PLTE");
constexpr std::uint32_t PNG_IDAT = pngChunkName("IDAT");
constexpr std::uint32_t PNG_IEND = pngChunkName("IEND");
constexpr std::uint32_t PNG_tRNS = pngChunkName("tRNS");

// A critical chunk's name starts with a capital letter.
constexpr bool pngChunkCritical(std::uint32_t name) { return (name & 0x20000000u) == 0; }

// The largest chunk other than IDAT, refused from its length alone, before
// it is read, whether we keep it or not: profiles of a few MB exist (printer
// and camera profiles with large lookup tables), and 8 MiB is well above
// any of them.
constexpr std::uint32_t PNG_CHUNK_MAX = 8u << 20;

// Where the reading is, for the end of each message.
enum PngPlace { PNG_IN_HEADER, PNG_IN_ROW, PNG_IN_INTERLACED_IMAGE, PNG_AFTER_LAST_ROW };

struct PngSource {
    pm_file* file = nullptr;
    PngPlace place = PNG_IN_HEADER;
    std::uint32_t name = 0;        // of the chunk being read; 0 before the first
    std::uint32_t length = 0;      // its data bytes
    std::uint32_t left = 0;        // its data bytes not yet taken
    std::uint32_t crc = 0;         // of its name and the data taken so far
    std::uint32_t idatLimit = PNG_CHUNK_MAX;  // the longest IDAT taken (pngsrc_setidatlimit)
    // The row a message in a row names, counted from 0, when it is not the
    // file's next row: a thread reading ahead of the rows handed over
    // (png_readahead.h) sets it. -1: the file's.
    int row = -1;
};

// A 4-byte big-endian number, as PNG stores them.
std::uint32_t png_bigendian32(const unsigned char* p);

// Reads n bytes at offset at without moving the descriptor's offset; false
// when the file ends first or the read fails (a look ahead or back never
// stops a run: reading the image proper reports what is wrong with it).
bool png_readat(int fd, off_t at, unsigned char* to, std::size_t n);

// The CRC-32 of PNG chunks and zlib, continued from crc over n bytes.
std::uint32_t png_crc32(std::uint32_t crc, const unsigned char* data, std::size_t n);

// Ends the run with "<file>: <text> <where>", or with the chunk's name
// before the text ("IDAT: CRC error in row 3 of 7").
[[noreturn]] void pngsrc_fail(const PngSource* src, const char* text);
[[noreturn]] void pngsrc_chunkfail(const PngSource* src, const char* text);

// The limit on an IDAT chunk's length for an image of this header: the
// larger of PNG_CHUNK_MAX and what the image's rows could take compressed at
// worst (which is what libpng allowed).
void pngsrc_setidatlimit(PngSource* src, std::uint32_t width, std::uint32_t height, int channels, int bitDepth,
                         bool interlaced);

// Reads the next chunk's length and name and returns the length. Errors: the
// end of the file, a length over 31 bits, a name of other than letters, a
// length over the chunk's limit.
std::uint32_t pngsrc_header(PngSource* src);

// Reads n of the chunk's data bytes (n at most src->left) into to.
void pngsrc_read(PngSource* src, void* to, std::size_t n);

// Takes n of the chunk's data bytes (n at most src->left and at most
// STREAM_BUFFER_SIZE) where they lie in the file's buffer; the pointer holds
// until the next read from the file.
const unsigned char* pngsrc_take(PngSource* src, std::size_t n);

// Takes as many of the chunk's data bytes as lie ready in the file's
// buffer, at most max, into *n: for a decoder that consumes them before the
// next read from the file. When the file ends inside the chunk, only whole
// pieces of pieceBytes counted from the chunk's start are given, and the end
// of the file is an error only once no whole piece is left: the place of the
// error is where a reader taking the chunk piece by piece meets it.
const unsigned char* pngsrc_takeready(PngSource* src, std::size_t max, std::size_t pieceBytes, std::size_t* n);

// Skips the rest of the chunk's data and checks its CRC. Error: the CRC
// differs ("NAME: CRC error").
void pngsrc_finish(PngSource* src);

#endif
