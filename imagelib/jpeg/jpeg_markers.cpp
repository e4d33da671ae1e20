// jpeg_markers.cpp: a baseline JPEG's markers read through its first scan
// header, and written again (jpeg_markers.h).
#include "jpeg_markers.h"

#include <cstring>

#include "imagelib/core/stream.h"

namespace {

// libjpeg's own limits: what it refuses, we decline.
constexpr int MAX_DIMENSION = 65500;
constexpr int MAX_BLOCKS_IN_MCU = 10;

// What the reading helpers share: bytes taken from in are also appended to consumed, in file
// order, so a caller whose header is declined still has what was read.
struct HeaderReader {
    pm_file* in;
    std::vector<std::uint8_t>* consumed;
};

// A negative result means the file gave no byte; nothing is appended then.
int nextByte(HeaderReader* r) {
    const int c = stream_getc(r->in);
    if (c >= 0) r->consumed->push_back(static_cast<std::uint8_t>(c));
    return c;
}

// The body of a marker segment after its length; false at end of file.
bool readBody(HeaderReader* r, std::vector<std::uint8_t>* body) {
    const int hi = nextByte(r);
    const int lo = nextByte(r);
    if (hi < 0 || lo < 0) return false;
    // The length counts its own two bytes, so 2 means an empty body. Anything smaller would make
    // the size passed to resize negative, and so enormous once converted.
    const int length = (hi << 8) | lo;
    if (length < 2) return false;
    body->resize(static_cast<std::size_t>(length - 2));
    if (stream_read(r->in, body->data(), body->size()) != body->size()) return false;
    r->consumed->insert(r->consumed->end(), body->begin(), body->end());
    return true;
}

// The next marker's code, fill bytes skipped, and any other bytes before
// it as libjpeg skips them (with a warning of extraneous bytes, which no
// path of the tool stops at); -1 when the file ends.
int nextMarker(HeaderReader* r) {
    for (;;) {
        int c = nextByte(r);
        while (c >= 0 && c != 0xFF) c = nextByte(r);
        do c = nextByte(r);
        while (c == 0xFF);
        if (c < 0) return -1;
        // A zero after 0xFF is a stuffed data byte, not a marker, so the search starts over. The
        // bytes 12 FF FF DB give 0xDB: 12 is skipped, the second FF is fill.
        if (c != 0) return c;
    }
}

// One segment may hold several tables, each a byte of precision and slot followed by 64 values of
// one or two bytes: a body of 130 bytes is two 8-bit tables. A slot defined again takes the later
// values. On false, f may be partly changed.
bool readQuant(const std::vector<std::uint8_t>& b, jpeg_frame* f) {
    std::size_t at = 0;
    while (at < b.size()) {
        const int precision = b[at] >> 4;
        const int slot = b[at] & 15;
        ++at;
        if (precision > 1 || slot > 3) return false;
        const std::size_t need = precision ? 128 : 64;
        if (b.size() - at < need) return false;
        jpeg_quantspec* q = &f->quant[slot];
        q->defined = true;
        for (int k = 0; k < 64; ++k)
            q->values[k] = precision ? static_cast<std::uint16_t>((b[at + 2 * k] << 8) | b[at + 2 * k + 1]) : b[at + k];
        at += need;
    }
    return true;
}

// Each table is a class and slot byte, 16 counts of codes per length, then the symbols, hence the
// 17 bytes needed before anything is read. As with quantisation tables, several may follow one
// another and a later one replaces its slot.
bool readHuffman(const std::vector<std::uint8_t>& b, jpeg_frame* f) {
    std::size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 17) return false;
        const int index = b[at];
        // Only bit 4 (the class, set for AC) and the low two bits (slot 0 to 3) may be set: 0x12
        // is AC slot 2, while 0x20 or 0x04 is refused.
        if ((index & ~0x13) != 0) return false;
        jpeg_huffspec* h = index & 0x10 ? &f->ac[index & 3] : &f->dc[index & 3];
        int count = 0;
        for (int l = 1; l <= 16; ++l) count += b[at + l];
        // Both checks come before the copy: they keep it to 256 symbols and within the segment.
        if (count > 256 || b.size() - at - 17 < static_cast<std::size_t>(count)) return false;
        h->defined = true;
        h->bits[0] = 0;
        for (int l = 1; l <= 16; ++l) h->bits[l] = b[at + l];
        std::memcpy(h->values, b.data() + at + 17, static_cast<std::size_t>(count));
        h->count = count;
        at += 17 + static_cast<std::size_t>(count);
    }
    return true;
}

