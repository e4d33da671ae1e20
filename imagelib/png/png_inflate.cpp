// png_inflate.cpp: the image data's zlib stream, through ISA-L or zlib (see
// png_inflate.h).
#include "png_inflate.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "deflate_api.h"
#ifdef INLAYER_HAVE_ISAL
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#endif

#include "deflate_end.h"

namespace {

// zlib takes at most this many bytes in and out at a time.
constexpr std::size_t ZLIB_STEP_MAX = UINT_MAX;

#ifdef INLAYER_HAVE_ISAL
// The farthest a back-reference reaches, with the largest window a zlib
// header declares.
constexpr std::size_t DEFLATE_WINDOW = 32768;
// The most a block header takes: a dynamic block's 3 + 14 bits, 19 code
// length codes of 3 bits and 316 code lengths of at most 7 bits and 7 extra
// bits, 4498 bits in all, with up to 7 bits before it in its first byte.
constexpr std::size_t DEFLATE_HEADER_BYTES_MAX = 640;
#endif

}  // namespace

struct PngInflate {
    bool started = false;  // the first byte has been looked at
    bool ended = false;
    bool guessed = false;  // the last error is ISA-L's verdict named by its kind
    bool useIsal = false;
    // zlib
    bool zlibReady = false;
    z_stream zs;
#ifdef INLAYER_HAVE_ISAL
    // ISA-L takes the deflate data; the two header bytes (and a
    // dictionary's identifier after them), each block's header check and
    // the Adler-32 at the end are ours.
    unsigned char head[6];
    int headHave = 0;
    int headWant = 2;
    bool inBody = false;
    inflate_state is;
    // ISA-L takes block headers zlib refuses (incomplete codes), so each
    // header is checked here first, and ISA-L is given each block as the
    // stream's last: it stops at the block's end, and goes on with the next
    // one from the same place, its window given back.
    bool atHeader = true;   // the next block's header is not checked yet
    bool stopped = false;   // ISA-L has stopped at a block's end
    bool lastBlock = false; // the block ISA-L inflates is the stream's last
    bool inTrailer = false; // the deflate data has ended: the Adler-32 follows
    unsigned char trailer[4];
    int trailerHave = 0;
    std::uint32_t adler = 1;
    // Input held while a block header is not yet whole; ISA-L takes it
    // before the rest of the input.
    unsigned char carry[DEFLATE_HEADER_BYTES_MAX];
    std::size_t carryHave = 0;
    std::size_t carryAt = 0;
    // The last output, of which the last DEFLATE_WINDOW bytes are given
    // back to ISA-L at each block's start.
    unsigned char window[2 * DEFLATE_WINDOW];
    std::size_t windowHave = 0;
#endif
};

