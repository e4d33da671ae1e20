// jpeg_huffman_decode.cpp: a baseline scan's Huffman-coded data decoded row
// by row of MCUs (jpeg_huffman_decode.h).
//
// The data is read straight from the pm_file's buffer, eight bytes at a
// time where none of them is 0xFF; a byte at a time near a stuffed byte, near
// the buffer's end, at a marker and past one. Past the marker that ends the
// data, zeros are made up, as libjpeg does, and counted: a block that takes
// one of them is corrupt. A block is at most 64 symbols, so garbage ends a
// row as surely as data does.
//
// A row whose bits are copied rather than coded again needs no coefficient,
// only where each block ends and the DC predictions: the walk
// (jpegdecode_skiprow) takes, in one table probe, as many symbols as the
// next 12 bits hold codes for, counting value bits without reading them
// (and a block's DC difference with its first AC symbols), with every check
// the decoder makes, refusing what it refuses.
#include "jpeg_huffman_decode.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagelib/core/stream.h"

namespace {

[[noreturn]] void corrupt(const jpeg_scandecoder* d, const char* what) {
    pm_error("%s: corrupt JPEG data: %s", pm_filename(d->in), what);
}

[[noreturn]] void outOfRange(const jpeg_scandecoder* d) { pm_error("%s: DCT coefficient out of range", pm_filename(d->in)); }

// The largest AC size and DC difference category libjpeg's encoder codes
// for 8-bit samples.
constexpr int AC_SIZE_MAX = 10;
constexpr int DC_CATEGORY_MAX = 11;

int byteAt(jpeg_scandecoder* d) {
    pm_file* in = d->in;
    if (in->pos == in->end && !stream_fill(in)) pm_error("%s: premature end of JPEG data", pm_filename(in));
    return in->buffer[in->pos++];
}

inline int extend(int v, int n);

void buildTable(const jpeg_huffspec* huff, jpeg_decodetable* t) {
    std::memset(t->fast, 0, sizeof t->fast);
    std::memcpy(t->values, huff->values, sizeof t->values);
    int code = 0, index = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = huff->bits[l];
        t->offset[l] = index - code;
        t->maxcode[l] = n ? code + n - 1 : -1;
        for (int i = 0; i < n; ++i, ++code, ++index) {
            if (l > JPEG_LOOKAHEAD) continue;
            const int shift = JPEG_LOOKAHEAD - l;
            for (int fill = 0; fill < (1 << shift); ++fill)
                t->fast[(code << shift) | fill] = static_cast<std::uint16_t>((l << 8) | huff->values[index]);
        }
        code <<= 1;
    }
    t->maxcode[0] = t->maxcode[17] = -1;
    t->offset[0] = t->offset[17] = 0;
    for (int peek = 0; peek < (1 << JPEG_LOOKAHEAD); ++peek) {
        t->fastAc[peek] = 0;
        const unsigned entry = t->fast[peek];
        if (!entry) continue;
        const int length = static_cast<int>(entry >> 8);
        const int run = (entry >> 4) & 15;
        const int size = entry & 15;
        if (size == 0 || length + size > JPEG_LOOKAHEAD) continue;
        const int bits = (peek >> (JPEG_LOOKAHEAD - length - size)) & ((1 << size) - 1);
        const int value = extend(bits, size);
        t->fastAc[peek] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16) | (run << 8) | (length + size);
    }
}

// The code of at most avail bits at the top of window (16 bits wide): its
// length, and its symbol in *symbol; 0 when no code that short matches.
int codeAt(const jpeg_decodetable* t, unsigned window, int avail, int* symbol) {
    for (int l = 1; l <= avail; ++l) {
        const std::int32_t code = static_cast<std::int32_t>(window >> (16 - l));
        if (code <= t->maxcode[l]) {
            *symbol = t->values[(t->offset[l] + code) & 0xFF];
            return l;
        }
    }
    return 0;
}

