// message.cpp: formatting a message's text, with over-long string arguments
// shortened in their middle.
#include "message.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace {

// What the start keeps at most; the end, which names the file, gets the rest.
constexpr std::size_t HEAD_MAX = 64;
// 256 - 64 - 3 = 189 bytes, the 3 being the "..." between the two parts.
constexpr std::size_t TAIL_MAX = MESSAGE_ARGUMENT_MAX - HEAD_MAX - 3;

// UTF-8 bytes after the first of a character have the form 10xxxxxx: of the pair C3 A9, A9 is one
// and C3 is not.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Appends one conversion, directive being a whole printf conversion ("%-5d") that
// takes value.
template <typename T>
void appendOne(std::string* out, const std::string& directive, T value) {
    char small[64];
    int n = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (n < 0) return;
    // snprintf returns the length the full text needs, without its terminator. A result of 63 fits
    // the buffer; 64 needs 65 bytes and goes through the exact-size string below.
    if (static_cast<std::size_t>(n) < sizeof small) {
        out->append(small, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    out->append(big.data(), static_cast<std::size_t>(n));
}

// Formats into out conversion by conversion; false at a conversion it does
// not know, whose argument's type it cannot tell.
bool formatShortened(std::string* out, const char* format, va_list args) {
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
            out->append(p, n);
            p += n;
            continue;
        }
        if (p[1] == '%') {
            out->push_back('%');
            p += 2;
            continue;
        }
        // Flags and width; a string's precision is applied before it is
        // shortened, so it stays out of the string's own directive.
        std::string directive = "%";
        const char* q = p + 1;
        while (*q && std::strchr("-+ #0", *q)) directive += *q++;
        if (*q == '*') {
            // A negative width needs no special case: -5 turns "%*d" into "%-5d", which pads on
            // the right as printf does for a negative argument.
            directive += std::to_string(va_arg(args, int));
            ++q;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*q))) directive += *q++;
        }
        std::string precision;
        int precisionValue = -1;
        if (*q == '.') {
            ++q;
            if (*q == '*') {
                precisionValue = va_arg(args, int);  // negative: as if none
                ++q;
            } else {
                // A '.' without digits means precision 0, so "%.s" prints an empty string.
                precisionValue = 0;
                // Stopping at 100000 keeps the multiplication from overflowing an int: the largest
                // value reached is 99999 * 10 + 9 = 999999. The loop after it skips the digits
                // left over, so that q still arrives at the conversion letter.
                while (std::isdigit(static_cast<unsigned char>(*q)) && precisionValue < 100000)
                    precisionValue = precisionValue * 10 + (*q++ - '0');
                while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
            }
            if (precisionValue >= 0) {
                char text[16];
                std::snprintf(text, sizeof text, ".%d", precisionValue);
                precision = text;
            }
        }
        std::string length;
        while (*q && std::strchr("hljztL", *q)) length += *q++;
        const char conversion = *q;
        // The format ended in the middle of a conversion, such as a lone '%' at its end.
        if (conversion == '\0') return false;
        ++q;
        const std::string whole = directive + precision + length + conversion;
        switch (conversion) {
            case 'd':
            case 'i':
                // char and short arguments are promoted to int when passed, so they are fetched as
                // int; the h or hh kept in the directive makes snprintf narrow them again.
                if (length.empty() || length == "h" || length == "hh") appendOne(out, whole, va_arg(args, int));
                else if (length == "l") appendOne(out, whole, va_arg(args, long));
                else if (length == "ll") appendOne(out, whole, va_arg(args, long long));
                else if (length == "j") appendOne(out, whole, va_arg(args, std::intmax_t));
                else if (length == "z") appendOne(out, whole, va_arg(args, ssize_t));
                else if (length == "t") appendOne(out, whole, va_arg(args, std::ptrdiff_t));
                else return false;
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length.empty() || length == "h" || length == "hh") appendOne(out, whole, va_arg(args, unsigned));
                else if (length == "l") appendOne(out, whole, va_arg(args, unsigned long));
                else if (length == "ll") appendOne(out, whole, va_arg(args, unsigned long long));
                else if (length == "j") appendOne(out, whole, va_arg(args, std::uintmax_t));
                else if (length == "z") appendOne(out, whole, va_arg(args, std::size_t));
                else if (length == "t") appendOne(out, whole, va_arg(args, std::ptrdiff_t));
                else return false;
                break;
            case 'c':
                if (!length.empty()) return false;
                appendOne(out, whole, va_arg(args, int));
                break;
            case 'p':
                if (!length.empty()) return false;
                appendOne(out, whole, va_arg(args, void*));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // A float is passed as a double, and "l" changes nothing for these conversions.
                if (length.empty() || length == "l") appendOne(out, whole, va_arg(args, double));
                else if (length == "L") appendOne(out, whole, va_arg(args, long double));
                else return false;
                break;
            case 's': {
                if (!length.empty()) return false;
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                // With a precision the argument may lack a terminator, so strnlen reads no more
                // than precisionValue bytes of it.
                std::size_t n = precisionValue >= 0 ? strnlen(s, static_cast<std::size_t>(precisionValue))
                                                    : std::strlen(s);
                // The order is precision, shortening, width: "%.300s" of a 400-byte string takes
                // 300 bytes, which are shortened to at most 256, and the width then pads that
                // result.
                appendOne(out, directive + "s", message_shorten(std::string_view(s, n)).c_str());
                break;
            }
            default:
                return false;
        }
        p = q;
    }
    return true;
}

}  // namespace

