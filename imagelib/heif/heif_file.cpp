// heif_file.cpp: reading HEIC and AVIF images (HEIF files with HEVC or AV1
// data) through libheif, and writing them.
//
// Reading. libheif parses a whole file and decodes a whole image at once,
// so the file's bytes are read to its end into memory (the compressed file
// is small next to its pixels, and a pipe cannot be seeked, so a reader
// with seeking would hold the same bytes for standard input and save only
// the file's size for a regular file), its boxes are looked at for a size
// bomb (heif_boxes.h), and the primary image is decoded with its rotation,
// mirror and crop applied (the decoder's default), so its pixels are the
// photo as displayed, at the size libheif decodes it to. The decoded heif_image is the only copy of the pixels:
// rows are served from its planes, and the file's bytes are let go once it
// is decoded. Samples deeper than 8 bits are scaled to 16 (maxval 65535).
//
// Writing. The encoder takes a whole image, so the rows are gathered into a
// heif_image of the encoder's own input format, once: YCbCr 4:2:0 planes
// (BT.601 matrix, full range, chroma averaged over each 2 x 2 block) for a
// colour image, a luma plane for a grey one, and an alpha plane when the
// image has alpha; 8 bits for maxval 255, else HEIC 10 bits (maxval 1023)
// and AVIF 12 (4095). The encoder runs and the file is written by
// image_writeend.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "heif_boxes.h"
#include "imagelib/containers.h"
#include "imagelib/core/checked.h"
#include "imagelib/core/exif.h"
#include "imagelib/core/stderr_capture.h"
#include "imagelib/core/stream.h"
#include "imagelib/heif/heif_api.h"

// --- Limits -------------------------------------------------------------------
//
// libheif decodes a whole image into memory, tile by tile for a grid, so an
// image is refused before decoding when decoding it would cost more than
// these allow. Held at 16 bits a sample with alpha, HEIF_PIXELS_MAX pixels
// take 2 GiB; at 8 bits without alpha, 768 MiB. A phone's photo of 48
// megapixels is a fifth of it.
constexpr std::uint64_t HEIF_PIXELS_MAX = std::uint64_t{1} << 28;  // 268 million: 16384 x 16384
// The width and height of any image in the file (libheif checks every one,
// tiles and thumbnails included, as it reads the boxes).
constexpr int HEIF_DIMENSION_MAX = 65535;
// A grid's tiles are each decoded on their own; a phone's 48-megapixel
// photo has 192 tiles of 512 x 512. More than 1024 tiles, or tiles that hold
// more pixels together than HEIF_PIXELS_MAX (tiles may share their coded
// data, so a small file can describe any number of large ones), are refused.
constexpr std::size_t HEIF_TILES_MAX = 1024;
// The compressed file, held whole while it is read.
constexpr std::size_t HEIF_FILE_MAX = std::size_t{1} << 30;

// x265 3.5 leaks a few KB each time libheif opens it for an image (1168
// bytes at its default preset, 3325 at ultrafast), and dav1d 1.0 a hundred
// bytes of a picture that libheif's plugin abandons on some damaged AV1
// data: no fault of ours, and the sanitizer builds' leak checker is told
// so. The hook is a weak symbol of the sanitizer runtime; elsewhere it is
// never called.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libdav1d.so\n"; }

