// png_read.cpp: a PNG read row by row (see png_read.h).
//
// The chunks before the image data are read as libpng read them with the
// settings png_file.cpp gave it: IHDR checked as strictly, PLTE and tRNS
// checked and taken, the colour chunks (iCCP, sRGB, gAMA, cHRM) and eXIf
// kept raw for the metadata (keepChunks), every other ancillary chunk
// skipped with only its CRC checked, a critical one we do not know refused.
// An ancillary chunk whose contents the format forbids (a tRNS or colour
// chunk of the wrong length, out of range or out of place) is dropped and
// the image read without it, as the general tools read it; critical chunks
// stay strict, and so does every CRC.
// After the image data only eXIf is kept. Whatever libpng called a warning
// while reading (a CRC error in an ancillary chunk, extra or missing image
// data, a chunk out of place) always means bad data here, so it ends the
// run like an error, in libpng's words.
#include "png_read.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imagelib/core/checked.h"
#include "imagelib/core/stream.h"
#include "png_chunks.h"
#include "png_idat.h"
#include "png_inflate.h"
#include "png_readahead.h"
#include "png_unfilter.h"

namespace {

// The largest width and height read, libpng's own default, kept for its
// reason: two rows of the claimed width (the current one and the one above,
// which unfiltering needs) are allocated before any image data arrives, at
// most 8 bytes a pixel (16-bit RGBA), so a header alone can make us allocate
// at most 2 x 8 MB. A larger header is most likely malformed or malicious.
// The rows are allocated by pm_allocrow, whose large rows take memory only
// as they are written; an interlaced image, held whole, takes each row only
// when a pass first reaches it, once its rows are known to fit the limit on
// an image held whole (image_heldlimit). Rows are carved from slabs of a
// mebibyte or more, not allocated one by one: a tall narrow image's rows of
// a few bytes would each cost a heap chunk and its alignment (272 bytes for
// a 1-byte row), several times what the limit counts.
constexpr std::uint32_t PNG_DIMENSION_MAX = 1000000;

// The largest decompressed ICC profile kept.
constexpr std::size_t ICC_PROFILE_MAX = 8u << 20;

// How many of the kept chunks (iCCP, sRGB, gAMA, cHRM, eXIf) are stored at
// most, as libpng counted them: one of each is all a valid file has, so a
// file with this many is broken, and the bound keeps a stream of tiny
// chunks from piling up. The store before the last is refused with an error;
// the last ones are dropped.
constexpr int PNG_KEPT_CHUNKS_MAX = 64;

// How many chunk headers are looked at, at most, for an eXIf chunk after
// the image data (see lookAheadForExif): 65536 chunks of image data of 8 KiB
// each, the size most encoders write, hold 512 MiB, so any real file's
// chunks are all looked at, while a file of a million empty chunks costs no
// more than this many small reads.
constexpr int LOOKAHEAD_CHUNKS_MAX = 1 << 16;

constexpr std::uint32_t UINT31_MAX = 0x7fffffffu;

constexpr std::uint32_t NAME_iCCP = pngChunkName("iCCP");
constexpr std::uint32_t NAME_sRGB = pngChunkName("sRGB");
constexpr std::uint32_t NAME_gAMA = pngChunkName("gAMA");
constexpr std::uint32_t NAME_cHRM = pngChunkName("cHRM");
constexpr std::uint32_t NAME_eXIf = pngChunkName("eXIf");
constexpr std::uint32_t NAME_iTXt = pngChunkName("iTXt");

// The keyword of the iTXt chunk that holds an XMP packet, with its NUL.
const char XMP_KEYWORD[] = "XML:com.adobe.xmp";

// The ancillary chunks libpng knew and was told to skip unread but for
// their CRC (tRNS is read; the colour chunks and eXIf are kept where
// keptHere says).
const std::uint32_t SKIPPED_KNOWN[] = {
    pngChunkName("bKGD"), pngChunkName("cHRM"), pngChunkName("eXIf"), pngChunkName("gAMA"), pngChunkName("hIST"),
    pngChunkName("iCCP"), pngChunkName("iTXt"), pngChunkName("oFFs"), pngChunkName("pCAL"), pngChunkName("pHYs"),
    pngChunkName("sBIT"), pngChunkName("sCAL"), pngChunkName("sPLT"), pngChunkName("sTER"), pngChunkName("sRGB"),
    pngChunkName("tEXt"), pngChunkName("tIME"), pngChunkName("zTXt"),
};

// Adam7: each pass's first column and row and their steps.
const int PASS_X0[7] = {0, 4, 0, 2, 0, 1, 0};
const int PASS_DX[7] = {8, 8, 4, 4, 2, 2, 1};
const int PASS_Y0[7] = {0, 0, 4, 0, 2, 0, 1};
const int PASS_DY[7] = {8, 8, 8, 4, 4, 2, 2};

bool fastInflate = true;

// Tests change it (pngread_setreadahead) to read small images both ways.
std::size_t readAheadMinimum = PNG_READ_AHEAD_DEFAULT;

struct KeptChunk {
    std::uint32_t name;
    std::vector<unsigned char> data;
    bool afterImage;
};

}  // namespace

