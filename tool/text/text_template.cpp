// text_template.cpp: one walk over a template that either checks it or
// fills its fields, so that what is checked before any work is exactly what
// is filled for each image.
#include "text_template.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "imagelib/core/exif.h"

namespace {

struct TagName {
    const char* name;
    ExifDirectory directory;
    unsigned tag;
    bool date;  // "YYYY:MM:DD HH:MM:SS": may take a format
};

// The tags a field may name; {filename} is not among them, it comes from
// the file.
const TagName TAGS[] = {
    {"Artist", ExifDirectory::IFD0, 0x013B, false},
    {"Copyright", ExifDirectory::IFD0, 0x8298, false},
    {"Make", ExifDirectory::IFD0, 0x010F, false},
    {"Model", ExifDirectory::IFD0, 0x0110, false},
    {"ImageDescription", ExifDirectory::IFD0, 0x010E, false},
    {"Software", ExifDirectory::IFD0, 0x0131, false},
    {"DateTime", ExifDirectory::IFD0, 0x0132, true},
    {"DateTimeOriginal", ExifDirectory::EXIF, 0x9003, true},
    {"DateTimeDigitized", ExifDirectory::EXIF, 0x9004, true},
    {"LensModel", ExifDirectory::EXIF, 0xA434, false},
};

const char FILENAME_FIELD[] = "filename";

// The longest format a field may give, and the conversions it may use:
// those of strftime that a date and time without a zone can fill.
constexpr std::size_t FORMAT_MAX = 64;
const char CONVERSIONS[] = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyY%";
const char FLAGS[] = "-_0^#";

// The length of the UTF-8 sequence at p (at most `left` bytes), 0 when the
// bytes there do not form one (overlong forms, surrogates and code points
// past U+10FFFF included); its code point in *codeP.
std::size_t utf8Sequence(const unsigned char* p, std::size_t left, unsigned* codeP) {
    const unsigned lead = p[0];
    std::size_t length;
    unsigned code, least;
    if (lead < 0x80) {
        *codeP = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (length > left) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    *codeP = code;
    return length;
}

bool validUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t left = std::strlen(text);
    while (left > 0) {
        unsigned code;
        const std::size_t length = utf8Sequence(p, left, &code);
        if (length == 0) return false;
        p += length, left -= length;
    }
    return true;
}

bool checkFormat(const std::string& format, std::string* whyP) {
    if (format.empty() || format.size() > FORMAT_MAX) {
        *whyP = format.empty() ? "an empty date format" : "a date format of more than 64 bytes";
        return false;
    }
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        if (i < format.size() && std::strchr(FLAGS, format[i])) ++i;
        if (i >= format.size() || !std::strchr(CONVERSIONS, format[i])) {
            *whyP = "date format '" + format + "' has a conversion strftime cannot fill from an EXIF date";
            return false;
        }
    }
    return true;
}

