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
// libpng did (even once the stream has ended), unless the inflate still
// holds output back (ISA-L decodes ahead of what it hands over; zlib holds
// none).
PngInflateStatus advance(PngIdat* d, unsigned char* out, std::size_t n, std::size_t most, std::size_t* gave,
                         const char** message) {
    if (d->inLeft == 0 && d->ended) nextInput(d, most);
    if (d->inLeft == 0) {
        const PngInflateStatus status = step(d, out, n, gave, message);
        if (*gave > 0 || status != PNG_INFLATE_MORE) return status;
        nextInput(d, most);
    }
    return step(d, out, n, gave, message);
}

enum ZlibVerdict { ZLIB_FAULT, ZLIB_FINE, ZLIB_UNKNOWN };

// The deflate data taken so far, read again from the file and inflated by
// zlib as libpng had it inflate, a scanline a call. ZLIB_FAULT: zlib finds a
// fault in it, its words in *fault, the scanline whose call meets it in
// *faultCall. ZLIB_FINE: zlib takes all of it without one, and z holds its
// state after it. Either way the scanline being read (lineBytes at line, or
// none after the last) comes back as far as zlib decoded it (*lineDone
// bytes) and the bytes zlib decoded after it go to d->pending; *pastImage
// counts those decoded after the last scanline.
ZlibVerdict inflateAgainWithZlib(PngIdat* d, z_stream* z, unsigned char* line, std::size_t lineBytes,
                                 std::size_t* lineDone, std::size_t* pastImage, const char** fault,
                                 std::size_t* faultCall) {
    *lineDone = 0;
    *pastImage = 0;
    if (d->firstChunk < 0 || !d->scanlineBytes) return ZLIB_UNKNOWN;
    std::vector<unsigned char> piece(LIBPNG_PIECE), scanline;
    std::size_t call = 0;
    std::size_t size = d->scanlineBytes(d->layout, 0);
    scanline.resize(size);
    std::size_t filled = 0;
    unsigned char scratch[1024];
    ZlibVerdict verdict = ZLIB_FINE;
    off_t at = d->firstChunk;
    for (std::size_t chunk = 0; chunk < d->chunks && verdict == ZLIB_FINE; ++chunk) {
        unsigned char head[8];
        if (!png_readat(d->fd, at, head, sizeof head)) return ZLIB_UNKNOWN;
        std::size_t length = static_cast<std::size_t>(head[0]) << 24 | static_cast<std::size_t>(head[1]) << 16 |
                             static_cast<std::size_t>(head[2]) << 8 | head[3];
        off_t dataAt = at + 8;
        at += 12 + static_cast<off_t>(length);
        if (chunk + 1 == d->chunks) length -= d->src->left;  // the chunk being read: what was taken of it
        while (length > 0 && verdict == ZLIB_FINE) {
            const std::size_t take = length < piece.size() ? length : piece.size();
            if (!png_readat(d->fd, dataAt, piece.data(), take)) return ZLIB_UNKNOWN;
            dataAt += static_cast<off_t>(take);
            length -= take;
            z->next_in = piece.data();
            z->avail_in = static_cast<uInt>(take);
            for (;;) {
                // Past the image, the check after the last row, into scratch.
                const bool past = size == 0;
                z->next_out = past ? scratch : scanline.data() + filled;
                z->avail_out = static_cast<uInt>(past ? sizeof scratch : size - filled);
                const uInt room = z->avail_out;
                const int ret = inflate(z, Z_NO_FLUSH);
                if (past)
                    *pastImage += room - z->avail_out;
                else
                    filled += room - z->avail_out;
                if (ret == Z_BUF_ERROR) break;  // wants more input
                if (ret != Z_OK) {
                    // The stream's end, where ISA-L found a fault: not ours
                    // to judge.
                    if (ret == Z_STREAM_END) return ZLIB_UNKNOWN;
                    *fault = z->msg ? z->msg : "damaged LZ stream";
                    *faultCall = call;
                    verdict = ZLIB_FAULT;
                    break;
                }
                if (!past && filled == size) {
                    if (call == d->calls && size == lineBytes) {
                        std::memcpy(line, scanline.data(), size);
                        *lineDone = size;
                    } else if (call > d->calls) {
                        d->pending.insert(d->pending.end(), scanline.begin(), scanline.end());
                    }
                    if (d->pending.size() > PENDING_MAX) return ZLIB_UNKNOWN;
                    size = d->scanlineBytes(d->layout, ++call);
                    scanline.resize(size);
                    filled = 0;
                    continue;
                }
                if (z->avail_in == 0) break;
            }
        }
    }
    // The scanline zlib was in the middle of: the one being read, or one
    // after it.
    if (call == d->calls && size == lineBytes) {
        std::memcpy(line, scanline.data(), filled);
        *lineDone = filled;
    } else if (call > d->calls) {
        d->pending.insert(d->pending.end(), scanline.begin(), scanline.begin() + static_cast<std::ptrdiff_t>(filled));
    }
    return verdict;
}