struct PngReader {
    pm_file* file = nullptr;
    PngSource src;
    PngIdat idat;
    PngInflate* inflate = nullptr;
    // What has been met, as libpng kept count.
    bool haveIhdr = false;
    bool havePlte = false;
    bool haveIdat = false;
    bool chunkAfterIdat = false;  // a chunk other than IDAT after the image data
    // IHDR.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    int colourType = 0;
    int samples = 1;  // a pixel's samples as stored
    // PLTE and tRNS.
    int plteCount = 0;
    unsigned char plte[256 * 3] = {};
    bool trnsValid = false;
    int trnsCount = 0;
    unsigned char trnsAlpha[256] = {};
    std::uint16_t trnsKey[3] = {0, 0, 0};
    // Kept chunks, in the order met.
    std::vector<KeptChunk> kept;
    int keptLeft = PNG_KEPT_CHUNKS_MAX;
    // The rows as handed to decodeAnyRow: 1 to 4 samples a pixel (grey, grey
    // and alpha, RGB, RGBA) or a palette index a byte; 8 or 16 bits a
    // sample, 16-bit ones most significant byte first.
    int channels = 0;
    bool palette = false;
    bool sixteen = false;
    bool interlaced = false;
    std::size_t rowBytes = 0;
    // Palette images: each index's colour and alpha (255 past the tRNS
    // entries); paletteSize is the number of valid indices.
    pnm_pixel paletteColour[256];
    pnm_sample paletteAlpha[256];
    int paletteSize = 0;
    // Scanlines: one as inflated (the filter byte, then the bytes), and two
    // with the filter undone, the one being made and the one above it.
    int bitsPerPixel = 0;
    int filterBpp = 1;
    std::size_t scanBytes = 0;  // of a whole row, without the filter byte
    unsigned char* raw = nullptr;
    unsigned char* lines[2] = {nullptr, nullptr};
    int current = 0;
    bool transforms = false;        // unpacking or an alpha channel made from tRNS
    unsigned char* row = nullptr;   // a scanline transformed, when it needs to be
    // Interlaced: the whole image, each row carved from the last slab when a
    // pass first writes to it.
    bool wholeImageRead = false;
    unsigned char** imageRows = nullptr;
    std::vector<unsigned char*> slabs;
    unsigned char* slabNext = nullptr;
    std::size_t slabLeft = 0;
    // A large image's data read on a thread of its own (png_readahead.h);
    // null when read on the caller's.
    PngReadAhead* ahead = nullptr;
};

