// jpeg_huffman_encode.cpp: Huffman tables chosen ahead and a baseline scan
// coded row by row of MCUs (jpeg_huffman_encode.h).
#include "jpeg_huffman_encode.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagelib/core/stream.h"

namespace {

// Bytes passed by jpegencode_bytes from this many on are written as they
// stand rather than copied among the coded ones.
constexpr std::size_t OUTPUT_BUFFER = 256 * 1024;
// A JPEG in memory (a band's) starts with room for this many bytes.
constexpr std::size_t MEMORY_BUFFER = 64 * 1024;
// The most one block codes to, with room to spare: 65 symbols (63
// coefficients, the DC, one run of zeros or end of block) of at most 31
// bits, every byte stuffed, and the bits pending before it.
constexpr std::size_t BLOCK_BYTES_MAX = 64 * 32 / 8 * 2 + 64;

bool possible(int symbol, bool dc) {
    if (dc) return symbol <= 11;
    const int size = symbol & 15;
    return symbol == 0x00 || symbol == 0xF0 || (size >= 1 && size <= 10);
}

int bitLength(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

void buildEncodeTable(const jpeg_huffspec* huff, jpeg_encodetable* t) {
    std::memset(t->entry, 0, sizeof t->entry);
    unsigned code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < huff->bits[l]; ++i, ++code, ++k)
            t->entry[huff->values[k]] = (static_cast<std::uint32_t>(l) << 16) | code;
        code <<= 1;
    }
}

void makeRoom(jpeg_scanencoder* e, std::size_t n) {
    if (e->capacity - e->used >= n) return;
    if (e->out) {
        // What is coded goes out with the file's buffer; the rest of that
        // buffer, or a fresh one, takes what comes next.
        stream_commit(e->out, e->used);
        e->base = stream_reserve(e->out, n);
        e->capacity = STREAM_BUFFER_SIZE - e->out->pos;
        e->used = 0;
        return;
    }
    std::size_t size = e->buffer.size() ? e->buffer.size() : MEMORY_BUFFER;
    while (size - e->used < n) size *= 2;
    e->buffer.resize(size);
    e->base = e->buffer.data();
    e->capacity = e->buffer.size();
}

inline void putByte(jpeg_scanencoder* e, unsigned b) {
    e->base[e->used++] = static_cast<std::uint8_t>(b);
    if (b == 0xFF) e->base[e->used++] = 0;
}

// Pads to a whole byte with 1-bits and puts out every whole byte.
void padToByte(jpeg_scanencoder* e) {
    const int pad = (8 - e->count % 8) % 8;
    if (pad) {
        e->bits = (e->bits << pad) | ((1u << pad) - 1);
        e->count += pad;
    }
    while (e->count > 0) {
        e->count -= 8;
        putByte(e, static_cast<unsigned>(e->bits >> e->count) & 0xFF);
    }
}

// The bit buffer and the write position, kept in registers while a block
// is coded.
struct Writer {
    std::uint64_t bits;
    int count;
    std::uint8_t* p;
};

// Appends the n (at most 31) low bits of value; room for them is made.
inline void putBits(Writer* w, unsigned value, int n) {
    w->bits = (w->bits << n) | value;
    w->count += n;
    if (w->count < 32) return;
    w->count -= 32;
    const std::uint32_t word = static_cast<std::uint32_t>(w->bits >> w->count);
    const std::uint32_t inverse = ~word;
    std::uint8_t* p = w->p;
    p[0] = static_cast<std::uint8_t>(word >> 24);
    p[1] = static_cast<std::uint8_t>(word >> 16);
    p[2] = static_cast<std::uint8_t>(word >> 8);
    p[3] = static_cast<std::uint8_t>(word);
    if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
        w->p = p + 4;
        return;
    }
    // An 0xFF byte among them: each one is followed by a stuffed zero.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned b = (word >> shift) & 0xFF;
        *p++ = static_cast<std::uint8_t>(b);
        if (b == 0xFF) *p++ = 0;
    }
    w->p = p;
}

[[noreturn]] void outOfRange(const char* fileName) { pm_error("%s: DCT coefficient out of range", fileName); }

// libjpeg's encoder codes 8-bit samples' coefficients of at most 10 bits
// and DC differences of at most 11, and refuses others; so does ours, so
// that every coefficient path gives a file the same verdict.
constexpr int AC_SIZE_MAX = 10;
constexpr int DC_CATEGORY_MAX = 11;