namespace {

// How a decoded image's samples lie.
enum PlaneLayout {
    INTERLEAVED,  // RGB or RGBA in one plane, 1 byte a sample, or 2 most significant first
    MONOCHROME,   // a Y plane and perhaps an Alpha plane, 1 byte a sample, or 2 in the machine's order
};

struct HeifState {
    const heif_api* lib = nullptr;  // libheif's functions, opened by the init that made the state
    bool writing = false;
    int cols = 0;
    int rows = 0;
    int row = 0;   // the next row read or written
    int bits = 8;  // of every stored sample
    bool alpha = false;
    heif_context* context = nullptr;
    heif_image* image = nullptr;
    // Reading.
    std::vector<unsigned char> bytes;  // the whole file, which the context reads from
    heif_image_handle* handle = nullptr;
    PlaneLayout layout = INTERLEAVED;
    const std::uint8_t* plane = nullptr;
    int stride = 0;
    const std::uint8_t* alphaPlane = nullptr;
    int alphaStride = 0;
    bool premultiplied = false;
    // Stored samples to the header's maxval, where they are not kept as
    // stored: colour (or luma) and alpha (buildScale).
    std::vector<pnm_sample> scale;
    std::vector<pnm_sample> alphaScale;
    // Writing.
    bool colour = false;
    heif_encoder* encoder = nullptr;
    heif_color_profile_nclx* nclx = nullptr;
    image_metadata metadata;           // a copy of what the output keeps
    std::vector<double> cbSum, crSum;  // a chroma row's sums over its 2 x 2 blocks
    std::vector<int> blockCount;
};

HeifState* stateOf(pm_file* file) { return static_cast<HeifState*>(file->codec); }

// The state of a file read or written, with libheif's functions; a file
// is refused, as by a build without HEIF, when libheif cannot be opened.
HeifState* newState(pm_file* file, const image_header* header, bool writing) {
    std::string why;
    const heif_api* lib = heif_api_get(&why);
    if (!lib) codec_refusemissing(file, "HEIF", why.c_str());
    HeifState* s = new HeifState;
    s->lib = lib;
    s->writing = writing;
    file->codec = s;
    file->codecContainer = header->container;
    return s;
}

void check(pm_file* file, heif_error err) {
    if (err.code != heif_error_Ok) pm_error("%s: %s", file->name.c_str(), err.message);
}

// --- Reading ------------------------------------------------------------------

// The whole file, to its end, into s->bytes.
void readWholeFile(pm_file* file, HeifState* s) {
    constexpr std::size_t CHUNK = STREAM_BUFFER_SIZE;
    for (;;) {
        const std::size_t have = s->bytes.size();
        if (have >= HEIF_FILE_MAX)
            pm_error("%s: the HEIF file is larger than %zu bytes, the most this program reads", file->name.c_str(),
                     HEIF_FILE_MAX);
        s->bytes.resize(have + CHUNK);
        const std::size_t got = stream_read(file, s->bytes.data() + have, CHUNK);
        s->bytes.resize(have + got);
        if (got < CHUNK) break;
    }
    s->bytes.shrink_to_fit();
}

// Refuses, from the boxes alone, a primary image whose tiles cost more to
// decode than the limits allow.
void checkLayout(pm_file* file, const heif_layout& layout) {
    const char* name = file->name.c_str();
    if (layout.tiles > HEIF_TILES_MAX)
        pm_error("%s: the image is made of %zu tiles, more than the %zu this program decodes", name, layout.tiles,
                 HEIF_TILES_MAX);
    if (layout.canvasPixels > HEIF_PIXELS_MAX)
        pm_error("%s: the image's grid is %llu pixels, more than the %llu this program decodes", name,
                 static_cast<unsigned long long>(layout.canvasPixels),
                 static_cast<unsigned long long>(HEIF_PIXELS_MAX));
    if (layout.tilePixels > HEIF_PIXELS_MAX)
        pm_error("%s: the image's tiles hold %llu pixels together, more than the %llu this program decodes", name,
                 static_cast<unsigned long long>(layout.tilePixels), static_cast<unsigned long long>(HEIF_PIXELS_MAX));
}

void checkSize(pm_file* file, int cols, int rows) {
    if (cols <= 0 || rows <= 0) pm_error("%s: the image has no pixels (%d by %d)", file->name.c_str(), cols, rows);
    const std::uint64_t pixels = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows);
    if (cols > HEIF_DIMENSION_MAX || rows > HEIF_DIMENSION_MAX || pixels > HEIF_PIXELS_MAX)
        pm_error("%s: the image is %d by %d pixels, more than this program decodes (%llu pixels, %d a side)",
                 file->name.c_str(), cols, rows, static_cast<unsigned long long>(HEIF_PIXELS_MAX), HEIF_DIMENSION_MAX);
}

// The raw bytes of one metadata block.
std::vector<unsigned char> metadataBlock(const heif_api* lib, pm_file* file, const heif_image_handle* handle,
                                         heif_item_id id) {
    std::vector<unsigned char> data(lib->heif_image_handle_get_metadata_size(handle, id));
    check(file, lib->heif_image_handle_get_metadata(handle, id, data.data()));
    return data;
}

bool startsWith(const std::vector<unsigned char>& data, std::size_t at, const char* bytes, std::size_t n) {
    return data.size() >= at + n && std::memcmp(data.data() + at, bytes, n) == 0;
}

bool tiffHeaderAt(const std::vector<unsigned char>& data, std::size_t at) {
    return startsWith(data, at, "MM\0*", 4) || startsWith(data, at, "II*\0", 4);
}

// The EXIF block (from its TIFF header on) of an Exif item's data: a 4-byte
// offset, most significant first, from after itself to the TIFF header,
// then the EXIF data. Some writers leave the offset out, starting with the
// TIFF header itself or with a JPEG's "Exif\0\0" before it; those are taken
// from their TIFF header. Anything else is damaged, and is kept as it is,
// as a JPEG's or PNG's damaged EXIF is: it has no orientation (exif.h), and
// an output carries its bytes on.
void exifOfItem(std::vector<unsigned char> data, std::vector<unsigned char>* exifP) {
    if (data.size() >= 4) {
        const std::uint32_t offset = static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
        if (offset <= data.size() - 4) {
            exifP->assign(data.begin() + 4 + offset, data.end());
            return;
        }
    }
    if (!tiffHeaderAt(data, 0) && startsWith(data, 0, "Exif\0\0", 6) && tiffHeaderAt(data, 6))
        data.erase(data.begin(), data.begin() + 6);
    *exifP = std::move(data);
}

