// metadata_carry_test.cpp: XMP and EXIF carried from every container that
// has them to every container that can hold them, through the built tool.
// The first input is a PNG made here, with its XMP in an iTXt chunk; the
// tool writes it as each other container, and each of those, read again,
// is written as each container; the packet is then read back from a PNG of
// the result, where the writer's iTXt is plain.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "png_io.h"
#include "tool_runner.h"

namespace {

const std::string XMP_PACKET =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"
    "</x:xmpmeta>";

// The payloads of a PNG file's chunks of one type.
std::vector<std::string> pngChunks(const std::string& png, const char* type) {
    std::vector<std::string> found;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(png[at])) << 24 |
                                   static_cast<std::size_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
                                   static_cast<std::size_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
                                   static_cast<unsigned char>(png[at + 3]);
        if (png.compare(at + 4, 4, type) == 0) found.push_back(png.substr(at + 8, length));
        at += 12 + length;
    }
    return found;
}

const std::string XMP_ITXT_HEAD("XML:com.adobe.xmp\0\0\0\0\0", 22);  // plain, no language

// A 16 x 12 colour PNG with extra chunks before its image data.
std::string photoPng(const std::string& chunks) {
    PngPicture p;
    p.cols = 16;
    p.rows = 12;
    p.colourType = 2;
    for (int i = 0; i < p.cols * p.rows * 3; ++i) p.samples.push_back(static_cast<unsigned>(i * 7 % 251));
    return pngFile(p, chunks);
}

// The containers that carry XMP, by the output names that choose them.
std::vector<std::string> containers() {
    std::vector<std::string> names = {".png", ".jpg", ".webp", ".tif"};
#ifdef INLAYER_TEST_HEIF
    names.push_back(".heic");
#endif
    return names;
}

class MetadataCarry : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        writeFile(dir + "/logo.pgm", encodeImage(5, 2, 1, 255, {7, 9}));
    }
    // Runs the tool on in, writing out; the run must succeed.
    void run(const std::string& in, const std::string& out) {
        const ToolResult r = runTool({dir + "/logo.pgm", in, out});
        ASSERT_EQ(r.status, 0) << in << " to " << out << ": " << r.err;
    }
    // The XMP packet of in, as a PNG written from it holds it.
    std::string xmpOf(const std::string& in) {
        const std::string png = dir + "/check.png";
        run(in, png);
        const std::vector<std::string> itxt = pngChunks(readFile(png), "iTXt");
        if (itxt.size() != 1 || itxt[0].compare(0, XMP_ITXT_HEAD.size(), XMP_ITXT_HEAD) != 0) return "";
        return itxt[0].substr(XMP_ITXT_HEAD.size());
    }
    std::string dir;
};

TEST_F(MetadataCarry, XmpFromEveryContainerToEveryOther) {
    writeFile(dir + "/first.png", photoPng(pngChunk("iTXt", XMP_ITXT_HEAD + XMP_PACKET)));
    for (const std::string& from : containers()) {
        const std::string in = dir + "/in" + from;
        run(dir + "/first.png", in);
        for (const std::string& to : containers()) {
            SCOPED_TRACE(from + " to " + to);
            const std::string out = dir + "/out" + to;
            run(in, out);
            EXPECT_EQ(xmpOf(out), XMP_PACKET);
        }
    }
}

// A PNG's XMP iTXt compressed, or with a language tag and a translated
// keyword, is read too; other text is not, and a damaged one is dropped.
TEST_F(MetadataCarry, PngXmpTextForms) {
    const std::string compressed = std::string("XML:com.adobe.xmp\0\1\0\0\0", 22) + zlibOf(XMP_PACKET);
    const std::string tagged = std::string("XML:com.adobe.xmp\0\0\0en\0XMP\0", 27) + XMP_PACKET;
    const std::string otherText = std::string("Comment\0\0\0\0\0", 12) + XMP_PACKET;
    const struct {
        const char* name;
        std::string png;
        std::string xmp;
    } cases[] = {
        {"compressed", photoPng(pngChunk("iTXt", compressed)), XMP_PACKET},
        {"language and translated keyword", photoPng(pngChunk("iTXt", tagged)), XMP_PACKET},
        {"after other text", photoPng(pngChunk("iTXt", otherText) + pngChunk("iTXt", tagged)), XMP_PACKET},
        {"other text alone", photoPng(pngChunk("iTXt", otherText)), ""},
        {"cut inside its fields", photoPng(pngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0en", 22))), ""},
        {"compressed data corrupt", photoPng(pngChunk("iTXt", compressed.substr(0, 30))), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/in.png", c.png);
        run(dir + "/in.png", dir + "/out.jpg");
        EXPECT_EQ(xmpOf(dir + "/out.jpg"), c.xmp);
    }
}

// --- EXIF from a TIFF ---------------------------------------------------------------

// Numbers in a TIFF's byte order.
struct Order {
    bool big;
    std::string n(std::uint64_t v, int bytes) const {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * (big ? bytes - 1 - i : i)) & 0xFF);
        return out;
    }
    std::uint64_t at(const std::string& b, std::size_t p, int bytes) const {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[p + (big ? i : bytes - 1 - i)]);
        return v;
    }
};

struct ExifEntry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string value;  // as stored, in the byte order of its file
    bool operator==(const ExifEntry& o) const {
        return tag == o.tag && type == o.type && count == o.count && value == o.value;
    }
};

void PrintTo(const ExifEntry& e, std::ostream* os) { *os << "tag " << e.tag << " type " << e.type; }

