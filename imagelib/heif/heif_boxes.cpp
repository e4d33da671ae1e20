// heif_boxes.cpp: a bounded walk through the ISO BMFF boxes that describe a
// HEIF file's primary image (pitm, iref, ipco, ipma), to count the tiles and
// the pixels that decoding it would cost. Every read goes through Span,
// whose bounds come from the enclosing box, so nothing past data is read.
#include "heif_boxes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A run of bytes still to be read; a read past its end sets failed and
// yields zeros, so that a caller checks once after a group of fields.
struct Span {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    bool failed = false;

    std::uint32_t take(int bytes) {
        if (n < static_cast<std::size_t>(bytes)) {
            failed = true;
            n = 0;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
        p += bytes;
        n -= static_cast<std::size_t>(bytes);
        return v;
    }
};

struct Box {
    char type[4];
    Span body;  // after the header
};

// The next box of span into *box, the span moved past it; false at the end
// of the span or on a box that does not fit in it.
bool nextBox(Span* span, Box* box) {
    if (span->n < 8) return false;
    Span s = *span;
    std::uint64_t size = s.take(4);
    std::memcpy(box->type, s.p, 4);
    s.take(4);
    std::size_t header = 8;
    if (size == 1) {
        const std::uint64_t high = s.take(4);
        size = high << 32 | s.take(4);
        header = 16;
    } else if (size == 0) {
        size = span->n;  // to the end of the enclosing span
    }
    if (s.failed || size < header || size > span->n) return false;
    box->body.p = span->p + header;
    box->body.n = static_cast<std::size_t>(size) - header;
    box->body.failed = false;
    span->p += size;
    span->n -= static_cast<std::size_t>(size);
    return true;
}

bool isType(const Box& box, const char* type) { return std::memcmp(box.type, type, 4) == 0; }

// A property of ipco: its type and body, indexed from 1 by ipma.
struct Property {
    char type[4];
    Span body;
};

// One association of ipma: an item and the index of one of its properties.
struct Association {
    std::uint32_t item;
    std::uint32_t property;
};

struct Reference {
    std::uint32_t from;
    std::uint32_t to;
};

void readIref(Span body, std::vector<Reference>* dimg, std::vector<Reference>* auxl) {
    const std::uint32_t version = body.take(1);
    body.take(3);
    if (body.failed) return;
    const int idBytes = version == 0 ? 2 : 4;
    Box ref;
    while (nextBox(&body, &ref)) {
        std::vector<Reference>* list = isType(ref, "dimg") ? dimg : isType(ref, "auxl") ? auxl : nullptr;
        if (!list) continue;
        const std::uint32_t from = ref.body.take(idBytes);
        const std::uint32_t count = ref.body.take(2);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t to = ref.body.take(idBytes);
            if (ref.body.failed) return;
            list->push_back({from, to});
        }
    }
}

void readIpma(Span body, std::vector<Association>* associations) {
    const std::uint32_t version = body.take(1);
    const std::uint32_t flags = body.take(3);
    const std::uint32_t entries = body.take(4);
    for (std::uint32_t e = 0; e < entries && !body.failed; ++e) {
        const std::uint32_t item = body.take(version < 1 ? 2 : 4);
        const std::uint32_t count = body.take(1);
        for (std::uint32_t a = 0; a < count; ++a) {
            const std::uint32_t index = (flags & 1) ? body.take(2) & 0x7FFF : body.take(1) & 0x7F;
            if (body.failed) return;
            associations->push_back({item, index});
        }
    }
}

// The body of item's property of the given type, or null; associations are
// sorted by item, so that a grid of many tiles costs no quadratic search.
const Property* propertyOf(std::uint32_t item, const char* type, const std::vector<Property>& properties,
                           const std::vector<Association>& associations) {
    auto a = std::lower_bound(associations.begin(), associations.end(), item,
                              [](const Association& x, std::uint32_t id) { return x.item < id; });
    for (; a != associations.end() && a->item == item; ++a)
        if (a->property >= 1 && a->property <= properties.size() &&
            std::memcmp(properties[a->property - 1].type, type, 4) == 0)
            return &properties[a->property - 1];
    return nullptr;
}

