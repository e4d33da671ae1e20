// message_test.cpp: a message's text: printf-style formatting with no length
// limit, and over-long string arguments shortened in their middle so that the
// rest of the message (its cause) always shows.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "imagelib/core/message.h"

namespace {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = message_format(fmt, args);
    va_end(args);
    return s;
}

// A path of count components "/dirNN", then "/name.ppm".
std::string deepPath(int count) {
    std::string path;
    for (int i = 0; i < count; ++i) path += "/dir" + std::to_string(10 + i % 90);
    return path + "/name.ppm";
}

TEST(Shorten, KeepsBothEndsAtPathBoundaries) {
    const std::string deep = deepPath(200);  // 1209 bytes
    const std::string flat(1000, 'x');
    // Three-byte characters (U+20AC) everywhere: no cut may split one.
    std::string euros;
    while (euros.size() < 900) euros += "\xe2\x82\xac";
    const struct {
        const char* name;
        std::string text;
        std::string head;  // what the result starts with, before "..."
        std::string tail;  // what it ends with, after "..."
    } cases[] = {
        {"a deep path", deep, "/dir10/dir11/dir12/dir13/dir14/dir15/dir16/dir17/dir18/dir19/",
         deep.substr(deep.find('/', deep.size() - 189))},
        {"no slash", flat, flat.substr(0, 64), flat.substr(0, 189)},
        // A slash too near either end would waste the room: cut by bytes.
        {"a long last component", "/short/" + std::string(300, 'n') + ".ppm", "/short/" + std::string(57, 'n'),
         std::string(185, 'n') + ".ppm"},
        {"UTF-8", "ab" + euros + "z", "ab" + euros.substr(0, 60), euros.substr(714) + "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = message_shorten(c.text);
        EXPECT_LE(shown.size(), MESSAGE_ARGUMENT_MAX);
        EXPECT_EQ(shown, c.head + "..." + c.tail);
    }
}

TEST(Shorten, LeavesWhatFitsAlone) {
    for (std::size_t length : {0u, 1u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'p');
        EXPECT_EQ(message_shorten(text), text);
    }
    EXPECT_EQ(message_shorten(std::string(257, 'p')).size(), MESSAGE_ARGUMENT_MAX);
}

TEST(Format, EveryConversionTheLibraryUses) {
    const std::string deep = deepPath(200);
    const struct {
        const char* name;
        std::string got;
        std::string expected;
    } cases[] = {
        {"plain text and %%", format("100%% sure"), "100% sure"},
        {"integers", format("%d %u %ld %lld %zu %jd", -3, 4u, -5L, -6LL, std::size_t{7}, std::intmax_t{-8}),
         "-3 4 -5 -6 7 -8"},
        {"width, flags and hex", format("[%5d|%-4u|%02x|%#o|%+i]", 42, 7u, 0xa, 8u, 9), "[   42|7   |0a|010|+9]"},
        {"a character", format("'%c'", 'x'), "'x'"},
        {"floating point", format("%g %.2f %e", 0.5, 1.0 / 3, 1e10), "0.5 0.33 1.000000e+10"},
        {"star width and precision", format("[%*d|%.*s]", 4, 5, 3, "abcdef"), "[   5|abc]"},
        {"a short string whole", format("cannot open '%s' for writing: %s", "out.ppm", "Permission denied"),
         "cannot open 'out.ppm' for writing: Permission denied"},
        {"a long string shortened, the cause kept", format("cannot open '%s' for writing: %s", deep.c_str(), "Bad"),
         "cannot open '" + message_shorten(deep) + "' for writing: Bad"},
        {"every long string shortened", format("%s|%s", deep.c_str(), deep.c_str()),
         message_shorten(deep) + "|" + message_shorten(deep)},
        {"a precision applies before shortening", format("%.300s", deep.c_str()),
         message_shorten(deep.substr(0, 300))},
        {"an unknown conversion: the whole message unshortened", format("%s %ls", deep.c_str(), L"w"),
         deep + " w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

}  // namespace
