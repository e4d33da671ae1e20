// The walk that finds a deflate stream's final block, against zlib's own
// inflate stopping at every block boundary: streams of every block type
// (stored, fixed and dynamic codes, many blocks or one), and streams that are
// cut short, damaged, followed by more bytes or that reach into a preset
// dictionary, which the walk must refuse without reading past the data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagelib/png/deflate_end.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes deflateWhole(const Bytes& in, int level, int strategy, int memLevel, const Bytes& dictionary = {}) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy), Z_OK);
    if (!dictionary.empty()) deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size()));
    Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.erase(out.end() - z.avail_out, out.end());
    deflateEnd(&z);
    return out;
}

// zlib's answer: the bit where the last block's header starts, the bits
// that pad its last byte, and the inflated size.
DeflateEnd zlibEnd(const Bytes& stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(1 << 16);
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    DeflateEnd end;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END) break;
        EXPECT_EQ(status, Z_OK);
        if (status != Z_OK) break;
        if ((z.data_type & 192) == 128)
            end.finalBlockBit = static_cast<std::size_t>(z.total_in) * 8 - static_cast<std::size_t>(z.data_type & 7);
        if ((z.data_type & 192) == 192) end.paddingBits = z.data_type & 7;
    }
    end.inflatedBytes = z.total_out;
    inflateEnd(&z);
    return end;
}

Bytes makeInput(const std::string& kind, std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes in(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "random")
            in[i] = static_cast<unsigned char>(random());
        else if (kind == "zeros")
            in[i] = 0;
        else if (kind == "text")  // short words from a small alphabet: many short matches
            in[i] = random() % 7 == 0 ? ' ' : static_cast<unsigned char>('a' + random() % 6);
        else  // "mixed": runs, copies from far back and noise, in stretches
            in[i] = (i / 4096) % 3 == 0   ? static_cast<unsigned char>(random())
                    : (i / 4096) % 3 == 1 ? static_cast<unsigned char>(i / 300)
                                          : (i >= 20000 ? in[i - 20000] : 7);
    }
    return in;
}

struct Compression {
    const char* name;
    int level, strategy, memLevel;
};

const Compression COMPRESSIONS[] = {
    {"stored", 0, Z_DEFAULT_STRATEGY, 8},  {"fast", 1, Z_DEFAULT_STRATEGY, 8},
    {"default", 6, Z_DEFAULT_STRATEGY, 8}, {"small blocks", 9, Z_DEFAULT_STRATEGY, 1},
    {"fixed codes", 6, Z_FIXED, 8},        {"Huffman only", 6, Z_HUFFMAN_ONLY, 8},
    {"run lengths", 6, Z_RLE, 8},
};

TEST(DeflateEnd, FindsTheFinalBlockAsZlibDoes) {
    for (const char* kind : {"random", "zeros", "text", "mixed"})
        for (std::size_t n : {0u, 1u, 100u, 70000u, 300000u})
            for (const Compression& c : COMPRESSIONS) {
                SCOPED_TRACE(std::string(kind) + " " + std::to_string(n) + " " + c.name);
                const Bytes stream = deflateWhole(makeInput(kind, n, 5), c.level, c.strategy, c.memLevel);
                const DeflateEnd want = zlibEnd(stream);
                DeflateEnd got;
                ASSERT_TRUE(deflate_find_end(stream.data(), stream.size(), &got));
                EXPECT_EQ(got.finalBlockBit, want.finalBlockBit);
                EXPECT_EQ(got.paddingBits, want.paddingBits);
                EXPECT_EQ(got.inflatedBytes, n);
            }
}