namespace {

// libpng refused a header declaring a window over 32 KiB before zlib saw it,
// in these words.
bool windowTooLarge(unsigned char cmf) { return (cmf >> 4) > 7; }

PngInflateStatus runZlib(PngInflate* z, PngInflateIo* io, const char** message) {
    if (!z->zlibReady) {
        std::memset(&z->zs, 0, sizeof z->zs);
        // Window bits 0: the window size the stream's header declares.
        if (inflateInit2(&z->zs, 0) != Z_OK) {
            *message = "insufficient memory";
            return PNG_INFLATE_ERROR;
        }
        z->zlibReady = true;
    }
    for (;;) {
        const std::size_t inStep = io->inLeft < ZLIB_STEP_MAX ? io->inLeft : ZLIB_STEP_MAX;
        const std::size_t outStep = io->outLeft < ZLIB_STEP_MAX ? io->outLeft : ZLIB_STEP_MAX;
        z->zs.next_in = const_cast<unsigned char*>(io->in);
        z->zs.avail_in = static_cast<uInt>(inStep);
        z->zs.next_out = io->out;
        z->zs.avail_out = static_cast<uInt>(outStep);
        const int ret = inflate(&z->zs, Z_NO_FLUSH);
        const std::size_t took = inStep - z->zs.avail_in;
        const std::size_t gave = outStep - z->zs.avail_out;
        io->in += took;
        io->inLeft -= took;
        io->out += gave;
        io->outLeft -= gave;
        if (ret == Z_STREAM_END) {
            z->ended = true;
            return PNG_INFLATE_END;
        }
        if (ret != Z_OK) {
            // libpng's words where zlib gives none.
            if (z->zs.msg)
                *message = z->zs.msg;
            else if (ret == Z_NEED_DICT)
                *message = "missing LZ dictionary";
            else if (ret == Z_MEM_ERROR)
                *message = "insufficient memory";
            else if (ret == Z_DATA_ERROR)
                *message = "damaged LZ stream";
            else if (ret == Z_BUF_ERROR)
                *message = "truncated";
            else
                *message = "unexpected zlib return code";
            return PNG_INFLATE_ERROR;
        }
        if (io->inLeft == 0 || io->outLeft == 0 || (took == 0 && gave == 0)) return PNG_INFLATE_MORE;
    }
}

#ifdef INLAYER_HAVE_ISAL

#if defined(__x86_64__) || defined(__i386__)
// ISA-L's AVX code can return with the upper halves of the vector registers
// in use; the SSE code after it (the unfilter) then runs at a fraction of
// its speed on many processors until vzeroupper clears them. Only where the
// processor has AVX, so only when it does.
__attribute__((target("avx"))) void zeroUpper() { _mm256_zeroupper(); }
bool haveAvx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
inline void leaveAvx() {
    static const bool avx = haveAvx();
    if (avx) zeroUpper();
}
#else
inline void leaveAvx() {}
#endif

// zlib's checks of the two header bytes, in zlib's order and words; then a
// preset dictionary, which a PNG never has, refused once its identifier is
// in.
PngInflateStatus takeHeader(PngInflate* z, PngInflateIo* io, const char** message) {
    while (z->headHave < z->headWant && io->inLeft > 0) {
        z->head[z->headHave++] = *io->in++;
        --io->inLeft;
        if (z->headHave == 2) {
            const unsigned cmf = z->head[0], flg = z->head[1];
            if ((cmf << 8 | flg) % 31 != 0) {
                *message = "incorrect header check";
                return PNG_INFLATE_ERROR;
            }
            if ((cmf & 15) != 8) {
                *message = "unknown compression method";
                return PNG_INFLATE_ERROR;
            }
            if (flg & 0x20) z->headWant = 6;
        }
    }
    if (z->headHave < z->headWant) return PNG_INFLATE_MORE;
    if (z->headWant == 6) {
        *message = "missing LZ dictionary";
        return PNG_INFLATE_ERROR;
    }
    // Raw deflate data: the checksum is ours (ISA-L would look for it after
    // every block it is told is the last).
    deflate_api_get().isal_inflate_init(&z->is);
    z->is.crc_flag = ISAL_DEFLATE;
    z->inBody = true;
    return PNG_INFLATE_MORE;
}

// Keeps the last DEFLATE_WINDOW bytes of the output, to give back to ISA-L
// after each block.
void keepWindow(PngInflate* z, const unsigned char* out, std::size_t n) {
    if (n >= DEFLATE_WINDOW) {
        std::memcpy(z->window, out + (n - DEFLATE_WINDOW), DEFLATE_WINDOW);
        z->windowHave = DEFLATE_WINDOW;
        return;
    }
    if (z->windowHave + n > sizeof z->window) {
        std::memmove(z->window, z->window + (z->windowHave - DEFLATE_WINDOW), DEFLATE_WINDOW);
        z->windowHave = DEFLATE_WINDOW;
    }
    std::memcpy(z->window + z->windowHave, out, n);
    z->windowHave += n;
}

// The next input byte for ISA-L: held, or from the input. False when there
// is none.
bool takeByte(PngInflate* z, PngInflateIo* io, unsigned char* byte) {
    if (z->carryAt < z->carryHave) {
        *byte = z->carry[z->carryAt++];
        return true;
    }
    if (io->inLeft == 0) return false;
    *byte = *io->in++;
    --io->inLeft;
    return true;
}

// The next block's header, checked as zlib checks it before ISA-L is given
// it: the bits ISA-L holds, then the input held here, then the input.
// MORE with z->atHeader still set: the header is not whole yet, and the
// input has been taken into z->carry.
PngInflateStatus checkHeader(PngInflate* z, PngInflateIo* io, const char** message) {
    inflate_state* is = &z->is;
    unsigned char bytes[8 + DEFLATE_HEADER_BYTES_MAX];
    const int held = is->read_in_length;  // 0 to 64
    if (held < 0 || held > 64) {
        *message = "damaged LZ stream";  // cannot be: ISA-L is between blocks
        return PNG_INFLATE_ERROR;
    }
    const int pad = (8 - held % 8) % 8;
    // ISA-L's bits, moved up so that they end on a byte boundary.
    const std::uint64_t bits = held == 0 ? 0 : (is->read_in & (~std::uint64_t{0} >> (64 - held))) << pad;
    std::size_t n = 0;
    for (int i = 0; i < (held + pad) / 8; ++i) bytes[n++] = static_cast<unsigned char>(bits >> (8 * i));
    const std::size_t carried = z->carryHave - z->carryAt;
    std::memcpy(bytes + n, z->carry + z->carryAt, carried);
    n += carried;
    const std::size_t fresh = io->inLeft < sizeof bytes - n ? io->inLeft : sizeof bytes - n;
    if (fresh > 0) std::memcpy(bytes + n, io->in, fresh);
    n += fresh;
    bool final = false;
    const char* why = nullptr;
    const DeflateHeaderVerdict verdict = deflate_check_header(bytes, n, pad, &final, &why);
    if (verdict == DEFLATE_HEADER_SHORT) {
        // A header is far shorter than the bytes looked at: the input is
        // short. Hold it until the rest comes.
        if (z->carryAt > 0) {
            std::memmove(z->carry, z->carry + z->carryAt, carried);
            z->carryHave = carried;
            z->carryAt = 0;
        }
        if (z->carryHave + io->inLeft > sizeof z->carry) {
            *message = "damaged LZ stream";  // cannot be
            return PNG_INFLATE_ERROR;
        }
        if (io->inLeft > 0) std::memcpy(z->carry + z->carryHave, io->in, io->inLeft);
        z->carryHave += io->inLeft;
        io->in += io->inLeft;
        io->inLeft = 0;
        return PNG_INFLATE_MORE;
    }
    if (verdict == DEFLATE_HEADER_BAD) {
        // ISA-L's place in the data is not zlib's: zlib, reading the data
        // again, names the row.
        *message = why;
        z->guessed = true;
        return PNG_INFLATE_ERROR;
    }
    z->lastBlock = final;
    // The block as the stream's last: its header's first bit set, in the
    // bits ISA-L holds.
    if (held == 0) {
        unsigned char first;
        if (!takeByte(z, io, &first)) {
            *message = "damaged LZ stream";  // cannot be: the header was there
            return PNG_INFLATE_ERROR;
        }
        is->read_in = first;
        is->read_in_length = 8;
    }
    is->read_in |= 1;
    if (z->stopped) {
        // On from where ISA-L stopped: a new block, the output so far its
        // window.
        is->block_state = ISAL_BLOCK_NEW_HDR;
        is->bfinal = 0;
        is->total_out = 0;
        const std::size_t keep = z->windowHave < DEFLATE_WINDOW ? z->windowHave : DEFLATE_WINDOW;
        if (keep > 0 &&
            deflate_api_get().isal_inflate_set_dict(is, z->window + (z->windowHave - keep), static_cast<std::uint32_t>(keep)) != COMP_OK) {
            *message = "damaged LZ stream";  // cannot be: ISA-L is between blocks
            return PNG_INFLATE_ERROR;
        }
        z->stopped = false;
    }
    z->atHeader = false;
    return PNG_INFLATE_MORE;
}

// The Adler-32 after the last block, from the next byte boundary: from the
// bits ISA-L holds, the input held here, then the input.
PngInflateStatus checkTrailer(PngInflate* z, PngInflateIo* io, const char** message) {
    inflate_state* is = &z->is;
    const int padding = is->read_in_length % 8;
    is->read_in >>= padding;
    is->read_in_length -= padding;
    while (z->trailerHave < 4 && is->read_in_length >= 8) {
        z->trailer[z->trailerHave++] = static_cast<unsigned char>(is->read_in);
        is->read_in >>= 8;
        is->read_in_length -= 8;
    }
    unsigned char byte;
    while (z->trailerHave < 4 && takeByte(z, io, &byte)) z->trailer[z->trailerHave++] = byte;
    if (z->trailerHave < 4) return PNG_INFLATE_MORE;
    const std::uint32_t expected = static_cast<std::uint32_t>(z->trailer[0]) << 24 |
                                   static_cast<std::uint32_t>(z->trailer[1]) << 16 |
                                   static_cast<std::uint32_t>(z->trailer[2]) << 8 | z->trailer[3];
    if (expected != z->adler) {
        *message = "incorrect data check";
        return PNG_INFLATE_ERROR;
    }
    // Whole bytes taken past the checksum count as left over (only their
    // number matters once the stream ends).
    io->inLeft += static_cast<std::size_t>(is->read_in_length / 8) + (z->carryHave - z->carryAt);
    is->read_in_length = 0;
    z->carryAt = z->carryHave = 0;
    z->ended = true;
    return PNG_INFLATE_END;
}

PngInflateStatus runIsal(PngInflate* z, PngInflateIo* io, const char** message) {
    if (!z->inBody) {
        const PngInflateStatus s = takeHeader(z, io, message);
        if (s != PNG_INFLATE_MORE || !z->inBody) return s;
    }
    inflate_state* is = &z->is;
    for (;;) {
        if (z->inTrailer) return checkTrailer(z, io, message);
        if (z->atHeader) {
            const PngInflateStatus s = checkHeader(z, io, message);
            if (s != PNG_INFLATE_MORE || z->atHeader) return s;
        }
        // Input held for the header first, then the input.
        const bool fromCarry = z->carryAt < z->carryHave;
        const unsigned char* in = fromCarry ? z->carry + z->carryAt : io->in;
        const std::size_t inAvail = fromCarry ? z->carryHave - z->carryAt : io->inLeft;
        const std::size_t inStep = inAvail < UINT32_MAX ? inAvail : UINT32_MAX;
        const std::size_t outStep = io->outLeft < UINT32_MAX ? io->outLeft : UINT32_MAX;
        unsigned char* const out = io->out;
        is->next_in = const_cast<unsigned char*>(in);
        is->avail_in = static_cast<std::uint32_t>(inStep);
        is->next_out = out;
        is->avail_out = static_cast<std::uint32_t>(outStep);
        const int ret = deflate_api_get().isal_inflate(is);
        leaveAvx();
        if (ret < 0) {
            // What ISA-L leaves in its counts after an error means nothing
            // (its input count can even wrap); the error is all there is.
            switch (ret) {
                case ISAL_INVALID_LOOKBACK: *message = "invalid distance too far back"; break;
                case ISAL_INVALID_SYMBOL: *message = "invalid literal/length code"; break;
                case ISAL_INVALID_BLOCK: *message = "invalid block type"; break;
                default: *message = "damaged LZ stream"; break;
            }
            z->guessed = true;
            return PNG_INFLATE_ERROR;
        }
        const std::size_t took = is->avail_in <= inStep ? inStep - is->avail_in : 0;
        const std::size_t gave = is->avail_out <= outStep ? outStep - is->avail_out : 0;
        if (fromCarry) {
            z->carryAt += took;
            if (z->carryAt == z->carryHave) z->carryAt = z->carryHave = 0;
        } else {
            io->in += took;
            io->inLeft -= took;
        }
        io->out += gave;
        io->outLeft -= gave;
        if (gave > 0) {
            z->adler = deflate_api_get().isal_adler32(z->adler, out, gave);
            keepWindow(z, out, gave);
        }
        if (is->block_state == ISAL_BLOCK_FINISH) {
            // The block's end, all of its output handed over.
            if (z->lastBlock) {
                z->inTrailer = true;
            } else {
                z->atHeader = true;
                z->stopped = true;
            }
            continue;
        }
        // With its input used up ISA-L may still hold output decoded ahead:
        // go round until no step makes progress.
        if (io->outLeft == 0 || (took == 0 && gave == 0)) return PNG_INFLATE_MORE;
    }
}

#endif

}  // namespace

