// deflate_end.cpp: the walk of a raw deflate stream's blocks and codes (see
// deflate_end.h).
#include "deflate_end.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int MAX_CODE_BITS = 15;
// Codes up to this long are found with one table look-up; longer ones (rare:
// deflate gives them to symbols seen a handful of times) bit by bit.
constexpr int FAST_BITS = 10;

constexpr int LITLEN_SYMBOLS = 288;  // 286 and 287 have codes in fixed blocks but are never valid
constexpr int DIST_SYMBOLS = 32;     // 30 and 31 likewise
constexpr int END_OF_BLOCK = 256;

// Match lengths (symbols 257 to 285) and distances: base and extra bits.
const std::uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                     193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const std::uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code length code's lengths.
const std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits are taken from the least significant end of each byte. Past the end
// of the data the reader gives zeros, and the walk fails once it has used
// any of them: the checks stay out of the loop over codes.
struct BitReader {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t next = 0;  // the next byte to load; may pass size
    std::uint64_t bits = 0;
    int count = 0;
};

// At least 57 bits in hand afterwards: a length code, its extra bits, a
// distance code and its extra bits (15 + 5 + 15 + 13) fit.
inline void refill(BitReader* r) {
    while (r->count <= 56) {
        const std::uint64_t byte = r->next < r->size ? r->data[r->next] : 0;
        r->bits |= byte << r->count;
        ++r->next;
        r->count += 8;
    }
}

inline unsigned peek(const BitReader* r, int n) { return static_cast<unsigned>(r->bits & ((std::uint64_t{1} << n) - 1)); }

inline void drop(BitReader* r, int n) {
    r->bits >>= n;
    r->count -= n;
}

inline std::size_t bitsUsed(const BitReader* r) { return r->next * 8 - static_cast<std::size_t>(r->count); }

// Whether the walk has run more than a few bytes into the zeros past the
// end: enough to stop a stream that would go on decoding them.
inline bool farPastEnd(const BitReader* r) { return r->next > r->size + 16; }

// A canonical Huffman code: the symbols by code length, and a table that
// gives the symbol and length of every code up to FAST_BITS long from the
// next FAST_BITS bits (0: a longer code, or none).
struct Huffman {
    std::uint16_t count[MAX_CODE_BITS + 1];
    std::uint16_t symbol[LITLEN_SYMBOLS];
    std::uint16_t fast[1u << FAST_BITS];
};

unsigned reverseBits(unsigned code, int length) {
    unsigned reversed = 0;
    for (int i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// False for lengths that give more codes than there are, or leave codes
// unused, as zlib's inflate refuses them: but for a code of no symbols, or a
// literal/length or distance code of a single 1-bit code (a symbol without a
// code fails when it is met).
bool buildHuffman(Huffman* h, const std::uint8_t* lengths, int symbols, bool codeLengthCode) {
    std::memset(h->count, 0, sizeof h->count);
    for (int s = 0; s < symbols; ++s) ++h->count[lengths[s]];
    h->count[0] = 0;
    int left = 1, longest = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
        left = (left << 1) - h->count[len];
        if (left < 0) return false;
        if (h->count[len] != 0) longest = len;
    }
    if (left > 0 && longest != 0 && (codeLengthCode || longest != 1)) return false;
    std::uint16_t offset[MAX_CODE_BITS + 2];
    offset[1] = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + h->count[len]);
    for (int s = 0; s < symbols; ++s)
        if (lengths[s] != 0) h->symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    std::memset(h->fast, 0, sizeof h->fast);
    unsigned code = 0;
    int index = 0;
    for (int len = 1; len <= FAST_BITS; ++len) {
        for (int i = 0; i < h->count[len]; ++i, ++code, ++index) {
            const auto entry = static_cast<std::uint16_t>(h->symbol[index] << 4 | len);
            for (unsigned k = reverseBits(code, len); k < (1u << FAST_BITS); k += 1u << len) h->fast[k] = entry;
        }
        code <<= 1;
    }
    return true;
}

