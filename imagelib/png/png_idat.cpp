// png_idat.cpp: the image data's zlib stream across its IDAT chunks (see
// png_idat.h).
#include "png_idat.h"

namespace {

// libpng read the image data 8 KiB at a time from each chunk's start, so
// that a file cut short failed at the row where the piece it could not read
// whole was first needed; pngsrc_takeready keeps that place.
constexpr std::size_t LIBPNG_PIECE = 8192;

// Otherwise up to this much at once, straight from the file's buffer.
constexpr std::size_t TAKE_MAX = 1u << 20;

// Moves on to the next chunk with data when the one being read is used up:
// checks its CRC, reads the next header, which must be IDAT.
void nextInput(PngIdat* d, std::size_t most) {
    PngSource* src = d->src;
    while (src->left == 0) {
        pngsrc_finish(src);
        pngsrc_header(src);
        if (src->name != PNG_IDAT) pngsrc_fail(src, "Not enough image data");
    }
    d->in = pngsrc_takeready(src, most, LIBPNG_PIECE, &d->inLeft);
}

// Runs the inflate over what has been taken; the stream's end and errors
// as libpng reported them.
PngInflateStatus step(PngIdat* d, unsigned char* out, std::size_t n, std::size_t* gave) {
    PngInflateIo io;
    io.in = d->in;
    io.inLeft = d->inLeft;
    io.out = out;
    io.outLeft = n;
    const char* message = nullptr;
    const PngInflateStatus status = pnginflate_run(d->inflate, &io, &message);
    d->in = io.in;
    d->inLeft = io.inLeft;
    *gave = n - io.outLeft;
    if (status == PNG_INFLATE_ERROR) pngsrc_chunkfail(d->src, message);
    if (status == PNG_INFLATE_END) {
        d->ended = true;
        if (d->inLeft > 0 || d->src->left > 0) pngsrc_chunkfail(d->src, "Extra compressed data");
    }
    return status;
}

// One step of the inflate. With no input left, input is fetched first, as
// libpng did, unless the inflate still holds output back (ISA-L decodes
// ahead of what it hands over; zlib holds none).
PngInflateStatus advance(PngIdat* d, unsigned char* out, std::size_t n, std::size_t most, std::size_t* gave) {
    if (d->inLeft == 0) {
        const PngInflateStatus status = step(d, out, n, gave);
        if (*gave > 0 || status == PNG_INFLATE_END) return status;
        nextInput(d, most);
    }
    return step(d, out, n, gave);
}

}  // namespace

void pngidat_read(PngIdat* d, unsigned char* out, std::size_t n) {
    while (n > 0) {
        std::size_t gave;
        const PngInflateStatus status = advance(d, out, n, TAKE_MAX, &gave);
        out += gave;
        n -= gave;
        if (status == PNG_INFLATE_END) break;
    }
    if (n > 0) pngsrc_fail(d->src, "Not enough image data");
}

void pngidat_finish(PngIdat* d) {
    if (d->finished) return;
    d->finished = true;
    if (!d->ended) {
        // As libpng did: inflate what follows into a scratch buffer for as
        // long as it yields bytes; a step that yields none without the
        // stream ending stops the check, and what is left of the chunk is
        // only skipped (so a checksum beyond it goes unread, as before).
        unsigned char scratch[1024];
        std::size_t extra = 0;
        do {
            std::size_t gave;
            const PngInflateStatus status = advance(d, scratch, sizeof scratch, LIBPNG_PIECE, &gave);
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
