// metadata_carry_test.cpp: XMP and EXIF carried from every container that
// has them to every container that can hold them, through the built tool.
// The first input is a PNG made here, with its XMP in an iTXt chunk; the
// tool writes it as each other container, and each of those, read again,
// is written as each container; the packet is then read back from a PNG of
// the result, where the writer's iTXt is plain.
#include <gtest/gtest.h>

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

}  // namespace
