// text_template.h: the text of -text, with fields filled from the
// underlying image: "{Artist}", "{DateTimeOriginal:%Y}", "{Model|unknown}".
//
//     {Tag}            the value of an EXIF tag (tag names below), or of
//                      {filename}, the underlying file's name without its
//                      folders
//     {Tag:FORMAT}     a date tag ("YYYY:MM:DD HH:MM:SS") written by the
//                      strftime conversions in FORMAT ("%Y", "%d.%m.%Y")
//     {Tag|fallback}   fallback when the tag is missing or empty (a
//                      format may come first: {DateTime:%Y|undated})
//     {{  }}           a brace
//     \n  \\           a line break, a backslash (as a shell passes them)
//
// A tag the image lacks and no fallback: the field is left empty. Values
// from the image are untrusted: each is cut to a bounded length, bytes that
// are not UTF-8 become U+FFFD and control characters are dropped, and the
// result is only ever laid out as plain text, never read as markup.
#ifndef INLAYER_TOOL_TEXT_TEMPLATE_H
#define INLAYER_TOOL_TEXT_TEMPLATE_H

#include <cstddef>
#include <string>

// What the fields of one image come from.
struct TemplateSource {
    const unsigned char* exif = nullptr;  // the EXIF block (image_metadata::exif), may be null
    std::size_t exifSize = 0;
    const char* fileName = "";  // the underlying file's base name; "" (standard input): missing
};

// The most bytes one field's value (after its format) takes, and the whole
// text after its fields are filled.
constexpr std::size_t TEMPLATE_FIELD_MAX = 256;
constexpr std::size_t TEMPLATE_TEXT_MAX = 4096;

// Checks a template: UTF-8 throughout, braces paired, known tag names,
// formats only on date tags and of known conversions. False with *whyP a
// few words ("unknown tag 'Artst' at '{Artst}'") for its one line.
bool template_check(const char* text, std::string* whyP);

// The text of a checked template for one image. Whether it uses any field
// of the image, so that a caller can keep one rendering for every image.
void template_expand(const char* text, const TemplateSource* source, std::string* out);
bool template_hasfields(const char* text);

// The base name of a path ("photos/a.jpg": "a.jpg"); "-" (standard input)
// gives "".
const char* template_basename(const char* path);

// text made safe to lay out: bytes that do not form UTF-8 replaced by
// U+FFFD, control characters (C0 except a line break when keepNewlines,
// DEL, C1) dropped, cut at a character boundary to at most maxBytes.
std::string template_sanitize(const std::string& text, bool keepNewlines, std::size_t maxBytes);

#endif
