// deflate_end.h: where a raw deflate stream's final block starts, found by
// walking its blocks and codes without writing out what they stand for.
//
// A compressor that only ends streams (libdeflate) marks its last block
// final; to let the next segment of a PNG's image data follow, the writer
// clears that mark, which needs the bit where the last block's header
// starts. Inflating the stream would find it too, at several times the cost:
// the walk decodes each code but copies no bytes.
#pragma once

#include <cstddef>

struct DeflateEnd {
    std::size_t finalBlockBit = 0;  // the bit (LSB first from byte 0) where the final block's header starts
    int paddingBits = 0;            // bits after the final block's end code in its last byte, 0 to 7
    std::size_t inflatedBytes = 0;  // what the stream inflates to
};

// Walks the raw deflate stream data[0, size). True when it is well formed
// (what zlib's inflate takes), with no back-reference before its own start
// (no preset dictionary), and its final block ends in its last byte; *end
// then says where. False for anything else, with *end unspecified.
bool deflate_find_end(const unsigned char* data, std::size_t size, DeflateEnd* end);