// The AC symbols the walk takes in one probe from bit used of the
// JPEG_SKIP_LOOKAHEAD-bit window peek on: whole symbols and their value
// bits while each symbol's code lies within the window (its value bits
// need not: the walk only counts them), up to and including an end of
// block. A symbol of a size no encoder codes is left to the
// symbol-at-a-time path, which refuses it. Returns the bits taken in all,
// the coefficients advanced in *advance and whether the block ended in
// *end.
int walkSymbols(const jpeg_decodetable* t, int peek, int used, int* advance, bool* end) {
    constexpr int N = JPEG_SKIP_LOOKAHEAD;
    *advance = 0;
    *end = false;
    while (used < N) {
        const unsigned window = (static_cast<unsigned>(peek) << (16 - N + used)) & 0xFFFF;
        int symbol = 0;
        const int length = codeAt(t, window, N - used, &symbol);
        if (!length) break;
        const int run = symbol >> 4, size = symbol & 15;
        if (size == 0 && run != 15) {
            *end = true;
            return used + length;
        }
        const int step = size == 0 ? 16 : run + 1;
        if (size > AC_SIZE_MAX || *advance + step > 63) break;
        used += length + size;
        *advance += step;
    }
    return used;
}

// The AC part of a probe: end of block << 12 | coefficients advanced, plus
// one for an end of block << 5 | bits taken.
std::uint32_t probeOf(int taken, int advance, bool end) {
    return static_cast<std::uint32_t>((end ? 1 << 12 : 0) | (advance + (end ? 1 : 0)) << 5 | taken);
}

// The walk's probes of an AC table (jpeg_decodetable::skip).
void buildSkipTable(jpeg_decodetable* t) {
    for (int peek = 0; peek < (1 << JPEG_SKIP_LOOKAHEAD); ++peek) {
        int advance = 0;
        bool end = false;
        const int taken = walkSymbols(t, peek, 0, &advance, &end);
        t->skip[peek] = static_cast<std::uint16_t>(taken ? probeOf(taken, advance, end) : 0);
    }
}

// The walk's first probe of a block (jpeg_scandecoder::blockStart): its DC
// difference, and the AC symbols after it that the same bits hold.
void buildBlockStart(const jpeg_decodetable* dc, const jpeg_decodetable* ac, std::uint32_t* table) {
    constexpr int N = JPEG_SKIP_LOOKAHEAD;
    for (int peek = 0; peek < (1 << N); ++peek) {
        table[peek] = 0;
        int category = 0;
        const int length = codeAt(dc, (static_cast<unsigned>(peek) << (16 - N)) & 0xFFFF, N, &category);
        if (!length || category > DC_CATEGORY_MAX || length + category > N) continue;
        const int diff =
            category ? extend((peek >> (N - length - category)) & ((1 << category) - 1), category) : 0;
        int advance = 0;
        bool end = false;
        const int taken = walkSymbols(ac, peek, length + category, &advance, &end);
        // k starts at 1: an end of block after 63 coefficients is the next
        // block's, and left to the probes that check.
        if (end && advance + 1 > 63) continue;
        table[peek] = static_cast<std::uint32_t>(diff) << 16 | probeOf(taken, advance, end);
    }
}

// Takes bytes until the bit buffer holds more than 56 bits; past the
// marker that ends the data, zeros.
void fillSlow(jpeg_scandecoder* d) {
    while (d->count <= 56) {
        if (d->marker) {
            d->count += 8;
            d->padded += 8;
            continue;
        }
        int c = byteAt(d);
        if (c == 0xFF) {
            int m;
            do m = byteAt(d);
            while (m == 0xFF);
            if (m != 0) {
                d->marker = m;
                continue;
            }
        }
        d->bits |= static_cast<std::uint64_t>(c) << (56 - d->count);
        d->count += 8;
        if (d->capturing) {
            if (d->captured == d->capture.size()) d->capture.resize(2 * d->capture.size() + 64);
            d->capture[d->captured++] = static_cast<std::uint8_t>(c);
        }
    }
}

// The bit buffer and the read position, kept in registers while a row
// decodes and put back in the decoder and the pm_file around the slow path.
struct Reader {
    std::uint64_t bits;
    int count;
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::uint8_t* capture;  // where the next data byte is kept; null when none is
};

