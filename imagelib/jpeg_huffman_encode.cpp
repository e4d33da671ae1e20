// jpeg_huffman_encode.cpp: Huffman tables chosen ahead and a baseline scan
// coded row by row of MCUs (jpeg_huffman_encode.h).
#include "jpeg_huffman_encode.h"

#include <cstring>

#include "stream.h"

namespace {

// Bytes handed to stream_write at a time.
constexpr std::size_t OUTPUT_BUFFER = 256 * 1024;
// The most one block codes to: 64 symbols of at most 31 bits, every byte
// stuffed.
constexpr std::size_t BLOCK_BYTES_MAX = 64 * 31 / 8 * 2 + 16;

// The symbols a chosen table must be able to code: DC categories 0 to 11, and for AC the end of
// block, sixteen zeros, or a run with a size of 1 to 10. So 0x35 (run 3, size 5) passes, but 0x30
// and 0x3B do not.
bool possible(int symbol, bool dc) {
    if (dc) return symbol <= 11;
    const int size = symbol & 15;
    return symbol == 0x00 || symbol == 0xF0 || (size >= 1 && size <= 10);
}

// Zero is tested apart because __builtin_clz is undefined for it; 5 gives 3.
int bitLength(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

// Codes count up within a length and double on the way to the next: two codes of 2 bits and one of
// 3 come out as 00, 01 and 100. A size left at 0 marks a symbol without a code, which the block
// coders test for.
void buildEncodeTable(const jpeg_huffspec* spec, jpeg_encodetable* t) {
    std::memset(t->size, 0, sizeof t->size);
    unsigned code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < spec->bits[l]; ++i, ++code, ++k) {
            t->code[spec->values[k]] = static_cast<std::uint16_t>(code);
            t->size[spec->values[k]] = static_cast<std::uint8_t>(l);
        }
        code <<= 1;
    }
}

// Sees to n free bytes past used, since the functions that put bits and bytes check nothing. With
// an output the buffer is emptied first; without one it must keep everything, and grows by
// doubling. Growing may move the buffer, so no pointer into it may be held across this call.
void makeRoom(jpeg_scanencoder* e, std::size_t n) {
    if (e->buffer.size() - e->used >= n) return;
    if (e->out) {
        jpegencode_flush(e);
        if (e->buffer.size() >= n) return;
    }
    std::size_t size = e->buffer.size() ? e->buffer.size() : OUTPUT_BUFFER;
    while (size - e->used < n) size *= 2;
    e->buffer.resize(size);
}

// A zero follows each 0xFF of coded data, so that a decoder does not take it for a marker.
inline void putByte(jpeg_scanencoder* e, unsigned b) {
    e->buffer[e->used++] = static_cast<std::uint8_t>(b);
    if (b == 0xFF) e->buffer[e->used++] = 0;
}

// Appends the n (at most 31) low bits of value; room for them is made.
inline void putBits(jpeg_scanencoder* e, unsigned value, int n) {
    // Fewer than 32 bits are pending between calls, so at most 62 here. With 30 pending and 10
    // added, 32 go out and 8 stay; bits already written linger above count and are cut off by the
    // cast.
    e->bits = (e->bits << n) | value;
    e->count += n;
    if (e->count < 32) return;
    e->count -= 32;
    const std::uint32_t w = static_cast<std::uint32_t>(e->bits >> e->count);
    const std::uint32_t inverse = ~w;
    std::uint8_t* p = e->buffer.data() + e->used;
    // Tests all four bytes for 0xFF at once, as a zero byte in the inverse. For w = 0x12FF3456 the
    // inverse is 0xED00CBA9 and the result 0x00800000, so the bytes go out one by one with
    // stuffing.
    if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
        p[0] = static_cast<std::uint8_t>(w >> 24);
        p[1] = static_cast<std::uint8_t>(w >> 16);
        p[2] = static_cast<std::uint8_t>(w >> 8);
        p[3] = static_cast<std::uint8_t>(w);
        e->used += 4;
    } else {
        putByte(e, w >> 24);
        putByte(e, (w >> 16) & 0xFF);
        putByte(e, (w >> 8) & 0xFF);
        putByte(e, w & 0xFF);
    }
}