// Every cut of a stream, a byte more, a changed bit here and there, and
// back-references into a dictionary the walk does not have: refused, or for
// a changed bit that still makes a stream, what zlib says of it. Run under
// the sanitizers, this also shows that no case reads outside the data.
TEST(DeflateEnd, RefusesWhatIsNotOneWholeStream) {
    const Bytes input = makeInput("mixed", 20000, 9);
    for (const Compression& c : COMPRESSIONS) {
        SCOPED_TRACE(c.name);
        const Bytes stream = deflateWhole(input, c.level, c.strategy, c.memLevel);
        DeflateEnd end;
        for (std::size_t cut = 0; cut < stream.size(); ++cut) {
            const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(deflate_find_end(part.data(), part.size(), &end)) << "cut at " << cut;
        }
        Bytes longer = stream;
        longer.push_back(0);
        EXPECT_FALSE(deflate_find_end(longer.data(), longer.size(), &end));

        std::mt19937 random(3);
        for (int flip = 0; flip < 300; ++flip) {
            Bytes damaged = stream;
            damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
            if (!deflate_find_end(damaged.data(), damaged.size(), &end)) continue;
            z_stream z{};
            inflateInit2(&z, -15);
            Bytes out(input.size() * 2 + 1024);
            z.next_in = damaged.data();
            z.avail_in = static_cast<uInt>(damaged.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            EXPECT_EQ(z.avail_in, 0u);
            EXPECT_EQ(z.total_out, end.inflatedBytes);
            inflateEnd(&z);
        }
    }
    const Bytes dictionary = makeInput("text", 5000, 1);
    const Bytes text(dictionary.begin() + 1000, dictionary.begin() + 3000);
    const Bytes fromDictionary = deflateWhole(text, 6, Z_DEFAULT_STRATEGY, 8, dictionary);
    DeflateEnd end;
    EXPECT_FALSE(deflate_find_end(fromDictionary.data(), fromDictionary.size(), &end));
}

// --- One block header, checked as zlib checks it ---------------------------------

// Bits written least significant first, as deflate's fields are.
struct Bits {
    Bytes bytes;
    unsigned acc = 0;
    int count = 0;
    // n may be up to 64: the padding after a header is written in one call.
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            acc |= static_cast<unsigned>((v >> i) & 1u) << count;
            if (++count == 8) {
                bytes.push_back(static_cast<unsigned char>(acc));
                acc = 0;
                count = 0;
            }
        }
    }
    // A Huffman code of n bits, most significant first.
    void code(unsigned c, int n) {
        for (int i = n - 1; i >= 0; --i) put((c >> i) & 1u, 1);
    }
    Bytes done() const {
        Bytes out = bytes;
        if (count > 0) out.push_back(static_cast<unsigned char>(acc));
        return out;
    }
};

// A dynamic block's header: the code length code's lengths in their order,
// then the literal/length and distance code lengths, each sent as itself
// (symbols 0 to 15 of the code length code) or as a repeat (16, 17, 18 with
// their extra bits), all with the code length code built from `order`.
struct Repeat {
    int symbol;  // 0 to 18
    unsigned extra = 0;
};

void putDynamic(Bits* b, bool final, int litlenCodes, int distCodes, const std::vector<unsigned>& order,
                const std::vector<Repeat>& lengths) {
    static const int ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    b->put(final ? 1 : 0, 1);
    b->put(2, 2);
    b->put(static_cast<unsigned>(litlenCodes - 257), 5);
    b->put(static_cast<unsigned>(distCodes - 1), 5);
    b->put(static_cast<unsigned>(order.size() - 4), 4);
    unsigned len[19] = {};
    for (std::size_t i = 0; i < order.size(); ++i) {
        b->put(order[i], 3);
        len[ORDER[i]] = order[i];
    }
    // The canonical code of those lengths.
    unsigned codes[19] = {}, next = 0;
    for (unsigned bits = 1; bits <= 7; ++bits, next <<= 1)
        for (int sym = 0; sym < 19; ++sym)
            if (len[sym] == bits) codes[sym] = next++;
    for (const Repeat& r : lengths) {
        b->code(codes[r.symbol], static_cast<int>(len[r.symbol]));
        if (r.symbol == 16) b->put(r.extra, 2);
        if (r.symbol == 17) b->put(r.extra, 3);
        if (r.symbol == 18) b->put(r.extra, 7);
    }
}

// n code lengths of value v, sent one by one.
std::vector<Repeat> same(int n, int v) { return std::vector<Repeat>(static_cast<std::size_t>(n), Repeat{v}); }

std::vector<Repeat> operator+(std::vector<Repeat> a, const std::vector<Repeat>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// zlib's verdict on the first block header of a raw stream whose first
// `skip` bits (0 to 7) are not its own: "" once zlib has read it whole, its
// message where it refuses it, "short" where the data ends first.
std::string zlibHeaderVerdict(const Bytes& stream, int skip) {
    std::string verdict = "short";
    if (stream.empty()) return verdict;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    // The first byte's bits after the skipped ones, as bits zlib already
    // holds.
    std::size_t at = 0;
    if (skip > 0) {
        EXPECT_EQ(inflatePrime(&z, 8 - skip, stream[0] >> skip), Z_OK);
        at = 1;
    }
    Bytes out(1 << 16);
    z.next_in = const_cast<unsigned char*>(stream.data() + at);
    z.avail_in = static_cast<uInt>(stream.size() - at);
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&z, Z_TREES);
        if (status == Z_DATA_ERROR) {
            verdict = z.msg ? z.msg : "?";
            break;
        }
        // (A header wholly in the primed bits makes no progress: Z_BUF_ERROR.)
        if (z.data_type & 256) {
            verdict = "";
            break;
        }
        if (status != Z_OK) break;
    }
    inflateEnd(&z);
    return verdict;
}

struct HeaderCase {
    const char* name;
    void (*put)(Bits* b);
};