inline void load(jpeg_scandecoder* d, Reader* r) {
    r->bits = d->bits;
    r->count = d->count;
    r->p = d->in->buffer.get() + d->in->pos;
    r->end = d->in->buffer.get() + d->in->end;
    r->capture = nullptr;
    if (d->capturing) {
        // Room for what one fast fill takes.
        if (d->capture.size() - d->captured < 8) d->capture.resize(2 * d->capture.size() + 64);
        r->capture = d->capture.data() + d->captured;
    }
}

inline void store(jpeg_scandecoder* d, const Reader* r) {
    // Bits below count are zeros in the decoder, whatever the fast fill
    // put there ahead of time.
    d->bits = r->count > 0 ? r->bits & (~std::uint64_t{0} << (64 - r->count)) : 0;
    d->count = r->count;
    d->in->pos = static_cast<std::size_t>(r->p - d->in->buffer.get());
    if (r->capture) d->captured = static_cast<std::size_t>(r->capture - d->capture.data());
}

// Slack for the fast fill: eight bytes, each maybe stuffed, and one to look
// at after an 0xFF.
constexpr std::ptrdiff_t FAST_FILL_BYTES = 17;

inline std::uint64_t loadBigEndian(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// Whether any of the eight bytes of w is 0xFF.
inline bool holdsFF(std::uint64_t w) {
    const std::uint64_t v = ~w;
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

inline void fill(jpeg_scandecoder* d, Reader* r) {
    if (!d->marker && r->end - r->p >= FAST_FILL_BYTES) {
        const std::uint8_t* p = r->p;
        std::uint64_t bits = r->bits;
        int count = r->count;
        // Eight bytes with no 0xFF among them, so nothing stuffed and no
        // marker: as many whole bytes as the buffer has room for are taken
        // at once. The bits of the next byte that land below count are that
        // byte's own, which the next fill puts in the same place again.
        const std::uint64_t word = loadBigEndian(p);
        if (!holdsFF(word)) {
            const int n = (63 - count) >> 3;
            r->bits = bits | (word >> count);
            r->count = count + 8 * n;
            r->p = p + n;
            if (r->capture) {
                std::memcpy(r->capture, p, 8);
                r->capture += n;
                if (static_cast<std::size_t>(d->capture.data() + d->capture.size() - r->capture) < 8) {
                    store(d, r);
                    load(d, r);
                }
            }
            return;
        }
        while (count <= 56) {
            const unsigned c = *p;
            if (c == 0xFF) {
                if (p[1] != 0) break;
                p += 2;
            } else {
                ++p;
            }
            bits |= static_cast<std::uint64_t>(c) << (56 - count);
            count += 8;
            if (r->capture) *r->capture++ = static_cast<std::uint8_t>(c);
        }
        r->p = p;
        r->bits = bits;
        r->count = count;
        if (count > 56) {
            if (r->capture && static_cast<std::size_t>(d->capture.data() + d->capture.size() - r->capture) < 8) {
                store(d, r);
                load(d, r);
            }
            return;
        }
    }
    store(d, r);
    fillSlow(d);
    load(d, r);
}

// The next symbol; the buffer holds at least 16 bits.
inline int decodeSymbol(const jpeg_scandecoder* d, Reader* r, const jpeg_decodetable* t) {
    const unsigned entry = t->fast[r->bits >> (64 - JPEG_LOOKAHEAD)];
    if (entry) {
        const int length = static_cast<int>(entry >> 8);
        r->bits <<= length;
        r->count -= length;
        return static_cast<int>(entry & 0xFF);
    }
    const std::int32_t code16 = static_cast<std::int32_t>(r->bits >> 48);
    for (int l = JPEG_LOOKAHEAD + 1; l <= 16; ++l) {
        const std::int32_t code = code16 >> (16 - l);
        if (code <= t->maxcode[l]) {
            r->bits <<= l;
            r->count -= l;
            return t->values[(t->offset[l] + code) & 0xFF];
        }
    }
    corrupt(d, "bad Huffman code");
}

// Inline: a call to memset costs more than the 128 bytes.
inline void clearBlock(std::int16_t* block) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i), zero);
#else
    std::memset(block, 0, 64 * sizeof(std::int16_t));
