// png_file.cpp: reading and writing PNG images through libpng.
//
// libpng reports every error by longjmp. Each call into it therefore goes
// through one of the small "guarded" functions below: it sets the jump
// target, holds no C++ object with a destructor, and returns false with the
// library's message in the state's plain char buffer. Its caller, back in
// ordinary C++, turns that into one pm_error line naming the file, so a
// longjmp never skips a C++ frame that has anything to destroy.
//
// Reading takes the bytes through the file's buffer (stream_read), chunk by
// chunk as libpng asks, so it consumes exactly the bytes of the image up to
// IEND and another image may follow on the same stream. Writing goes through
// stream_write, so the output-safety rule of pm_openw holds: libpng writes
// the signature, IHDR and the chunks we keep; the image data, which is
// almost all of a PNG writer's time, is filtered and deflated on worker
// threads (png_deflate.cpp), since libpng's own writer is one thread.
//
// What libpng calls a warning while reading always means bad data here (a
// CRC error in an ancillary chunk, extra or missing image data, a palette
// index out of range, a chunk over our memory limit), so it ends the run like
// an error. The ancillary chunks that libpng would check for mere
// consistency (the colour chunks, text, background, ...) never reach its
// checks: the colour chunks we keep are taken raw (see keepChunks), the rest
// are skipped with only their CRC checked, so no real-world file fails over
// a chunk we do not use. Those we keep go out as they came in: an iCCP
// chunk byte for byte (its profile's name and compressed data), an eXIf
// chunk before or after the image data, as it stood.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "imagelib/core/checked.h"
#include "imagelib/containers.h"
#include "png_deflate.h"
#include "imagelib/core/stream.h"

