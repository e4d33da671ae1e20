// png_idat.cpp: the image data's zlib stream across its IDAT chunks (see
// png_idat.h).
#include "png_idat.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>

namespace {

// libpng read the image data 8 KiB at a time from each chunk's start, so
// that a file cut short failed at the row where the piece it could not read
// whole was first needed; pngsrc_takeready keeps that place.
constexpr std::size_t LIBPNG_PIECE = 8192;

// Otherwise up to this much at once, straight from the file's buffer.
constexpr std::size_t TAKE_MAX = 1u << 20;

// The most of the scanlines between the one being read and zlib's fault
// that are held for handing over; past it the fault is reported at once.
constexpr std::size_t PENDING_MAX = 8u << 20;

// Moves on to the next chunk with data when the one being read is used up:
// checks its CRC, reads the next header, which must be IDAT.
void nextInput(PngIdat* d, std::size_t most) {
    PngSource* src = d->src;
    while (src->left == 0) {
        pngsrc_finish(src);
        pngsrc_header(src);
        if (src->name != PNG_IDAT) pngsrc_fail(src, "Not enough image data");
        ++d->chunks;
    }
    d->in = pngsrc_takeready(src, most, LIBPNG_PIECE, &d->inLeft);
}

// Runs the inflate over what has been taken; the stream's end as libpng
// reported it. An error is left to the caller, its words in *message.
PngInflateStatus step(PngIdat* d, unsigned char* out, std::size_t n, std::size_t* gave, const char** message) {
    PngInflateIo io;
    io.in = d->in;
    io.inLeft = d->inLeft;
    io.out = out;
    io.outLeft = n;
    const PngInflateStatus status = pnginflate_run(d->inflate, &io, message);
    d->in = io.in;
    d->inLeft = io.inLeft;
    *gave = n - io.outLeft;
    if (status == PNG_INFLATE_END) {
        d->ended = true;
        if (d->inLeft > 0 || d->src->left > 0) pngsrc_chunkfail(d->src, "Extra compressed data");
    }
    return status;
}

// One step of the inflate. With no input left, input is fetched first, as
// libpng did, unless the inflate still holds output back (ISA-L decodes
// ahead of what it hands over; zlib holds none).
PngInflateStatus advance(PngIdat* d, unsigned char* out, std::size_t n, std::size_t most, std::size_t* gave,
                         const char** message) {
    if (d->inLeft == 0) {
        const PngInflateStatus status = step(d, out, n, gave, message);
        if (*gave > 0 || status != PNG_INFLATE_MORE) return status;
        nextInput(d, most);
    }
    return step(d, out, n, gave, message);
}

bool readAt(int fd, off_t at, unsigned char* to, std::size_t n) {
    while (n > 0) {
        const ssize_t got = pread(fd, to, n, at);
        if (got <= 0) return false;
        to += got;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The deflate data taken so far, read again from the file and inflated by
// zlib as libpng had it inflate, a scanline a call. True when zlib finds a
// fault in it: its words in *fault, the scanline whose call meets it in
// *faultCall, and the scanlines zlib decoded whole before it from the one
// being read on: that one into line (lineBytes), the later ones into
// d->pending.
bool faultAsZlibFindsIt(PngIdat* d, unsigned char* line, std::size_t lineBytes, const char** fault,
                        std::size_t* faultCall) {
    if (d->firstChunk < 0 || !d->scanlineBytes) return false;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 0) != Z_OK) return false;
    std::vector<unsigned char> piece(64 * 1024), scanline;
    std::size_t call = 0;
    std::size_t size = d->scanlineBytes(d->layout, 0);
    scanline.resize(size);
    std::size_t filled = 0;
    unsigned char scratch[1024];
    bool found = false, stop = false;
    off_t at = d->firstChunk;
    for (std::size_t chunk = 0; chunk < d->chunks && !stop; ++chunk) {
        unsigned char head[8];
        if (!readAt(d->fd, at, head, sizeof head)) break;
        std::size_t length = static_cast<std::size_t>(head[0]) << 24 | static_cast<std::size_t>(head[1]) << 16 |
                             static_cast<std::size_t>(head[2]) << 8 | head[3];
        off_t dataAt = at + 8;
        at += 12 + static_cast<off_t>(length);
        if (chunk + 1 == d->chunks) length -= d->src->left;  // the chunk being read: what was taken of it
        while (length > 0 && !stop) {
            const std::size_t take = length < piece.size() ? length : piece.size();
            if (!readAt(d->fd, dataAt, piece.data(), take)) break;
            dataAt += static_cast<off_t>(take);
            length -= take;
            z.next_in = piece.data();
            z.avail_in = static_cast<uInt>(take);
            for (;;) {
                // Past the image, the check after the last row, into scratch.
                const bool past = size == 0;
                z.next_out = past ? scratch : scanline.data() + filled;
                z.avail_out = static_cast<uInt>(past ? sizeof scratch : size - filled);
                const uInt room = z.avail_out;
                const int ret = inflate(&z, Z_NO_FLUSH);
                if (!past) filled += room - z.avail_out;
                if (ret != Z_OK) {
                    if (ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                        *fault = z.msg ? z.msg : "damaged LZ stream";
                        *faultCall = call;
                        found = true;
                    }
                    stop = true;
                    break;
                }
                if (!past && filled == size) {
                    if (call == d->calls && size == lineBytes)
                        std::memcpy(line, scanline.data(), size);
                    else if (call > d->calls)
                        d->pending.insert(d->pending.end(), scanline.begin(), scanline.end());
                    if (d->pending.size() > PENDING_MAX) stop = true;
                    size = d->scanlineBytes(d->layout, ++call);
                    scanline.resize(size);
                    filled = 0;
                    continue;
                }
                if (z.avail_in == 0) break;
            }
        }
    }
    inflateEnd(&z);
    if (!found) d->pending.clear();
    return found;
}

// Reports the inflate's error while reading the scanline at line: where
// ISA-L's verdict names a kind of fault it cannot tell apart from others,
// zlib's words and row when the file can be read again; the scanline comes
// back whole when zlib's fault lies beyond it, and the ones up to the fault
// are handed over first.
void inflateFault(PngIdat* d, unsigned char* line, std::size_t lineBytes, const char* message) {
    const char* fault = nullptr;
    std::size_t faultCall = 0;
    if (!pnginflate_faultisguess(d->inflate) || !faultAsZlibFindsIt(d, line, lineBytes, &fault, &faultCall))
        pngsrc_chunkfail(d->src, message);
    if (faultCall <= d->calls || !line) pngsrc_chunkfail(d->src, fault);
    d->fault = fault;
}

}  // namespace