#endif
}

inline int extend(int v, int n) { return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v; }

// The next n bits (1 to 15) as a signed coefficient value.
inline int receiveExtend(Reader* r, int n) {
    const int v = static_cast<int>(r->bits >> (64 - n));
    r->bits <<= n;
    r->count -= n;
    return extend(v, n);
}

inline void decodeBlock(jpeg_scandecoder* d, Reader* r, const jpeg_decodetable* dc, const jpeg_decodetable* ac,
                        int* predictor, std::int16_t* block) {
    clearBlock(block);
    if (r->count < 32) fill(d, r);
    const int s = decodeSymbol(d, r, dc);
    // What libjpeg's encoder, and ours, refuse to code again (a DC
    // difference over 11 bits, an AC value over 10) ends the run here, on
    // whichever row it lies.
    if (s > DC_CATEGORY_MAX) outOfRange(d);
    if (s) {
        const int diff = receiveExtend(r, s);
        const int p = *predictor;
        if ((p >= 0 && diff > INT_MAX - p) || (p < 0 && diff < INT_MIN - p))
            outOfRange(d);
        *predictor = p + diff;
    }
    // As libjpeg stores it: the low 16 bits, while the prediction goes on
    // from the whole value.
    block[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned>(*predictor)));
    for (int k = 1; k < 64; ++k) {
        if (r->count < 32) fill(d, r);
        const std::int32_t fast = ac->fastAc[r->bits >> (64 - JPEG_LOOKAHEAD)];
        if (fast) {
            k += (fast >> 8) & 15;
            const int taken = fast & 0xFF;
            r->bits <<= taken;
            r->count -= taken;
            // A run past the last coefficient lands on it, as in libjpeg.
            block[k > 63 ? 63 : k] = static_cast<std::int16_t>(fast >> 16);
            continue;
        }
        const int rs = decodeSymbol(d, r, ac);
        const int run = rs >> 4;
        const int size = rs & 15;
        if (size > AC_SIZE_MAX) outOfRange(d);
        if (size) {
            k += run;
            block[k > 63 ? 63 : k] = static_cast<std::int16_t>(receiveExtend(r, size));
        } else {
            if (run != 15) break;
            k += 15;
        }
    }
}

// decodeBlock without the coefficients: the DC prediction goes on, the
// AC symbols are only walked, several to a probe where they fit.
inline void skipBlock(jpeg_scandecoder* d, Reader* r, const std::uint32_t* start, const jpeg_decodetable* dc,
                      const jpeg_decodetable* ac, int* predictor) {
    if (r->count < 32) fill(d, r);
    int diff = 0;
    int k = 1;
    const std::uint32_t first = start[r->bits >> (64 - JPEG_SKIP_LOOKAHEAD)];
    if (first) {
        const int taken = static_cast<int>(first & 31);
        r->bits <<= taken;
        r->count -= taken;
        diff = static_cast<std::int16_t>(first >> 16);
        k += static_cast<int>((first >> 5) & 255);
    } else {
        const int s = decodeSymbol(d, r, dc);
        if (s > DC_CATEGORY_MAX) outOfRange(d);
        if (s) diff = receiveExtend(r, s);
    }
    const int p = *predictor;
    if ((p >= 0 && diff > INT_MAX - p) || (p < 0 && diff < INT_MIN - p)) outOfRange(d);
    *predictor = p + diff;
    if (k >= 64) return;
    for (;;) {
        if (r->count < 32) fill(d, r);
        // Probes while the buffer holds enough, on copies the compiler
        // keeps in registers.
        std::uint64_t bits = r->bits;
        int count = r->count;
        bool single = false;
        do {
            const unsigned probe = ac->skip[bits >> (64 - JPEG_SKIP_LOOKAHEAD)];
            // Symbols that run past the block's end are taken one at a
            // time below, as decodeBlock takes them: what follows belongs
            // to the next block. An end of block takes k past 64.
            if (!probe || k + static_cast<int>((probe >> 5) & 127) > 64) {
                single = true;
                break;
            }
            const int taken = static_cast<int>(probe & 31);
            bits <<= taken;
            count -= taken;
            k += static_cast<int>(probe >> 5);
        } while (k < 64 && count >= 32);
        r->bits = bits;
        r->count = count;
        if (k >= 64) return;
        if (!single) continue;
        // The buffer holds at least 32 bits here.
        const int rs = decodeSymbol(d, r, ac);
        const int run = rs >> 4;
        const int size = rs & 15;
        if (size > AC_SIZE_MAX) outOfRange(d);
        if (size) {
            k += run;
            r->bits <<= size;
            r->count -= size;
        } else {
            if (run != 15) return;
            k += 15;
        }
        if (++k >= 64) return;
    }
}

