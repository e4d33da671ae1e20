// png_file.cpp: PNG images in and out: reading through png_read.h, our own
// reader; writing through libpng for the signature, IHDR and the chunks we
// keep, and png_deflate.cpp for the image data.
//
// libpng reports every error by longjmp. Each call into it therefore goes
// through one of the small "guarded" functions below: it sets the jump
// target, holds no C++ object with a destructor, and returns false with the
// library's message in the state's plain char buffer. Its caller, back in
// ordinary C++, turns that into one pm_error line naming the file, so a
// longjmp never skips a C++ frame that has anything to destroy.
//
// Writing goes through stream_write, so the output-safety rule of pm_openw
// holds: libpng writes the signature, IHDR and the chunks we keep; the image
// data, which is almost all of a PNG writer's time, is filtered and
// deflated on worker threads (png_deflate.cpp), since libpng's own writer is
// one thread. The chunks we keep go out as they came in: an iCCP chunk byte
// for byte (its profile's name and compressed data), an eXIf chunk before or
// after the image data, as it stood.
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "imagelib/core/checked.h"
#include "imagelib/containers.h"
#include "deflate_api.h"
#include "png_deflate.h"
#include "png_read.h"
#include "imagelib/core/stream.h"

namespace {

// The longest row written, in bytes: zlib and its checksums take at most
// 4 GiB at once, and a compression segment holds at least one row (and up
// to 1 MiB more). 1 GiB is 134 million 16-bit RGBA pixels.
constexpr std::size_t PNG_WRITE_ROW_MAX = 1u << 30;

// The colour chunks and eXIf, which we write raw.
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

// The state of one image being read or written, in file->codec.
struct PngState {
    bool writing = false;
    pm_file* file = nullptr;
    PngReader* reader = nullptr;  // reading
    png_structp png = nullptr;    // writing, from here on
    png_infop info = nullptr;
    char message[256] = {0};  // the library's last error, for pm_error
    int cols = 0;
    int rows = 0;
    // The rows as we deflate them: 1 to 4 samples a pixel (grey, grey and
    // alpha, RGB, RGBA), 8 or 16 bits a sample, 16-bit ones most significant
    // byte first.
    int channels = 0;
    bool sixteen = false;
    std::size_t rowBytes = 0;
    unsigned char* row = nullptr;
    // The image data, filtered and deflated on worker threads.
    PngDeflate* deflate = nullptr;
    // The metadata kept, for an eXIf that goes after the image data (the
    // caller's, alive until image_writeend).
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

// A warning stops libpng at once, as an error does: what we write is
// valid, so there is nothing to warn about.
void onWarning(png_structp png, png_const_charp text) { onError(png, text); }

void writeData(png_structp png, png_bytep data, size_t length) {
    PngState* s = static_cast<PngState*>(png_get_io_ptr(png));
    stream_write(s->file, data, length);
}

// pm_close flushes the output; libpng's flushes would only cost writes.
void flushData(png_structp) {}

// --- Guarded calls: setjmp, libpng, nothing with a destructor ---------------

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

[[noreturn]] void failWrite(pm_file* file) {
    pm_error("%s: cannot write the PNG image: %s", file->name.c_str(), stateOf(file)->message);
}

// --- Kept chunks --------------------------------------------------------------

void putBigEndian32(std::vector<unsigned char>* out, std::uint32_t v) {
    out->push_back(static_cast<unsigned char>(v >> 24));
    out->push_back(static_cast<unsigned char>(v >> 16));
    out->push_back(static_cast<unsigned char>(v >> 8));
    out->push_back(static_cast<unsigned char>(v));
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

// --- Set-up -------------------------------------------------------------------

PngState* newState(pm_file* file, bool writing) {
    PngState* s = new PngState;
    s->writing = writing;
    s->file = file;
    file->codec = s;
    file->codecContainer = IMAGE_CONTAINER_PNG;
    return s;
}

}  // namespace

void pngfile_readinit(pm_file* file, image_header* headerP) {
    deflate_api_require(file);
    PngState* s = newState(file, false);
    s->reader = pngread_new(file);
    pngread_header(s->reader, headerP);
}

void pngfile_readrow(pm_file* file, const image_header*, pnm_pixel* row, pnm_sample* alpha) {
    pngread_row(stateOf(file)->reader, row, alpha);
}

void pngfile_readend(pm_file* file) {
    PngState* s = stateOf(file);
    if (!s) return;
    pngread_end(s->reader);
}

void pngfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    deflate_api_require(file);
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
    if (s->png) png_destroy_write_struct(&s->png, &s->info);
    pngread_free(s->reader);
    pngdeflate_free(s->deflate);
    if (s->row) pm_freerow(s->row);
    delete s;
    file->codec = nullptr;
}