namespace {

std::uint16_t bigEndian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// --- Chunks -------------------------------------------------------------------

void skipChunk(PngReader* r) { pngsrc_finish(&r->src); }

// Skips a chunk we do not keep; a critical one is refused once its CRC is
// checked.
void skipUnknown(PngReader* r) {
    skipChunk(r);
    if (pngChunkCritical(r->src.name)) pngsrc_chunkfail(&r->src, "unhandled critical chunk");
}

// Reads a chunk we keep whole and stores it, as libpng stored it: its CRC
// checked first, then the count of kept chunks, then its place (none before
// IHDR).
void keepChunk(PngReader* r) {
    PngSource* src = &r->src;
    std::vector<unsigned char> data(src->length);
    if (!data.empty()) pngsrc_read(src, data.data(), data.size());
    pngsrc_finish(src);
    if (r->keptLeft == 2) {
        r->keptLeft = 1;
        pngsrc_chunkfail(src, "no space in chunk cache");
    }
    if (r->keptLeft == 1) return;
    --r->keptLeft;
    if (!r->haveIhdr) pngsrc_fail(src, "invalid location in png_set_unknown_chunks");
    r->kept.push_back(KeptChunk{src->name, std::move(data), r->haveIdat});
}

// Reads an iTXt chunk before the image data, and keeps the first whose
// keyword is XMP's (keepChunks takes its packet); other text is skipped.
// Only that one is stored, so text chunks, which files hold by the dozen,
// do not count among the kept chunks.
void keepXmpText(PngReader* r) {
    PngSource* src = &r->src;
    // The keyword first: other text is skipped without being held.
    std::vector<unsigned char> data(src->length < sizeof XMP_KEYWORD ? src->length : sizeof XMP_KEYWORD);
    if (!data.empty()) pngsrc_read(src, data.data(), data.size());
    bool wanted = r->haveIhdr && data.size() == sizeof XMP_KEYWORD &&
                  std::memcmp(data.data(), XMP_KEYWORD, sizeof XMP_KEYWORD) == 0;  // text before IHDR is skipped
    for (const KeptChunk& c : r->kept) wanted = wanted && c.name != NAME_iTXt;
    if (wanted) {
        data.resize(src->length);
        pngsrc_read(src, data.data() + sizeof XMP_KEYWORD, data.size() - sizeof XMP_KEYWORD);
    }
    pngsrc_finish(src);
    if (wanted) r->kept.push_back(KeptChunk{src->name, std::move(data), r->haveIdat});
}

bool skippedKnown(std::uint32_t name) {
    for (std::uint32_t n : SKIPPED_KNOWN)
        if (n == name) return true;
    return false;
}

// Before the image data the colour chunks and eXIf are kept; after it, eXIf
// alone.
bool keptHere(const PngReader* r, std::uint32_t name) {
    if (name == NAME_eXIf) return true;
    return !r->haveIdat && (name == NAME_iCCP || name == NAME_sRGB || name == NAME_gAMA || name == NAME_cHRM);
}

int samplesOf(int colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// libpng's checks of the header's values, in its order and words.
const char* ihdrFault(std::uint32_t width, std::uint32_t height, int depth, int colourType, int compression,
                      int filter, int interlace) {
    if (width == 0) return "Image width is zero in IHDR";
    if (width > PNG_DIMENSION_MAX) return "Image width exceeds user limit in IHDR";
    if (height == 0) return "Image height is zero in IHDR";
    if (height > PNG_DIMENSION_MAX) return "Image height exceeds user limit in IHDR";
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return "Invalid bit depth in IHDR";
    if (colourType == 1 || colourType == 5 || colourType > 6) return "Invalid color type in IHDR";
    if ((colourType == 3 && depth > 8) || ((colourType == 2 || colourType == 4 || colourType == 6) && depth < 8))
        return "Invalid color type/bit depth combination in IHDR";
    if (interlace >= 2) return "Unknown interlace method in IHDR";
    if (compression != 0) return "Unknown compression method in IHDR";
    if (filter != 0) return "Unknown filter method in IHDR";
    return nullptr;
}

void handleIhdr(PngReader* r) {
    PngSource* src = &r->src;
    if (r->haveIhdr) pngsrc_chunkfail(src, "out of place");
    if (src->length != 13) pngsrc_chunkfail(src, "invalid");
    r->haveIhdr = true;
    unsigned char d[13];
    pngsrc_read(src, d, sizeof d);
    pngsrc_finish(src);
    const std::uint32_t width = png_bigendian32(d);
    const std::uint32_t height = png_bigendian32(d + 4);
    if (width > UINT31_MAX || height > UINT31_MAX) pngsrc_fail(src, "PNG unsigned integer out of range");
    r->width = width;
    r->height = height;
    r->depth = d[8];
    r->colourType = d[9];
    r->samples = samplesOf(r->colourType);
    r->interlaced = d[12] != 0;
    pngsrc_setidatlimit(src, width, height, r->samples, r->depth, r->interlaced);
    if (const char* fault = ihdrFault(width, height, d[8], d[9], d[10], d[11], d[12])) pngsrc_fail(src, fault);
}

void handlePlte(PngReader* r) {
    PngSource* src = &r->src;
    if (!r->haveIhdr) pngsrc_chunkfail(src, "missing IHDR");
    if (r->havePlte) pngsrc_chunkfail(src, "duplicate");
    if (r->haveIdat) {
        skipChunk(r);
        pngsrc_chunkfail(src, "out of place");
    }
    r->havePlte = true;
    if ((r->colourType & 2) == 0) {
        skipChunk(r);
        pngsrc_chunkfail(src, "ignored in grayscale PNG");
    }
    if (src->length > 3 * 256 || src->length % 3 != 0) {
        skipChunk(r);
        pngsrc_chunkfail(src, "invalid");
    }
    // Entries past what the bit depth can index are dropped.
    int count = static_cast<int>(src->length / 3);
    const int most = r->colourType == 3 ? 1 << r->depth : 256;
    if (count > most) count = most;
    pngsrc_read(src, r->plte, static_cast<std::size_t>(count) * 3);
    pngsrc_finish(src);
    if (count == 0) pngsrc_fail(src, "Invalid palette");
    r->plteCount = count;
    if (r->trnsValid) pngsrc_chunkfail(src, "tRNS must be after");
}

// A tRNS chunk that is out of place, repeated, of the wrong length for the
// colour type or with keys the bit depth cannot hold is dropped, as the
// general tools drop it: the image is read without its transparency.
void handleTrns(PngReader* r) {
    PngSource* src = &r->src;
    if (!r->haveIhdr) pngsrc_chunkfail(src, "missing IHDR");
    bool fault = false;
    if (r->haveIdat || r->trnsValid)
        fault = true;  // out of place, or a second one
    else if (r->colourType == 0 && src->length != 2)
        fault = true;
    else if (r->colourType == 2 && src->length != 6)
        fault = true;
    else if (r->colourType == 3 && !r->havePlte)
        fault = true;  // before the palette it belongs to
    else if (r->colourType == 3 &&
             (src->length > static_cast<std::uint32_t>(r->plteCount) || src->length > 256 || src->length == 0))
        fault = true;
    else if (r->colourType == 4 || r->colourType == 6)
        fault = true;  // the image has an alpha channel of its own
    if (fault) {
        skipChunk(r);
        return;
    }
    unsigned char d[256];
    const std::size_t n = src->length;
    pngsrc_read(src, d, n);
    pngsrc_finish(src);
    if (r->colourType == 3) {
        std::memcpy(r->trnsAlpha, d, n);
        r->trnsCount = static_cast<int>(n);
    } else {
        const int keys = r->colourType == 0 ? 1 : 3;
        std::uint16_t key[3];
        for (int k = 0; k < keys; ++k) key[k] = bigEndian16(d + 2 * k);
        if (r->depth < 16) {
            const unsigned most = (1u << r->depth) - 1;
            for (int k = 0; k < keys; ++k)
                if (key[k] > most) return;
        }
        for (int k = 0; k < keys; ++k) r->trnsKey[k] = key[k];
    }
    r->trnsValid = true;
}

// The chunks up to the first IDAT, whose header is left read.
void readHeaderChunks(PngReader* r) {
    PngSource* src = &r->src;
    for (;;) {
        pngsrc_header(src);
        const std::uint32_t name = src->name;
        if (name == PNG_IDAT) {
            if (!r->haveIhdr) pngsrc_chunkfail(src, "Missing IHDR before IDAT");
            if (r->colourType == 3 && !r->havePlte) pngsrc_chunkfail(src, "Missing PLTE before IDAT");
            r->haveIdat = true;
            return;
        }
        if (name == PNG_IHDR)
            handleIhdr(r);
        else if (name == PNG_IEND)
            pngsrc_chunkfail(src, "out of place");  // before any image data
        else if (keptHere(r, name))
            keepChunk(r);
        else if (name == NAME_iTXt)
            keepXmpText(r);
        else if (skippedKnown(name))
            skipChunk(r);
        else if (name == PNG_PLTE)
            handlePlte(r);
        else if (name == PNG_tRNS)
            handleTrns(r);
        else
            skipUnknown(r);
    }
}

// The chunks after the image data, up to and including IEND.
void readEndChunks(PngReader* r) {
    PngSource* src = &r->src;
    for (;;) {
        pngsrc_header(src);
        const std::uint32_t name = src->name;
        if (name != PNG_IDAT) r->chunkAfterIdat = true;
        if (name == PNG_IEND) {
            skipChunk(r);
            if (src->length != 0) pngsrc_chunkfail(src, "invalid");
            return;
        }
        if (name == PNG_IHDR)
            handleIhdr(r);
        else if (keptHere(r, name))
            keepChunk(r);
        else if (skippedKnown(name))
            skipChunk(r);
        else if (name == PNG_IDAT) {
            // More image data after the stream's end is skipped, but not
            // after another chunk.
            if (r->chunkAfterIdat) pngsrc_chunkfail(src, "..Too many IDATs found");
            skipChunk(r);
        } else if (name == PNG_PLTE)
            handlePlte(r);
        else if (name == PNG_tRNS)
            handleTrns(r);
        else
            skipUnknown(r);
    }
}

// --- Kept chunks --------------------------------------------------------------

// Inflates a chunk's compressed data (an iCCP chunk's profile, an iTXt
// chunk's text) into *profile; false when the data is corrupt or
// truncated. Error: more than ICC_PROFILE_MAX bytes, named by what ("iCCP:
// the ICC profile").
bool inflateChunkData(pm_file* file, const unsigned char* data, std::size_t size, const char* what,
                      std::vector<unsigned char>* profile) {
    constexpr std::size_t STEP = 64 * 1024;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) pm_error("%s: out of memory", file->name.c_str());
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);  // at most PNG_CHUNK_MAX
    profile->clear();
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t have = profile->size();
        if (have >= ICC_PROFILE_MAX) {
            inflateEnd(&z);
            pm_error("%s: %s is larger than the limit of %zu bytes", file->name.c_str(), what, ICC_PROFILE_MAX);
        }
        const std::size_t step = ICC_PROFILE_MAX - have < STEP ? ICC_PROFILE_MAX - have : STEP;
        profile->resize(have + step);
        z.next_out = profile->data() + have;
        z.avail_out = static_cast<uInt>(step);
        status = inflate(&z, Z_NO_FLUSH);
        profile->resize(have + step - z.avail_out);
        // Output space used up with the stream not yet ended: go round for
        // more (or for the limit's message).
        if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

// Takes the colour chunks and eXIf that came before the image data into
// file->metadata: the first valid one of each kind counts. A chunk of the
// wrong length or with values the format forbids is an ancillary chunk an
// encoder got wrong: it is dropped, as the general tools drop it, and the
// image read without it (an output then carries none). Error: an ICC
// profile over ICC_PROFILE_MAX.
void keepChunks(pm_file* file, const PngReader* r) {
    image_metadata* m = &file->metadata;
    bool haveIcc = false, haveExif = false;
    for (const KeptChunk& c : r->kept) {
        const unsigned char* d = c.data.data();
        const std::size_t n = c.data.size();
        if (c.name == NAME_iCCP && !haveIcc) {
            // A name of 1 to 79 bytes, a NUL, the compression method (0:
            // zlib), then the compressed profile.
            std::size_t nameEnd = 0;
            while (nameEnd < n && nameEnd < 80 && d[nameEnd] != 0) ++nameEnd;
            if (nameEnd == 0 || nameEnd >= 80 || nameEnd + 2 > n || d[nameEnd + 1] != 0) continue;
            if (!inflateChunkData(file, d + nameEnd + 2, n - nameEnd - 2, "iCCP: the ICC profile", &m->icc)) {
                m->icc.clear();
                continue;
            }
            m->pngIccp.assign(d, d + n);
            haveIcc = true;
        } else if (c.name == NAME_sRGB && !m->hasSrgb) {
            if (n != 1 || d[0] > 3) continue;
            m->hasSrgb = true;
            m->srgbIntent = d[0];
        } else if (c.name == NAME_gAMA && !m->hasGamma) {
            if (n != 4 || png_bigendian32(d) == 0 || png_bigendian32(d) > UINT31_MAX) continue;
            m->hasGamma = true;
            m->gamma = png_bigendian32(d);
        } else if (c.name == NAME_cHRM && !m->hasChrm) {
            if (n != 32) continue;
            bool valid = true;
            for (int k = 0; k < 8; ++k) valid = valid && png_bigendian32(d + 4 * k) <= UINT31_MAX;
            if (!valid) continue;
            for (int k = 0; k < 8; ++k) m->chrm[k] = png_bigendian32(d + 4 * k);
            m->hasChrm = true;
        } else if (c.name == NAME_iTXt && m->xmp.empty()) {
            // The keyword and its NUL, the compression flag and method, a
            // language tag and a translated keyword each ended by a NUL,
            // then the text: the packet, as it is or zlib-compressed.
            std::size_t at = sizeof XMP_KEYWORD + 2;
            for (int field = 0; field < 2 && at <= n; ++field) {
                const void* nul = at < n ? std::memchr(d + at, 0, n - at) : nullptr;
                at = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - d) + 1 : n + 1;
            }
            if (at > n) continue;
            const int flag = d[sizeof XMP_KEYWORD], method = d[sizeof XMP_KEYWORD + 1];
            if (flag == 0)
                m->xmp.assign(d + at, d + n);
            else if (flag != 1 || method != 0 || !inflateChunkData(file, d + at, n - at, "iTXt: the XMP packet", &m->xmp))
                m->xmp.clear();
        } else if (c.name == NAME_eXIf && !haveExif) {
            m->exif.assign(d, d + n);
            haveExif = true;
        }
    }
}

