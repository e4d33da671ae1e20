// The walk that finds a deflate stream's final block, against zlib's own
// inflate stopping at every block boundary: streams of every block type
// (stored, fixed and dynamic codes, many blocks or one), and streams that are
// cut short, damaged, followed by more bytes or that reach into a preset
// dictionary, which the walk must refuse without reading past the data.
#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
