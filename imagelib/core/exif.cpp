// exif.cpp: the Orientation tag of IFD0, found by bounded reads of the TIFF
// header and of IFD0's entries, and nothing else of the block.
#include "exif.h"

#include <cstdint>

namespace {

constexpr std::uint16_t TAG_ORIENTATION = 0x0112;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::size_t TIFF_HEADER_BYTES = 8;
constexpr std::size_t ENTRY_BYTES = 12;

std::uint16_t get16(const unsigned char* p, bool bigEndian) {
    return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t get32(const unsigned char* p, bool bigEndian) {
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return bigEndian ? b0 << 24 | b1 << 16 | b2 << 8 | b3 : b3 << 24 | b2 << 16 | b1 << 8 | b0;
}

// The offset in data of the Orientation entry's value field (a SHORT with
// count 1: its two bytes come first), with the block's byte order in
// *bigEndianP; 0 when the block has no such entry. The entry count is
// bounded by the bytes that follow it, so the scan never leaves the block.
std::size_t orientationValueAt(const unsigned char* data, std::size_t size, bool* bigEndianP) {
    if (!data || size < TIFF_HEADER_BYTES) return 0;
    bool bigEndian;
    if (data[0] == 'M' && data[1] == 'M')
        bigEndian = true;
    else if (data[0] == 'I' && data[1] == 'I')
        bigEndian = false;
    else
        return 0;
    if (get16(data + 2, bigEndian) != 42) return 0;
    const std::uint32_t ifd = get32(data + 4, bigEndian);
    // The count's two bytes must lie inside the block (checked without
    // adding to the offset, which may be anything).
    if (ifd < TIFF_HEADER_BYTES || ifd > size - 2) return 0;
    const std::size_t first = static_cast<std::size_t>(ifd) + 2;
    const std::size_t room = (size - first) / ENTRY_BYTES;
    std::size_t count = get16(data + ifd, bigEndian);
    if (count > room) count = room;  // a truncated IFD: the entries that are there
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = data + first + i * ENTRY_BYTES;
        if (get16(entry, bigEndian) != TAG_ORIENTATION) continue;
        if (get16(entry + 2, bigEndian) != TYPE_SHORT || get32(entry + 4, bigEndian) != 1) return 0;
        *bigEndianP = bigEndian;
        return first + i * ENTRY_BYTES + 8;
    }
    return 0;
}

constexpr std::uint16_t TAG_EXIF_IFD = 0x8769;
constexpr std::uint16_t TYPE_BYTE = 1;
constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_UNDEFINED = 7;

// The block's byte order and IFD0's offset, checked to leave room for its
// entry count; false for a block that is not a TIFF structure.
bool readHeader(const unsigned char* data, std::size_t size, bool* bigEndianP, std::uint32_t* ifd0P) {
    if (!data || size < TIFF_HEADER_BYTES) return false;
    if (data[0] == 'M' && data[1] == 'M')
        *bigEndianP = true;
    else if (data[0] == 'I' && data[1] == 'I')
        *bigEndianP = false;
    else
        return false;
    if (get16(data + 2, *bigEndianP) != 42) return false;
    *ifd0P = get32(data + 4, *bigEndianP);
    return *ifd0P >= TIFF_HEADER_BYTES && *ifd0P <= size - 2;
}

// The entry of tag in the IFD at offset ifd (whose count lies inside the
// block), or null; a truncated IFD is searched as far as it goes.
const unsigned char* findEntry(const unsigned char* data, std::size_t size, std::uint32_t ifd, bool bigEndian,
                               unsigned tag) {
    if (ifd < TIFF_HEADER_BYTES || ifd > size - 2) return nullptr;
    const std::size_t first = static_cast<std::size_t>(ifd) + 2;
    const std::size_t room = (size - first) / ENTRY_BYTES;
    std::size_t count = get16(data + ifd, bigEndian);
    if (count > room) count = room;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = data + first + i * ENTRY_BYTES;
        if (get16(entry, bigEndian) == tag) return entry;
    }
    return nullptr;
}

}  // namespace

bool exif_text(const unsigned char* data, std::size_t size, ExifDirectory directory, unsigned tag,
               std::size_t maxBytes, std::string* value) {
    value->clear();
    bool bigEndian;
    std::uint32_t ifd;
    if (!readHeader(data, size, &bigEndian, &ifd)) return false;
    if (directory == ExifDirectory::EXIF) {
        const unsigned char* pointer = findEntry(data, size, ifd, bigEndian, TAG_EXIF_IFD);
        if (!pointer || get16(pointer + 2, bigEndian) != TYPE_LONG || get32(pointer + 4, bigEndian) != 1)
            return false;
        ifd = get32(pointer + 8, bigEndian);
    }
    const unsigned char* entry = findEntry(data, size, ifd, bigEndian, tag);
    if (!entry) return false;
    const std::uint16_t type = get16(entry + 2, bigEndian);
    if (type != TYPE_ASCII && type != TYPE_BYTE && type != TYPE_UNDEFINED) return false;
    const std::uint32_t count = get32(entry + 4, bigEndian);
    // Up to four bytes sit in the value field itself; more, at an offset.
    const unsigned char* bytes = entry + 8;
    if (count > 4) {
        const std::uint32_t offset = get32(entry + 8, bigEndian);
        if (offset > size || count > size - offset) return false;
        bytes = data + offset;
    }
    std::size_t length = 0;
    while (length < count && length < maxBytes && bytes[length] != 0) ++length;
    value->assign(reinterpret_cast<const char*>(bytes), length);
    return true;
}

int exif_orientation(const unsigned char* data, std::size_t size) {
    bool bigEndian = false;
    const std::size_t at = orientationValueAt(data, size, &bigEndian);
    if (at == 0) return 1;
    const int value = get16(data + at, bigEndian);
    return value >= 1 && value <= 8 ? value : 1;
}

bool exif_setorientation(unsigned char* data, std::size_t size, int orientation) {
    if (orientation < 1 || orientation > 8) return false;
    bool bigEndian = false;
    const std::size_t at = orientationValueAt(data, size, &bigEndian);
    if (at == 0) return false;
    const unsigned char high = 0, low = static_cast<unsigned char>(orientation);
    data[at] = bigEndian ? high : low;
    data[at + 1] = bigEndian ? low : high;
    return true;
}