// Takes an eXIf chunk that came after the image data into file->metadata,
// unless one came before it.
void keepExifAfterImage(pm_file* file, const PngReader* r) {
    image_metadata* m = &file->metadata;
    if (!m->exif.empty()) return;
    for (const KeptChunk& c : r->kept) {
        if (c.afterImage && c.name == NAME_eXIf) {
            m->exif = c.data;
            m->exifAfterImage = true;
            return;
        }
    }
}

// --- eXIf after the image data -------------------------------------------------

// The offset in the file of the byte at file->pos, or -1 when the file is
// not a regular one (a pipe or a terminal: what is not yet read cannot be
// looked at without taking it). The descriptor's offset is where the
// buffered bytes end.
off_t unreadOffset(const pm_file* file) {
    struct stat st;
    if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t at = lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    return at - static_cast<off_t>(file->end - file->pos);
}

// The format allows an eXIf chunk after the image data, where a reader
// that streams rows meets it only after the last one; the EXIF orientation,
// though, is needed before the first. On a regular file whose PNG starts at
// offset start, the chunk headers are read ahead (with pread, leaving the
// reading where it is) up to IEND, and the first eXIf chunk's data, when
// there is one, is taken into file->metadata as if it had come before the
// image data (and marked as having come after it). Stops without a word at
// anything malformed, at the end of the file, after LOOKAHEAD_CHUNKS_MAX
// chunks, or at a chunk over PNG_CHUNK_MAX; the reading proper checks each
// chunk as it meets it. On a pipe nothing is looked at.
void lookAheadForExif(pm_file* file, off_t start) {
    if (start < 0) return;
    off_t at = start + 8;  // past the signature
    for (int i = 0; i < LOOKAHEAD_CHUNKS_MAX; ++i) {
        unsigned char head[8];
        if (!png_readat(file->fd, at, head, sizeof head)) return;
        const std::uint32_t length = png_bigendian32(head);
        if (length > UINT31_MAX || std::memcmp(head + 4, "IEND", 4) == 0) return;
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            if (length > PNG_CHUNK_MAX) return;
            std::vector<unsigned char> data(length);
            if (png_readat(file->fd, at + 8, data.data(), length)) {
                file->metadata.exif = std::move(data);
                file->metadata.exifAfterImage = true;  // a PNG output keeps it where it was
            }
            return;
        }
        at += static_cast<off_t>(length) + 12;  // length, name, data, CRC
    }
}