void pngidat_read(PngIdat* d, unsigned char* out, std::size_t n) {
    if (d->fault) {
        if (d->pendingAt + n > d->pending.size()) pngsrc_chunkfail(d->src, d->fault);
        std::memcpy(out, d->pending.data() + d->pendingAt, n);
        d->pendingAt += n;
        ++d->calls;
        return;
    }
    unsigned char* const line = out;
    const std::size_t lineBytes = n;
    while (n > 0) {
        std::size_t gave;
        const char* message = nullptr;
        const PngInflateStatus status = advance(d, out, n, TAKE_MAX, &gave, &message);
        if (status == PNG_INFLATE_ERROR) {
            inflateFault(d, line, lineBytes, message);
            ++d->calls;
            return;
        }
        out += gave;
        n -= gave;
        if (status == PNG_INFLATE_END) break;
    }
    if (n > 0) pngsrc_fail(d->src, "Not enough image data");
    ++d->calls;
}

void pngidat_finish(PngIdat* d) {
    if (d->finished) return;
    d->finished = true;
    if (d->fault) pngsrc_chunkfail(d->src, d->fault);
    if (!d->ended) {
        // As libpng did: inflate what follows into a scratch buffer for as
        // long as it yields bytes; a step that yields none without the
        // stream ending stops the check, and what is left of the chunk is
        // only skipped (so a checksum beyond it goes unread, as before).
        unsigned char scratch[1024];
        std::size_t extra = 0;
        do {
            std::size_t gave;
            const char* message = nullptr;
            const PngInflateStatus status = advance(d, scratch, sizeof scratch, LIBPNG_PIECE, &gave, &message);
            if (status == PNG_INFLATE_ERROR) inflateFault(d, nullptr, 0, message);
            extra += gave;
            if (status == PNG_INFLATE_END) break;
        } while (extra > 0);
        if (extra > 0) pngsrc_chunkfail(d->src, "Too much image data");
        d->ended = true;
    }
    d->in = nullptr;
    d->inLeft = 0;
    pngsrc_finish(d->src);
}
