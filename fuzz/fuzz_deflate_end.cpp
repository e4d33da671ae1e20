// fuzz_deflate_end.cpp: fuzz target for the walk to a deflate stream's final
// block. The input is a raw deflate stream. The walk must take it exactly
// when zlib's inflate does (the whole stream, ending in its last byte), and
// then agree with zlib on where the final block starts, on the bits that pad
// its end and on the size it inflates to. The check of one block header (the
// PNG reader's, before ISA-L inflates the block) must give zlib's verdict,
// in zlib's words, on the first block's header at a bit offset taken from
// the input's first byte. Reads stay inside the input (AddressSanitizer sees
// a copy of exactly its size).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

// zlib's verdict on the first block's header of a raw stream whose first
// `skip` bits are dropped: "" once zlib has read it whole, zlib's message
// where it refuses it, "short" where the data ends first.
std::string zlibHeaderVerdict(const std::vector<unsigned char>& in, int skip) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    std::vector<unsigned char> out(1 << 16);
    std::string verdict = "short";
    std::size_t at = 0;
    if (skip > 0) {
        // The first byte's bits after the skipped ones, given as the bits
        // zlib holds before its input.
        if (in.empty()) return verdict;
        if (inflatePrime(&z, 8 - skip, in[0] >> skip) != Z_OK) std::abort();
        at = 1;
    }
    z.next_in = const_cast<unsigned char*>(in.data() + at);
    z.avail_in = static_cast<uInt>(in.size() - at);
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&z, Z_TREES);
        if (status == Z_DATA_ERROR) {
            verdict = z.msg ? z.msg : "?";
            break;
        }
        // (A header wholly in the primed bits makes no progress: Z_BUF_ERROR.)
        if (z.data_type & 256) {
            verdict = "";
            break;
        }
        if (status != Z_OK) break;
    }
    inflateEnd(&z);
    return verdict;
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

    const int skip = size > 0 ? data[0] & 7 : 0;
    bool final = false;
    const char* message = nullptr;
    const DeflateHeaderVerdict checked = deflate_check_header(stream.data(), stream.size(), skip, &final, &message);
    const std::string zlib = zlibHeaderVerdict(stream, skip);
    if (checked == DEFLATE_HEADER_SHORT && zlib != "short") std::abort();
    if (checked == DEFLATE_HEADER_OK && (!zlib.empty() || final != ((data[0] >> skip & 1) != 0))) std::abort();
    if (checked == DEFLATE_HEADER_BAD && zlib != message) std::abort();
    return 0;
}