// Bit k set for each nonzero coefficient k of the block.
inline std::uint64_t nonzeroMask(const std::int16_t* block) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
        // Saturating: a nonzero coefficient stays a nonzero byte.
        const __m128i packed = _mm_packs_epi16(a, b);
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, zero)));
        mask |= static_cast<std::uint64_t>(~zeros & 0xFFFFu) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(block[k] != 0) << k;
    return mask;
#endif
}

// The code of symbol, followed by the n low bits of extra.
inline void putSymbol(Writer* w, const jpeg_encodetable* t, int symbol, unsigned extra, int n, const char* fileName) {
    const std::uint32_t entry = t->entry[symbol];
    if (!entry) outOfRange(fileName);
    putBits(w, ((entry & 0xFFFF) << n) | extra, static_cast<int>(entry >> 16) + n);
}

inline void encodeBlock(Writer* w, const jpeg_encodetable* dc, const jpeg_encodetable* ac, int* predictor,
                        const std::int16_t* block, const char* fileName) {
    const int diff = block[0] - *predictor;
    *predictor = block[0];
    const unsigned magnitude = static_cast<unsigned>(diff < 0 ? -diff : diff);
    const int category = bitLength(magnitude);
    if (category > DC_CATEGORY_MAX) outOfRange(fileName);
    putSymbol(w, dc, category, static_cast<unsigned>(diff < 0 ? diff - 1 : diff) & ((1u << category) - 1), category,
              fileName);
    std::uint64_t mask = nonzeroMask(block) & ~std::uint64_t{1};
    int last = 0;
    while (mask) {
        const int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        int run = k - last - 1;
        last = k;
        for (; run > 15; run -= 16) putSymbol(w, ac, 0xF0, 0, 0, fileName);
        const int v = block[k];
        const int size = bitLength(static_cast<unsigned>(v < 0 ? -v : v));
        if (size > AC_SIZE_MAX) outOfRange(fileName);
        putSymbol(w, ac, (run << 4) | size, static_cast<unsigned>(v < 0 ? v - 1 : v) & ((1u << size) - 1), size,
                  fileName);
    }
    if (last != 63) putSymbol(w, ac, 0x00, 0, 0, fileName);
}

// libjpeg's dummy block: the DC of the block before it, no AC.
void encodeDummy(Writer* w, const jpeg_encodetable* dc, const jpeg_encodetable* ac, const char* fileName) {
    putSymbol(w, dc, 0, 0, 0, fileName);
    putSymbol(w, ac, 0x00, 0, 0, fileName);
}

inline void load(const jpeg_scanencoder* e, Writer* w) {
    w->bits = e->bits;
    w->count = e->count;
    w->p = e->base + e->used;
}

inline void store(jpeg_scanencoder* e, const Writer* w) {
    e->bits = w->bits;
    e->count = w->count;
    e->used = static_cast<std::size_t>(w->p - e->base);
}

void writeRestart(jpeg_scanencoder* e) {
    padToByte(e);
    e->base[e->used++] = 0xFF;
    e->base[e->used++] = static_cast<std::uint8_t>(0xD0 + e->nextRestart);
    e->nextRestart = (e->nextRestart + 1) & 7;
    e->predictor[0] = e->predictor[1] = e->predictor[2] = 0;
    e->untilRestart = e->restartInterval;
}

void startMcu(jpeg_scanencoder* e) {
    if (!e->restartInterval) return;
    if (e->untilRestart == 0) writeRestart(e);
    --e->untilRestart;
}

// Copies n data bytes to out as coded data: a zero stuffed after each 0xFF.
// Returns where the next byte goes.
std::uint8_t* copyStuffed(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    while (n > 0) {
        const void* ff = std::memchr(data, 0xFF, n);
        const std::size_t run = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - data) + 1 : n;
        std::memcpy(out, data, run);
        out += run;
        if (ff) *out++ = 0;
        data += run;
        n -= run;
    }
    return out;
}

}  // namespace