// The EXIF, XMP and colour description of the primary image into
// file->metadata: the first block of each kind counts.
void keepMetadata(pm_file* file, HeifState* s) {
    const heif_api* lib = s->lib;
    image_metadata* m = &file->metadata;
    const heif_image_handle* handle = s->handle;
    const int count = lib->heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
    lib->heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    bool haveExif = false, haveXmp = false;
    for (heif_item_id id : ids) {
        const char* type = lib->heif_image_handle_get_metadata_type(handle, id);
        const char* contentType = lib->heif_image_handle_get_metadata_content_type(handle, id);
        if (type && std::strcmp(type, "Exif") == 0 && !haveExif) {
            exifOfItem(metadataBlock(lib, file, handle, id), &m->exif);
            heif_uprightexif(&m->exif);
            haveExif = true;
        } else if (type && std::strcmp(type, "mime") == 0 && contentType &&
                   std::strcmp(contentType, "application/rdf+xml") == 0 && !haveXmp) {
            m->xmp = metadataBlock(lib, file, handle, id);
            haveXmp = true;
        }
    }
    const heif_color_profile_type profile = lib->heif_image_handle_get_color_profile_type(handle);
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        m->icc.resize(lib->heif_image_handle_get_raw_color_profile_size(handle));
        check(file, lib->heif_image_handle_get_raw_color_profile(handle, m->icc.data()));
    }
    // libheif hands a profile over even with an error (a value it does not
    // know): it is ours to free either way.
    heif_color_profile_nclx* nclx = nullptr;
    if (lib->heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
        m->hasNclx = true;
        m->nclxPrimaries = nclx->color_primaries;
        m->nclxTransfer = nclx->transfer_characteristics;
        m->nclxMatrix = nclx->matrix_coefficients;
        m->nclxFullRange = nclx->full_range_flag != 0;
    }
    if (nclx) lib->heif_nclx_color_profile_free(nclx);
}

// The tables from stored samples to the header's maxval (65535 beyond 8
// bits, else 255): each value v of max = 2^bits - 1 at most becomes the
// nearest sample, (v * out + max / 2) / max; limited-range luma first has
// its black (16 << (bits - 8)) taken off and its span (219 << (bits - 8))
// stretched to max. Empty when samples are kept as stored.
void buildScale(HeifState* s, bool limitedRange) {
    const std::uint32_t max = (1u << s->bits) - 1;
    const std::uint32_t out = s->bits > 8 ? 65535 : 255;
    const std::size_t entries = std::size_t{1} << (s->bits > 8 ? 16 : 8);
    if (s->bits > 8) {
        s->alphaScale.resize(entries);
        for (std::uint32_t v = 0; v < entries; ++v) {
            const std::uint32_t clamped = std::min(v, max);
            s->alphaScale[v] = static_cast<pnm_sample>((clamped * out + max / 2) / max);
        }
    }
    if (limitedRange) {
        const std::int64_t black = std::int64_t{16} << (s->bits - 8), span = std::int64_t{219} << (s->bits - 8);
        s->scale.resize(entries);
        for (std::uint32_t v = 0; v < entries; ++v) {
            const std::int64_t above = std::clamp<std::int64_t>(static_cast<std::int64_t>(v) - black, 0, span);
            s->scale[v] = static_cast<pnm_sample>((above * out + span / 2) / span);
        }
    } else {
        s->scale = s->alphaScale;
    }
}