std::string message_shorten(std::string_view text) {
    if (text.size() <= MESSAGE_ARGUMENT_MAX) return std::string(text);
    // A cut at a '/' shows whole directory names, but not at the price of
    // most of the room: it must keep at least a quarter of it.
    std::size_t head = HEAD_MAX;
    // The search starts at index 63, so a head ending just after the '/' has at most 64 bytes. A
    // '/' at index 40 gives a head of 41; one at index 5 would keep 6, below the minimum of 16,
    // and the cut moves to 64 or back to the start of the character there.
    std::size_t slash = text.rfind('/', HEAD_MAX - 1);
    if (slash != std::string_view::npos && slash + 1 >= HEAD_MAX / 4) {
        head = slash + 1;
    } else {
        while (head > 0 && isContinuationByte(text[head])) --head;
    }
    // The index where the end part begins: 111 for a text of 300 bytes. The text has at least 257
    // bytes here, so this is at least 68 and the end cannot overlap the head.
    std::size_t tail = text.size() - TAIL_MAX;
    slash = text.find('/', tail);
    // The first '/' from tail on keeps the most text. It is used if at least 47 bytes (189 / 4)
    // remain from it. Both this and the loop below move tail forward, so the result can only get
    // shorter than 256 bytes.
    if (slash != std::string_view::npos && text.size() - slash >= TAIL_MAX / 4) {
        tail = slash;
    } else {
        while (tail < text.size() && isContinuationByte(text[tail])) ++tail;
    }
    std::string shown(text.substr(0, head));
    shown += "...";
    shown += text.substr(tail);
    return shown;
}

std::string message_format(const char* format, va_list args) {
    std::string out;
    va_list copy;
    // Every formatting pass uses up the va_list it is given, so each gets a fresh copy.
    va_copy(copy, args);
    bool known = formatShortened(&out, format, copy);
    va_end(copy);
    if (known) return out;
    va_copy(copy, args);
    // The fallback formats twice: this pass, with no buffer, measures the length, and the second
    // one writes. The assign between them also discards what formatShortened left in out.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // If even measuring fails, the bare format string is returned, so that the message is not lost
    // altogether.
    if (n < 0) return format;
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    // Drops the extra byte that held vsnprintf's terminator.
    out.resize(static_cast<std::size_t>(n));
    return out;
}