void jpegencode_optimaltable(const long given[256], jpeg_huffspec* table) {
    // libjpeg's construction: Huffman's algorithm with a pseudo-symbol 256
    // of the least frequency, which takes the all-ones code, then every
    // code longer than 16 bits moved up the tree.
    constexpr int MAX_LENGTH = 300;
    long freq[257];
    int codesize[257], others[257];
    for (int i = 0; i < 256; ++i) freq[i] = given[i];
    freq[256] = 1;
    for (int i = 0; i < 257; ++i) {
        codesize[i] = 0;
        others[i] = -1;
    }
    for (;;) {
        int c1 = -1, c2 = -1;
        long v = 0;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && (c1 < 0 || freq[i] <= v)) {
                v = freq[i];
                c1 = i;
            }
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && i != c1 && (c2 < 0 || freq[i] <= v)) {
                v = freq[i];
                c2 = i;
            }
        if (c2 < 0) break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        ++codesize[c1];
        while (others[c1] >= 0) {
            c1 = others[c1];
            ++codesize[c1];
        }
        others[c1] = c2;
        ++codesize[c2];
        while (others[c2] >= 0) {
            c2 = others[c2];
            ++codesize[c2];
        }
    }
    int bits[MAX_LENGTH + 1] = {};
    for (int i = 0; i <= 256; ++i)
        if (codesize[i]) ++bits[codesize[i]];
    int i = MAX_LENGTH;
    for (; i > 16; --i)
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            ++bits[i - 1];
            bits[j + 1] += 2;
            --bits[j];
        }
    while (i > 0 && bits[i] == 0) --i;
    if (i > 0) --bits[i];
    *table = jpeg_huffspec();
    table->defined = true;
    for (int l = 1; l <= 16; ++l) table->bits[l] = static_cast<std::uint8_t>(bits[l]);
    int n = 0;
    for (int l = 1; l <= MAX_LENGTH && n < 256; ++l)
        for (int s = 0; s < 256; ++s)
            if (codesize[s] == l) table->values[n++] = static_cast<std::uint8_t>(s);
    table->count = n;
}

bool jpegencode_choosetable(const jpeg_huffspec* given, bool dc, jpeg_huffspec* chosen) {
    // A symbol listed twice (libjpeg's decoder takes such a table, its
    // encoder does not) cannot be kept: the table is built anew.
    bool coded[256] = {};
    bool repeated = false;
    for (int i = 0; i < given->count; ++i) {
        repeated = repeated || coded[given->values[i]];
        coded[given->values[i]] = true;
    }
    std::vector<int> missing;
    for (int s = 0; s < 256; ++s)
        if (possible(s, dc) && !coded[s]) missing.push_back(s);
    *chosen = *given;
    if (missing.empty() && !repeated) return true;
    int longest = 0;
    for (int l = 1; l <= 16; ++l)
        if (given->bits[l]) longest = l;
    // Codes of the longest length or longer, after every code there is,
    // leave each code as it was; the all-ones code stays free. A length
    // counts at most 255 codes (a byte in the DHT segment), and the
    // segment at most 256 values.
    long used = 0;
    const long adding = static_cast<long>(missing.size());
    for (int l = 1; l <= 16 && !repeated && given->count + adding <= 256; ++l) {
        used = used * 2 + given->bits[l];
        if (l < longest) continue;
        const long room = (1L << l) - used - 1;
        if (room >= adding && given->bits[l] + adding <= 255) {
            chosen->bits[l] = static_cast<std::uint8_t>(chosen->bits[l] + adding);
            for (int s : missing) chosen->values[chosen->count++] = static_cast<std::uint8_t>(s);
            return true;
        }
    }
    long freq[256] = {};
    int k = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < given->bits[l] && k < given->count; ++i) freq[given->values[k++]] += 1L << (16 - l);
    for (int s : missing) freq[s] += 1;
    jpegencode_optimaltable(freq, chosen);
    return false;
}

void jpegencode_start(jpeg_scanencoder* e, pm_file* out, const jpeg_frame* frame, unsigned restartInterval,
                      const jpeg_huffspec* dc, const jpeg_huffspec* ac) {
    e->out = out;
    e->frame = frame;
    for (int ci = 0; ci < frame->components; ++ci) {
        buildEncodeTable(&dc[frame->comp[ci].dc], &e->dc[frame->comp[ci].dc]);
        buildEncodeTable(&ac[frame->comp[ci].ac], &e->ac[frame->comp[ci].ac]);
    }
    e->bits = 0;
    e->count = 0;
    e->predictor[0] = e->predictor[1] = e->predictor[2] = 0;
    e->restartInterval = restartInterval;
    e->untilRestart = restartInterval;
    e->nextRestart = 0;
    e->rowsDone = 0;
    e->mcuRows = frame->mcuRows;
    e->mcusWide = frame->mcusWide;
    e->base = nullptr;
    e->capacity = e->used = 0;
    e->buffer.clear();
}