// The next symbol, or -1 where the bits are no code. Needs 15 bits in hand.
inline int decode(BitReader* r, const Huffman* h) {
    const unsigned entry = h->fast[peek(r, FAST_BITS)];
    if (entry != 0) {
        drop(r, static_cast<int>(entry & 15));
        return static_cast<int>(entry >> 4);
    }
    // Codes come most significant bit first: first is the first code of
    // each length, index the first symbol of that length.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
        code |= static_cast<int>((r->bits >> (len - 1)) & 1);
        const int count = h->count[len];
        if (code - count < first) {
            drop(r, len);
            return h->symbol[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

void buildFixed(Huffman* litlen, Huffman* dist) {
    std::uint8_t lengths[LITLEN_SYMBOLS];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    buildHuffman(litlen, lengths, LITLEN_SYMBOLS, false);
    std::memset(lengths, 5, DIST_SYMBOLS);
    buildHuffman(dist, lengths, DIST_SYMBOLS, false);
}

// A dynamic block's header, from after its three header bits: false where
// zlib's inflate refuses it, with zlib's words in *message.
bool readDynamicHeader(BitReader* r, Huffman* litlen, Huffman* dist, const char** message) {
    refill(r);
    const int litlenCount = static_cast<int>(peek(r, 5)) + 257;
    drop(r, 5);
    const int distCount = static_cast<int>(peek(r, 5)) + 1;
    drop(r, 5);
    const int lengthCodes = static_cast<int>(peek(r, 4)) + 4;
    drop(r, 4);
    if (litlenCount > 286 || distCount > 30) {
        *message = "too many length or distance symbols";
        return false;
    }
    std::uint8_t lengths[286 + 30];
    std::memset(lengths, 0, 19);
    for (int i = 0; i < lengthCodes; ++i) {
        refill(r);
        lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(peek(r, 3));
        drop(r, 3);
    }
    Huffman lengthCode;
    *message = "invalid code lengths set";
    if (!buildHuffman(&lengthCode, lengths, 19, true)) return false;
    const int total = litlenCount + distCount;
    if (std::count(lengths, lengths + 19, 0) == 19) {
        // No code at all: zlib reads every length as 0 from one bit each,
        // and then misses the end-of-block code.
        for (int i = 0; i < total; ++i) {
            refill(r);
            drop(r, 1);
        }
        *message = "invalid code -- missing end-of-block";
        return false;
    }
    for (int i = 0; i < total;) {
        refill(r);
        if (farPastEnd(r)) return false;
        const int symbol = decode(r, &lengthCode);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        *message = "invalid bit length repeat";
        std::uint8_t value = 0;
        int repeat;
        if (symbol == 16) {
            // The extra bits first, as zlib takes them before it looks for
            // a length to repeat.
            repeat = 3 + static_cast<int>(peek(r, 2));
            drop(r, 2);
            if (i == 0) return false;
            value = lengths[i - 1];
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(peek(r, 3));
            drop(r, 3);
        } else {
            repeat = 11 + static_cast<int>(peek(r, 7));
            drop(r, 7);
        }
        if (repeat > total - i) return false;
        std::memset(lengths + i, value, static_cast<std::size_t>(repeat));
        i += repeat;
        *message = "invalid code lengths set";
    }
    *message = "invalid code -- missing end-of-block";
    if (lengths[END_OF_BLOCK] == 0) return false;
    *message = "invalid literal/lengths set";
    if (!buildHuffman(litlen, lengths, litlenCount, false)) return false;
    *message = "invalid distances set";
    return buildHuffman(dist, lengths + litlenCount, distCount, false);
}

// A stored block's length fields and bytes, from its header's end.
bool skipStored(BitReader* r, std::size_t* inflated) {
    drop(r, r->count & 7);  // to the byte boundary
    refill(r);
    const unsigned length = peek(r, 16);
    const unsigned complement = static_cast<unsigned>((r->bits >> 16) & 0xFFFF);
    drop(r, 32);
    if (length != (~complement & 0xFFFFu)) return false;
    const std::size_t at = bitsUsed(r) / 8;
    if (at > r->size || length > r->size - at) return false;
    r->next = at + length;
    r->bits = 0;
    r->count = 0;
    *inflated += length;
    return true;
}

// A coded block's codes, up to its end code.
bool skipCodes(BitReader* r, const Huffman* litlen, const Huffman* dist, std::size_t* inflated) {
    std::size_t out = *inflated;
    for (;;) {
        refill(r);
        if (farPastEnd(r)) return false;
        int symbol = decode(r, litlen);
        if (symbol < 0) return false;
        if (symbol < END_OF_BLOCK) {
            ++out;
            continue;
        }
        if (symbol == END_OF_BLOCK) break;
        symbol -= 257;
        if (symbol >= 29) return false;
        const std::size_t length = LENGTH_BASE[symbol] + peek(r, LENGTH_EXTRA[symbol]);
        drop(r, LENGTH_EXTRA[symbol]);
        const int d = decode(r, dist);
        if (d < 0 || d >= 30) return false;
        const std::size_t distance = DIST_BASE[d] + peek(r, DIST_EXTRA[d]);
        drop(r, DIST_EXTRA[d]);
        if (distance > out) return false;
        out += length;
    }
    *inflated = out;
    return true;
}

}  // namespace

bool deflate_find_end(const unsigned char* data, std::size_t size, DeflateEnd* end) {
    BitReader r;
    r.data = data;
    r.size = size;
    Huffman litlen, dist;
    std::size_t inflated = 0, headerBit = 0;
    for (bool final = false; !final;) {
        refill(&r);
        if (farPastEnd(&r)) return false;
        headerBit = bitsUsed(&r);
        final = (r.bits & 1) != 0;
        const unsigned type = peek(&r, 3) >> 1;
        drop(&r, 3);
        bool ok;
        if (type == 0) {
            ok = skipStored(&r, &inflated);
        } else if (type == 1) {
            buildFixed(&litlen, &dist);
            ok = skipCodes(&r, &litlen, &dist, &inflated);
        } else if (type == 2) {
            const char* message;
            ok = readDynamicHeader(&r, &litlen, &dist, &message) && skipCodes(&r, &litlen, &dist, &inflated);
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    const std::size_t used = bitsUsed(&r);
    const int padding = static_cast<int>((8 - used % 8) % 8);
    if ((used + static_cast<std::size_t>(padding)) / 8 != size) return false;
    end->finalBlockBit = headerBit;
    end->paddingBits = padding;
    end->inflatedBytes = inflated;
    return true;
}

DeflateHeaderVerdict deflate_check_header(const unsigned char* data, std::size_t size, int bit, bool* final,
                                          const char** message) {
    BitReader r;
    r.data = data;
    r.size = size;
    refill(&r);
    drop(&r, bit);
    refill(&r);
    *final = (r.bits & 1) != 0;
    const unsigned type = peek(&r, 3) >> 1;
    drop(&r, 3);
    bool ok = true;
    if (type == 0) {
        // The lengths, after the padding to a byte boundary.
        drop(&r, r.count & 7);
        refill(&r);
        const unsigned length = peek(&r, 16);
        const unsigned complement = static_cast<unsigned>((r.bits >> 16) & 0xFFFF);
        drop(&r, 32);
        *message = "invalid stored block lengths";
        ok = length == (~complement & 0xFFFFu);
    } else if (type == 2) {
        Huffman litlen, dist;
        ok = readDynamicHeader(&r, &litlen, &dist, message);
    } else if (type == 3) {
        *message = "invalid block type";
        ok = false;
    }
    // A verdict on bits past the end (the reader's zeros) is no verdict.
    if (bitsUsed(&r) > size * 8) return DEFLATE_HEADER_SHORT;
    return ok ? DEFLATE_HEADER_OK : DEFLATE_HEADER_BAD;
}