// Skips whatever lies between the data and the next marker, and takes the
// marker. libjpeg skips such bytes too, with a warning ("N extraneous bytes
// before marker") that every path of the tool lets pass: they change no
// coefficient (see jpeg_io.cpp).
void findMarker(jpeg_scandecoder* d) {
    while (!d->marker) {
        if (byteAt(d) != 0xFF) continue;
        int m;
        do m = byteAt(d);
        while (m == 0xFF);
        if (m != 0) d->marker = m;
    }
}

inline void checkSegment(const jpeg_scandecoder* d) {
    if (d->count < d->padded) corrupt(d, "premature end of data segment");
}

void restart(jpeg_scandecoder* d) {
    checkSegment(d);
    if (d->capturing) d->restarts.push_back({jpegdecode_capturedbits(d), d->captured * 8});
    // Whole bytes of data left over before the marker are skipped with
    // anything else there.
    d->bits = 0;
    d->count = d->padded = 0;
    findMarker(d);
    if (d->marker != 0xD0 + d->nextRestart)
        pm_error("%s: corrupt JPEG data: found marker 0x%02x instead of RST%d", pm_filename(d->in), d->marker,
                 d->nextRestart);
    d->marker = 0;
    d->nextRestart = (d->nextRestart + 1) & 7;
    d->predictor[0] = d->predictor[1] = d->predictor[2] = 0;
    d->untilRestart = d->frame->restartInterval;
}

// The next MCU starts: a restart marker comes first when the interval is
// over.
inline void startMcu(jpeg_scandecoder* d) {
    if (!d->frame->restartInterval) return;
    if (d->untilRestart == 0) restart(d);
    --d->untilRestart;
}

// startMcu for a loop that keeps the bit buffer in a local Reader: the
// buffer goes back to the decoder while a marker may be read, then comes
// out again.
inline void startMcu(jpeg_scandecoder* d, Reader* r) {
    if (!d->frame->restartInterval) return;
    store(d, r);
    startMcu(d);
    load(d, r);
}

[[noreturn]] void badLength(const jpeg_scandecoder* d) { pm_error("%s: bogus marker length", pm_filename(d->in)); }

std::vector<std::uint8_t> readSegment(jpeg_scandecoder* d) {
    const int hi = byteAt(d);
    const int lo = byteAt(d);
    const int length = (hi << 8) | lo;
    if (length < 2) badLength(d);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length - 2));
    for (std::uint8_t& b : body) b = static_cast<std::uint8_t>(byteAt(d));
    return body;
}