// --- Set-up -------------------------------------------------------------------

// The width and height that the IHDR chunk claims, looked at in the buffer
// before it is read, so that an image over our limits is refused with its
// size and the limit in the message. Leaves anything malformed to the
// reading proper.
void checkClaimedSize(pm_file* file) {
    constexpr std::size_t IHDR_END = 8 + 8 + 8;  // signature, length and name, width and height
    if (stream_ensure(file, IHDR_END) < IHDR_END) return;
    const unsigned char* p = file->buffer.get() + file->pos;
    if (png_bigendian32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return;
    const std::uint32_t width = png_bigendian32(p + 16);
    const std::uint32_t height = png_bigendian32(p + 20);
    if (width > PNG_DIMENSION_MAX && width <= UINT31_MAX)
        pm_error("%s: the PNG image's width %u exceeds the limit of %u", file->name.c_str(), width, PNG_DIMENSION_MAX);
    if (height > PNG_DIMENSION_MAX && height <= UINT31_MAX)
        pm_error("%s: the PNG image's height %u exceeds the limit of %u", file->name.c_str(), height,
                 PNG_DIMENSION_MAX);
}

// Refuses an interlaced image whose rows, held whole as decodeAnyRow takes
// them, would exceed the limit on an image held whole. Each row costs its
// bytes and a pointer; the slabs' part rows at their ends are mappings
// never touched (pm_allocrow), and cost no memory.
void checkHeldSize(pm_file* file, const PngReader* r) {
    constexpr std::size_t ROW_OVERHEAD = sizeof(unsigned char*);
    std::size_t perRow, bytes = 0;
    const bool fits = checked_add(r->rowBytes, ROW_OVERHEAD, &perRow) &&
                      checked_mul(perRow, static_cast<std::size_t>(r->height), &bytes);
    held_check(file, "interlaced PNG image", r->width, r->height, bytes, fits);
}

// The palette and its tRNS alphas as lookup tables; indices past the
// palette read as black and are refused when met.
void takePalette(PngReader* r) {
    for (int i = 0; i < 256; ++i) {
        const unsigned char* c = r->plte + 3 * i;
        r->paletteColour[i] = i < r->plteCount ? pnm_pixel{c[0], c[1], c[2]} : pnm_pixel{0, 0, 0};
        r->paletteAlpha[i] = r->trnsValid && i < r->trnsCount ? r->trnsAlpha[i] : 255;
    }
    r->paletteSize = r->plteCount;
}

// The layout of the rows handed over, from the header.
void chooseLayout(PngReader* r) {
    r->palette = r->colourType == 3;
    r->sixteen = r->depth == 16;
    const bool alphaFromTrns = !r->palette && r->trnsValid;
    r->channels = r->samples + (alphaFromTrns ? 1 : 0);
    r->rowBytes = static_cast<std::size_t>(r->width) * static_cast<std::size_t>(r->channels) * (r->sixteen ? 2 : 1);
    r->bitsPerPixel = r->samples * r->depth;
    r->filterBpp = r->bitsPerPixel >= 8 ? r->bitsPerPixel / 8 : 1;
    r->scanBytes = (static_cast<std::size_t>(r->width) * static_cast<std::size_t>(r->bitsPerPixel) + 7) / 8;
    r->transforms = r->depth < 8 || alphaFromTrns;
}

// --- Rows ---------------------------------------------------------------------

// Reads one scanline of n bytes (and its filter byte) and undoes its
// filter against the one above; returns its bytes.
const unsigned char* readScanline(PngReader* r, std::size_t n) {
    const unsigned char* raw = r->raw;
    if (r->ahead) {
        raw = pngreadahead_next(r->ahead);
    } else {
        pngidat_read(&r->idat, r->raw, n + 1);
    }
    const int filter = raw[0];
    if (filter > 4) {
        if (!r->ahead) pngsrc_fail(&r->src, "bad adaptive filter value");
        // Not r->src, which the thread reading ahead is using.
        PngSource here;
        here.file = r->file;
        here.place = PNG_IN_ROW;
        pngsrc_fail(&here, "bad adaptive filter value");
    }
    unsigned char* line = r->lines[r->current];
    png_unfilter(filter, raw + 1, r->lines[r->current ^ 1], line, n, r->filterBpp);
    r->current ^= 1;
    return line;
}

// The scanline's pixels as decodeAnyRow takes them, into out: samples below
// 8 bits unpacked (grey scaled up by repeating its bits, palette indices
// kept), the tRNS colour made alpha 0 and every other one opaque.
void transformScanline(const PngReader* r, const unsigned char* in, std::size_t pixels, unsigned char* out) {
    const int depth = r->depth;
    if (depth < 8) {
        const unsigned mask = (1u << depth) - 1;
        const unsigned scale = r->palette ? 1 : 255 / mask;
        const unsigned key = r->trnsKey[0];
        const bool alpha = r->channels == 2;
        int shift = 8 - depth;
        for (std::size_t i = 0; i < pixels; ++i) {
            const unsigned v = (*in >> shift) & mask;
            *out++ = static_cast<unsigned char>(v * scale);
            if (alpha) *out++ = v == key ? 0 : 255;
            shift -= depth;
            if (shift < 0) {
                shift = 8 - depth;
                ++in;
            }
        }
        return;
    }
    // 8 or 16 bits, grey or RGB, an alpha sample added after each pixel.
    const int samples = r->samples;
    const int sampleBytes = r->sixteen ? 2 : 1;
    const std::size_t pixelBytes = static_cast<std::size_t>(samples) * sampleBytes;
    for (std::size_t i = 0; i < pixels; ++i) {
        bool transparent = true;
        for (int k = 0; k < samples; ++k) {
            const unsigned v = r->sixteen ? static_cast<unsigned>(in[2 * k] << 8 | in[2 * k + 1]) : in[k];
            transparent = transparent && v == r->trnsKey[k];
        }
        std::memcpy(out, in, pixelBytes);
        out += pixelBytes;
        in += pixelBytes;
        const unsigned char a = transparent ? 0 : 255;
        *out++ = a;
        if (r->sixteen) *out++ = a;
    }
}

// A scanline's n bytes and the slack the unfilter's whole-pixel loads and
// stores run into.
unsigned char* allocScanline(std::size_t n) {
    return static_cast<unsigned char*>(pm_allocrow(n + PNG_UNFILTER_SLACK, 1));
}

// The smallest slab interlaced rows are carved from: pm_allocrow maps a
// block of this size or more, and only the pages written take memory.
constexpr std::size_t ROW_SLAB_BYTES = std::size_t{1} << 20;

// A row of r->rowBytes for an interlaced image, carved from the current
// slab, or from a new one when it has no room left.
unsigned char* carveRow(PngReader* r) {
    if (r->slabLeft < r->rowBytes) {
        const std::size_t size = std::max(ROW_SLAB_BYTES, r->rowBytes);
        r->slabs.reserve(r->slabs.size() + 1);
        r->slabNext = static_cast<unsigned char*>(pm_allocrow(size, 1));
        r->slabs.push_back(r->slabNext);
        r->slabLeft = size;
    }
    unsigned char* row = r->slabNext;
    r->slabNext += r->rowBytes;
    r->slabLeft -= r->rowBytes;
    return row;
}

// Every pass of an interlaced image into r->imageRows. A row is carved when
// the first pass that has pixels in it reaches it.
void readAllPasses(PngReader* r) {
    const std::size_t pixelBytes = static_cast<std::size_t>(r->channels) * (r->sixteen ? 2 : 1);
    for (int pass = 0; pass < 7; ++pass) {
        const std::uint32_t x0 = static_cast<std::uint32_t>(PASS_X0[pass]);
        const std::uint32_t y0 = static_cast<std::uint32_t>(PASS_Y0[pass]);
        const std::uint32_t dx = static_cast<std::uint32_t>(PASS_DX[pass]);
        const std::uint32_t dy = static_cast<std::uint32_t>(PASS_DY[pass]);
        if (r->width <= x0 || r->height <= y0) continue;
        const std::size_t cols = (r->width - x0 + dx - 1) / dx;
        const std::size_t n = (cols * static_cast<std::size_t>(r->bitsPerPixel) + 7) / 8;
        // Each pass starts unfiltering against a row of zeros.
        std::memset(r->lines[r->current ^ 1], 0, n + PNG_UNFILTER_SLACK);
        for (std::uint32_t y = y0; y < r->height; y += dy) {
            const unsigned char* bytes = readScanline(r, n);
            if (r->transforms) {
                transformScanline(r, bytes, cols, r->row);
                bytes = r->row;
            }
            if (!r->imageRows[y]) r->imageRows[y] = carveRow(r);
            unsigned char* target = r->imageRows[y] + x0 * pixelBytes;
            const std::size_t step = dx * pixelBytes;
            for (std::size_t i = 0; i < cols; ++i, target += step, bytes += pixelBytes)
                std::memcpy(target, bytes, pixelBytes);
        }
    }
    pngidat_finish(&r->idat);
}

// --- Row conversion -----------------------------------------------------------
//
// One loop for each layout, chosen once a row, so that no pixel branches on
// the image's type.

template <bool SIXTEEN>
inline pnm_sample sampleAt(const unsigned char* p, int k) {
    if constexpr (SIXTEEN)
        return static_cast<pnm_sample>(p[2 * k]) << 8 | p[2 * k + 1];
    else
        return p[k];
}

template <int CHANNELS, bool SIXTEEN, bool WANT_ALPHA>
void decodeRow(const unsigned char* in, int cols, pnm_pixel* row, pnm_sample* alpha) {
    constexpr int STRIDE = CHANNELS * (SIXTEEN ? 2 : 1);
    for (int i = 0; i < cols; ++i, in += STRIDE) {
        if constexpr (CHANNELS <= 2) {
            const pnm_sample v = sampleAt<SIXTEEN>(in, 0);
            row[i] = {v, v, v};
        } else {
            row[i] = {sampleAt<SIXTEEN>(in, 0), sampleAt<SIXTEEN>(in, 1), sampleAt<SIXTEEN>(in, 2)};
        }
        if constexpr (WANT_ALPHA && (CHANNELS == 2 || CHANNELS == 4)) alpha[i] = sampleAt<SIXTEEN>(in, CHANNELS - 1);
    }
}

template <int CHANNELS, bool SIXTEEN>
void decodeRowAlphaOrNot(const unsigned char* in, int cols, pnm_pixel* row, pnm_sample* alpha) {
    if (alpha)
        decodeRow<CHANNELS, SIXTEEN, true>(in, cols, row, alpha);
    else
        decodeRow<CHANNELS, SIXTEEN, false>(in, cols, row, nullptr);
}

// Looks each index up in the palette; returns the largest index seen, so
// that the caller can refuse one past the palette's end.
int decodePaletteRow(const PngReader* r, const unsigned char* in, pnm_pixel* row, pnm_sample* alpha) {
    const int cols = static_cast<int>(r->width);
    unsigned largest = 0;
    for (int i = 0; i < cols; ++i) {
        const unsigned index = in[i];
        largest = index > largest ? index : largest;
        row[i] = r->paletteColour[index];
    }
    if (alpha)
        for (int i = 0; i < cols; ++i) alpha[i] = r->paletteAlpha[in[i]];
    return static_cast<int>(largest);
}

void decodeAnyRow(pm_file* file, const PngReader* r, const unsigned char* in, pnm_pixel* row, pnm_sample* alpha) {
    if (r->palette) {
        const int largest = decodePaletteRow(r, in, row, alpha);
        if (largest >= r->paletteSize)
            pm_error("%s: palette index %d is out of range (the palette has %d entries) in row %d of %d",
                     file->name.c_str(), largest, r->paletteSize, file->rowNext + 1, file->rowsTotal);
        return;
    }
    const int cols = static_cast<int>(r->width);
    switch (r->channels * 2 + (r->sixteen ? 1 : 0)) {
        case 2: decodeRowAlphaOrNot<1, false>(in, cols, row, alpha); break;
        case 3: decodeRowAlphaOrNot<1, true>(in, cols, row, alpha); break;
        case 4: decodeRowAlphaOrNot<2, false>(in, cols, row, alpha); break;
        case 5: decodeRowAlphaOrNot<2, true>(in, cols, row, alpha); break;
        case 6: decodeRowAlphaOrNot<3, false>(in, cols, row, alpha); break;
        case 7: decodeRowAlphaOrNot<3, true>(in, cols, row, alpha); break;
        case 8: decodeRowAlphaOrNot<4, false>(in, cols, row, alpha); break;
        default: decodeRowAlphaOrNot<4, true>(in, cols, row, alpha); break;
    }
}

// The length of scanline index (its filter byte included) in the order the
// image data holds them; 0 past the last.
std::size_t scanlineBytes(const void* layout, std::size_t index) {
    const PngReader* r = static_cast<const PngReader*>(layout);
    if (!r->interlaced) return index < r->height ? r->scanBytes + 1 : 0;
    for (int pass = 0; pass < 7; ++pass) {
        const std::uint32_t x0 = static_cast<std::uint32_t>(PASS_X0[pass]);
        const std::uint32_t y0 = static_cast<std::uint32_t>(PASS_Y0[pass]);
        if (r->width <= x0 || r->height <= y0) continue;
        const std::size_t dx = static_cast<std::size_t>(PASS_DX[pass]), dy = static_cast<std::size_t>(PASS_DY[pass]);
        const std::size_t rows = (r->height - y0 + dy - 1) / dy;
        if (index < rows) {
            const std::size_t cols = (r->width - x0 + dx - 1) / dx;
            return (cols * static_cast<std::size_t>(r->bitsPerPixel) + 7) / 8 + 1;
        }
        index -= rows;
    }
    return 0;
}

void startRows(PngReader* r) {
    r->raw = allocScanline(r->scanBytes + 1);
    r->lines[0] = allocScanline(r->scanBytes);
    r->lines[1] = allocScanline(r->scanBytes);
    if (r->transforms) r->row = static_cast<unsigned char*>(pm_allocrow(r->rowBytes, 1));
    std::size_t imageBytes = 0;
    if (!r->interlaced && checked_mul(r->scanBytes + 1, static_cast<std::size_t>(r->height), &imageBytes) &&
        imageBytes >= readAheadMinimum)
        r->ahead = pngreadahead_start(&r->idat, &r->src, r->scanBytes + 1, static_cast<int>(r->height));
}

}  // namespace

