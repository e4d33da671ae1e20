// fuzz_exif.cpp: fuzz target for the EXIF Orientation reader. The input is
// an EXIF block. Whatever it holds, the orientation read is 1 to 8; setting
// the tag in place changes at most its two value bytes and, when it
// reports success, reads back as set, and when it reports failure, leaves
// the block unchanged and reading as 1. Reads stay inside the block
// (AddressSanitizer sees a copy of exactly its size).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/core/exif.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> block(data, data + size);
    const int orientation = exif_orientation(block.empty() ? nullptr : block.data(), block.size());
    if (orientation < 1 || orientation > 8) std::abort();
    const int wanted = size > 0 ? 1 + data[size - 1] % 8 : 6;
    const bool set = exif_setorientation(block.empty() ? nullptr : block.data(), block.size(), wanted);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) changed += block[i] != data[i];
    const int after = exif_orientation(block.empty() ? nullptr : block.data(), block.size());
    if (set ? (after != wanted || changed > 2) : (changed != 0 || orientation != 1)) std::abort();
    return 0;
}