namespace {

// The largest width and height read. libpng's own default, kept for its
// reason: libpng holds two rows of the claimed width (the current one and
// the previous one, which unfiltering needs) before any image data arrives,
// at most 8 bytes a pixel (16-bit RGBA), so a header alone can make it
// allocate at most 2 x 8 MB. A larger header is most likely malformed or
// malicious. Our own row buffers are allocated lazily (pm_allocrow's large
// rows take memory only as they are written), and an interlaced image, held
// whole, allocates each row only when a pass first reaches it, once its rows
// are known to fit the limit on an image held whole (image_heldlimit): the
// first pass alone writes to every page of every eighth row.
constexpr png_uint_32 PNG_DIMENSION_MAX = 1000000;

// The largest chunk other than IDAT, held in memory when it is one we keep
// (an iCCP profile's compressed data, an eXIf block): profiles of a few MB
// exist (printer and camera profiles with large lookup tables), and 8 MiB is
// well above any of them. libpng refuses any longer chunk from its length
// alone, before reading it, whether we keep it or not (its own default is
// 8000000 bytes).
constexpr png_alloc_size_t PNG_CHUNK_MAX = 8u << 20;

// The largest decompressed ICC profile kept, for the same reason.
constexpr std::size_t ICC_PROFILE_MAX = 8u << 20;

// How many of the kept chunks (iCCP, sRGB, gAMA, cHRM, eXIf) libpng stores
// at most: one of each is all a valid file has, so a file with this many is
// broken, and the bound keeps a stream of tiny chunks from piling up.
constexpr png_uint_32 PNG_KEPT_CHUNKS_MAX = 64;

// The longest row written, in bytes: zlib and its checksums take at most
// 4 GiB at once, and a compression segment holds at least one row (and up
// to 1 MiB more). 1 GiB is 134 million 16-bit RGBA pixels.
constexpr std::size_t PNG_WRITE_ROW_MAX = 1u << 30;

// How many chunk headers are looked at, at most, for an eXIf chunk after
// the image data (see lookAheadForExif): 65536 chunks of image data of 8 KiB
// each, the size most encoders write, hold 512 MiB, so any real file's
// chunks are all looked at, while a file of a million empty chunks costs no
// more than this many small reads.
constexpr int LOOKAHEAD_CHUNKS_MAX = 1 << 16;

// The colour chunks and eXIf, which libpng hands over raw and we keep.
const png_byte KEPT_CHUNKS[] = "iCCP\0sRGB\0gAMA\0cHRM\0eXIf";
constexpr int KEPT_CHUNK_COUNT = 5;

// The name written into an iCCP chunk made from a profile that came without
// one (from a JPEG).
const char ICC_PROFILE_NAME[] = "ICC Profile";

// eXIf, which may also come after the image data.
const png_byte EXIF_CHUNK[] = "eXIf";

// IEND, whole: the image data is ours to write (png_deflate.h), and so is
// the chunk that follows it.
const unsigned char PNG_IEND_CHUNK[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// The text of a premature end: our read callback's own error.
const char PREMATURE_END[] = "premature end of file";

// The state of one image being read or written, in file->codec.
struct PngState {
    bool writing = false;
    pm_file* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {0};  // the library's last error, for pm_error
    int cols = 0;
    int rows = 0;
    // The rows as libpng hands them over after its transformations (or as
    // we deflate them): 1 to 4 samples a pixel (grey, grey and alpha, RGB,
    // RGBA), or one palette index a byte; 8 or 16 bits a sample, 16-bit ones
    // most significant byte first.
    int channels = 0;
    bool palette = false;
    bool sixteen = false;
    std::size_t rowBytes = 0;
    unsigned char* row = nullptr;  // one row of bytes, allocated at first use
    // Interlaced reading: the whole image, each row allocated when a pass
    // first writes to it and released once it has been handed over.
    bool interlaced = false;
    bool wholeImageRead = false;
    unsigned char** imageRows = nullptr;
    // Palette images: each index's colour and alpha (255 past the tRNS
    // entries); paletteSize is the number of valid indices.
    pnm_pixel paletteColour[256];
    pnm_sample paletteAlpha[256];
    int paletteSize = 0;
    // Writing: the image data, filtered and deflated on worker threads.
    PngDeflate* deflate = nullptr;
    // Writing: the metadata kept, for an eXIf that goes after the image
    // data (the caller's, alive until image_writeend).
    const image_metadata* metadata = nullptr;
};

PngState* stateOf(pm_file* file) { return static_cast<PngState*>(file->codec); }

// --- The library's callbacks (called from inside libpng) -------------------

void copyMessage(PngState* s, const char* text) {
    std::snprintf(s->message, sizeof s->message, "%s", text ? text : "unknown libpng error");
}

void onError(png_structp png, png_const_charp text) {
    PngState* s = static_cast<PngState*>(png_get_error_ptr(png));
    copyMessage(s, text);
    png_longjmp(png, 1);
}

// A warning means bad data (see the top of the file): it stops libpng at
// once, as an error does.
void onWarning(png_structp png, png_const_charp text) { onError(png, text); }

// Reading: exactly the bytes libpng asks for, from the file's buffer. A
// read error ends the run inside stream_read (pm_error exits; a harness's
// handler unwinds through libpng's frames, which hold nothing to destroy).
void readData(png_structp png, png_bytep data, size_t length) {
    PngState* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (stream_read(s->file, data, length) != length) png_error(png, PREMATURE_END);
}

void writeData(png_structp png, png_bytep data, size_t length) {
    PngState* s = static_cast<PngState*>(png_get_io_ptr(png));
    stream_write(s->file, data, length);
}

// pm_close flushes the output; libpng's flushes would only cost writes.
void flushData(png_structp) {}

// --- Guarded calls: setjmp, libpng, nothing with a destructor ---------------

// Reads the chunks up to the image data and sets libpng's transformations:
// bit depths below 8 unpacked to a byte a sample (grey scaled to 8 bits by
// bit replication, palette indices kept), a grey or RGB tRNS made an alpha
// channel, Adam7 passes combined into whole rows. Palette images stay
// indices: we look them up ourselves, which also finds indices out of range.
bool guardedReadHeader(PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_info(s->png, s->info);
    const int colourType = png_get_color_type(s->png, s->info);
    const int bitDepth = png_get_bit_depth(s->png, s->info);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        if (bitDepth < 8) png_set_packing(s->png);
    } else {
        if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
        if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
    }
    if (png_get_interlace_type(s->png, s->info) != PNG_INTERLACE_NONE) png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    // The chunks after the image data are only checked, never kept, but
    // for eXIf, which may come there (keepExifAfterImage).
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, KEPT_CHUNKS, KEPT_CHUNK_COUNT);
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, EXIF_CHUNK, 1);
    return true;
}

bool guardedReadRow(PngState* s, unsigned char* row) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_row(s->png, row, nullptr);
    return true;
}