// What libjpeg's decoder would refuse: a code space overrun (no code may be
// all ones) or a DC category it cannot take.
bool huffmanUsable(const jpeg_huffspec* h, bool dc) {
    if (!h->defined) return false;
    // codes is one past the last code given out at the current length, codes being assigned in
    // increasing order. One code of length 1 and one of length 2 give 1, then 1 * 2 + 1 = 3, below
    // 4, so 11 stays free; two of length 2 give 4, meaning 11 was used, and the table is refused.
    long codes = 0;
    for (int l = 1; l <= 16; ++l) {
        codes = codes * 2 + h->bits[l];
        if (h->bits[l] && codes >= (1L << l)) return false;
    }
    if (dc)
        for (int i = 0; i < h->count; ++i)
            if (h->values[i] > 15) return false;
    return true;
}

bool readFrame(const std::vector<std::uint8_t>& b, jpeg_frame* f) {
    if (b.size() < 6) return false;
    const int precision = b[0];
    const int rows = (b[1] << 8) | b[2];
    const int cols = (b[3] << 8) | b[4];
    const int n = b[5];
    // A height of 0, with which JPEG leaves the number of rows to a later marker, is refused too.
    if (precision != 8 || rows <= 0 || cols <= 0 || rows > MAX_DIMENSION || cols > MAX_DIMENSION) return false;
    if ((n != 1 && n != 3) || b.size() != 6 + 3 * static_cast<std::size_t>(n)) return false;
    f->cols = cols;
    f->rows = rows;
    f->components = n;
    f->maxH = f->maxV = 1;
    for (int ci = 0; ci < n; ++ci) {
        jpeg_componentspec* c = &f->comp[ci];
        c->id = b[6 + 3 * ci];
        c->h = b[7 + 3 * ci] >> 4;
        c->v = b[7 + 3 * ci] & 15;
        c->quant = b[8 + 3 * ci];
        if (c->h < 1 || c->h > 4 || c->v < 1 || c->v > 4 || c->quant > 3) return false;
        // Two components with the same id could not be told apart by the scan header.
        for (int cj = 0; cj < ci; ++cj)
            if (f->comp[cj].id == c->id) return false;
        if (c->h > f->maxH) f->maxH = c->h;
        if (c->v > f->maxV) f->maxV = c->v;
    }
    // Must follow the loop: the geometry depends on the largest sampling factors of all
    // components.
    jpegmarkers_geometry(f, cols, rows);
    // Factors 2x2, 1x1, 1x1 make 4 + 1 + 1 = 6 blocks and pass; 4x4 with two 1x1 makes 18 and
    // fails. A lone component counts as 1 whatever its factors.
    return f->blocksInMcu <= MAX_BLOCKS_IN_MCU;
}

// Accepts only a scan that carries every component of the frame, in the frame's order, since
// comp[ci] is matched to the scan's entry ci.
bool readScan(const std::vector<std::uint8_t>& b, jpeg_frame* f) {
    const int n = b.empty() ? 0 : b[0];
    if (n != f->components || b.size() != 4 + 2 * static_cast<std::size_t>(n)) return false;
    for (int ci = 0; ci < n; ++ci) {
        jpeg_componentspec* c = &f->comp[ci];
        if (b[1 + 2 * ci] != c->id) return false;
        c->dc = b[2 + 2 * ci] >> 4;
        c->ac = b[2 + 2 * ci] & 15;
        if (c->dc > 3 || c->ac > 3) return false;
        // Tables are checked here and not when they are read, because only the scan header says
        // which slots are used, and a later segment may have replaced a slot.
        if (!huffmanUsable(&f->dc[c->dc], true) || !huffmanUsable(&f->ac[c->ac], false)) return false;
        const jpeg_quantspec* q = &f->quant[c->quant];
        if (!q->defined) return false;
        for (int k = 0; k < 64; ++k) {
            // A divisor of zero is refused; one above 255 needs 16-bit entries, which later rules
            // out a baseline frame header.
            if (q->values[k] == 0) return false;
            if (q->values[k] > 255) f->wideQuant = true;
        }
    }
    const std::size_t at = 1 + 2 * static_cast<std::size_t>(n);
    // The scan must cover coefficients 0 to 63 in one pass at full precision, which is what a
    // sequential image has.
    return b[at] == 0 && b[at + 1] == 63 && b[at + 2] == 0;
}

