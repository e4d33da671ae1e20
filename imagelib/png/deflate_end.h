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

// A block header checked on its own, before an inflate that does not check
// it as zlib does is given it.
enum DeflateHeaderVerdict {
    DEFLATE_HEADER_OK,     // zlib's inflate takes it; *final says whether the block is the stream's last
    DEFLATE_HEADER_BAD,    // zlib's inflate refuses it, in the words of *message
    DEFLATE_HEADER_SHORT,  // the data ends before the header does
};

// Checks the block header starting at bit `bit` (0 to 7) of data[0, size)
// as zlib's inflate does: the block type, a stored block's lengths, a
// dynamic block's code lengths and codes (over-subscribed or incomplete
// sets refused, but for a single 1-bit code), in zlib's words ("invalid
// distances set"). The block's data is not looked at.
DeflateHeaderVerdict deflate_check_header(const unsigned char* data, std::size_t size, int bit, bool* final,
                                          const char** message);