// Decodes the primary image into s->image and finds its planes.
void decode(pm_file* file, HeifState* s, bool grey) {
    const heif_api* lib = s->lib;
    const int lumaBits = lib->heif_image_handle_get_luma_bits_per_pixel(s->handle);
    const bool deep = lumaBits > 8;
    heif_decoding_options* options = lib->heif_decoding_options_alloc();
    options->convert_hdr_to_8bit = 0;
    const heif_chroma chroma =
        deep ? (s->alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
             : (s->alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    // A grey image is taken as its coded luma plane (libheif 1.15 converts
    // a coded monochrome HEVC image to no monochrome colour space of its own).
    const heif_error err =
        lib->heif_decode_image(s->handle, &s->image, grey ? heif_colorspace_YCbCr : heif_colorspace_RGB,
                               grey ? heif_chroma_monochrome : chroma, options);
    lib->heif_decoding_options_free(options);
    check(file, err);
    const char* name = file->name.c_str();
    // The image's size is the decoded one, after the rotation, mirror and
    // crop (irot, imir, clap) that libheif applies in the order the file
    // lists them. libheif's header size follows them only when they come
    // after the size (ispe), so a turn listed first leaves the header's
    // width and height swapped, a crop its size uncropped. Those only ever
    // keep or lower the pixel count, which is what the memory taken was
    // counted by: a decoded image of more pixels than the header's is one
    // whose coded data disagrees with its boxes.
    const int cols = lib->heif_image_get_primary_width(s->image), rows = lib->heif_image_get_primary_height(s->image);
    if (cols <= 0 || rows <= 0 ||
        static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) >
            static_cast<std::uint64_t>(s->cols) * static_cast<std::uint64_t>(s->rows))
        pm_error("%s: the decoded image is %d by %d pixels, not the %d by %d its header says", name, cols, rows,
                 s->cols, s->rows);
    s->cols = cols;
    s->rows = rows;
    // Luma of a limited range (16 to 235 at 8 bits) is stretched to the full
    // one, as libheif does for the colour it converts.
    bool limitedRange = false;
    heif_color_profile_nclx* nclx = nullptr;
    if (grey && lib->heif_image_get_nclx_color_profile(s->image, &nclx).code == heif_error_Ok && nclx)
        limitedRange = nclx->full_range_flag == 0;
    if (nclx) lib->heif_nclx_color_profile_free(nclx);  // handed over even with an error
    const heif_channel main = grey ? heif_channel_Y : heif_channel_interleaved;
    s->layout = grey ? MONOCHROME : INTERLEAVED;
    s->plane = lib->heif_image_get_plane_readonly(s->image, main, &s->stride);
    s->bits = lib->heif_image_get_bits_per_pixel_range(s->image, main);
    // Samples of 8 bits take a byte, deeper ones two, as asked for; a plane
    // that is otherwise, or shorter than the image, is refused rather than
    // read past.
    const std::size_t perPixel = grey ? 1 : s->alpha ? 4 : 3;
    const auto usable = [&](const std::uint8_t* plane, heif_channel channel, int stride, std::size_t samples) {
        const int range = lib->heif_image_get_bits_per_pixel_range(s->image, channel);
        const std::size_t sampleBytes = s->bits > 8 ? 2 : 1;
        return plane && range == s->bits && (grey || (s->bits > 8) == deep) &&
               lib->heif_image_get_bits_per_pixel(s->image, channel) == static_cast<int>(samples * sampleBytes * 8) &&
               lib->heif_image_get_height(s->image, channel) >= s->rows &&
               static_cast<std::size_t>(stride) >= static_cast<std::size_t>(s->cols) * samples * sampleBytes;
    };
    if (s->bits < 8 || s->bits > 16 || !usable(s->plane, main, s->stride, perPixel))
        pm_error("%s: the decoder gave no usable image (%d-bit samples)", name, s->bits);
    if (grey && s->alpha) {
        s->alphaPlane = lib->heif_image_get_plane_readonly(s->image, heif_channel_Alpha, &s->alphaStride);
        if (!usable(s->alphaPlane, heif_channel_Alpha, s->alphaStride, 1))
            pm_error("%s: the decoder gave no usable alpha plane", name);
    }
    buildScale(s, limitedRange);
}

}  // namespace

void heif_uprightexif(std::vector<unsigned char>* exif) {
    // The decoder has applied the file's rotation and mirror, so the pixels
    // are upright: the EXIF Orientation tag must say so (1, top-left), or
    // every viewer turns the photo a second time. Everything else in the
    // block stays byte for byte.
    // A block without a valid tag already reads as 1 and is kept as it is.
    if (!exif->empty()) exif_setorientation(exif->data(), exif->size(), 1);
}