// Pads to a whole byte with 1-bits and puts out every whole byte.
void padToByte(jpeg_scanencoder* e) {
    // 13 pending bits take 3 more, 16 take none. Nothing is pending afterwards, so a marker may
    // follow directly.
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

[[noreturn]] void outOfRange(const char* fileName) { pm_error("%s: DCT coefficient out of range", fileName); }

// Codes one block, whose coefficients are in zigzag order, and leaves its DC in predictor for the
// component's next block. The caller has made room for the whole MCU.
void encodeBlock(jpeg_scanencoder* e, const jpeg_encodetable* dc, const jpeg_encodetable* ac, int* predictor,
                 const std::int16_t* block, const char* fileName) {
    const int diff = block[0] - *predictor;
    *predictor = block[0];
    const unsigned magnitude = static_cast<unsigned>(diff < 0 ? -diff : diff);
    const int category = bitLength(magnitude);
    if (category > 15 || !dc->size[category]) outOfRange(fileName);
    // A negative difference is sent as the low bits of itself less one: -5 has category 3 and
    // gives 010, where +5 gives 101. Category 0 has no extra bits.
    const unsigned extra = static_cast<unsigned>(diff < 0 ? diff - 1 : diff) & ((1u << category) - 1);
    putBits(e, (static_cast<unsigned>(dc->code[category]) << category) | extra, dc->size[category] + category);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = block[k];
        if (v == 0) {
            ++run;
            continue;
        }
        // Long runs are split only once a nonzero value follows: 35 zeros become two 0xF0 and a
        // run of 3. Zeros up to the block's end are left to the end of block symbol.
        while (run > 15) {
            if (!ac->size[0xF0]) outOfRange(fileName);
            putBits(e, ac->code[0xF0], ac->size[0xF0]);
            run -= 16;
        }
        const unsigned m = static_cast<unsigned>(v < 0 ? -v : v);
        const int size = bitLength(m);
        const int symbol = (run << 4) | size;
        // The size is checked first because one over 15 would spill into the run's half of the
        // symbol. It also keeps code and extra bits within the 31 putBits takes.
        if (size > 15 || !ac->size[symbol]) outOfRange(fileName);
        const unsigned bits = static_cast<unsigned>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
        putBits(e, (static_cast<unsigned>(ac->code[symbol]) << size) | bits, ac->size[symbol] + size);
        run = 0;
    }
    // A block whose last coefficient is nonzero has no end of block symbol.
    if (run > 0) {
        if (!ac->size[0x00]) outOfRange(fileName);
        putBits(e, ac->code[0x00], ac->size[0x00]);
    }
}

// libjpeg's dummy block: the DC of the block before it, no AC.
void encodeDummy(jpeg_scanencoder* e, const jpeg_encodetable* dc, const jpeg_encodetable* ac, const char* fileName) {
    // Repeating the DC means a difference of 0, so the category has no extra bits and the
    // predictor stays as it is.
    if (!dc->size[0] || !ac->size[0x00]) outOfRange(fileName);
    putBits(e, dc->code[0], dc->size[0]);
    putBits(e, ac->code[0x00], ac->size[0x00]);
}

// Called before each MCU. The marker is written when the next MCU begins, not when an interval
// ends, so none follows the scan's last MCU.
void startMcu(jpeg_scanencoder* e) {
    if (!e->restartInterval) return;
    if (e->untilRestart == 0) {
        padToByte(e);
        // Written past putByte, which would stuff a zero after the 0xFF and spoil the marker.
        e->buffer[e->used++] = 0xFF;
        e->buffer[e->used++] = static_cast<std::uint8_t>(0xD0 + e->nextRestart);
        e->nextRestart = (e->nextRestart + 1) & 7;
        // A decoder starts its DC predictions from zero after a restart marker, so the differences
        // must too.
        e->predictor[0] = e->predictor[1] = e->predictor[2] = 0;
        e->untilRestart = e->restartInterval;
    }
    --e->untilRestart;
}

}  // namespace

