// svg_sniff.cpp: an SVG document told by its content: an XML document whose
// root element is svg. Built with or without librsvg, so that a build
// without it still names what it refuses.
#include <cstring>

#include "imagelib/containers.h"

namespace {

// How far into a file the root element is looked for. An SVG's prolog (an
// XML declaration, comments, a DOCTYPE with its entities) takes a few
// hundred bytes as editors write it; one that takes more than this is not
// a logo anyone drew.
constexpr std::size_t SVG_PROLOG_LIMIT = 64 << 10;

// The bytes of the file from its unread part on, made available a few at
// a time as the prolog is walked, so that a short document on a live pipe
// is never waited on for bytes it does not have.
struct Prolog {
    pm_file* file;
    std::size_t have = 0;

    // Byte i (from the unread part), or -1 past the end of the file or the
    // limit.
    int at(std::size_t i) {
        if (i >= SVG_PROLOG_LIMIT) return -1;
        if (i >= have) {
            std::size_t want = have * 2 < 64 ? 64 : have * 2;
            if (want > SVG_PROLOG_LIMIT) want = SVG_PROLOG_LIMIT;
            if (want < i + 1) want = i + 1;
            have = stream_ensure(file, want);
            if (i >= have) return -1;
        }
        return file->buffer[file->pos + i];
    }

    bool startsWith(std::size_t i, const char* text) {
        for (std::size_t k = 0; text[k]; ++k)
            if (at(i + k) != static_cast<unsigned char>(text[k])) return false;
        return true;
    }

    // The position just past the first occurrence of text at or after i;
    // 0 when there is none.
    std::size_t after(std::size_t i, const char* text) {
        const std::size_t n = std::strlen(text);
        for (; at(i) >= 0; ++i)
            if (startsWith(i, text)) return i + n;
        return 0;
    }
};

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || c >= 0x80;
}

// The position past a DOCTYPE declaration starting at i ("<!DOCTYPE"): its
// internal subset in brackets may hold '>' within quotes and declarations;
// 0 when it does not end.
std::size_t afterDoctype(Prolog* prolog, std::size_t i) {
    int quote = 0;
    int depth = 0;
    for (i += 9;; ++i) {
        const int c = prolog->at(i);
        if (c < 0) return 0;
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (depth > 0) --depth;
        } else if (c == '>' && depth == 0) {
            return i + 1;
        }
    }
}

}  // namespace

bool svg_sniff(pm_file* file) {
    Prolog prolog{file};
    std::size_t i = 0;
    if (prolog.startsWith(0, "\xEF\xBB\xBF")) i = 3;
    for (;;) {
        while (isSpace(prolog.at(i))) ++i;
        if (prolog.at(i) != '<') return false;
        if (prolog.startsWith(i, "<?")) {
            i = prolog.after(i + 2, "?>");
        } else if (prolog.startsWith(i, "<!--")) {
            i = prolog.after(i + 4, "-->");
        } else if (prolog.startsWith(i, "<!DOCTYPE")) {
            i = afterDoctype(&prolog, i);
        } else {
            // The root element: svg, or svg with a namespace prefix.
            std::size_t end = i + 1;
            std::size_t local = end;
            while (isNameChar(prolog.at(end))) {
                if (prolog.at(end) == ':') local = end + 1;
                ++end;
            }
            const int next = prolog.at(end);
            return end - local == 3 && prolog.startsWith(local, "svg") &&
                   (isSpace(next) || next == '>' || next == '/');
        }
        if (i == 0) return false;
    }
}