void heiffile_readinit(pm_file* file, image_header* headerP) {
    image_header header = *headerP;
    HeifState* s = newState(file, &header, false);
    const heif_api* lib = s->lib;
    readWholeFile(file, s);
    heif_layout layout;
    heif_readlayout(s->bytes.data(), s->bytes.size(), &layout);
    checkLayout(file, layout);

    s->context = lib->heif_context_alloc();
    if (!s->context) pm_error("out of memory");
    lib->heif_context_set_maximum_image_size_limit(s->context, HEIF_DIMENSION_MAX);
    check(file, lib->heif_context_read_from_memory_without_copy(s->context, s->bytes.data(), s->bytes.size(), nullptr));
    check(file, lib->heif_context_get_primary_image_handle(s->context, &s->handle));
    s->cols = lib->heif_image_handle_get_width(s->handle);
    s->rows = lib->heif_image_handle_get_height(s->handle);
    checkSize(file, s->cols, s->rows);
    s->alpha = lib->heif_image_handle_has_alpha_channel(s->handle) != 0;
    s->premultiplied = s->alpha && lib->heif_image_handle_is_premultiplied_alpha(s->handle);
    // The decoded image is held whole: what libheif holds of it at once
    // counts against the limit on an image held whole, like an interlaced
    // PNG's rows. That is the file's bytes and the decoder's copy of the
    // coded data; the decoder's picture, as coded (luma and chroma, and the
    // alpha image's the same way), with the decoder's own records of its
    // blocks, taken here at twice the picture (libde265 took 1.8 times on a
    // 6000 x 6000 photo); libheif's copy of the picture; and beside them the
    // colour converted to interleaved RGB(A). At 8 bits and 4:2:0 that is 9
    // bytes a pixel, 3 of them converted. A grey image is taken as coded,
    // without a converted copy. A grid is decoded at the size its
    // descriptor gives, whatever its header says.
    {
        const std::size_t sampleBytes = lib->heif_image_handle_get_luma_bits_per_pixel(s->handle) > 8 ? 2 : 1;
        const std::size_t codedPer4 = static_cast<std::size_t>(layout.samplesPer4Pixels) + (s->alpha ? 6 : 0);
        const std::size_t convertedPerPixel = layout.grey ? 0 : 3 + (s->alpha ? 1 : 0);
        // Bytes for every 4 pixels: four times the coded samples, and the
        // converted ones.
        const std::size_t per4 = (4 * codedPer4 + 4 * convertedPerPixel) * sampleBytes;
        std::size_t pixels = 0, bytes = 0;
        bool fits = checked_mul(static_cast<std::size_t>(s->cols), static_cast<std::size_t>(s->rows), &pixels);
        pixels = std::max<std::size_t>(pixels, static_cast<std::size_t>(layout.canvasPixels));
        fits = fits && checked_mul(pixels / 4 + (pixels % 4 != 0), per4, &bytes) &&
               checked_add(bytes, 2 * s->bytes.size(), &bytes);
        held_check(file, "HEIF image", s->cols, s->rows, bytes, fits);
    }
    keepMetadata(file, s);
    decode(file, s, layout.grey);
    // The decoded image stands alone: the file's bytes, and libheif's
    // reading of them, are let go before the rows are used.
    lib->heif_image_handle_release(s->handle);
    s->handle = nullptr;
    lib->heif_context_free(s->context);
    s->context = nullptr;
    std::vector<unsigned char>().swap(s->bytes);

    header.cols = s->cols;
    header.rows = s->rows;
    header.format = layout.grey ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW;
    header.maxval = s->bits > 8 ? 65535 : 255;
    header.hasAlpha = s->alpha;
    file->rowsTotal = s->rows;
    file->rowNext = 0;
    *headerP = header;
}

namespace {

// Stored samples of one row, read at 1 or 2 bytes each.
template <bool DEEP, bool MSB_FIRST>
inline std::uint32_t storedAt(const std::uint8_t* p, std::size_t k) {
    if constexpr (!DEEP) {
        return p[k];
    } else if constexpr (MSB_FIRST) {
        return static_cast<std::uint32_t>(p[2 * k]) << 8 | p[2 * k + 1];
    } else {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        return v;
    }
}

// One row of s's planes into row and alpha (null: not wanted), at the
// stored depth, alpha not yet taken out of premultiplied colour.
template <bool DEEP>
void storedRow(const HeifState* s, int r, pnm_pixel* row, pnm_sample* alpha) {
    const std::uint8_t* in = s->plane + static_cast<std::size_t>(r) * static_cast<std::size_t>(s->stride);
    const int cols = s->cols;
    if (s->layout == MONOCHROME) {
        for (int c = 0; c < cols; ++c) {
            const pnm_sample v = static_cast<pnm_sample>(storedAt<DEEP, false>(in, static_cast<std::size_t>(c)));
            row[c] = {v, v, v};
        }
        if (alpha) {
            const std::uint8_t* a =
                s->alphaPlane + static_cast<std::size_t>(r) * static_cast<std::size_t>(s->alphaStride);
            for (int c = 0; c < cols; ++c)
                alpha[c] = static_cast<pnm_sample>(storedAt<DEEP, false>(a, static_cast<std::size_t>(c)));
        }
        return;
    }
    const std::size_t channels = s->alpha ? 4 : 3;
    for (int c = 0; c < cols; ++c) {
        const std::size_t k = static_cast<std::size_t>(c) * channels;
        row[c] = {static_cast<pnm_sample>(storedAt<DEEP, true>(in, k)),
                  static_cast<pnm_sample>(storedAt<DEEP, true>(in, k + 1)),
                  static_cast<pnm_sample>(storedAt<DEEP, true>(in, k + 2))};
        if (alpha) alpha[c] = static_cast<pnm_sample>(storedAt<DEEP, true>(in, k + 3));
    }
}

// Colour premultiplied by alpha back to straight colour: c * max / a,
// rounded, at most max; 0 where a is 0.
void unpremultiply(pnm_pixel* row, const pnm_sample* alpha, int cols, std::uint32_t max) {
    for (int c = 0; c < cols; ++c) {
        const std::uint32_t a = alpha[c];
        auto straight = [&](pnm_sample v) {
            return a == 0 ? pnm_sample{0}
                          : static_cast<pnm_sample>(std::min<std::uint32_t>(max, (v * max + a / 2) / a));
        };
        row[c] = {straight(row[c].r), straight(row[c].g), straight(row[c].b)};
    }
}

}  // namespace

