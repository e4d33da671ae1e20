// fuzz_deflate_end.cpp: fuzz target for the walk to a deflate stream's final
// block. The input is a raw deflate stream. The walk must take it exactly
// when zlib's inflate does (the whole stream, ending in its last byte), and
// then agree with zlib on where the final block starts, on the bits that pad
// its end and on the size it inflates to. Reads stay inside the input
// (AddressSanitizer sees a copy of exactly its size).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/png/deflate_end.h"

namespace {

// zlib's verdict on the whole input, and where it found the final block.
bool inflateWhole(const std::vector<unsigned char>& in, DeflateEnd* end) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    std::vector<unsigned char> out(1 << 16);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int status;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_BLOCK);
        if (status != Z_OK) break;
        if ((z.data_type & 192) == 128)
            end->finalBlockBit = static_cast<std::size_t>(z.total_in) * 8 - static_cast<std::size_t>(z.data_type & 7);
        if ((z.data_type & 192) == 192) end->paddingBits = z.data_type & 7;
        // Out of input before the end, inflate makes no progress and says
        // so (Z_BUF_ERROR): the loop ends.
    }
    end->inflatedBytes = z.total_out;
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<unsigned char> stream(data, data + size);
    DeflateEnd walked, inflated;
    const bool walks = deflate_find_end(stream.data(), stream.size(), &walked);
    const bool inflates = inflateWhole(stream, &inflated);
    if (walks != inflates) std::abort();
    if (walks && (walked.finalBlockBit != inflated.finalBlockBit || walked.paddingBits != inflated.paddingBits ||
                  walked.inflatedBytes != inflated.inflatedBytes))
        std::abort();
    return 0;
}
