// png_idat.h: the image data of a PNG being read: the zlib stream that runs
// through its IDAT chunks, inflated into scanlines as the caller asks for
// them. Internal: not part of the public interface.
//
// Each chunk's CRC is checked as the stream leaves it, the next chunk must
// be another IDAT while the stream goes on, and the stream must end with the
// image: the checks, their order and their messages are libpng's, made at
// the row where libpng made them, so that a damaged file fails on the same
// line as before.
#ifndef INLAYER_IMAGELIB_PNG_IDAT_H
#define INLAYER_IMAGELIB_PNG_IDAT_H

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "png_chunks.h"
#include "png_inflate.h"

struct PngIdat {
    PngSource* src = nullptr;        // positioned in the first IDAT chunk's data
    PngInflate* inflate = nullptr;
    const unsigned char* in = nullptr;  // taken from the chunk, not yet inflated
    std::size_t inLeft = 0;
    bool ended = false;     // the zlib stream has ended
    bool finished = false;  // pngidat_finish has run
    // Where the deflate data is found again when ISA-L, which decodes ahead
    // and tells fewer faults apart, finds it corrupt: the file (a regular
    // one; firstChunk -1 otherwise), the offset of the first IDAT chunk's
    // header, and the scanlines' lengths (the filter byte included; 0 past
    // the last), for zlib to find the fault, its words and its row.
    int fd = -1;
    off_t firstChunk = -1;
    std::size_t (*scanlineBytes)(const void* layout, std::size_t index) = nullptr;
    const void* layout = nullptr;
    std::size_t chunks = 1;   // IDAT chunks met so far
    std::size_t calls = 0;    // scanlines read so far
    // Scanlines zlib decoded before the fault, handed over before it is
    // reported, as libpng did.
    std::vector<unsigned char> pending;
    std::size_t pendingAt = 0;
    const char* fault = nullptr;
    std::size_t faultCall = 0;  // the scanline whose reading reports it
};

// Fills out with the next n bytes of the image data. Errors: a chunk's CRC,
// a chunk other than IDAT before the stream's end ("Not enough image data"),
// the stream ending first (the same), corrupt data, data after the stream's
// end in its chunk ("IDAT: Extra compressed data"), the end of the file.
void pngidat_read(PngIdat* d, unsigned char* out, std::size_t n);

// Once the image's last byte has been read (or the reading stops early):
// reads on to the end of the stream when it has not been met yet (error:
// more image data, "IDAT: Too much image data"), then the rest of the chunk
// and its CRC. The chunks after that are the caller's.
void pngidat_finish(PngIdat* d);

#endif