void heiffile_readrow(pm_file* file, const image_header*, pnm_pixel* row, pnm_sample* alpha) {
    HeifState* s = stateOf(file);
    if (s->row >= s->rows) pm_error("%s: no row left to read (the image has %d)", file->name.c_str(), s->rows);
    // Premultiplied colour needs its alpha even when the caller does not.
    std::vector<pnm_sample> ownAlpha;
    pnm_sample* a = alpha && s->alpha ? alpha : nullptr;
    if (s->premultiplied && !a) {
        ownAlpha.resize(static_cast<std::size_t>(s->cols));
        a = ownAlpha.data();
    }
    if (s->bits > 8)
        storedRow<true>(s, s->row, row, a);
    else
        storedRow<false>(s, s->row, row, a);
    const std::uint32_t max = (1u << s->bits) - 1;
    if (s->premultiplied) unpremultiply(row, a, s->cols, max);
    if (!s->scale.empty())
        for (int c = 0; c < s->cols; ++c) row[c] = {s->scale[row[c].r], s->scale[row[c].g], s->scale[row[c].b]};
    if (a && !s->alphaScale.empty())
        for (int c = 0; c < s->cols; ++c) a[c] = s->alphaScale[a[c]];
    ++s->row;
    file->rowNext = s->row;
}

void heiffile_readend(pm_file* file) {
    HeifState* s = stateOf(file);
    if (s && s->row < s->rows)
        pm_error("%s: the image was left after %d of its %d rows", file->name.c_str(), s->row, s->rows);
}

// --- Writing ------------------------------------------------------------------

namespace {

// Ends the run on a failed encoding in one line: the encoders print their
// own lines on standard error (x265: "malloc of size ... failed") and
// libheif reports what follows from it ("Invalid image size"), so what they
// printed was captured and is quoted, and a failed allocation is called out
// of memory.
[[noreturn]] void failEncoding(pm_file* file, heif_error err, const std::string& printed, int encodeErrno) {
    const char* name = file->name.c_str();
    const char* encoder = file->codecContainer == IMAGE_CONTAINER_AVIF ? "AV1 encoder" : "HEVC encoder";
    std::string lower;
    for (char c : printed) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool outOfMemory = encodeErrno == ENOMEM || lower.find("malloc") != std::string::npos ||
                             lower.find("alloc") != std::string::npos || lower.find("memory") != std::string::npos;
    const std::string quoted = printed.empty() ? std::string() : " (" + printed + ")";
    if (outOfMemory) pm_error("%s: out of memory in the %s%s", name, encoder, quoted.c_str());
    pm_error("%s: the %s failed: %s%s", name, encoder, err.message, quoted.c_str());
}

// libheif's writer callback: the encoded file through the output stream.
heif_error writeBytes(heif_context*, const void* data, std::size_t size, void* userdata) {
    stream_write(static_cast<pm_file*>(userdata), data, size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

std::uint8_t* addPlane(pm_file* file, HeifState* s, heif_channel channel, int width, int height, int* strideP) {
    const heif_api* lib = s->lib;
    check(file, lib->heif_image_add_plane(s->image, channel, width, height, s->bits));
    std::uint8_t* plane = lib->heif_image_get_plane(s->image, channel, strideP);
    if (!plane) pm_error("%s: out of memory for the image to encode", file->name.c_str());
    return plane;
}

template <typename T>
inline void putStored(std::uint8_t* plane, int stride, int r, int c, std::uint32_t v) {
    T* row = reinterpret_cast<T*>(plane + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride));
    row[c] = static_cast<T>(v);
}

inline void putSample(const HeifState* s, std::uint8_t* plane, int stride, int r, int c, std::uint32_t v) {
    if (s->bits > 8)
        putStored<std::uint16_t>(plane, stride, r, c, v);
    else
        putStored<std::uint8_t>(plane, stride, r, c, v);
}

// The encoder's settings, chosen on photos (12-megapixel ones from a phone's
// HEIC or AVIF and from a camera's JPEG, and small ones) against libvips's
// defaults, quality 50 with aom at speed 5 and x265 at libheif's slow
// preset: with these same settings a file came out 0.3 to 2.3 % smaller
// (libvips adds an opaque alpha plane) at the same PSNR to within 0.03 dB.
// Faster ones did worse on some photo: aom at speed 6 wrote 1 % less on a
// phone's AVIF but lost 0.27 dB, and x265's veryfast preset lost 0.24 dB on
// a phone's HEIC; its superfast preset at quality 52 wrote 3 % less at
// 0.3 dB more on the camera's photo, but a third more on small ones. These
// cost about 11 s (aom) and 9 to 17 s (x265) of processor time for 12
// megapixels, against 2 s and 5 s for speed 9 and ultrafast at quality 90
// before. aom runs two threads: the machine this is written for has two
// cores.
void configureEncoder(pm_file* file, HeifState* s, bool av1, int quality) {
    const heif_api* lib = s->lib;
    check(file, lib->heif_encoder_set_lossy_quality(s->encoder, quality));
    if (av1) {
        check(file, lib->heif_encoder_set_parameter_integer(s->encoder, "speed", 5));
        check(file, lib->heif_encoder_set_parameter_integer(s->encoder, "threads", 2));
        if (s->alpha) check(file, lib->heif_encoder_set_parameter_integer(s->encoder, "alpha-quality", quality));
    } else {
        check(file, lib->heif_encoder_set_parameter_string(s->encoder, "preset", "slow"));
    }
}

}  // namespace

void heiffile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    const char* name = file->name.c_str();
    const bool av1 = header->container == IMAGE_CONTAINER_AVIF;
    // 8 bits, or HEIC 10 and AVIF 12: libheif 1.15 with libaom 3.6 fails
    // on a 10-bit AV1 image (with assertions enabled, libaom aborts).
    const pnm_sample deep = av1 ? 4095 : 1023;
    if (header->maxval != 255 && header->maxval != deep)
        pm_error("%s: %s image is written at maxval 255 or %u, not %u", name, av1 ? "an AVIF" : "a HEIC",
                 static_cast<unsigned>(deep), static_cast<unsigned>(header->maxval));
    const int bits = header->maxval == 255 ? 8 : av1 ? 12 : 10;
    checkSize(file, header->cols, header->rows);
    HeifState* s = newState(file, header, true);
    const heif_api* lib = s->lib;
    s->cols = header->cols;
    s->rows = header->rows;
    s->bits = bits;
    s->alpha = header->hasAlpha;
    s->colour = pnm_formattype(header->format) == PNM_TYPE_PPM;
    if (options && options->metadata) s->metadata = *options->metadata;