// Every pass of an interlaced image into s->imageRows. A row is allocated
// when the first pass that has pixels in it reaches it; rows a pass does not
// touch are given to libpng as null, which it skips. (libpng's own rule of
// which rows and columns a pass holds is the Adam7 rule of png.h's
// PNG_ROW_IN_INTERLACE_PASS and PNG_PASS_COLS.)
void readAllPasses(PngState* s) {
    const png_uint_32 width = static_cast<png_uint_32>(s->cols);
    for (int pass = 0; pass < 7; ++pass) {
        const bool passHasColumns = PNG_PASS_COLS(width, pass) > 0;
        for (int r = 0; r < s->rows; ++r) {
            unsigned char* target = nullptr;
            if (passHasColumns && PNG_ROW_IN_INTERLACE_PASS(static_cast<png_uint_32>(r), pass)) {
                if (!s->imageRows[r])
                    s->imageRows[r] = static_cast<unsigned char*>(pm_allocrow(s->rowBytes, 1));
                target = s->imageRows[r];
            }
            png_read_row(s->png, target, nullptr);
        }
    }
}

bool guardedReadWholeImage(PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    readAllPasses(s);
    return true;
}

// Reads what follows the image data up to and including IEND, checking
// every chunk's CRC and the end of the compressed data.
// An eXIf among them joins the chunks libpng kept in s->info.
bool guardedReadEnd(PngState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_end(s->png, s->info);
    return true;
}

// Writes the signature, IHDR and the kept chunks; the image data and IEND
// are ours to write (png_deflate.h).
bool guardedWriteHeader(PngState* s, int colourType, png_unknown_chunk* chunks, int chunkCount) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(s->cols), static_cast<png_uint_32>(s->rows),
                 s->sixteen ? 16 : 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (chunkCount > 0) {
        // The colour chunks go out as we hold them, unchecked by libpng's
        // colour-space rules, right after IHDR.
        png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, KEPT_CHUNKS, KEPT_CHUNK_COUNT);
        png_set_unknown_chunks(s->png, s->info, chunks, chunkCount);
    }
    png_write_info(s->png, s->info);
    return true;
}

// --- Errors -----------------------------------------------------------------

// Where a read failed, for the message.
[[noreturn]] void failRead(pm_file* file, const char* where) {
    pm_error("%s: %s %s", file->name.c_str(), stateOf(file)->message, where);
}

[[noreturn]] void failRow(pm_file* file) {
    pm_error("%s: %s in row %d of %d", file->name.c_str(), stateOf(file)->message, file->rowNext + 1, file->rowsTotal);
}

[[noreturn]] void failWrite(pm_file* file) {
    pm_error("%s: cannot write the PNG image: %s", file->name.c_str(), stateOf(file)->message);
}

// --- Kept chunks --------------------------------------------------------------

std::uint32_t bigEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void putBigEndian32(std::vector<unsigned char>* out, std::uint32_t v) {
    out->push_back(static_cast<unsigned char>(v >> 24));
    out->push_back(static_cast<unsigned char>(v >> 16));
    out->push_back(static_cast<unsigned char>(v >> 8));
    out->push_back(static_cast<unsigned char>(v));
}

// Inflates an iCCP chunk's compressed profile into *profile. Errors: corrupt
// or truncated data, a profile over ICC_PROFILE_MAX.
void inflateProfile(pm_file* file, const unsigned char* data, std::size_t size, std::vector<unsigned char>* profile) {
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
            pm_error("%s: iCCP: the ICC profile is larger than the limit of %zu bytes", file->name.c_str(),
                     ICC_PROFILE_MAX);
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
    const char* why = z.msg ? z.msg : "truncated data";
    inflateEnd(&z);
    if (status != Z_STREAM_END)
        pm_error("%s: iCCP: the compressed ICC profile is corrupt (%s)", file->name.c_str(), why);
}