PngReader* pngread_new(pm_file* file) {
    PngReader* r = new PngReader;
    r->file = file;
    r->src.file = file;
    return r;
}

void pngread_header(PngReader* r, image_header* headerP) {
    pm_file* file = r->file;
    checkClaimedSize(file);
    const off_t start = unreadOffset(file);
    unsigned char signature[8];
    if (stream_read(file, signature, sizeof signature) != sizeof signature)
        pngsrc_fail(&r->src, "premature end of file");
    readHeaderChunks(r);
    // The first IDAT chunk's header, read last, for finding its data again.
    const off_t dataAt = unreadOffset(file);
    r->idat.fd = file->fd;
    r->idat.firstChunk = dataAt < 0 ? -1 : dataAt - 8;
    r->idat.scanlineBytes = scanlineBytes;
    r->idat.layout = r;
    chooseLayout(r);
    if (r->interlaced) checkHeldSize(file, r);
    if (r->palette) takePalette(r);
    keepChunks(file, r);
    if (file->metadata.exif.empty()) lookAheadForExif(file, start);

    r->inflate = pnginflate_new(fastInflate);
    if (!r->inflate) pm_error("%s: out of memory", file->name.c_str());
    r->idat.src = &r->src;
    r->idat.inflate = r->inflate;

    image_header header;
    header.container = IMAGE_CONTAINER_PNG;
    header.cols = static_cast<int>(r->width);
    header.rows = static_cast<int>(r->height);
    header.format = (r->colourType & 2) ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    header.maxval = r->sixteen ? 65535 : 255;
    header.hasAlpha = r->palette ? r->trnsValid : r->channels == 2 || r->channels == 4;
    *headerP = header;
    file->rowsTotal = header.rows;
    file->rowNext = 0;
}

