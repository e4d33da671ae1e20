// exif_bytes.h: EXIF blocks (a TIFF header and IFD0) built byte by byte for
// the tests, well-formed or damaged on purpose.
#ifndef INLAYER_TESTS_EXIF_BYTES_H
#define INLAYER_TESTS_EXIF_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

// One IFD entry: tag, type, count and the four bytes of its value field
// (a SHORT value in its first two).
struct ExifEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // a SHORT: the value itself, placed in the first two bytes
};

inline void putExif16(std::string* out, std::uint32_t v, bool bigEndian) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    if (bigEndian)
        *out += std::string{b[1], b[0]};
    else
        *out += std::string{b[0], b[1]};
}

inline void putExif32(std::string* out, std::uint32_t v, bool bigEndian) {
    if (bigEndian) {
        putExif16(out, v >> 16, true);
        putExif16(out, v & 0xFFFF, true);
    } else {
        putExif16(out, v & 0xFFFF, false);
        putExif16(out, v >> 16, false);
    }
}

// A TIFF header whose IFD0 offset is ifdOffset (8: right after it), then,
// from offset 8, IFD0 with the entries, claiming claimedCount of them (-1:
// as many as there are), and the next IFD's offset.
inline std::string exifBlock(bool bigEndian, const std::vector<ExifEntry>& entries, std::uint32_t ifdOffset = 8,
                             long claimedCount = -1, std::uint32_t nextIfd = 0) {
    std::string out = bigEndian ? "MM" : "II";
    putExif16(&out, 42, bigEndian);
    putExif32(&out, ifdOffset, bigEndian);
    putExif16(&out, claimedCount < 0 ? static_cast<std::uint32_t>(entries.size()) : static_cast<std::uint32_t>(claimedCount),
              bigEndian);
    for (const ExifEntry& e : entries) {
        putExif16(&out, e.tag, bigEndian);
        putExif16(&out, e.type, bigEndian);
        putExif32(&out, e.count, bigEndian);
        if (e.type == 3) {
            putExif16(&out, e.value, bigEndian);
            putExif16(&out, 0, bigEndian);
        } else {
            putExif32(&out, e.value, bigEndian);
        }
    }
    putExif32(&out, nextIfd, bigEndian);
    return out;
}

// A camera's usual block: Make (an offset to its text), Orientation, then
// XResolution, with the value given.
inline std::string exifWithOrientation(int orientation, bool bigEndian = false) {
    return exifBlock(bigEndian, {{0x010F, 2, 6, 0x40}, {0x0112, 3, 1, static_cast<std::uint32_t>(orientation)},
                                 {0x011A, 5, 1, 0x48}});
}

#endif