// An EXIF date "YYYY:MM:DD HH:MM:SS" as a broken-down time, its weekday and
// day of the year filled in; false for anything else (cameras write
// "    :  :     :  :  " for a date they do not know).
bool parseExifDate(const std::string& text, std::tm* tm) {
    const char pattern[] = "dddd:dd:dd dd:dd:dd";
    if (text.size() < sizeof pattern - 1) return false;
    int numbers[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0, n = 0; i < sizeof pattern - 1; ++i) {
        if (pattern[i] != 'd') {
            if (text[i] != pattern[i]) return false;
            ++n;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') return false;
        numbers[n] = numbers[n] * 10 + (text[i] - '0');
    }
    if (numbers[1] < 1 || numbers[1] > 12 || numbers[2] < 1 || numbers[2] > 31 || numbers[3] > 23 ||
        numbers[4] > 59 || numbers[5] > 60)
        return false;
    std::tm t = {};
    t.tm_year = numbers[0] - 1900;
    t.tm_mon = numbers[1] - 1;
    t.tm_mday = numbers[2];
    t.tm_hour = numbers[3];
    t.tm_min = numbers[4];
    t.tm_sec = numbers[5];
    // timegm fills the weekday and day of the year (%a, %j); a day past the
    // month's end (February 30) is refused rather than carried over.
    std::tm normal = t;
    timegm(&normal);
    if (normal.tm_mday != t.tm_mday || normal.tm_mon != t.tm_mon) return false;
    *tm = normal;
    return true;
}

// The value of a field for one image ("" when missing).
std::string fieldValue(const TagName* tag, const std::string& format, const TemplateSource* source) {
    std::string value;
    if (!tag) {
        value = source->fileName ? source->fileName : "";
    } else if (!exif_text(source->exif, source->exifSize, tag->directory, tag->tag, TEMPLATE_FIELD_MAX, &value)) {
        return "";
    }
    if (!format.empty()) {
        std::tm tm;
        if (!parseExifDate(value, &tm)) return "";
        char formatted[TEMPLATE_FIELD_MAX + 1];
        const std::size_t length = std::strftime(formatted, sizeof formatted, format.c_str(), &tm);
        value.assign(formatted, length);
    }
    // A value of spaces only (cameras pad Artist with them) is missing too.
    if (value.find_first_not_of(' ') == std::string::npos) return "";
    return template_sanitize(value, false, TEMPLATE_FIELD_MAX);
}

// Parses one field "{...}" whose inside is [begin, end): its tag (null for
// {filename}), format and fallback. False with *whyP.
bool parseField(const char* begin, const char* end, const TagName** tagP, std::string* format, std::string* fallback,
                std::string* whyP) {
    const std::string field(begin, end);
    const std::string shown = "{" + field + "}";
    const std::size_t bar = field.find('|');
    const std::string head = field.substr(0, bar);
    *fallback = bar == std::string::npos ? "" : field.substr(bar + 1);
    const std::size_t colon = head.find(':');
    const std::string name = head.substr(0, colon);
    *format = colon == std::string::npos ? "" : head.substr(colon + 1);
    if (name.empty()) {
        *whyP = "a field without a tag name at '" + shown + "' (write {{ for a brace)";
        return false;
    }
    *tagP = nullptr;
    bool known = strcasecmp(name.c_str(), FILENAME_FIELD) == 0;
    for (const TagName& tag : TAGS) {
        if (strcasecmp(name.c_str(), tag.name) == 0) {
            *tagP = &tag;
            known = true;
        }
    }
    if (!known) {
        *whyP = "unknown tag '" + name + "' at '" + shown + "'";
        return false;
    }
    if (colon != std::string::npos) {
        if (!*tagP || !(*tagP)->date) {
            *whyP = "a date format on '" + name + "', which is not a date, at '" + shown + "'";
            return false;
        }
        if (!checkFormat(*format, whyP)) return false;
    }
    return true;
}

// Checks (source null) or fills the template; false with *whyP when it is
// malformed.
bool walk(const char* text, const TemplateSource* source, std::string* out, bool* hasFieldsP, std::string* whyP) {
    *hasFieldsP = false;
    for (const char* p = text; *p;) {
        if (p[0] == '{' && p[1] == '{') {
            *out += '{';
            p += 2;
        } else if (p[0] == '}' && p[1] == '}') {
            *out += '}';
            p += 2;
        } else if (p[0] == '}') {
            *whyP = "a '}' that closes no field (write }} for a brace)";
            return false;
        } else if (p[0] == '{') {
            const char* close = std::strchr(p + 1, '}');
            const char* open = std::strchr(p + 1, '{');
            if (!close) {
                *whyP = std::string("an unclosed '{' at '") + p + "' (write {{ for a brace)";
                return false;
            }
            if (open && open < close) {
                *whyP = "a '{' inside the field at '" + std::string(p, close + 1) + "'";
                return false;
            }
            const TagName* tag;
            std::string format, fallback;
            if (!parseField(p + 1, close, &tag, &format, &fallback, whyP)) return false;
            *hasFieldsP = true;
            if (source) {
                const std::string value = fieldValue(tag, format, source);
                *out += value.empty() ? fallback : value;
            }
            p = close + 1;
        } else if (p[0] == '\\' && p[1] == 'n') {
            *out += '\n';
            p += 2;
        } else if (p[0] == '\\' && p[1] == '\\') {
            *out += '\\';
            p += 2;
        } else {
            *out += *p++;
        }
    }
    return true;
}

}  // namespace

bool template_check(const char* text, std::string* whyP) {
    if (!validUtf8(text)) {
        *whyP = "the text is not UTF-8";
        return false;
    }
    std::string ignored;
    bool hasFields;
    return walk(text, nullptr, &ignored, &hasFields, whyP);
}

void template_expand(const char* text, const TemplateSource* source, std::string* out) {
    out->clear();
    std::string raw, why;
    bool hasFields;
    walk(text, source, &raw, &hasFields, &why);
    *out = template_sanitize(raw, true, TEMPLATE_TEXT_MAX);
}

bool template_hasfields(const char* text) {
    std::string ignored, why;
    bool hasFields;
    walk(text, nullptr, &ignored, &hasFields, &why);
    return hasFields;
}

const char* template_basename(const char* path) {
    if (!path || std::strcmp(path, "-") == 0) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string template_sanitize(const std::string& text, bool keepNewlines, std::size_t maxBytes) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        unsigned code;
        std::size_t length = utf8Sequence(p, left, &code);
        std::string piece;
        if (length == 0) {
            length = 1;
            piece = REPLACEMENT;
        } else if ((code < 0x20 && !(keepNewlines && code == '\n')) || (code >= 0x7F && code < 0xA0)) {
            piece.clear();
        } else {
            piece.assign(reinterpret_cast<const char*>(p), length);
        }
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
        p += length, left -= length;
    }
    return out;
}