// An item's data as iloc places it: in the file (construction method 0)
// or in the idat box (1), from its first extent's offset.
struct Location {
    std::uint32_t item;
    bool inIdat;
    std::uint64_t offset;
};

// A field of 0, 4 or 8 bytes.
std::uint64_t takeSized(Span* s, std::uint32_t bytes) {
    if (bytes == 0) return 0;
    if (bytes == 4) return s->take(4);
    if (bytes == 8) {
        const std::uint64_t high = s->take(4);
        return high << 32 | s->take(4);
    }
    s->failed = true;
    return 0;
}

void readIloc(Span body, std::vector<Location>* locations) {
    const std::uint32_t version = body.take(1);
    body.take(3);
    const std::uint32_t sizes = body.take(1), moreSizes = body.take(1);
    const std::uint32_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = moreSizes >> 4;
    const std::uint32_t indexSize = version == 1 || version == 2 ? moreSizes & 15 : 0;
    const std::uint32_t count = body.take(version < 2 ? 2 : 4);
    for (std::uint32_t i = 0; i < count && !body.failed; ++i) {
        Location l;
        l.item = body.take(version < 2 ? 2 : 4);
        l.inIdat = version == 1 || version == 2 ? (body.take(2) & 15) == 1 : false;
        body.take(2);  // data reference index
        const std::uint64_t base = takeSized(&body, baseSize);
        const std::uint32_t extents = body.take(2);
        l.offset = base;
        for (std::uint32_t e = 0; e < extents && !body.failed; ++e) {
            takeSized(&body, indexSize);
            const std::uint64_t offset = takeSized(&body, offsetSize);
            takeSized(&body, lengthSize);
            if (e == 0) l.offset = base + offset;
        }
        if (!body.failed) locations->push_back(l);
    }
}