PngInflate* pnginflate_new(bool useIsal) {
    PngInflate* z = new (std::nothrow) PngInflate;
    if (!z) return nullptr;
#ifdef INLAYER_HAVE_ISAL
    z->useIsal = useIsal;
#else
    (void)useIsal;
#endif
    return z;
}

void pnginflate_free(PngInflate* z) {
    if (!z) return;
    if (z->zlibReady) inflateEnd(&z->zs);
    delete z;
}

PngInflateStatus pnginflate_run(PngInflate* z, PngInflateIo* io, const char** message) {
    if (z->ended) return PNG_INFLATE_END;
#ifdef INLAYER_HAVE_ISAL
    // Output decoded ahead is handed over without more input.
    if (z->useIsal && z->started && io->inLeft == 0) return z->inBody ? runIsal(z, io, message) : PNG_INFLATE_MORE;
#endif
    if (io->inLeft == 0) return PNG_INFLATE_MORE;
    if (!z->started) {
        if (windowTooLarge(io->in[0])) {
            *message = "invalid window size (libpng)";
            return PNG_INFLATE_ERROR;
        }
#ifdef INLAYER_HAVE_ISAL
        // A window under 32 KiB: zlib refuses a distance past it and the
        // bytes of the call it is in, which ISA-L does not check. zlib
        // inflates such a stream (an encoder declares one for a small image).
        if ((io->in[0] >> 4) < 7) z->useIsal = false;
#endif
        z->started = true;
    }
#ifdef INLAYER_HAVE_ISAL
    if (z->useIsal) return runIsal(z, io, message);
#endif
    return runZlib(z, io, message);
}

bool pnginflate_hasisal() {
#ifdef INLAYER_HAVE_ISAL
    return true;
#else
    return false;
#endif
}

bool pnginflate_faultisguess(const PngInflate* z) { return z->guessed; }

bool pnginflate_adopt(PngInflate* z, z_stream* from) {
    if (z->zlibReady) inflateEnd(&z->zs);
    std::memset(&z->zs, 0, sizeof z->zs);
    z->zlibReady = inflateCopy(&z->zs, from) == Z_OK;
    z->useIsal = false;
    z->started = true;
    z->guessed = false;
    return z->zlibReady;
}