// A quantisation table defined after the scan: libjpeg keeps the last
// definition of each slot, and the coefficient path refuses one that
// differs from what the scan used, or holds a zero.
void checkLateQuant(const jpeg_scandecoder* d, const std::vector<std::uint8_t>& b) {
    const jpeg_frame* f = d->frame;
    std::size_t at = 0;
    while (at < b.size()) {
        const int precision = b[at] >> 4;
        const int slot = b[at] & 15;
        ++at;
        const std::size_t need = precision ? 128 : 64;
        if (slot > 3) pm_error("%s: bogus DQT index %d", pm_filename(d->in), slot);
        if (b.size() - at < need) badLength(d);
        std::uint16_t values[64];
        for (int k = 0; k < 64; ++k) {
            values[k] = precision ? static_cast<std::uint16_t>((b[at + 2 * k] << 8) | b[at + 2 * k + 1]) : b[at + k];
            if (values[k] == 0) corrupt(d, "a quantization table holds a zero");
        }
        at += need;
        for (int ci = 0; ci < f->components; ++ci)
            if (f->comp[ci].quant == slot && std::memcmp(values, f->quant[slot].values, sizeof values) != 0)
                pm_error("%s: cannot transcode due to multiple use of quantization table %d", pm_filename(d->in),
                         slot);
    }
}

}  // namespace

void jpegdecode_start(jpeg_scandecoder* d, pm_file* in, const jpeg_frame* frame) {
    d->in = in;
    d->frame = frame;
    for (int ci = 0; ci < frame->components; ++ci) {
        buildTable(&frame->dc[frame->comp[ci].dc], &d->dc[frame->comp[ci].dc]);
        buildTable(&frame->ac[frame->comp[ci].ac], &d->ac[frame->comp[ci].ac]);
    }
    d->walkReady = false;
    d->bits = 0;
    d->count = d->padded = 0;
    d->marker = 0;
    d->predictor[0] = d->predictor[1] = d->predictor[2] = 0;
    d->untilRestart = frame->restartInterval;
    d->nextRestart = 0;
    d->rowsDone = 0;
    d->mcuInRow = 0;
}

void jpegdecode_row(jpeg_scandecoder* d, std::int16_t* const rows[3]) {
    const jpeg_frame* f = d->frame;
    if (d->rowsDone >= f->mcuRows) pm_error("%s: JPEG scan read past its last row", pm_filename(d->in));
    if (d->mcuInRow) pm_error("%s: JPEG row decoded from inside it", pm_filename(d->in));
    Reader r;
    load(d, &r);
    if (f->components == 1) {
        const jpeg_componentspec* c = &f->comp[0];
        for (int yy = 0; yy < c->v; ++yy) {
            const int by = d->rowsDone * c->v + yy;
            if (by >= c->blocksHigh) break;
            std::int16_t* block = rows[0] + static_cast<std::size_t>(yy) * c->stride * 64;
            for (int bx = 0; bx < c->blocksWide; ++bx, block += 64) {
                startMcu(d, &r);
                decodeBlock(d, &r, &d->dc[c->dc], &d->ac[c->ac], &d->predictor[0], block);
                d->count = r.count;
                checkSegment(d);
            }
        }
    } else {
        for (int mx = 0; mx < f->mcusWide; ++mx) {
            startMcu(d, &r);
            for (int ci = 0; ci < f->components; ++ci) {
                const jpeg_componentspec* c = &f->comp[ci];
                const jpeg_decodetable* dc = &d->dc[c->dc];
                const jpeg_decodetable* ac = &d->ac[c->ac];
                for (int yy = 0; yy < c->v; ++yy) {
                    std::int16_t* block = rows[ci] + (static_cast<std::size_t>(yy) * c->stride + mx * c->h) * 64;
                    for (int xx = 0; xx < c->h; ++xx, block += 64)
                        decodeBlock(d, &r, dc, ac, &d->predictor[ci], block);
                }
            }
            d->count = r.count;
            checkSegment(d);
        }
    }
    store(d, &r);
    ++d->rowsDone;
}