    s->context = lib->heif_context_alloc();
    if (!s->context) pm_error("out of memory");
    const heif_error found = lib->heif_context_get_encoder_for_format(
        s->context, av1 ? heif_compression_AV1 : heif_compression_HEVC, &s->encoder);
    if (found.code != heif_error_Ok)
        pm_error("%s: this build's libheif has no %s encoder", name, av1 ? "AV1 (AVIF)" : "HEVC (HEIC)");
    configureEncoder(file, s, av1, options ? options->heifQuality : image_writeoptions{}.heifQuality);

    check(file, lib->heif_image_create(s->cols, s->rows, s->colour ? heif_colorspace_YCbCr : heif_colorspace_monochrome,
                                  s->colour ? heif_chroma_420 : heif_chroma_monochrome, &s->image));
    int stride;
    addPlane(file, s, heif_channel_Y, s->cols, s->rows, &stride);
    if (s->colour) {
        const int chromaCols = s->cols / 2 + s->cols % 2, chromaRows = s->rows / 2 + s->rows % 2;
        addPlane(file, s, heif_channel_Cb, chromaCols, chromaRows, &stride);
        addPlane(file, s, heif_channel_Cr, chromaCols, chromaRows, &stride);
        s->cbSum.assign(static_cast<std::size_t>(chromaCols), 0.0);
        s->crSum.assign(static_cast<std::size_t>(chromaCols), 0.0);
        s->blockCount.assign(static_cast<std::size_t>(chromaCols), 0);
    }
    if (s->alpha) addPlane(file, s, heif_channel_Alpha, s->cols, s->rows, &stride);

    // The colour description: the input's primaries and transfer where it
    // had an nclx, else sRGB's; always our own matrix and range.
    s->nclx = lib->heif_nclx_color_profile_alloc();
    if (!s->nclx) pm_error("out of memory");
    const image_metadata& m = s->metadata;
    s->nclx->color_primaries =
        m.hasNclx ? static_cast<heif_color_primaries>(m.nclxPrimaries) : heif_color_primaries_ITU_R_BT_709_5;
    s->nclx->transfer_characteristics = m.hasNclx ? static_cast<heif_transfer_characteristics>(m.nclxTransfer)
                                                  : heif_transfer_characteristic_IEC_61966_2_1;
    s->nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    s->nclx->full_range_flag = 1;
    check(file, lib->heif_image_set_nclx_color_profile(s->image, s->nclx));
    if (!m.icc.empty())
        check(file, lib->heif_image_set_raw_color_profile(s->image, "prof", m.icc.data(), m.icc.size()));
}