// The items whose type is 'grid'.
void readIinf(Span body, std::vector<std::uint32_t>* grids) {
    const std::uint32_t version = body.take(1);
    body.take(3);
    body.take(version == 0 ? 2 : 4);  // the entry count: the boxes themselves tell
    Box infe;
    while (!body.failed && nextBox(&body, &infe)) {
        if (!isType(infe, "infe")) continue;
        const std::uint32_t v = infe.body.take(1);
        infe.body.take(3);
        if (v < 2) continue;
        const std::uint32_t item = infe.body.take(v == 2 ? 2 : 4);
        infe.body.take(2);  // protection index
        if (!infe.body.failed && infe.body.n >= 4 && std::memcmp(infe.body.p, "grid", 4) == 0) grids->push_back(item);
    }
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void heif_readlayout(const unsigned char* data, std::size_t size, heif_layout* layoutP) {
    heif_layout layout;
    Span file{data, size};
    Box box;
    Span meta;
    bool haveMeta = false;
    while (!haveMeta && nextBox(&file, &box))
        if (isType(box, "meta")) {
            meta = box.body;
            meta.take(4);  // version and flags
            haveMeta = !meta.failed;
        }
    std::vector<Reference> dimg, auxl;
    std::vector<Location> locations;
    std::vector<std::uint32_t> grids;
    Span idat;
    std::vector<Property> properties;
    std::vector<Association> associations;
    while (haveMeta && nextBox(&meta, &box)) {
        if (isType(box, "pitm")) {
            const std::uint32_t version = box.body.take(1);
            box.body.take(3);
            layout.primary = box.body.take(version == 0 ? 2 : 4);
            layout.found = !box.body.failed;
        } else if (isType(box, "iref")) {
            readIref(box.body, &dimg, &auxl);
        } else if (isType(box, "iloc")) {
            readIloc(box.body, &locations);
        } else if (isType(box, "iinf")) {
            readIinf(box.body, &grids);
        } else if (isType(box, "idat")) {
            idat = box.body;
        } else if (isType(box, "iprp")) {
            Span iprp = box.body;
            Box child;
            while (nextBox(&iprp, &child)) {
                if (isType(child, "ipco")) {
                    Span ipco = child.body;
                    Box property;
                    while (nextBox(&ipco, &property)) {
                        Property p;
                        std::memcpy(p.type, property.type, 4);
                        p.body = property.body;
                        properties.push_back(p);
                    }
                } else if (isType(child, "ipma")) {
                    readIpma(child.body, &associations);
                }
            }
        }
    }
    std::stable_sort(associations.begin(), associations.end(),
                     [](const Association& x, const Association& y) { return x.item < y.item; });
    if (!layout.found) {
        *layoutP = layout;
        return;
    }
    // The images decoded for the primary one: itself and its auxiliary
    // images, and, level by level, what each is derived from. A tile that
    // is a grid of its own, or an alpha image that is a grid, counts its
    // tiles too, once for every time it is named (it is decoded as often).
    // Every step counts a tile, so the walk, loops of references included,
    // ends once the count is past any limit worth checking.
    std::stable_sort(dimg.begin(), dimg.end(), [](const Reference& x, const Reference& y) { return x.from < y.from; });
    std::vector<std::uint32_t> pending = {layout.primary};
    for (const Reference& r : auxl)
        if (r.to == layout.primary) pending.push_back(r.from);
    std::uint32_t coded = layout.primary;
    constexpr std::size_t WALK_MAX = std::size_t{1} << 16;
    while (!pending.empty() && layout.tiles < WALK_MAX) {
        const std::uint32_t item = pending.back();
        pending.pop_back();
        auto r = std::lower_bound(dimg.begin(), dimg.end(), item,
                                  [](const Reference& x, std::uint32_t id) { return x.from < id; });
        bool firstTile = true;
        for (; r != dimg.end() && r->from == item && layout.tiles < WALK_MAX; ++r) {
            ++layout.tiles;
            // The primary image's first coded tile tells its coding.
            if (item == coded && firstTile) coded = r->to;
            firstTile = false;
            pending.push_back(r->to);
            if (const Property* ispe = propertyOf(r->to, "ispe", properties, associations)) {
                Span s = ispe->body;
                s.take(4);
                const std::uint64_t width = s.take(4), height = s.take(4);
                if (!s.failed) layout.tilePixels = saturatingAdd(layout.tilePixels, width * height);
            }
        }
    }
    // A grid's descriptor: version, flags (bit 0: 32-bit sizes), rows and
    // columns less one, then the output width and height.
    if (std::find(grids.begin(), grids.end(), layout.primary) != grids.end())
        for (const Location& l : locations) {
            if (l.item != layout.primary) continue;
            const Span from = l.inIdat ? idat : Span{data, size};
            if (l.offset > from.n) break;
            Span s{from.p + l.offset, from.n - static_cast<std::size_t>(l.offset)};
            s.take(1);
            const int fieldBytes = (s.take(1) & 1) ? 4 : 2;
            s.take(2);
            const std::uint64_t width = s.take(fieldBytes), height = s.take(fieldBytes);
            if (!s.failed) layout.canvasPixels = width * height;
            break;
        }
    if (const Property* hvcC = propertyOf(coded, "hvcC", properties, associations)) {
        if (hvcC->body.n > 16) {
            static const int samples[4] = {4, 6, 8, 12};
            layout.samplesPer4Pixels = samples[hvcC->body.p[16] & 3];
            layout.grey = (hvcC->body.p[16] & 3) == 0;
        }
    } else if (const Property* av1C = propertyOf(coded, "av1C", properties, associations)) {
        if (av1C->body.n > 2) {
            const unsigned flags = av1C->body.p[2];
            layout.grey = (flags >> 4 & 1) != 0;
            const bool halfAcross = (flags >> 3 & 1) != 0, halfDown = (flags >> 2 & 1) != 0;
            layout.samplesPer4Pixels = layout.grey ? 4 : halfAcross && halfDown ? 6 : halfAcross ? 8 : 12;
        }
    }
    *layoutP = layout;
}