namespace {

// The MCUs of row `row`: fewer in a one-component scan's last row, whose
// rows of blocks end with the image.
long rowMcus(const jpeg_frame* f, int row) {
    if (f->components > 1) return f->mcusWide;
    const jpeg_componentspec* c = &f->comp[0];
    const long blockRows = std::min<long>(c->v, static_cast<long>(c->blocksHigh) - static_cast<long>(row) * c->v);
    return blockRows * c->blocksWide;
}

// The walk's probes (jpeg_decodetable::skip, jpeg_scandecoder::blockStart),
// built the first time a walk needs them: a run whose rows above and below
// the band are copied as they stand, or all coded again, never does, and
// the tables cost about as much as walking a few rows.
void buildWalkTables(jpeg_scandecoder* d) {
    const jpeg_frame* frame = d->frame;
    bool built[4] = {};
    for (int ci = 0; ci < frame->components; ++ci) {
        const int ac = frame->comp[ci].ac;
        if (!built[ac]) buildSkipTable(&d->ac[ac]);
        built[ac] = true;
    }
    // Components coded with the same pair of tables share a table of first
    // probes.
    d->blockStartTables.resize(static_cast<std::size_t>(frame->components) << JPEG_SKIP_LOOKAHEAD);
    for (int ci = 0; ci < frame->components; ++ci) {
        int same = 0;
        while (same < ci && (frame->comp[same].dc != frame->comp[ci].dc || frame->comp[same].ac != frame->comp[ci].ac))
            ++same;
        if (same < ci) {
            d->blockStart[ci] = d->blockStart[same];
            continue;
        }
        std::uint32_t* table = d->blockStartTables.data() + (static_cast<std::size_t>(ci) << JPEG_SKIP_LOOKAHEAD);
        buildBlockStart(&d->dc[frame->comp[ci].dc], &d->ac[frame->comp[ci].ac], table);
        d->blockStart[ci] = table;
    }
    d->walkReady = true;
}

// Walks n MCUs of the row in progress, keeping no coefficient.
void walkMcus(jpeg_scandecoder* d, long n) {
    const jpeg_frame* f = d->frame;
    if (!d->walkReady) buildWalkTables(d);
    Reader r;
    load(d, &r);
    if (f->components == 1) {
        const jpeg_componentspec* c = &f->comp[0];
        for (; n > 0; --n) {
            startMcu(d, &r);
            skipBlock(d, &r, d->blockStart[0], &d->dc[c->dc], &d->ac[c->ac], &d->predictor[0]);
            d->count = r.count;
            checkSegment(d);
        }
    } else {
        for (; n > 0; --n) {
            startMcu(d, &r);
            for (int ci = 0; ci < f->components; ++ci) {
                const jpeg_componentspec* c = &f->comp[ci];
                const jpeg_decodetable* dc = &d->dc[c->dc];
                const jpeg_decodetable* ac = &d->ac[c->ac];
                const std::uint32_t* start = d->blockStart[ci];
                for (int k = c->v * c->h; k > 0; --k) skipBlock(d, &r, start, dc, ac, &d->predictor[ci]);
            }
            d->count = r.count;
            checkSegment(d);
        }
    }
    store(d, &r);
}

}  // namespace

void jpegdecode_skiprow(jpeg_scandecoder* d) {
    const jpeg_frame* f = d->frame;
    if (d->rowsDone >= f->mcuRows) pm_error("%s: JPEG scan read past its last row", pm_filename(d->in));
    if (d->mcuInRow) pm_error("%s: JPEG row walked from inside it", pm_filename(d->in));
    walkMcus(d, rowMcus(f, d->rowsDone));
    ++d->rowsDone;
}

void jpegdecode_skipmcus(jpeg_scandecoder* d, long n) {
    const jpeg_frame* f = d->frame;
    while (n > 0) {
        if (d->rowsDone >= f->mcuRows) pm_error("%s: JPEG scan read past its last row", pm_filename(d->in));
        const long take = std::min(n, rowMcus(f, d->rowsDone) - d->mcuInRow);
        walkMcus(d, take);
        n -= take;
        d->mcuInRow += take;
        if (d->mcuInRow == rowMcus(f, d->rowsDone)) {
            d->mcuInRow = 0;
            ++d->rowsDone;
        }
    }
}

std::uint64_t jpegdecode_mcus(const jpeg_frame* f) { return jpegdecode_rowstart(f, f->mcuRows); }

std::uint64_t jpegdecode_rowstart(const jpeg_frame* f, int row) {
    if (f->components > 1) return static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(f->mcusWide);
    const jpeg_componentspec* c = &f->comp[0];
    const std::uint64_t blockRows =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(row) * c->v, static_cast<std::uint64_t>(c->blocksHigh));
    return blockRows * static_cast<std::uint64_t>(c->blocksWide);
}