void heiffile_writerow(pm_file* file, const image_header*, const pnm_pixel* row, const pnm_sample* alpha) {
    HeifState* s = stateOf(file);
    const heif_api* lib = s->lib;
    if (s->row >= s->rows) pm_error("%s: more rows written than the image has", file->name.c_str());
    const int r = s->row;
    int yStride, aStride = 0;
    std::uint8_t* y = lib->heif_image_get_plane(s->image, heif_channel_Y, &yStride);
    std::uint8_t* a = s->alpha ? lib->heif_image_get_plane(s->image, heif_channel_Alpha, &aStride) : nullptr;
    const std::uint32_t max = (1u << s->bits) - 1;
    if (a)
        for (int c = 0; c < s->cols; ++c) putSample(s, a, aStride, r, c, alpha[c]);
    if (!s->colour) {
        for (int c = 0; c < s->cols; ++c) putSample(s, y, yStride, r, c, row[c].r);
    } else {
        // BT.601, full range: Y = 0.299 R + 0.587 G + 0.114 B,
        // Cb = (B - Y) / 1.772 + half, Cr = (R - Y) / 1.402 + half.
        const double half = static_cast<double>(1u << (s->bits - 1));
        for (int c = 0; c < s->cols; ++c) {
            const double red = row[c].r, green = row[c].g, blue = row[c].b;
            const double luma = 0.299 * red + 0.587 * green + 0.114 * blue;
            putSample(s, y, yStride, r, c, static_cast<std::uint32_t>(std::min<double>(max, std::lround(luma))));
            const std::size_t k = static_cast<std::size_t>(c / 2);
            s->cbSum[k] += (blue - luma) / 1.772 + half;
            s->crSum[k] += (red - luma) / 1.402 + half;
            ++s->blockCount[k];
        }
        if (r % 2 == 1 || r == s->rows - 1) {
            int cbStride, crStride;
            std::uint8_t* cb = lib->heif_image_get_plane(s->image, heif_channel_Cb, &cbStride);
            std::uint8_t* cr = lib->heif_image_get_plane(s->image, heif_channel_Cr, &crStride);
            for (std::size_t k = 0; k < s->cbSum.size(); ++k) {
                const double n = s->blockCount[k];
                const auto clamp = [max](double v) {
                    return static_cast<std::uint32_t>(std::clamp<double>(std::lround(v), 0.0, max));
                };
                putSample(s, cb, cbStride, r / 2, static_cast<int>(k), clamp(s->cbSum[k] / n));
                putSample(s, cr, crStride, r / 2, static_cast<int>(k), clamp(s->crSum[k] / n));
                s->cbSum[k] = s->crSum[k] = 0.0;
                s->blockCount[k] = 0;
            }
        }
    }
    ++s->row;
}

void heiffile_writeend(pm_file* file) {
    HeifState* s = stateOf(file);
    const heif_api* lib = s->lib;
    if (s->row != s->rows) pm_error("%s: %d of the image's %d rows were written", file->name.c_str(), s->row, s->rows);
    heif_encoding_options* options = lib->heif_encoding_options_alloc();
    options->save_alpha_channel = s->alpha ? 1 : 0;
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    options->output_nclx_profile = s->nclx;
    heif_image_handle* handle = nullptr;
    StderrCapture capture;
    stderr_capturebegin(&capture);
    errno = 0;
    // libheif's own allocations throw through its C interface.
    heif_error encoded;
    try {
        encoded = lib->heif_context_encode_image(s->context, s->image, s->encoder, options, &handle);
    } catch (const std::bad_alloc&) {
        encoded = heif_error{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
        errno = ENOMEM;
    }
    const int encodeErrno = errno;
    const std::string printed = stderr_captureend(&capture);
    lib->heif_encoding_options_free(options);
    if (encoded.code != heif_error_Ok) failEncoding(file, encoded, printed, encodeErrno);
    const image_metadata& m = s->metadata;
    heif_error err = heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
    if (!m.exif.empty() && m.exif.size() <= INT32_MAX - 4) {
        // The block with an offset of 0 before it, as its TIFF header starts
        // it; written here rather than by libheif, which refuses a block
        // where it finds no TIFF header (a damaged one, which every other
        // container carries as it is).
        std::vector<unsigned char> item(4, 0);
        item.insert(item.end(), m.exif.begin(), m.exif.end());
        err = lib->heif_context_add_generic_metadata(s->context, handle, item.data(), static_cast<int>(item.size()),
                                                     "Exif", nullptr);
    }
    if (err.code == heif_error_Ok && !m.xmp.empty() && m.xmp.size() <= INT32_MAX)
        err = lib->heif_context_add_XMP_metadata(s->context, handle, m.xmp.data(), static_cast<int>(m.xmp.size()));
    lib->heif_image_handle_release(handle);
    check(file, err);
    heif_writer writer;
    writer.writer_api_version = 1;
    writer.write = writeBytes;
    check(file, lib->heif_context_write(s->context, &writer, file));
}

void heiffile_release(pm_file* file) {
    HeifState* s = stateOf(file);
    const heif_api* lib = s->lib;
    if (!s) return;
    if (s->image) lib->heif_image_release(s->image);
    if (s->handle) lib->heif_image_handle_release(s->handle);
    if (s->encoder) lib->heif_encoder_release(s->encoder);
    if (s->nclx) lib->heif_nclx_color_profile_free(s->nclx);
    if (s->context) lib->heif_context_free(s->context);
    delete s;
}