// A symbol of frequency 0 gets no code. With a single symbol in use, it and the pseudo-symbol each
// get one bit, and the symbol keeps the code 0.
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
        // On a tie the higher index wins, so pseudo-symbol 256 is taken before real symbols of
        // equal frequency and ends among the longest codes.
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
        // others chains the symbols of one subtree. Merging two subtrees puts each symbol of both
        // one level deeper, and c2's chain is hung on the end of c1's.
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
            // Of a pair at length i, one symbol takes their parent's place at i - 1, and the other
            // shares a split code of length j. Two codes of 17 bits and one of 15 become three of
            // 16: the count and the code space stay the same.
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            ++bits[i - 1];
            bits[j + 1] += 2;
            --bits[j];
        }
    while (i > 0 && bits[i] == 0) --i;
    // Takes out the pseudo-symbol's place, one of the longest codes.
    if (i > 0) --bits[i];
    *table = jpeg_huffspec();
    table->defined = true;
    for (int l = 1; l <= 16; ++l) table->bits[l] = static_cast<std::uint8_t>(bits[l]);
    int n = 0;
    // Ordered by the lengths before the limit to 16; bits alone says how many of these get each
    // final length. The pseudo-symbol is not listed.
    for (int l = 1; l <= MAX_LENGTH && n < 256; ++l)
        for (int s = 0; s < 256; ++s)
            if (codesize[s] == l) table->values[n++] = static_cast<std::uint8_t>(s);
    table->count = n;
}

// Keeps the given table if it codes every possible symbol, else adds the missing ones behind its
// codes, and only if they do not fit at one length builds a new table.
void jpegencode_choosetable(const jpeg_huffspec* given, bool dc, jpeg_huffspec* chosen) {
    bool coded[256] = {};
    for (int i = 0; i < given->count; ++i) coded[given->values[i]] = true;
    std::vector<int> missing;
    for (int s = 0; s < 256; ++s)
        if (possible(s, dc) && !coded[s]) missing.push_back(s);
    *chosen = *given;
    if (missing.empty()) return;
    int longest = 0;
    for (int l = 1; l <= 16; ++l)
        if (given->bits[l]) longest = l;
    // Codes of the longest length or longer, after every code there is,
    // leave each code as it was; the all-ones code stays free.
    long used = 0;
    for (int l = 1; l <= 16; ++l) {
        used = used * 2 + given->bits[l];
        if (l < longest) continue;
        // With 5 codes' worth of space used at longest length 3, there is room for 2 more there
        // and for 5 at length 4, so four missing symbols get 4 bits. An empty DC table takes its
        // 12 at length 4 too, where 15 fit.
        const long room = (1L << l) - used - 1;
        if (room >= static_cast<long>(missing.size())) {
            chosen->bits[l] = static_cast<std::uint8_t>(chosen->bits[l] + missing.size());
            for (int s : missing) chosen->values[chosen->count++] = static_cast<std::uint8_t>(s);
            return;
        }
    }
    long freq[256] = {};
    int k = 0;
    // Each length is turned back into the frequency it suits, 16384 for 2 bits and 1 for 16, so
    // the new table stays near the given one and missing symbols rank as the rarest.
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < given->bits[l]; ++i) freq[given->values[k++]] += 1L << (16 - l);
    for (int s : missing) freq[s] += 1;
    jpegencode_optimaltable(freq, chosen);
}

void jpegencode_start(jpeg_scanencoder* e, pm_file* out, const jpeg_frame* frame, int cols, int rows,
                      unsigned restartInterval, const jpeg_huffspec* dc, const jpeg_huffspec* ac) {
    e->out = out;
    // Only the pointer is kept, so the frame must outlive the coding. Bytes already in the buffer
    // stay there, ahead of the scan.
    e->frame = frame;
    (void)cols;
    (void)rows;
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
    if (e->buffer.empty()) e->buffer.resize(OUTPUT_BUFFER);
}