// Takes the colour chunks and eXIf that came before the image data, which
// libpng kept raw, into file->metadata: the first of each kind counts.
// Errors: a chunk of the wrong length or with values the format forbids.
void keepChunks(pm_file* file, PngState* s) {
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(s->png, s->info, &chunks);
    image_metadata* m = &file->metadata;
    bool haveIcc = false, haveExif = false;
    const char* name = file->name.c_str();
    for (int i = 0; i < count; ++i) {
        const png_unknown_chunk& c = chunks[i];
        const unsigned char* d = c.data;
        const std::size_t n = c.size;
        if (std::memcmp(c.name, "iCCP", 4) == 0 && !haveIcc) {
            // A name of 1 to 79 bytes, a NUL, the compression method (0:
            // zlib), then the compressed profile.
            std::size_t nameEnd = 0;
            while (nameEnd < n && nameEnd < 80 && d[nameEnd] != 0) ++nameEnd;
            if (nameEnd == 0 || nameEnd >= 80 || nameEnd + 2 > n)
                pm_error("%s: iCCP: the chunk has no valid profile name", name);
            if (d[nameEnd + 1] != 0) pm_error("%s: iCCP: unknown compression method %d", name, d[nameEnd + 1]);
            inflateProfile(file, d + nameEnd + 2, n - nameEnd - 2, &m->icc);
            m->pngIccp.assign(d, d + n);
            haveIcc = true;
        } else if (std::memcmp(c.name, "sRGB", 4) == 0 && !m->hasSrgb) {
            if (n != 1 || d[0] > 3) pm_error("%s: sRGB: the chunk is invalid", name);
            m->hasSrgb = true;
            m->srgbIntent = d[0];
        } else if (std::memcmp(c.name, "gAMA", 4) == 0 && !m->hasGamma) {
            if (n != 4 || bigEndian32(d) == 0 || bigEndian32(d) > PNG_UINT_31_MAX)
                pm_error("%s: gAMA: the chunk is invalid", name);
            m->hasGamma = true;
            m->gamma = bigEndian32(d);
        } else if (std::memcmp(c.name, "cHRM", 4) == 0 && !m->hasChrm) {
            if (n != 32) pm_error("%s: cHRM: the chunk is invalid", name);
            for (int k = 0; k < 8; ++k) {
                m->chrm[k] = bigEndian32(d + 4 * k);
                if (m->chrm[k] > PNG_UINT_31_MAX) pm_error("%s: cHRM: the chunk is invalid", name);
            }
            m->hasChrm = true;
        } else if (std::memcmp(c.name, "eXIf", 4) == 0 && !haveExif) {
            m->exif.assign(d, d + n);
            haveExif = true;
        }
    }
}

// Takes an eXIf chunk that came after the image data into file->metadata,
// unless one came before it.
void keepExifAfterImage(pm_file* file, PngState* s) {
    image_metadata* m = &file->metadata;
    if (!m->exif.empty()) return;
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(s->png, s->info, &chunks);
    for (int i = 0; i < count; ++i) {
        const png_unknown_chunk& c = chunks[i];
        if ((c.location & PNG_AFTER_IDAT) && std::memcmp(c.name, EXIF_CHUNK, 4) == 0) {
            m->exif.assign(c.data, c.data + c.size);
            m->exifAfterImage = true;
            return;
        }
    }
}

