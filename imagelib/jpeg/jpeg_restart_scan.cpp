// jpeg_restart_scan.cpp: a baseline scan's restart markers found by their
// bytes alone, and trusted only when they are all there in turn
// (jpeg_restart_scan.h).
#include "jpeg_restart_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "imagelib/core/stream.h"

namespace {

// Read at a time while looking: small enough to stay in cache, large
// enough that the reads cost nothing next to the looking.
constexpr std::size_t LOOK_CHUNK = 64 * 1024;

struct Finding {
    std::uint64_t markers;  // the scan must hold this many
    std::uint64_t found = 0;
    const std::uint64_t* wanted;
    std::uint64_t* startsAt;
    std::uint64_t* endAt;
};

enum class Verdict { GO_ON, TRUSTED, UNTRUSTED };

// The byte code after an 0xFF at offset at: a stuffed zero, the next
// restart marker, or the marker that ends the scan.
Verdict judge(Finding* f, int code, std::uint64_t at) {
    if (code == 0) return Verdict::GO_ON;
    if (f->found < f->markers && code == 0xD0 + static_cast<int>(f->found & 7)) {
        ++f->found;
        for (int i = 0; i < 2; ++i)
            if (f->wanted[i] == f->found) f->startsAt[i] = at + 2;
        return Verdict::GO_ON;
    }
    // A restart marker out of turn or to spare, or fill bytes.
    if ((code >= 0xD0 && code <= 0xD7) || code == 0xFF) return Verdict::UNTRUSTED;
    if (f->found != f->markers) return Verdict::UNTRUSTED;
    *f->endAt = at;
    return Verdict::TRUSTED;
}

// Looks through n bytes of the scan, the first of them at offset.
// lastWasFF: the bytes before ended in an 0xFF, whose code is data[0];
// set for the next bytes likewise.
Verdict lookThrough(Finding* f, const unsigned char* data, std::size_t n, std::uint64_t offset, bool* lastWasFF) {
    std::size_t p = 0;
    if (*lastWasFF && n > 0) {
        const Verdict v = judge(f, data[0], offset - 1);
        if (v != Verdict::GO_ON) return v;
        p = 1;
        *lastWasFF = false;
    }
    while (p < n) {
        const void* ff = std::memchr(data + p, 0xFF, n - p);
        if (!ff) break;
        const std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - data);
        if (i + 1 == n) {
            *lastWasFF = true;
            break;
        }
        const Verdict v = judge(f, data[i + 1], offset + i);
        if (v != Verdict::GO_ON) return v;
        p = i + 2;
    }
    return Verdict::GO_ON;
}

}  // namespace

bool jpegrestart_offset(pm_file* in, std::uint64_t* offsetP) {
    if (in->writing) return false;
    const off_t kernel = ::lseek(in->fd, 0, SEEK_CUR);
    if (kernel < 0) return false;
    const std::size_t ahead = in->end - in->pos;  // read from the file, not yet taken
    if (static_cast<std::uint64_t>(kernel) < ahead) return false;
    *offsetP = static_cast<std::uint64_t>(kernel) - ahead;
    return true;
}

bool jpegrestart_find(pm_file* in, std::uint64_t markers, const std::uint64_t wanted[2], std::uint64_t startsAt[2],
                      std::uint64_t* endAt) {
    struct stat st;
    if (::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::uint64_t start = 0;
    if (!jpegrestart_offset(in, &start)) return false;
    for (int i = 0; i < 2; ++i) {
        if (wanted[i] > markers) return false;
        startsAt[i] = 0;  // the first interval's data begins at the scan's
    }
    Finding f;
    f.markers = markers;
    f.wanted = wanted;
    f.startsAt = startsAt;
    f.endAt = endAt;
    bool lastWasFF = false;
    // What the reader has in its buffer is looked through there; the rest
    // is read at offsets, a chunk at a time.
    const std::size_t buffered = in->end - in->pos;
    Verdict v = lookThrough(&f, in->buffer.get() + in->pos, buffered, 0, &lastWasFF);
    std::vector<unsigned char> chunk;
    std::uint64_t offset = buffered;  // of the next byte, from the scan's first
    while (v == Verdict::GO_ON) {
        if (chunk.empty()) chunk.resize(LOOK_CHUNK);
        const ssize_t got = ::pread(in->fd, chunk.data(), chunk.size(), static_cast<off_t>(start + offset));
        if (got < 0 && errno == EINTR) continue;
        // A read error, or a file that ends inside the scan.
        if (got <= 0) return false;
        v = lookThrough(&f, chunk.data(), static_cast<std::size_t>(got), offset, &lastWasFF);
        offset += static_cast<std::uint64_t>(got);
    }
    return v == Verdict::TRUSTED;
}