// Each rows[ci] points at the component's first block row of this MCU row; stride and x0 count
// blocks of 64 coefficients. Rows must come in order from the top, as rowsDone alone tells which
// blocks lie past the image's edge.
void jpegencode_row(jpeg_scanencoder* e, const std::int16_t* const rows[3], const int stride[3], const int x0[3],
                    const char* fileName) {
    const jpeg_frame* f = e->frame;
    if (e->rowsDone >= f->mcuRows) pm_error("%s: JPEG scan written past its last row", fileName);
    const std::size_t mcuBytes = static_cast<std::size_t>(f->blocksInMcu) * BLOCK_BYTES_MAX;
    if (f->components == 1) {
        const jpeg_componentspec* c = &f->comp[0];
        for (int yy = 0; yy < c->v; ++yy) {
            // In a scan of one component an MCU is one block and there are no dummies: with v = 2
            // and 5 block rows, the third call codes only one.
            if (e->rowsDone * c->v + yy >= c->blocksHigh) break;
            const std::int16_t* block = rows[0] + (static_cast<std::size_t>(yy) * stride[0] + x0[0]) * 64;
            for (int bx = 0; bx < c->blocksWide; ++bx, block += 64) {
                makeRoom(e, mcuBytes);
                startMcu(e);
                encodeBlock(e, &e->dc[c->dc], &e->ac[c->ac], &e->predictor[0], block, fileName);
            }
        }
    } else {
        for (int mx = 0; mx < f->mcusWide; ++mx) {
            makeRoom(e, mcuBytes);
            startMcu(e);
            for (int ci = 0; ci < f->components; ++ci) {
                const jpeg_componentspec* c = &f->comp[ci];
                const jpeg_encodetable* dc = &e->dc[c->dc];
                const jpeg_encodetable* ac = &e->ac[c->ac];
                for (int yy = 0; yy < c->v; ++yy) {
                    const int by = e->rowsDone * c->v + yy;
                    const std::int16_t* block =
                        rows[ci] + (static_cast<std::size_t>(yy) * stride[ci] + x0[ci] + mx * c->h) * 64;
                    for (int xx = 0; xx < c->h; ++xx, block += 64) {
                        // With h = 2 and 5 blocks across, the third MCU codes column 4 and a dummy
                        // for column 5, whatever the row holds there.
                        if (by < c->blocksHigh && mx * c->h + xx < c->blocksWide)
                            encodeBlock(e, dc, ac, &e->predictor[ci], block, fileName);
                        else
                            encodeDummy(e, dc, ac, fileName);
                    }
                }
            }
        }
    }
    ++e->rowsDone;
}

void jpegencode_finish(jpeg_scanencoder* e) {
    // Fewer than 32 bits are pending, so at most 4 bytes, or 8 once stuffed.
    makeRoom(e, 16);
    padToByte(e);
    if (e->out) jpegencode_flush(e);
}

// The bytes go out as they are, without stuffing. Pending bits are not written first, so the coder
// must stand at a byte boundary for the order to hold.
void jpegencode_bytes(jpeg_scanencoder* e, const std::uint8_t* data, std::size_t n) {
    if (e->out && n >= OUTPUT_BUFFER) {
        // What is buffered must go out before a large piece that bypasses the buffer.
        jpegencode_flush(e);
        stream_write(e->out, data, n);
        return;
    }
    makeRoom(e, n);
    std::memcpy(e->buffer.data() + e->used, data, n);
    e->used += n;
}

// Pending bits short of a full word stay in the coder, so a flush amid a scan changes nothing in
// the output.
void jpegencode_flush(jpeg_scanencoder* e) {
    if (!e->out || e->used == 0) return;
    stream_write(e->out, e->buffer.data(), e->used);
    e->used = 0;
}
