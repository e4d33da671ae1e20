// fuzz_exif.cpp: fuzz target for the EXIF Orientation reader. The input is
// an EXIF block. Whatever it holds, the orientation read is 1 to 8; setting
// the tag in place changes at most its two value bytes and, when it
// reports success, reads back as set, and when it reports failure, leaves
// the block unchanged and reading as 1. Reads stay inside the block
// (AddressSanitizer sees a copy of exactly its size). The text fields of
// -text read from the block come out bounded, valid UTF-8 and free of
// control characters, whatever its tags hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/core/exif.h"
#include "tool/text/text_template.h"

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

    static const char FIELDS[] =
        "{Artist}{Copyright}{Make}{Model}{ImageDescription}{Software}{DateTime}{DateTime:%Y %a %j %c}"
        "{DateTimeOriginal}{DateTimeOriginal:%B %-d}{DateTimeDigitized}{LensModel}";
    const std::vector<unsigned char> original(data, data + size);
    TemplateSource source;
    source.exif = original.empty() ? nullptr : original.data();
    source.exifSize = original.size();
    std::string text;
    template_expand(FIELDS, &source, &text);
    if (text.size() > TEMPLATE_TEXT_MAX || template_sanitize(text, true, TEMPLATE_TEXT_MAX) != text) std::abort();
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) std::abort();
    return 0;
}