// libjpeg's guess of a three-component file's colour space.
void chooseColourSpace(jpeg_frame* f) {
    if (f->components == 1) {
        f->colourSpace = JPEG_SPACE_GREY;
        return;
    }
    bool jfif = false, adobe = false;
    int transform = 0;
    for (const jpeg_markerseg& m : f->markers) {
        // The five bytes compared include the zero that ends "JFIF"; the size test keeps memcmp
        // within the data.
        if (m.code == 0xE0 && m.data.size() >= 14 && std::memcmp(m.data.data(), "JFIF", 5) == 0) jfif = true;
        if (m.code == 0xEE && m.data.size() >= 12 && std::memcmp(m.data.data(), "Adobe", 5) == 0) {
            adobe = true;
            transform = m.data[11];
        }
    }
    // The order matters: a JFIF marker settles on YCC even if an Adobe marker says otherwise, and
    // component ids count only when neither is present.
    if (jfif)
        f->colourSpace = JPEG_SPACE_YCC;
    else if (adobe)
        f->colourSpace = transform == 0 ? JPEG_SPACE_RGB : JPEG_SPACE_YCC;
    else if (f->comp[0].id == 'R' && f->comp[1].id == 'G' && f->comp[2].id == 'B')
        f->colourSpace = JPEG_SPACE_RGB;
    else
        f->colourSpace = JPEG_SPACE_YCC;
}

void put16(std::vector<std::uint8_t>* out, unsigned v) {
    out->push_back(static_cast<std::uint8_t>(v >> 8));
    out->push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// Needs components, the sampling factors and maxH and maxV set, and writes only derived fields, so
// it can be run again for another size. For 100 columns with factors 2, 1, 1, an MCU is 16 pixels
// wide and 7 go across; the first component has (200 + 15) / 16 = 13 real blocks in a stride of
// 14, the others 7 in 7.
void jpegmarkers_geometry(jpeg_frame* f, int cols, int rows) {
    const long across = f->maxH * 8L, down = f->maxV * 8L;
    const int mcusAcross = static_cast<int>((cols + across - 1) / across);
    f->mcuRows = static_cast<int>((rows + down - 1) / down);
    f->blocksInMcu = 0;
    for (int ci = 0; ci < f->components; ++ci) {
        jpeg_componentspec* c = &f->comp[ci];
        c->blocksWide = static_cast<int>((static_cast<long>(cols) * c->h + across - 1) / across);
        c->blocksHigh = static_cast<int>((static_cast<long>(rows) * c->v + down - 1) / down);
        c->stride = mcusAcross * c->h;
        f->blocksInMcu += c->h * c->v;
    }
    // A scan of one component codes its blocks one by one, without the
    // dummies that round an MCU.
    f->mcusWide = f->components == 1 ? f->comp[0].blocksWide : mcusAcross;
    // mcuRows is left alone and still counts rows of maxV blocks, so a lone component with v = 2
    // has two block rows in each.
    if (f->components == 1) f->blocksInMcu = 1;
}

// Returns true with the file standing at the first byte of coded data, just after the scan header.
// On false, f is only partly filled. consumed is appended to, never cleared here.
bool jpegmarkers_readheader(pm_file* in, jpeg_frame* f, std::vector<std::uint8_t>* consumed) {
    *f = jpeg_frame();
    HeaderReader r = {in, consumed};
    if (nextByte(&r) != 0xFF || nextByte(&r) != 0xD8) return false;
    bool sawFrame = false;
    std::vector<std::uint8_t> body;
    for (;;) {
        const int code = nextMarker(&r);
        if (code < 0) return false;
        const bool known = (code >= 0xE0 && code <= 0xEF) || code == 0xFE || code == 0xDB || code == 0xC4 ||
                           code == 0xDD || code == 0xC0 || code == 0xC1 || code == 0xDA;
        // Progressive and arithmetic-coded frames, among others, end here, as does an end of image
        // before any scan.
        if (!known) return false;
        if (!readBody(&r, &body)) return false;
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            jpeg_markerseg m;
            m.code = code;
            m.data = body;
            f->markers.push_back(std::move(m));
        } else if (code == 0xDB) {
            if (!readQuant(body, f)) return false;
        } else if (code == 0xC4) {
            if (!readHuffman(body, f)) return false;
        } else if (code == 0xDD) {
            if (body.size() != 2) return false;
            f->restartInterval = (static_cast<unsigned>(body[0]) << 8) | body[1];
        } else if (code == 0xC0 || code == 0xC1) {
            // The scan is read against a single frame, so a second frame header is declined.
            if (sawFrame || !readFrame(body, f)) return false;
            sawFrame = true;
        } else {  // SOS
            if (!sawFrame || !readScan(body, f)) return false;
            // Left until the scan header, since application markers may stand on either side of
            // the frame header.
            chooseColourSpace(f);
            return true;
        }
    }
}