// The entries of the EXIF directory as the TIFF below holds them; values of
// more than 4 bytes lie after the directory.
std::vector<ExifEntry> exifEntries(const Order& o) {
    return {{33434, 5, 1, o.n(1, 4) + o.n(250, 4)},                     // ExposureTime 1/250
            {34855, 3, 1, o.n(400, 2) + std::string(2, '\0')},           // ISO 400
            {36867, 2, 20, std::string("2026:12:18 07:30:00\0", 20)},    // DateTimeOriginal
            {37510, 7, 12, std::string("ASCII\0\0\0hand", 12)}};         // UserComment
}

// A 4 x 4 grey TIFF whose first directory points to an EXIF directory of
// exifEntries and an Interoperability pointer (which is not carried).
std::string tiffWithExif(const Order& o) {
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::string& field) {
        return o.n(tag, 2) + o.n(type, 2) + o.n(count, 4) + field;
    };
    const std::uint32_t exifAt = 8 + 2 + 10 * 12 + 4;  // 134
    const std::vector<ExifEntry> exif = exifEntries(o);
    const std::uint32_t valuesAt = exifAt + 2 + 5 * 12 + 4;  // 200
    std::string values;
    std::string exifDir = o.n(5, 2);
    for (const ExifEntry& e : exif) {
        if (e.value.size() <= 4) {
            exifDir += entry(e.tag, e.type, e.count, e.value);
        } else {
            exifDir += entry(e.tag, e.type, e.count, o.n(valuesAt + values.size(), 4));
            values += e.value;
        }
    }
    const std::uint32_t interopAt = valuesAt + static_cast<std::uint32_t>(values.size());
    exifDir += entry(40965, 4, 1, o.n(interopAt, 4)) + o.n(0, 4);
    values += o.n(0, 2) + o.n(0, 4);  // an empty Interoperability directory
    const std::uint32_t pixelsAt = valuesAt + static_cast<std::uint32_t>(values.size());
    const auto short1 = [&](std::uint16_t tag, std::uint16_t v) { return entry(tag, 3, 1, o.n(v, 2) + o.n(0, 2)); };
    const std::string ifd0 = o.n(10, 2) + short1(256, 4) + short1(257, 4) + short1(258, 8) + short1(259, 1) +
                             short1(262, 1) + entry(273, 4, 1, o.n(pixelsAt, 4)) + short1(277, 1) + short1(278, 4) +
                             entry(279, 4, 1, o.n(16, 4)) + entry(34665, 4, 1, o.n(exifAt, 4)) + o.n(0, 4);
    std::string pixels;
    for (int i = 0; i < 16; ++i) pixels += static_cast<char>(i * 16);
    return std::string(o.big ? "MM" : "II") + o.n(42, 2) + o.n(8, 4) + ifd0 + exifDir + values + pixels;
}

// The entries of the EXIF directory that an EXIF block's IFD0 points to;
// also whether IFD0 holds that pointer alone.
std::vector<ExifEntry> entriesOfBlock(const std::string& b, bool* ifd0AloneP) {
    std::vector<ExifEntry> out;
    if (b.size() < 8 || (b.compare(0, 2, "II") != 0 && b.compare(0, 2, "MM") != 0)) return out;
    const Order o{b[0] == 'M'};
    const std::size_t ifd0 = o.at(b, 4, 4);
    const std::size_t n0 = o.at(b, ifd0, 2);
    *ifd0AloneP = n0 == 1;
    std::size_t exifAt = 0;
    for (std::size_t i = 0; i < n0; ++i)
        if (o.at(b, ifd0 + 2 + 12 * i, 2) == 34665) exifAt = o.at(b, ifd0 + 2 + 12 * i + 8, 4);
    if (!exifAt) return out;
    const std::size_t sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    for (std::size_t i = 0, n = o.at(b, exifAt, 2); i < n; ++i) {
        const std::size_t p = exifAt + 2 + 12 * i;
        ExifEntry e{static_cast<std::uint16_t>(o.at(b, p, 2)), static_cast<std::uint16_t>(o.at(b, p + 2, 2)),
                    static_cast<std::uint32_t>(o.at(b, p + 4, 4)), ""};
        const std::size_t bytes = e.type < 13 ? sizes[e.type] * e.count : 0;
        e.value = bytes <= 4 ? b.substr(p + 8, 4) : b.substr(o.at(b, p + 8, 4), bytes);
        out.push_back(e);
    }
    return out;
}

// A TIFF's EXIF directory reaches every output that carries EXIF, its
// entries and values as they were, in the file's byte order, with IFD0
// pointing to it and holding nothing else.
TEST_F(MetadataCarry, TiffExifToEveryContainerThatCarriesIt) {
    for (const bool big : {false, true}) {
        const Order order{big};
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        writeFile(dir + "/in.tif", tiffWithExif(order));
        for (const std::string& to : containers()) {
            if (to == ".tif") continue;  // a TIFF output writes no EXIF directory
            SCOPED_TRACE(to);
            const std::string out = dir + "/out" + to;
            run(dir + "/in.tif", out);
            run(out, dir + "/check.png");
            const std::vector<std::string> exif = pngChunks(readFile(dir + "/check.png"), "eXIf");
            ASSERT_EQ(exif.size(), 1u);
            bool ifd0Alone = false;
            EXPECT_EQ(entriesOfBlock(exif[0], &ifd0Alone), exifEntries(order));
            EXPECT_TRUE(ifd0Alone);
            EXPECT_EQ(exif[0].compare(0, 2, big ? "MM" : "II"), 0);
        }
    }
}

}  // namespace