void pngread_row(PngReader* r, pnm_pixel* row, pnm_sample* alpha) {
    pm_file* file = r->file;
    const int rows = static_cast<int>(r->height);
    if (file->rowNext >= rows)
        pm_error("%s: there is no row %d: the image has %d", file->name.c_str(), file->rowNext + 1, rows);
    if (!r->raw) startRows(r);
    const unsigned char* bytes;
    if (r->interlaced) {
        if (!r->wholeImageRead) {
            r->src.place = PNG_IN_INTERLACED_IMAGE;
            r->imageRows = static_cast<unsigned char**>(pm_allocrow(r->height, sizeof(unsigned char*)));
            readAllPasses(r);
            r->wholeImageRead = true;
        }
        bytes = r->imageRows[file->rowNext];
    } else {
        if (!r->ahead) r->src.place = PNG_IN_ROW;
        bytes = readScanline(r, r->scanBytes);
        // (A thread reading ahead finishes the data with the last row.)
        if (!r->ahead && file->rowNext + 1 == rows) pngidat_finish(&r->idat);
        if (r->transforms) {
            transformScanline(r, bytes, r->width, r->row);
            bytes = r->row;
        }
    }
    decodeAnyRow(file, r, bytes, row, alpha);
    ++file->rowNext;
}

void pngread_end(PngReader* r) {
    if (r->ahead) {
        pngreadahead_end(r->ahead);
        r->ahead = nullptr;
    }
    r->src.place = PNG_AFTER_LAST_ROW;
    pngidat_finish(&r->idat);
    readEndChunks(r);
    keepExifAfterImage(r->file, r);
}

void pngread_free(PngReader* r) {
    if (!r) return;
    pngreadahead_free(r->ahead);
    pnginflate_free(r->inflate);
    pm_freerow(r->raw);
    pm_freerow(r->lines[0]);
    pm_freerow(r->lines[1]);
    pm_freerow(r->row);
    pm_freerow(r->imageRows);
    for (unsigned char* slab : r->slabs) pm_freerow(slab);
    delete r;
}

void pngread_setfastinflate(bool fast) { fastInflate = fast; }

void pngread_setreadahead(std::size_t minimumBytes) { readAheadMinimum = minimumBytes; }