int jpegdecode_rowof(const jpeg_frame* f, std::uint64_t mcu) {
    const std::uint64_t perRow = f->components > 1 ? static_cast<std::uint64_t>(f->mcusWide)
                                                   : static_cast<std::uint64_t>(f->comp[0].v) * f->comp[0].blocksWide;
    return perRow ? static_cast<int>(mcu / perRow) : 0;
}

void jpegdecode_jump(jpeg_scandecoder* d, std::uint64_t interval) {
    const jpeg_frame* f = d->frame;
    checkSegment(d);
    const std::uint64_t mcu = interval * f->restartInterval;
    if (!f->restartInterval || mcu > jpegdecode_mcus(f))
        pm_error("%s: a jump to a restart interval the scan does not have", pm_filename(d->in));
    jpegdecode_capture(d, false);
    d->bits = 0;
    d->count = d->padded = 0;
    d->marker = 0;
    d->predictor[0] = d->predictor[1] = d->predictor[2] = 0;
    d->untilRestart = f->restartInterval;
    d->nextRestart = static_cast<int>(interval & 7);
    d->rowsDone = jpegdecode_rowof(f, mcu);
    d->mcuInRow = static_cast<long>(mcu - jpegdecode_rowstart(f, d->rowsDone));
}

void jpegdecode_capture(jpeg_scandecoder* d, bool on) {
    d->restarts.clear();
    d->capturing = on;
    if (!on) return;
    // The bits already taken into the buffer but not used come first, after
    // as many made-up bits as round them to whole bytes.
    const int unused = d->count - d->padded;
    const std::size_t bytes = static_cast<std::size_t>((unused + 7) / 8);
    if (d->capture.size() < bytes + 64) d->capture.resize(bytes + 64);
    const std::uint64_t value = unused > 0 ? d->bits >> (64 - unused) : 0;
    for (std::size_t i = 0; i < bytes; ++i)
        d->capture[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    d->captured = bytes;
    d->captureStart = bytes * 8 - static_cast<std::size_t>(unused);
}

std::size_t jpegdecode_capturedbits(const jpeg_scandecoder* d) {
    return d->captured * 8 - static_cast<std::size_t>(d->count - d->padded);
}

void jpegdecode_dropcaptured(jpeg_scandecoder* d, std::size_t from) {
    const std::size_t byte = from / 8;
    std::memmove(d->capture.data(), d->capture.data() + byte, d->captured - byte);
    d->captured -= byte;
    d->captureStart = from % 8;
    d->restarts.clear();
}

void jpegdecode_finish(jpeg_scandecoder* d, std::vector<jpeg_markerseg>* trailing) {
    checkSegment(d);
    // Bits the last MCU left over, and whole bytes after them, are skipped
    // with anything else before the marker.
    d->bits = 0;
    d->count = d->padded = 0;
    findMarker(d);
    for (;;) {
        const int m = d->marker;
        if (m == 0xD9) return;
        if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
            jpeg_markerseg seg;
            seg.code = m;
            seg.data = readSegment(d);
            trailing->push_back(std::move(seg));
        } else if (m == 0xDB) {
            checkLateQuant(d, readSegment(d));
        } else if (m == 0xC4 || m == 0xDD || m == 0xDC || m == 0xCC) {
            readSegment(d);
        } else if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            // no parameters; libjpeg lets them pass between scans
        } else if (m == 0xDA) {
            pm_error("%s: didn't expect more than one scan", pm_filename(d->in));
        } else if (m == 0xD8) {
            pm_error("%s: invalid JPEG file structure: two SOI markers", pm_filename(d->in));
        } else if (m >= 0xC0 && m <= 0xCF) {
            pm_error("%s: invalid JPEG file structure: two SOF markers", pm_filename(d->in));
        } else {
            pm_error("%s: unsupported marker type 0x%02x", pm_filename(d->in), m);
        }
        d->marker = 0;
        findMarker(d);
    }
}
