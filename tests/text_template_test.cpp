// text_template_test.cpp: the fields of -text filled from an EXIF block
// built byte by byte, in-process: tags of IFD0 and of the Exif IFD, both
// byte orders, dates with formats, fallbacks, braces, and values from the
// image that must come out bounded and safe; and the templates refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exif_bytes.h"
#include "tool/text/text_template.h"

namespace {

// An ASCII tag, in IFD0 or in the Exif IFD that IFD0 points to.
struct AsciiTag {
    std::uint16_t tag;
    std::string value;  // without its NUL
    bool exifIfd = false;
};

constexpr std::uint16_t ARTIST = 0x013B, MAKE = 0x010F, DATE_TIME = 0x0132,
                        DATE_TIME_ORIGINAL = 0x9003;

// A TIFF header, IFD0 (with a pointer to the Exif IFD when a tag lives
// there), the Exif IFD, then the values longer than four bytes.
std::string exifWithText(const std::vector<AsciiTag>& tags, bool bigEndian = false) {
    std::vector<const AsciiTag*> ifd0, sub;
    for (const AsciiTag& t : tags) (t.exifIfd ? sub : ifd0).push_back(&t);
    const bool hasSub = !sub.empty();
    const std::uint32_t count0 = static_cast<std::uint32_t>(ifd0.size() + (hasSub ? 1 : 0));
    const std::uint32_t subAt = 8 + 2 + 12 * count0 + 4;
    const std::uint32_t dataAt = subAt + (hasSub ? 2 + 12 * static_cast<std::uint32_t>(sub.size()) + 4 : 0);
    std::string data;
    auto entries = [&](std::string* out, const std::vector<const AsciiTag*>& list) {
        for (const AsciiTag* t : list) {
            std::string value = t->value + '\0';
            putExif16(out, t->tag, bigEndian);
            putExif16(out, 2, bigEndian);
            putExif32(out, static_cast<std::uint32_t>(value.size()), bigEndian);
            if (value.size() <= 4) {
                value.resize(4, '\0');
                *out += value;
            } else {
                putExif32(out, dataAt + static_cast<std::uint32_t>(data.size()), bigEndian);
                data += value;
            }
        }
    };
    std::string out = bigEndian ? "MM" : "II";
    putExif16(&out, 42, bigEndian);
    putExif32(&out, 8, bigEndian);
    putExif16(&out, count0, bigEndian);
    entries(&out, ifd0);
    if (hasSub) {
        putExif16(&out, 0x8769, bigEndian);
        putExif16(&out, 4, bigEndian);
        putExif32(&out, 1, bigEndian);
        putExif32(&out, subAt, bigEndian);
    }
    putExif32(&out, 0, bigEndian);
    if (hasSub) {
        putExif16(&out, static_cast<std::uint32_t>(sub.size()), bigEndian);
        entries(&out, sub);
        putExif32(&out, 0, bigEndian);
    }
    return out + data;
}

std::string expand(const std::string& text, const std::string& exif, const char* fileName = "photo.jpg") {
    std::string why;
    EXPECT_TRUE(template_check(text.c_str(), &why)) << text << ": " << why;
    TemplateSource source;
    source.exif = reinterpret_cast<const unsigned char*>(exif.data());
    source.exifSize = exif.size();
    source.fileName = fileName;
    std::string out;
    template_expand(text.c_str(), &source, &out);
    return out;
}

const std::vector<AsciiTag> CAMERA = {
    {ARTIST, "Jane Doe"},
    {MAKE, "Leo"},  // four bytes with its NUL: held in the entry itself
    {DATE_TIME, "2026:03:06 08:00:00"},
    {DATE_TIME_ORIGINAL, "2026:03:05 14:07:09", true},
};

TEST(TextTemplate, FieldsAreFilledFromTheImage) {
    const struct {
        std::vector<AsciiTag> tags;
        const char* text;
        const char* expected;
    } cases[] = {
        {CAMERA, "\xC2\xA9 {Artist} {DateTimeOriginal:%Y}", "\xC2\xA9 Jane Doe 2026"},
        {CAMERA, "{DateTimeOriginal:%d.%m.%Y %H:%M:%S}", "05.03.2026 14:07:09"},
        {CAMERA, "{DateTimeOriginal:%a %j %B}", "Thu 064 March"},
        {CAMERA, "{DateTime:%Y-%m-%d}", "2026-03-06"},
        {CAMERA, "{DateTime}", "2026:03:06 08:00:00"},
        {CAMERA, "{Make} {artist}", "Leo Jane Doe"},  // tag names in any case
        {CAMERA, "{filename}", "photo.jpg"},
        // Missing: empty, or the fallback.
        {CAMERA, "[{Copyright}]", "[]"},
        {CAMERA, "{Model|unknown camera}", "unknown camera"},
        {CAMERA, "{Artist|nobody}", "Jane Doe"},
        {{}, "\xC2\xA9 {Artist|me} {DateTimeOriginal:%Y|undated}", "\xC2\xA9 me undated"},
        // A date a camera did not know, padding, a day past the month's end.
        {{{DATE_TIME, "    :  :     :  :  "}}, "{DateTime:%Y|undated}", "undated"},
        {{{DATE_TIME, "2026:02:30 10:00:00"}}, "{DateTime:%Y|undated}", "undated"},
        {{{ARTIST, "   "}}, "{Artist|nobody}", "nobody"},
        // Braces and escapes.
        {CAMERA, "{{Artist}} a}}b{{", "{Artist} a}b{"},
        {CAMERA, "one\\ntwo", "one\ntwo"},
        {CAMERA, "a\\\\nb \\x", "a\\nb \\x"},
        {CAMERA, "100% {Make}", "100% Leo"},
        // Untrusted values: control characters dropped (an ESC sequence
        // loses its ESC), bytes that are not UTF-8 replaced, markup left as
        // text, a line break in a value dropped, a long value cut.
        {{{ARTIST, "Jane\x01\x1B[31m\xFF <b>x</b>\nDoe"}}, "{Artist}", "Jane[31m\xEF\xBF\xBD <b>x</b>Doe"},
        {{{ARTIST, std::string(1000, 'A')}}, "{Artist}", nullptr},
    };
    for (const auto& c : cases) {
        const std::string got = expand(c.text, exifWithText(c.tags));
        if (c.expected)
            EXPECT_EQ(got, c.expected) << c.text;
        else
            EXPECT_EQ(got, std::string(TEMPLATE_FIELD_MAX, 'A')) << c.text;
    }
}

TEST(TextTemplate, BlocksOfEitherByteOrderAndDamagedOnes) {
    const std::string big = exifWithText(CAMERA, true);
    EXPECT_EQ(expand("{Make} {Artist} {DateTimeOriginal:%Y}", big), "Leo Jane Doe 2026");
    const std::string little = exifWithText(CAMERA);
    // Cut before the Exif IFD; cut inside a value; no block at all; the
    // standard input's "file name".
    const std::size_t subAt = 8 + 2 + 12 * 4 + 4;
    EXPECT_EQ(expand("{Make} {Artist|cut} {DateTimeOriginal|none}", little.substr(0, subAt)), "Leo cut none");
    EXPECT_EQ(expand("{Artist|cut}", little.substr(0, little.size() - 30)), "Jane Doe");
    EXPECT_EQ(expand("{DateTimeOriginal|cut}", little.substr(0, little.size() - 5)), "cut");
    EXPECT_EQ(expand("{Artist|none}", ""), "none");
    EXPECT_EQ(expand("{Artist|none}", "II*\0garbage"), "none");
    EXPECT_EQ(expand("{filename|stdin}", little, ""), "stdin");
    // Hostile entries: a count past the block, an offset past it, a pointer
    // to the Exif IFD past it or pointing back at IFD0, a tag of another
    // type: each tag is missing, nothing is read outside the block.
    const struct {
        std::vector<ExifEntry> entries;
        const char* text;
    } hostile[] = {
        {{{ARTIST, 2, 0xFFFFFFFF, 8}}, "{Artist|none}"},
        {{{ARTIST, 2, 20, 0xFFFFFFF0}}, "{Artist|none}"},
        {{{0x8769, 4, 1, 0xFFFFFFF0}}, "{DateTimeOriginal|none}"},
        {{{0x8769, 4, 1, 8}}, "{DateTimeOriginal|none}"},
        {{{0x8769, 3, 1, 26}}, "{DateTimeOriginal|none}"},
        {{{ARTIST, 3, 1, 7}}, "{Artist|none}"},
    };
    for (const auto& h : hostile) EXPECT_EQ(expand(h.text, exifBlock(false, h.entries)), "none") << h.text;
    EXPECT_STREQ(template_basename("dir/sub/IMG_1.JPG"), "IMG_1.JPG");
    EXPECT_STREQ(template_basename("-"), "");
}

TEST(TextTemplate, MalformedTemplatesAreRefused) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"{Artst}", "unknown tag 'Artst' at '{Artst}'"},
        {"\xC2\xA9 {Artist", "an unclosed '{' at '{Artist' (write {{ for a brace)"},
        {"a } b", "a '}' that closes no field (write }} for a brace)"},
        {"{}", "a field without a tag name at '{}' (write {{ for a brace)"},
        {"{|x}", "a field without a tag name at '{|x}' (write {{ for a brace)"},
        {"{Artist{Make}}", "a '{' inside the field at '{Artist{Make}'"},
        {"{Artist:%Y}", "a date format on 'Artist', which is not a date, at '{Artist:%Y}'"},
        {"{filename:%Y}", "a date format on 'filename', which is not a date, at '{filename:%Y}'"},
        {"{DateTime:%Q}", "date format '%Q' has a conversion strftime cannot fill from an EXIF date"},
        {"{DateTime:%Z}", "date format '%Z' has a conversion strftime cannot fill from an EXIF date"},
        {"{DateTime:%Y%}", "date format '%Y%' has a conversion strftime cannot fill from an EXIF date"},
        {"{DateTime:}", "an empty date format"},
        {"caf\xE9", "the text is not UTF-8"},
        {"\xED\xA0\x80", "the text is not UTF-8"},  // a surrogate
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(template_check(c.text, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
    for (const char* good : {"", "plain", "{{}}", "{DateTime:%-d %b|?}", "{Model|a:b}", "100%"}) {
        std::string why;
        EXPECT_TRUE(template_check(good, &why)) << good << ": " << why;
    }
}

}  // namespace