void jpegencode_row(jpeg_scanencoder* e, const std::int16_t* const rows[3], const int stride[3], const int x0[3],
                    const char* fileName) {
    const jpeg_frame* f = e->frame;
    if (e->rowsDone >= f->mcuRows) pm_error("%s: JPEG scan written past its last row", fileName);
    const std::size_t mcuBytes = static_cast<std::size_t>(f->blocksInMcu) * BLOCK_BYTES_MAX;
    Writer w;
    if (f->components == 1) {
        const jpeg_componentspec* c = &f->comp[0];
        for (int yy = 0; yy < c->v; ++yy) {
            if (e->rowsDone * c->v + yy >= c->blocksHigh) break;
            const std::int16_t* block = rows[0] + (static_cast<std::size_t>(yy) * stride[0] + x0[0]) * 64;
            for (int bx = 0; bx < c->blocksWide; ++bx, block += 64) {
                makeRoom(e, mcuBytes);
                startMcu(e);
                load(e, &w);
                encodeBlock(&w, &e->dc[c->dc], &e->ac[c->ac], &e->predictor[0], block, fileName);
                store(e, &w);
            }
        }
    } else {
        for (int mx = 0; mx < f->mcusWide; ++mx) {
            makeRoom(e, mcuBytes);
            startMcu(e);
            load(e, &w);
            for (int ci = 0; ci < f->components; ++ci) {
                const jpeg_componentspec* c = &f->comp[ci];
                const jpeg_encodetable* dc = &e->dc[c->dc];
                const jpeg_encodetable* ac = &e->ac[c->ac];
                for (int yy = 0; yy < c->v; ++yy) {
                    const int by = e->rowsDone * c->v + yy;
                    const std::int16_t* block =
                        rows[ci] + (static_cast<std::size_t>(yy) * stride[ci] + x0[ci] + mx * c->h) * 64;
                    for (int xx = 0; xx < c->h; ++xx, block += 64) {
                        if (by < c->blocksHigh && mx * c->h + xx < c->blocksWide)
                            encodeBlock(&w, dc, ac, &e->predictor[ci], block, fileName);
                        else
                            encodeDummy(&w, dc, ac, fileName);
                    }
                }
            }
            store(e, &w);
        }
    }
    ++e->rowsDone;
}

void jpegencode_copybits(jpeg_scanencoder* e, const std::uint8_t* data, std::size_t from, std::size_t to) {
    // Up to a whole byte, then three bytes at a time, then what is left.
    constexpr std::size_t CHUNK = 64 * 1024;
    while (from < to) {
        const std::size_t end = to - from > CHUNK * 8 ? from + CHUNK * 8 : to;
        makeRoom(e, (end - from) / 8 * 2 + 16);
        Writer w;
        load(e, &w);
        if (from % 8) {
            const int n = static_cast<int>(std::min<std::size_t>(8 - from % 8, end - from));
            const unsigned byte = data[from / 8];
            putBits(&w, (byte >> (8 - from % 8 - static_cast<std::size_t>(n))) & ((1u << n) - 1), n);
            from += static_cast<std::size_t>(n);
        }
        const std::uint8_t* p = data + from / 8;
        if (w.count % 8 == 0 && end - from >= 8) {
            // On a byte boundary on both sides, as the rows a file's own
            // codes pass through are: what is pending goes out, and the
            // bytes are copied a run at a time, a zero after each 0xFF.
            while (w.count > 0) {
                w.count -= 8;
                const unsigned b = static_cast<unsigned>(w.bits >> w.count) & 0xFF;
                *w.p++ = static_cast<std::uint8_t>(b);
                if (b == 0xFF) *w.p++ = 0;
            }
            const std::size_t n = (end - from) / 8;
            w.p = copyStuffed(p, n, w.p);
            p += n;
            from += n * 8;
        }
        for (; end - from >= 24; from += 24, p += 3)
            putBits(&w, (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2], 24);
        for (; end - from >= 8; from += 8, ++p) putBits(&w, *p, 8);
        if (end > from) {
            const int n = static_cast<int>(end - from);
            putBits(&w, static_cast<unsigned>(*p) >> (8 - n), n);
            from = end;
        }
        store(e, &w);
    }
}

void jpegencode_restart(jpeg_scanencoder* e) {
    makeRoom(e, 16);
    writeRestart(e);
}

void jpegencode_finish(jpeg_scanencoder* e) {
    makeRoom(e, 16);
    padToByte(e);
    if (e->out) jpegencode_flush(e);
}

void jpegencode_bytes(jpeg_scanencoder* e, const std::uint8_t* data, std::size_t n) {
    if (e->out && n >= OUTPUT_BUFFER) {
        jpegencode_flush(e);
        stream_write(e->out, data, n);
        return;
    }
    makeRoom(e, n);
    std::memcpy(e->base + e->used, data, n);
    e->used += n;
}

void jpegencode_flush(jpeg_scanencoder* e) {
    if (!e->out) return;
    stream_commit(e->out, e->used);
    e->base = nullptr;
    e->capacity = e->used = 0;
}