// The inflate's error while reading the scanline at line (null after the
// last): where ISA-L's verdict names a kind of fault it cannot tell apart
// from others, or comes early, the file's data is inflated again by zlib.
// When zlib finds a fault, its words in the row where it finds it, the
// scanlines up to it handed over first; when zlib finds none in what ISA-L
// refused, zlib goes on from there in ISA-L's place. Returns the bytes of
// the scanline now read (lineBytes when zlib finished it), and in
// *pastImage what zlib decoded after the last scanline.
std::size_t inflateFault(PngIdat* d, unsigned char* line, std::size_t lineBytes, const char* message,
                         std::size_t* pastImage) {
    if (!pnginflate_faultisguess(d->inflate)) pngsrc_chunkfail(d->src, message);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 0) != Z_OK) pngsrc_chunkfail(d->src, message);
    const char* fault = nullptr;
    std::size_t faultCall = 0, lineDone = 0;
    d->pending.clear();
    d->pendingAt = 0;
    const ZlibVerdict verdict =
        inflateAgainWithZlib(d, &z, line, lineBytes, &lineDone, pastImage, &fault, &faultCall);
    const bool adopted = verdict == ZLIB_FINE && pnginflate_adopt(d->inflate, &z);
    inflateEnd(&z);
    if (verdict == ZLIB_FAULT) {
        if (faultCall <= d->calls || !line) pngsrc_chunkfail(d->src, fault);
        d->fault = fault;
        d->faultCall = faultCall;
        return lineBytes;
    }
    if (!adopted) {
        d->pending.clear();
        pngsrc_chunkfail(d->src, message);
    }
    // All that was taken has gone through zlib.
    d->in = nullptr;
    d->inLeft = 0;
    return lineDone;
}

}  // namespace

void pngidat_read(PngIdat* d, unsigned char* out, std::size_t n) {
    // zlib's fault, met in this scanline's call (however much of it zlib
    // gave first).
    if (d->fault && d->calls >= d->faultCall) pngsrc_chunkfail(d->src, d->fault);
    // Bytes zlib decoded ahead when it went over the data again.
    if (d->pendingAt < d->pending.size()) {
        const std::size_t have = d->pending.size() - d->pendingAt;
        const std::size_t take = have < n ? have : n;
        std::memcpy(out, d->pending.data() + d->pendingAt, take);
        d->pendingAt += take;
        out += take;
        n -= take;
        if (d->pendingAt == d->pending.size()) {
            d->pending.clear();
            d->pendingAt = 0;
        }
    }
    if (n > 0 && d->fault) pngsrc_chunkfail(d->src, d->fault);
    unsigned char* const line = out;
    const std::size_t lineBytes = n;
    while (n > 0) {
        std::size_t gave;
        const char* message = nullptr;
        const PngInflateStatus status = advance(d, out, n, TAKE_MAX, &gave, &message);
        if (status == PNG_INFLATE_ERROR) {
            std::size_t pastImage;
            const std::size_t done = inflateFault(d, line, lineBytes, message, &pastImage);
            out = line + done;
            n = lineBytes - done;
            if (n > 0 && d->pendingAt < d->pending.size()) pngsrc_chunkfail(d->src, message);  // cannot be
            continue;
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
    if (d->pendingAt < d->pending.size()) pngsrc_chunkfail(d->src, "Too much image data");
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
            if (status == PNG_INFLATE_ERROR) {
                std::size_t pastImage;
                inflateFault(d, nullptr, 0, message, &pastImage);
                extra += pastImage;
                continue;
            }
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