// The lengths of a complete literal/length code of 257 symbols (every
// literal 9 bits, the end of block 1 bit) sent through a code length code
// of lengths 9 ("0"), 1 ("10") and 2 ("11"), the code length code's lengths
// in their order up to that of length 1.
const std::vector<unsigned> ORDER_9_1_2 = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
// The same with lengths 9 ("0"), 0 ("10") and 1 ("11").
const std::vector<unsigned> ORDER_9_0_1 = {0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
std::vector<Repeat> completeLiterals() { return same(256, 9) + same(1, 1); }

const HeaderCase HEADER_CASES[] = {
    {"fixed codes", [](Bits* b) { b->put(3, 3); }},
    {"stored", [](Bits* b) { b->put(1, 3); b->put(0, (8 - b->count) % 8); b->put(5, 16); b->put(0xFFFA, 16); }},
    {"stored, lengths not complements",
     [](Bits* b) { b->put(0, 3); b->put(0, (8 - b->count) % 8); b->put(5, 16); b->put(0xFFFB, 16); }},
    {"type 3", [](Bits* b) { b->put(7, 3); }},
    {"287 literal/length codes", [](Bits* b) { b->put(5, 3); b->put(30, 5); b->put(0, 5); b->put(0, 4); }},
    {"31 distance codes", [](Bits* b) { b->put(5, 3); b->put(0, 5); b->put(30, 5); b->put(0, 4); }},
    {"two distance codes of 2 bits", [](Bits* b) { putDynamic(b, true, 257, 2, ORDER_9_1_2, completeLiterals() + same(2, 2)); }},
    {"one distance code of 1 bit", [](Bits* b) { putDynamic(b, true, 257, 1, ORDER_9_1_2, completeLiterals() + same(1, 1)); }},
    {"one distance code of 2 bits", [](Bits* b) { putDynamic(b, true, 257, 1, ORDER_9_1_2, completeLiterals() + same(1, 2)); }},
    {"no distance code", [](Bits* b) { putDynamic(b, true, 257, 1, ORDER_9_0_1, completeLiterals() + same(1, 0)); }},
    {"literal/length code incomplete", [](Bits* b) {
         putDynamic(b, true, 257, 2, ORDER_9_0_1, same(255, 9) + same(1, 0) + same(1, 1) + same(2, 1));
     }},
    {"literal/length code over-subscribed", [](Bits* b) {
         putDynamic(b, true, 258, 2, ORDER_9_1_2, same(256, 9) + same(2, 1) + same(2, 1));
     }},
    {"no end-of-block code", [](Bits* b) {
         putDynamic(b, true, 257, 2, {0, 0, 0, 1, 0, 0, 1}, same(256, 9) + same(1, 0) + same(2, 0));
     }},
    {"a repeat with nothing before it", [](Bits* b) {
         putDynamic(b, true, 257, 2, {2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {Repeat{16, 0}});
     }},
    {"a repeat past the last length", [](Bits* b) {
         putDynamic(b, true, 257, 2, {2, 0, 2, 0, 0, 0, 1}, same(250, 9) + std::vector<Repeat>{Repeat{18, 127}});
     }},
    {"code length code incomplete", [](Bits* b) {
         putDynamic(b, true, 257, 2, {0, 0, 0, 0, 0, 0, 2}, {});
     }},
    {"code length code empty", [](Bits* b) { putDynamic(b, true, 257, 2, {0, 0, 0, 0}, {}); }},
};

// Each header at every bit offset in its first byte, cut at every byte: the
// check's verdict and words are zlib's, and a header cut short is never
// judged on the bits past the cut.
TEST(DeflateHeader, CheckedAsZlibChecksIt) {
    for (const HeaderCase& c : HEADER_CASES)
        for (int bit = 0; bit < 8; ++bit) {
            Bits b;
            b.put(0x55, bit);  // bits of something before it
            c.put(&b);
            b.put(0, 64);  // room for zlib to read on
            const Bytes whole = b.done();
            for (std::size_t size = 0; size <= whole.size(); ++size) {
                SCOPED_TRACE(std::string(c.name) + ", at bit " + std::to_string(bit) + ", " + std::to_string(size) +
                             " bytes");
                const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
                const std::string want = zlibHeaderVerdict(part, bit);
                bool final = false;
                const char* message = nullptr;
                const DeflateHeaderVerdict got = deflate_check_header(part.data(), size, bit, &final, &message);
                if (want == "short") {
                    EXPECT_EQ(got, DEFLATE_HEADER_SHORT);
                } else if (want.empty()) {
                    EXPECT_EQ(got, DEFLATE_HEADER_OK);
                    EXPECT_EQ(final, (whole[0] >> bit & 1) != 0);
                } else {
                    ASSERT_EQ(got, DEFLATE_HEADER_BAD);
                    EXPECT_EQ(message, want);
                }
            }
        }
}

}  // namespace
