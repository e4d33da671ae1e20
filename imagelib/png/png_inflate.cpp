// png_inflate.cpp: the image data's zlib stream, through ISA-L or zlib (see
// png_inflate.h).
#include "png_inflate.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef INLAYER_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#endif

namespace {

// zlib takes at most this many bytes in and out at a time.
constexpr std::size_t ZLIB_STEP_MAX = UINT_MAX;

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
    // ISA-L takes the deflate data and the Adler-32 after it; the two header
    // bytes, and a dictionary's identifier after them, are ours.
    unsigned char head[6];
    int headHave = 0;
    int headWant = 2;
    bool inBody = false;
    inflate_state is;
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
    isal_inflate_init(&z->is);
    z->is.crc_flag = ISAL_ZLIB_NO_HDR_VER;
    // The window the header declares: a distance past it is an error, as
    // with zlib.
    z->is.hist_bits = (z->head[0] >> 4) + 8;
    z->inBody = true;
    return PNG_INFLATE_MORE;
}

PngInflateStatus runIsal(PngInflate* z, PngInflateIo* io, const char** message) {
    if (!z->inBody) {
        const PngInflateStatus s = takeHeader(z, io, message);
        if (s != PNG_INFLATE_MORE || !z->inBody) return s;
    }
    inflate_state* is = &z->is;
    for (;;) {
        const std::size_t inStep = io->inLeft < UINT32_MAX ? io->inLeft : UINT32_MAX;
        const std::size_t outStep = io->outLeft < UINT32_MAX ? io->outLeft : UINT32_MAX;
        is->next_in = const_cast<unsigned char*>(io->in);
        is->avail_in = static_cast<std::uint32_t>(inStep);
        is->next_out = io->out;
        is->avail_out = static_cast<std::uint32_t>(outStep);
        const int ret = isal_inflate(is);
        leaveAvx();
        if (ret < 0) {
            // What ISA-L leaves in its counts after an error means nothing
            // (its input count can even wrap); the error is all there is.
            switch (ret) {
                case ISAL_INCORRECT_CHECKSUM: *message = "incorrect data check"; return PNG_INFLATE_ERROR;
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
        io->in += took;
        io->inLeft -= took;
        io->out += gave;
        io->outLeft -= gave;
        if (is->block_state == ISAL_BLOCK_FINISH) {
            // Whole bytes ISA-L read ahead past the checksum count as
            // left over (only their number matters once the stream ends).
            const std::size_t readAhead = is->read_in_length > 0 ? static_cast<std::size_t>(is->read_in_length) / 8 : 0;
            io->inLeft += readAhead;
            z->ended = true;
            return PNG_INFLATE_END;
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