// Writes one whole chunk (length, name, data, CRC) where libpng has no hand:
// after the image data, which is ours.
void writeChunk(pm_file* file, const png_byte name[4], const std::vector<unsigned char>& data) {
    if (data.size() > PNG_UINT_31_MAX)
        pm_error("%s: a PNG chunk of %zu bytes is too long", file->name.c_str(), data.size());
    std::vector<unsigned char> head;
    putBigEndian32(&head, static_cast<std::uint32_t>(data.size()));
    head.insert(head.end(), name, name + 4);
    uLong crc = crc32(0L, name, 4);
    // crc32 takes at most 4 GiB at once; a chunk is shorter.
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    std::vector<unsigned char> tail;
    putBigEndian32(&tail, static_cast<std::uint32_t>(crc));
    stream_write(file, head.data(), head.size());
    stream_write(file, data.data(), data.size());
    stream_write(file, tail.data(), tail.size());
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
int decodePaletteRow(const PngState* s, const unsigned char* in, pnm_pixel* row, pnm_sample* alpha) {
    unsigned largest = 0;
    for (int i = 0; i < s->cols; ++i) {
        const unsigned index = in[i];
        largest = index > largest ? index : largest;
        row[i] = s->paletteColour[index];
    }
    if (alpha)
        for (int i = 0; i < s->cols; ++i) alpha[i] = s->paletteAlpha[in[i]];
    return static_cast<int>(largest);
}

void decodeAnyRow(pm_file* file, const PngState* s, const unsigned char* in, pnm_pixel* row, pnm_sample* alpha) {
    if (s->palette) {
        const int largest = decodePaletteRow(s, in, row, alpha);
        if (largest >= s->paletteSize)
            pm_error("%s: palette index %d is out of range (the palette has %d entries) in row %d of %d",
                     file->name.c_str(), largest, s->paletteSize, file->rowNext + 1, file->rowsTotal);
        return;
    }
    const int cols = s->cols;
    switch (s->channels * 2 + (s->sixteen ? 1 : 0)) {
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

template <bool SIXTEEN>
inline void putSample(unsigned char* p, int k, pnm_sample v) {
    if constexpr (SIXTEEN) {
        p[2 * k] = static_cast<unsigned char>(v >> 8);
        p[2 * k + 1] = static_cast<unsigned char>(v);
    } else {
        p[k] = static_cast<unsigned char>(v);
    }
}

template <int CHANNELS, bool SIXTEEN>
void encodeRow(const pnm_pixel* row, const pnm_sample* alpha, int cols, unsigned char* out) {
    constexpr int STRIDE = CHANNELS * (SIXTEEN ? 2 : 1);
    for (int i = 0; i < cols; ++i, out += STRIDE) {
        if constexpr (CHANNELS <= 2) {
            putSample<SIXTEEN>(out, 0, row[i].r);
        } else {
            putSample<SIXTEEN>(out, 0, row[i].r);
            putSample<SIXTEEN>(out, 1, row[i].g);
            putSample<SIXTEEN>(out, 2, row[i].b);
        }
        if constexpr (CHANNELS == 2 || CHANNELS == 4) putSample<SIXTEEN>(out, CHANNELS - 1, alpha[i]);
    }
}

void encodeAnyRow(const PngState* s, const pnm_pixel* row, const pnm_sample* alpha) {
    switch (s->channels * 2 + (s->sixteen ? 1 : 0)) {
        case 2: encodeRow<1, false>(row, alpha, s->cols, s->row); break;
        case 3: encodeRow<1, true>(row, alpha, s->cols, s->row); break;
        case 4: encodeRow<2, false>(row, alpha, s->cols, s->row); break;
        case 5: encodeRow<2, true>(row, alpha, s->cols, s->row); break;
        case 6: encodeRow<3, false>(row, alpha, s->cols, s->row); break;
        case 7: encodeRow<3, true>(row, alpha, s->cols, s->row); break;
        case 8: encodeRow<4, false>(row, alpha, s->cols, s->row); break;
        default: encodeRow<4, true>(row, alpha, s->cols, s->row); break;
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

// Reads n bytes at offset without moving the descriptor's offset; false
// when the file ends first or the read fails (a lookahead never stops a
// run: reading the image proper reports what is wrong with it).
bool readAt(int fd, off_t offset, unsigned char* to, std::size_t n) {
    while (n > 0) {
        const ssize_t got = pread(fd, to, n, offset);
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// The format allows an eXIf chunk after the image data, where a reader
// that streams rows meets it only after the last one; the EXIF orientation,
// though, is needed before the first. On a regular file whose PNG starts at
// offset start, the chunk headers are read ahead (with pread, leaving the
// reading where it is) up to IEND, and the first eXIf chunk's data, when
// there is one, is taken into file->metadata as if it had come before the
// image data (and marked as having come after it). Stops without a word at anything malformed, at the end of the
// file, after LOOKAHEAD_CHUNKS_MAX chunks, or at a chunk over PNG_CHUNK_MAX;
// libpng checks each chunk as it reads it. On a pipe nothing is looked at.
void lookAheadForExif(pm_file* file, off_t start) {
    if (start < 0) return;
    off_t at = start + 8;  // past the signature
    for (int i = 0; i < LOOKAHEAD_CHUNKS_MAX; ++i) {
        unsigned char head[8];
        if (!readAt(file->fd, at, head, sizeof head)) return;
        const std::uint32_t length = bigEndian32(head);
        if (length > PNG_UINT_31_MAX || std::memcmp(head + 4, "IEND", 4) == 0) return;
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            if (length > PNG_CHUNK_MAX) return;
            std::vector<unsigned char> data(length);
            if (readAt(file->fd, at + 8, data.data(), length)) {
                file->metadata.exif = std::move(data);
                file->metadata.exifAfterImage = true;  // a PNG output keeps it where it was
            }
            return;
        }
        at += static_cast<off_t>(length) + 12;  // length, name, data, CRC
    }
}

// --- Set-up -------------------------------------------------------------------

PngState* newState(pm_file* file, bool writing) {
    PngState* s = new PngState;
    s->writing = writing;
    s->file = file;
    file->codec = s;
    file->codecContainer = IMAGE_CONTAINER_PNG;
    return s;
}

// The width and height that the IHDR chunk claims, looked at in the buffer
// before libpng reads it, so that an image over our limits is refused with
// its size and the limit in the message. Leaves anything malformed to
// libpng.
void checkClaimedSize(pm_file* file) {
    constexpr std::size_t IHDR_END = 8 + 8 + 8;  // signature, length and name, width and height
    if (stream_ensure(file, IHDR_END) < IHDR_END) return;
    const unsigned char* p = file->buffer.get() + file->pos;
    if (bigEndian32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return;
    const std::uint32_t width = bigEndian32(p + 16);
    const std::uint32_t height = bigEndian32(p + 20);
    if (width > PNG_DIMENSION_MAX && width <= PNG_UINT_31_MAX)
        pm_error("%s: the PNG image's width %u exceeds the limit of %u", file->name.c_str(), width, PNG_DIMENSION_MAX);
    if (height > PNG_DIMENSION_MAX && height <= PNG_UINT_31_MAX)
        pm_error("%s: the PNG image's height %u exceeds the limit of %u", file->name.c_str(), height,
                 PNG_DIMENSION_MAX);
}

// Refuses an interlaced image whose rows, held whole as libpng hands them
// over, would exceed the limit on an image held whole. Each row costs its
// bytes, pm_allocrow's 64-byte header and a pointer: a tall narrow image
// costs several times its pixels.
void checkHeldSize(pm_file* file, const PngState* s) {
    constexpr std::size_t ROW_OVERHEAD = 64 + sizeof(unsigned char*);
    std::size_t perRow, bytes = 0;
    const bool fits = checked_add(s->rowBytes, ROW_OVERHEAD, &perRow) &&
                      checked_mul(perRow, static_cast<std::size_t>(s->rows), &bytes);
    held_check(file, "interlaced PNG image", s->cols, s->rows, bytes, fits);
}

// The palette and its tRNS alphas as lookup tables; indices past the
// palette read as black and are refused when met.
void takePalette(PngState* s) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(s->png, s->info, &colours, &count);
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_color_16p unused = nullptr;
    if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_get_tRNS(s->png, s->info, &alphas, &alphaCount, &unused);
    for (int i = 0; i < 256; ++i) {
        s->paletteColour[i] =
            i < count ? pnm_pixel{colours[i].red, colours[i].green, colours[i].blue} : pnm_pixel{0, 0, 0};
        s->paletteAlpha[i] = i < alphaCount ? alphas[i] : 255;
    }
    s->paletteSize = count;
}

}  // namespace

void pngfile_readinit(pm_file* file, image_header* headerP) {
    checkClaimedSize(file);
    const off_t start = unreadOffset(file);
    PngState* s = newState(file, false);
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, onError, onWarning);
    if (!s->png) pm_error("%s: out of memory", file->name.c_str());
    s->info = png_create_info_struct(s->png);
    if (!s->info) pm_error("%s: out of memory", file->name.c_str());
    png_set_read_fn(s->png, s, readData);
    png_set_user_limits(s->png, PNG_DIMENSION_MAX, PNG_DIMENSION_MAX);
    png_set_chunk_malloc_max(s->png, PNG_CHUNK_MAX);
    png_set_chunk_cache_max(s->png, PNG_KEPT_CHUNKS_MAX);
    // A CRC error is an error in every chunk, not only the critical ones.
    png_set_crc_action(s->png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    // Every ancillary chunk libpng knows (except tRNS) is skipped unread but
    // for its CRC, and those we keep come to us raw.
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, KEPT_CHUNKS, KEPT_CHUNK_COUNT);
    if (!guardedReadHeader(s)) failRead(file, "in the PNG header");

    const int colourType = png_get_color_type(s->png, s->info);
    s->cols = static_cast<int>(png_get_image_width(s->png, s->info));
    s->rows = static_cast<int>(png_get_image_height(s->png, s->info));
    s->channels = png_get_channels(s->png, s->info);
    s->sixteen = png_get_bit_depth(s->png, s->info) == 16;
    s->rowBytes = png_get_rowbytes(s->png, s->info);
    s->palette = colourType == PNG_COLOR_TYPE_PALETTE;
    s->interlaced = png_get_interlace_type(s->png, s->info) != PNG_INTERLACE_NONE;
    if (s->interlaced) checkHeldSize(file, s);
    if (s->palette) takePalette(s);
    keepChunks(file, s);
    if (file->metadata.exif.empty()) lookAheadForExif(file, start);

    image_header header;
    header.container = IMAGE_CONTAINER_PNG;
    header.cols = s->cols;
    header.rows = s->rows;
    header.format = (colourType & PNG_COLOR_MASK_COLOR) ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    header.maxval = s->sixteen ? 65535 : 255;
    header.hasAlpha =
        s->palette ? png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0 : s->channels == 2 || s->channels == 4;
    *headerP = header;
    file->rowsTotal = s->rows;
    file->rowNext = 0;
}

void pngfile_readrow(pm_file* file, const image_header*, pnm_pixel* row, pnm_sample* alpha) {
    PngState* s = stateOf(file);
    if (file->rowNext >= s->rows)
        pm_error("%s: there is no row %d: the image has %d", file->name.c_str(), file->rowNext + 1, s->rows);
    const unsigned char* bytes;
    if (s->interlaced) {
        if (!s->wholeImageRead) {
            s->imageRows =
                static_cast<unsigned char**>(pm_allocrow(static_cast<std::size_t>(s->rows), sizeof(unsigned char*)));
            if (!guardedReadWholeImage(s)) failRead(file, "while reading the interlaced image");
            s->wholeImageRead = true;
        }
        bytes = s->imageRows[file->rowNext];
    } else {
        if (!s->row) s->row = static_cast<unsigned char*>(pm_allocrow(s->rowBytes, 1));
        if (!guardedReadRow(s, s->row)) failRow(file);
        bytes = s->row;
    }
    decodeAnyRow(file, s, bytes, row, alpha);
    if (s->interlaced) {
        pm_freerow(s->imageRows[file->rowNext]);
        s->imageRows[file->rowNext] = nullptr;
    }
    ++file->rowNext;
}

void pngfile_readend(pm_file* file) {
    PngState* s = stateOf(file);
    if (!s) return;
    if (!guardedReadEnd(s)) failRead(file, "after the last row");
    keepExifAfterImage(file, s);
}

void pngfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    const char* name = file->name.c_str();
    if (header->maxval != 255 && header->maxval != 65535)
        pm_error("%s: a PNG image is written at maxval 255 or 65535, not %u", name, header->maxval);
    if (header->cols < 1 || header->rows < 1)
        pm_error("%s: a PNG image cannot be %d x %d pixels: it needs at least one row and column", name, header->cols,
                 header->rows);
    const int compression = options ? options->pngCompression : 6;
    if (compression < 0 || compression > 9)
        pm_error("%s: the PNG compression level %d is out of range; it must be 0 to 9", name, compression);
    const bool colour = pnm_formattype(header->format) == PNM_TYPE_PPM;
    int colourType = colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    if (header->hasAlpha) colourType |= PNG_COLOR_MASK_ALPHA;

    PngState* s = newState(file, true);
    s->cols = header->cols;
    s->rows = header->rows;
    s->channels = (colour ? 3 : 1) + (header->hasAlpha ? 1 : 0);
    s->sixteen = header->maxval == 65535;
    std::size_t pixelBytes = static_cast<std::size_t>(s->channels) * (s->sixteen ? 2 : 1);
    if (!checked_mul(pixelBytes, static_cast<std::size_t>(s->cols), &s->rowBytes) || s->rowBytes > PNG_WRITE_ROW_MAX)
        pm_error("%s: a PNG row of %d pixels exceeds the limit of %zu bytes", name, s->cols, PNG_WRITE_ROW_MAX);
    s->row = static_cast<unsigned char*>(pm_allocrow(s->rowBytes, 1));

    // The chunks we keep, raw, in the order the format recommends; an ICC
    // profile takes the place of sRGB, as the format asks.
    const image_metadata* m = options ? options->metadata : nullptr;
    std::vector<unsigned char> payload[KEPT_CHUNK_COUNT + 1];  // and an iTXt for XMP
    png_unknown_chunk chunks[KEPT_CHUNK_COUNT + 1];
    int count = 0;
    auto add = [&](const char* chunkName, std::vector<unsigned char>&& data) {
        payload[count] = std::move(data);
        png_unknown_chunk& c = chunks[count];
        std::memset(&c, 0, sizeof c);
        std::memcpy(c.name, chunkName, 5);
        c.data = payload[count].data();
        c.size = payload[count].size();
        c.location = PNG_HAVE_IHDR;
        ++count;
    };
    if (m && !m->pngIccp.empty()) {
        add("iCCP", std::vector<unsigned char>(m->pngIccp));
    } else if (m && !m->icc.empty()) {
        std::vector<unsigned char> data(ICC_PROFILE_NAME, ICC_PROFILE_NAME + sizeof ICC_PROFILE_NAME);  // with its NUL
        data.push_back(0);  // compression method: zlib
        uLong packed = compressBound(static_cast<uLong>(m->icc.size()));
        const std::size_t start = data.size();
        data.resize(start + packed);
        if (compress2(data.data() + start, &packed, m->icc.data(), static_cast<uLong>(m->icc.size()), 9) != Z_OK)
            pm_error("%s: cannot compress the ICC profile", name);
        data.resize(start + packed);
        add("iCCP", std::move(data));
    } else if (m && m->hasSrgb) {
        add("sRGB", std::vector<unsigned char>(1, static_cast<unsigned char>(m->srgbIntent)));
    }
    if (m && m->hasGamma) {
        std::vector<unsigned char> data;
        putBigEndian32(&data, m->gamma);
        add("gAMA", std::move(data));
    }
    if (m && m->hasChrm) {
        std::vector<unsigned char> data;
        for (std::uint32_t v : m->chrm) putBigEndian32(&data, v);
        add("cHRM", std::move(data));
    }
    if (m && !m->exif.empty() && !m->exifAfterImage) add("eXIf", std::vector<unsigned char>(m->exif));
    if (m && !m->xmp.empty()) {
        // XMP's own iTXt: its keyword, uncompressed, no language or
        // translated keyword, then the packet.
        static const char XMP_ITXT_HEAD[] = "XML:com.adobe.xmp\0\0\0\0";
        std::vector<unsigned char> data(XMP_ITXT_HEAD, XMP_ITXT_HEAD + sizeof XMP_ITXT_HEAD);
        data.insert(data.end(), m->xmp.begin(), m->xmp.end());
        add("iTXt", std::move(data));
    }
    s->metadata = m;

    s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, onError, onWarning);
    if (!s->png) pm_error("%s: out of memory", name);
    s->info = png_create_info_struct(s->png);
    if (!s->info) pm_error("%s: out of memory", name);
    png_set_write_fn(s->png, s, writeData, flushData);
    // Our widths and heights are the format's: no limit of libpng's own.
    png_set_user_limits(s->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    if (!guardedWriteHeader(s, colourType, chunks, count)) failWrite(file);
    s->deflate = pngdeflate_start(s->rowBytes, static_cast<int>(pixelBytes), compression);
}

void pngfile_writerow(pm_file* file, const image_header*, const pnm_pixel* row, const pnm_sample* alpha) {
    PngState* s = stateOf(file);
    encodeAnyRow(s, row, alpha);
    pngdeflate_row(s->deflate, s->row, file);
}

void pngfile_writeend(pm_file* file) {
    PngState* s = stateOf(file);
    pngdeflate_finish(s->deflate, file);
    const image_metadata* m = s->metadata;
    if (m && m->exifAfterImage && !m->exif.empty()) writeChunk(file, EXIF_CHUNK, m->exif);
    stream_write(file, PNG_IEND_CHUNK, sizeof PNG_IEND_CHUNK);
}

void pngfile_release(pm_file* file) {
    PngState* s = stateOf(file);
    if (!s) return;
    if (s->png) {
        if (s->writing)
            png_destroy_write_struct(&s->png, &s->info);
        else
            png_destroy_read_struct(&s->png, &s->info, nullptr);
    }
    pngdeflate_free(s->deflate);
    if (s->row) pm_freerow(s->row);
    if (s->imageRows) {
        for (int r = 0; r < s->rows; ++r)
            if (s->imageRows[r]) pm_freerow(s->imageRows[r]);
        pm_freerow(s->imageRows);
    }
    delete s;
    file->codec = nullptr;
}