// length may be at most 65533: the field counts its own two bytes and put16 keeps only the low 16
// bits.
void jpegmarkers_writesegment(int code, const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>* out) {
    out->push_back(0xFF);
    out->push_back(static_cast<std::uint8_t>(code));
    put16(out, static_cast<unsigned>(length + 2));
    out->insert(out->end(), data, data + length);
}

// Size, restart interval and Huffman tables come from the arguments, not from f, so they can
// differ from those of the file read; dc and ac are indexed by the slots f's components name.
// Neither the start of image nor f->markers is written.
void jpegmarkers_writeframe(const jpeg_frame* f, int cols, int rows, unsigned restartInterval,
                            const jpeg_huffspec* dc, const jpeg_huffspec* ac, std::vector<std::uint8_t>* out) {
    // libjpeg's order: the quantisation tables, the frame, the Huffman
    // tables, the restart interval, the scan.
    bool sent[4] = {};
    std::vector<std::uint8_t> seg;
    for (int ci = 0; ci < f->components; ++ci) {
        const int slot = f->comp[ci].quant;
        // Components often share a slot, and its table goes out once: slots 0, 1, 1 give two
        // segments.
        if (sent[slot]) continue;
        sent[slot] = true;
        const jpeg_quantspec* q = &f->quant[slot];
        // The entry size follows the values, not the precision the file used: a 16-bit table with
        // nothing above 255 is written in 8 bits.
        bool wide = false;
        for (int k = 0; k < 64; ++k) wide = wide || q->values[k] > 255;
        seg.assign(1, static_cast<std::uint8_t>((wide ? 0x10 : 0) | slot));
        for (int k = 0; k < 64; ++k) {
            if (wide) seg.push_back(static_cast<std::uint8_t>(q->values[k] >> 8));
            seg.push_back(static_cast<std::uint8_t>(q->values[k]));
        }
        jpegmarkers_writesegment(0xDB, seg.data(), seg.size(), out);
    }
    // A baseline frame allows only 8-bit quantisation tables and Huffman slots 0 and 1; anything
    // else is labelled extended sequential (0xC1).
    bool baseline = !f->wideQuant;
    for (int ci = 0; ci < f->components; ++ci) baseline = baseline && f->comp[ci].dc <= 1 && f->comp[ci].ac <= 1;
    seg.assign(1, 8);
    put16(&seg, static_cast<unsigned>(rows));
    put16(&seg, static_cast<unsigned>(cols));
    seg.push_back(static_cast<std::uint8_t>(f->components));
    for (int ci = 0; ci < f->components; ++ci) {
        seg.push_back(static_cast<std::uint8_t>(f->comp[ci].id));
        seg.push_back(static_cast<std::uint8_t>((f->comp[ci].h << 4) | f->comp[ci].v));
        seg.push_back(static_cast<std::uint8_t>(f->comp[ci].quant));
    }
    jpegmarkers_writesegment(baseline ? 0xC0 : 0xC1, seg.data(), seg.size(), out);
    bool dcSent[4] = {}, acSent[4] = {};
    for (int ci = 0; ci < f->components; ++ci) {
        for (int ac_ = 0; ac_ < 2; ++ac_) {
            const int slot = ac_ ? f->comp[ci].ac : f->comp[ci].dc;
            bool* was = ac_ ? &acSent[slot] : &dcSent[slot];
            if (*was) continue;
            *was = true;
            const jpeg_huffspec* h = ac_ ? &ac[slot] : &dc[slot];
            seg.assign(1, static_cast<std::uint8_t>((ac_ ? 0x10 : 0) | slot));
            // bits[0] stands for no code length, so the 16 counts start at bits[1].
            seg.insert(seg.end(), h->bits + 1, h->bits + 17);
            seg.insert(seg.end(), h->values, h->values + h->count);
            jpegmarkers_writesegment(0xC4, seg.data(), seg.size(), out);
        }
    }
    if (restartInterval) {
        seg.clear();
        put16(&seg, restartInterval);
        jpegmarkers_writesegment(0xDD, seg.data(), seg.size(), out);
    }
    seg.assign(1, static_cast<std::uint8_t>(f->components));
    for (int ci = 0; ci < f->components; ++ci) {
        seg.push_back(static_cast<std::uint8_t>(f->comp[ci].id));
        seg.push_back(static_cast<std::uint8_t>((f->comp[ci].dc << 4) | f->comp[ci].ac));
    }
    // The same full range, 0 to 63 with no bit shift, that readScan insists on.
    seg.push_back(0);
    seg.push_back(63);
    seg.push_back(0);
    jpegmarkers_writesegment(0xDA, seg.data(), seg.size(), out);
}
