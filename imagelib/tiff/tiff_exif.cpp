// tiff_exif.cpp: the EXIF directory of a TIFF, read entry by entry with
// pread and laid out again as an EXIF block (see tiff_exif.h).
#include "tiff_exif.h"

#include <unistd.h>

#include <cstddef>

namespace {

// Turns one directory of a classic TIFF or BigTIFF into a small classic TIFF structure in memory,
// in two passes. The first takes the byte order and field widths from the file's header, then
// collects the entries it keeps, adding up the room their longer values need. The second lays out
// the block from those totals, appending longer values behind the directory. Values travel as raw
// bytes while tags, counts and offsets are decoded and encoded again, so both passes must use the
// same byte order.
constexpr std::uint16_t TAG_EXIF_IFD = 34665;
constexpr std::uint16_t TAG_INTEROPERABILITY_IFD = 40965;
constexpr std::uint16_t TYPE_LONG = 4;
// More entries than EXIF defines tags (about 70) by far; a directory
// claiming more is damaged.
constexpr std::uint64_t ENTRIES_MAX = 1000;

// Bytes of one value of each classic TIFF type (1 to 12); 0 for the rest
// (13 IFD, BigTIFF's 16 to 18 and anything unknown), which are left out.
std::size_t typeSize(std::uint16_t type) {
    static const std::size_t SIZES[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? SIZES[type] : 0;
}

struct Reader {
    int fd;
    std::uint64_t base;
    bool bigEndian;
    // Offsets count from base. Short reads are continued until n bytes are in; meeting the end of
    // the file first is a failure, so a truncated value is never half accepted.
    bool read(std::uint64_t at, void* to, std::size_t n) const {
        unsigned char* out = static_cast<unsigned char*>(to);
        std::size_t done = 0;
        while (done < n) {
            // Compared by subtraction, since base + at + done could wrap round to a valid low
            // offset.
            if (at > UINT64_MAX - base - done) return false;
            const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(base + at + done));
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    // Bytes 01 02 give 258 in big-endian order and 513 in little-endian.
    std::uint64_t number(const unsigned char* p, int bytes) const {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | p[bigEndian ? i : bytes - 1 - i];
        return v;
    }
};

// Overwrites bytes that must already exist in out; it never grows the vector.
void put(std::vector<unsigned char>* out, std::size_t at, std::uint64_t v, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i)
        (*out)[at + static_cast<std::size_t>(bigEndian ? bytes - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
}

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<unsigned char> value;  // count values of the type, as stored
};

}  // namespace

bool tiff_exifblock(int fd, std::uint64_t base, std::uint64_t ifd, std::vector<unsigned char>* exifP) {
    unsigned char header[4];
    Reader r{fd, base, false};
    if (!r.read(0, header, 4)) return false;
    if (header[0] == 'M' && header[1] == 'M')
        r.bigEndian = true;
    else if (!(header[0] == 'I' && header[1] == 'I'))
        return false;
    const bool big = r.number(header + 2, 2) == 43;  // BigTIFF: 8-byte counts and offsets
    const int countBytes = big ? 8 : 2, fieldBytes = big ? 8 : 4;
    // Tag and type take 2 bytes each, then count and value field 4 each (12 in all) or 8 each
    // (20).
    const std::size_t entryBytes = big ? 20 : 12;

    unsigned char countField[8];
    if (!r.read(ifd, countField, static_cast<std::size_t>(countBytes))) return false;
    const std::uint64_t count = r.number(countField, countBytes);
    if (count > ENTRIES_MAX) return false;
    std::vector<Entry> entries;
    std::size_t dataBytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char e[20];
        if (!r.read(ifd + static_cast<std::uint64_t>(countBytes) + i * entryBytes, e, entryBytes)) return false;
        Entry entry;
        entry.tag = static_cast<std::uint16_t>(r.number(e, 2));
        entry.type = static_cast<std::uint16_t>(r.number(e + 2, 2));
        const std::uint64_t n = r.number(e + 4, big ? 8 : 4);
        const std::size_t size = typeSize(entry.type);
        // Dividing the limit bounds n before it is multiplied or narrowed to 32 bits: for 8-byte
        // values n may be at most 8190. An entry over that is skipped alone and the rest go on.
        if (size == 0 || entry.tag == TAG_INTEROPERABILITY_IFD || n > TIFF_EXIF_BLOCK_MAX / size) continue;
        entry.count = static_cast<std::uint32_t>(n);
        const std::size_t bytes = static_cast<std::size_t>(n) * size;
        entry.value.resize(bytes);
        const unsigned char* field = e + (big ? 12 : 8);
        if (bytes <= static_cast<std::size_t>(fieldBytes)) {
            for (std::size_t k = 0; k < bytes; ++k) entry.value[k] = field[k];
        } else if (bytes > 0 && !r.read(r.number(field, fieldBytes), entry.value.data(), bytes)) {
            return false;
        }
        // The block's value field holds 4 bytes even when the source's held 8, so a 6-byte value
        // stored inline in a BigTIFF moves out of line here. Odd lengths count their padding byte.
        if (bytes > 4) dataBytes += bytes + bytes % 2;
        if (dataBytes > TIFF_EXIF_BLOCK_MAX) return false;
        entries.push_back(std::move(entry));
    }

    // The header and IFD0 (26 bytes), the EXIF directory, its values.
    const std::size_t exifAt = 26;
    // Always even, so the first value needs no padding: two entries give 26 + 2 + 24 + 4 = 56.
    const std::size_t valuesAt = exifAt + 2 + 12 * entries.size() + 4;
    if (valuesAt + dataBytes > TIFF_EXIF_BLOCK_MAX) return false;
    std::vector<unsigned char> block(valuesAt, 0);
    const bool be = r.bigEndian;
    block[0] = block[1] = be ? 'M' : 'I';
    put(&block, 2, 42, 2, be);
    put(&block, 4, 8, 4, be);
    put(&block, 8, 1, 2, be);
    put(&block, 10, TAG_EXIF_IFD, 2, be);
    put(&block, 12, TYPE_LONG, 2, be);
    put(&block, 14, 1, 4, be);
    put(&block, 18, exifAt, 4, be);
    put(&block, 22, 0, 4, be);  // no IFD1
    put(&block, exifAt, entries.size(), 2, be);
    std::size_t at = exifAt + 2;
    for (const Entry& e : entries) {
        put(&block, at, e.tag, 2, be);
        put(&block, at + 2, e.type, 2, be);
        put(&block, at + 4, e.count, 4, be);
        if (e.value.size() <= 4) {
            for (std::size_t k = 0; k < e.value.size(); ++k) block[at + 8 + k] = e.value[k];
        } else {
            // The block's current end is the value's offset, so it must be stored before the
            // insert. With values starting at 56, one of 5 bytes fills 56 to 60, a zero pads 61
            // and the next starts at 62.
            put(&block, at + 8, block.size(), 4, be);
            block.insert(block.end(), e.value.begin(), e.value.end());
            if (block.size() % 2) block.push_back(0);
        }
        at += 12;
    }
    // next IFD: already 0
    *exifP = std::move(block);
    return true;
}
