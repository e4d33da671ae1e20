// tiff_file.cpp: reading and writing TIFF images through libtiff.
//
// libtiff reads and writes through our own client I/O (TIFFClientOpenExt),
// and its error handler keeps the library's message in our state instead of
// printing it: a call that fails then becomes one pm_error line naming the
// file. Its warnings (unknown tags, mostly) are dropped.
//
// Reading. A TIFF is read by seeking (its directory and strip offsets point
// anywhere in the file, the directory most often after the image data), so
// a regular file is read in place with pread from where the image starts,
// and anything else (a pipe) is first spooled to an unnamed temporary file:
// memory stays O(width) either way. A TIFF has no end of its own, so it
// takes the rest of its stream; of a multi-page TIFF the first page is read.
// Rows come a strip at a time, decoded whole into one buffer (where libtiff
// can use libdeflate, and every codec decodes fastest); a strip larger than
// STRIP_READ_MAX (a whole uncompressed image in one strip, say) is read a
// scanline at a time instead, libtiff taking its compressed bytes in pieces.
// A tiled image is read a row of tiles at a time. Never the whole image.
// What these buffers take is computed from the header before any is
// allocated and counted against the limit on an image held whole
// (image_heldlimit): a header of a few bytes can claim a row of a gigabyte
// (1000000 pixels of 1024 samples) or a tile of 512 MiB, and its data
// decoded fills them. A strip that would not fit beside the row is read a
// scanline at a time instead; a row, or a row of tiles, that does not fit
// is refused in one line.
//
// What is read: unsigned samples, chunky (interleaved) samples only; grey of
// 1, 2, 4, 8 or 16 bits (MinIsWhite inverted to MinIsBlack), RGB of 8 or 16
// bits, palette images of 1 to 8 bits (as colour at 8 bits when every map
// entry is an 8-bit value or one repeated in both bytes, else at 16 bits),
// YCbCr only as JPEG, which libjpeg converts to RGB. The first extra sample,
// when it is alpha, becomes the alpha channel: unassociated alpha is taken
// as it is; associated (premultiplied) alpha is converted to unassociated,
// each colour sample divided by the alpha (c * maxval / a, rounded to
// nearest; 0 where a is 0), since the blend works on unassociated colour.
// Unspecified extra samples are dropped. The Orientation tag is not applied.
//
// Writing. Strips of about STRIP_TARGET bytes, gathered row by row, each
// compressed whole (Deflate with the horizontal predictor at the given
// level, through libdeflate where libtiff has it, or none at level 0) and
// written as soon as its rows are there. libtiff writes the directory at
// the end and then goes back to link it from the header: our write
// procedure appends everything at the end of the output stream, and keeps
// each write to a place already written (the link, the directory written
// after its own data) as a patch, applied with pwrite once the stream is
// flushed. So a TIFF output must be a file we can seek in, not a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/containers.h"
#include "tiff_exif.h"
#include "imagelib/core/checked.h"
#include "imagelib/core/stream.h"
#include "imagelib/image.h"
#include "imagelib/tiff/tiff_api.h"

namespace {

// The largest single allocation libtiff may make on our behalf (a strip's
// or tile's compressed bytes, a tag's array): far above what a real image
// asks for, and a bound on what a hostile header can make it take.
constexpr tmsize_t TIFF_ALLOC_MAX = tmsize_t(256) << 20;

// The largest width read, as for PNG: a row of that width takes up to 8 MB
// (16-bit RGBA) in each of the few row buffers; a wider header is most
// likely malformed or malicious. The height is not limited: rows are read
// one at a time, and a short file ends at its first missing row.
constexpr std::uint32_t TIFF_WIDTH_MAX = 1000000;

// The largest strip decoded whole; a larger one is read a scanline at a
// time. A strip of this size is 2000 rows of 4000 16-bit RGB pixels.
constexpr std::size_t STRIP_READ_MAX = std::size_t(48) << 20;

// The largest row of tiles we hold while reading a tiled image: one tile
// row's height of the whole width.
constexpr std::size_t TILE_ROW_MAX = std::size_t(512) << 20;

// The uncompressed size a strip written aims at: large enough that Deflate
// has context and strips are few, small enough to stay in cache.
constexpr std::size_t STRIP_TARGET = 256u << 10;

// Above this many bytes of uncompressed image data a TIFF written is a
// BigTIFF, whose offsets are 64 bits: a classic TIFF's 32-bit offsets end at
// 4 GiB, and the compressed data cannot be promised to be smaller.
constexpr std::uint64_t CLASSIC_TIFF_MAX = std::uint64_t(3) << 30;

struct TiffState {
    const tiff_api* lib = nullptr;  // libtiff's functions, opened by the init that made the state
    bool writing = false;
    pm_file* file = nullptr;
    TIFF* tif = nullptr;
    char message[512] = {0};  // libtiff's first error, for pm_error
    // Client I/O. Reading: the image's bytes are those of fd from base on.
    // Writing: offset is where the next write goes, written the bytes
    // already appended to the stream.
    int fd = -1;
    bool ownFd = false;  // a spool file of our own, closed on release
    std::uint64_t base = 0;
    std::uint64_t offset = 0;
    std::uint64_t written = 0;
    struct Patch {
        std::uint64_t at;
        std::vector<unsigned char> bytes;
    };
    std::vector<Patch> patches;
    // The image.
    int cols = 0;
    int rows = 0;
    int next = 0;
    int bits = 8;
    int spp = 1;         // samples a pixel, extra samples included
    int colour = 1;      // colour samples a pixel: 1 grey or palette, 3 RGB
    bool alpha = false;  // the sample after the colour ones is alpha
    bool associated = false;
    bool minIsWhite = false;
    bool palette = false;
    pnm_sample maxval = 255;
    std::vector<pnm_pixel> paletteColour;
    // A scanline as libtiff gives it, and its samples unpacked to a byte
    // each when they are narrower than 8 bits (pm_allocrow: memory is taken
    // only as rows are actually written, so a header that claims a huge
    // width costs nothing until its data arrives).
    unsigned char* line = nullptr;
    std::size_t lineBytes = 0;
    // Strips read or written whole: rowsPerStrip rows of lineBytes; the
    // strip held, as its index (-1: none).
    bool wholeStrips = false;
    std::uint32_t rowsPerStrip = 0;
    unsigned char* strip = nullptr;
    long stripHeld = -1;
    unsigned char* unpacked = nullptr;
    std::size_t unpackedCount = 0;
    // Tiled images: a row of tiles, tile after tile.
    bool tiled = false;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;
    std::size_t tileBytes = 0;
    std::size_t tileRowBytes = 0;
    int tileRowLoaded = -1;
    unsigned char* tiles = nullptr;
};

TiffState* stateOf(pm_file* file) { return static_cast<TiffState*>(file->codec); }

// The state of a file read or written, with libtiff's functions; a file
// is refused, as by a build without TIFF, when libtiff cannot be opened.
TiffState* newState(pm_file* file, bool writing) {
    std::string why;
    const tiff_api* lib = tiff_api_get(&why);
    if (!lib) codec_refusemissing(file, "TIFF", why.c_str());
    TiffState* s = new TiffState;
    s->lib = lib;
    s->writing = writing;
    s->file = file;
    file->codec = s;
    file->codecContainer = IMAGE_CONTAINER_TIFF;
    return s;
}

// --- libtiff's callbacks ----------------------------------------------------

int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    TiffState* s = static_cast<TiffState*>(user);
    if (s->message[0] == 0) {
        char text[400];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(s->message, sizeof s->message, "%s%s%s", module ? module : "", module ? ": " : "", text);
    }
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t readProc(thandle_t handle, void* data, tmsize_t size) {
    TiffState* s = static_cast<TiffState*>(handle);
    if (s->writing || size < 0) return -1;
    unsigned char* out = static_cast<unsigned char*>(data);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(s->fd, out + done, static_cast<std::size_t>(size - done), static_cast<off_t>(s->base + s->offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::snprintf(s->message, sizeof s->message, "read error: %s", std::strerror(errno));
            return -1;
        }
        if (got == 0) break;
        done += got;
        s->offset += static_cast<std::uint64_t>(got);
    }
    return done;
}

// Appends at the end of the stream, zeros filling any gap; a write to a
// place already appended becomes a patch.
tmsize_t writeProc(thandle_t handle, void* data, tmsize_t size) {
    TiffState* s = static_cast<TiffState*>(handle);
    if (!s->writing || size < 0) return -1;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::uint64_t n = static_cast<std::uint64_t>(size);
    if (s->offset < s->written) {
        const std::uint64_t inside = s->written - s->offset < n ? s->written - s->offset : n;
        s->patches.push_back({s->offset, std::vector<unsigned char>(in, in + inside)});
        s->offset += inside;
        in += inside;
        n -= inside;
    }
    static const unsigned char zeros[64] = {0};
    while (s->written < s->offset) {
        const std::uint64_t gap = s->offset - s->written < sizeof zeros ? s->offset - s->written : sizeof zeros;
        stream_write(s->file, zeros, gap);
        s->written += gap;
    }
    if (n > 0) stream_write(s->file, in, n);
    s->offset += n;
    s->written += n;
    return size;
}

std::uint64_t sizeOf(TiffState* s) {
    if (s->writing) return s->written;
    struct stat st;
    if (::fstat(s->fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < s->base) return 0;
    return static_cast<std::uint64_t>(st.st_size) - s->base;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    TiffState* s = static_cast<TiffState*>(handle);
    std::uint64_t from = whence == SEEK_CUR ? s->offset : whence == SEEK_END ? sizeOf(s) : 0;
    if (offset > UINT64_MAX / 2 - from) return static_cast<toff_t>(-1);
    s->offset = from + offset;
    return s->offset;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t handle) { return sizeOf(static_cast<TiffState*>(handle)); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

void openTiff(TiffState* s, const char* mode) {
    const tiff_api* lib = s->lib;
    // libtiff's process-wide handlers print to standard error: silenced,
    // ours per handle take their place.
    static const bool silenced = [lib] {
        lib->TIFFSetErrorHandler(nullptr);
        lib->TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
    TIFFOpenOptions* options = lib->TIFFOpenOptionsAlloc();
    if (!options) pm_error("%s: out of memory", s->file->name.c_str());
    lib->TIFFOpenOptionsSetMaxSingleMemAlloc(options, TIFF_ALLOC_MAX);
    lib->TIFFOpenOptionsSetErrorHandlerExtR(options, onError, s);
    lib->TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, s);
    s->tif = lib->TIFFClientOpenExt(s->file->name.c_str(), mode, s, readProc, writeProc, seekProc, closeProc, sizeProc,
                               mapProc, unmapProc, options);
    lib->TIFFOpenOptionsFree(options);
}

[[noreturn]] void fail(TiffState* s, const char* what) {
    pm_error("%s: %s%s%s", s->file->name.c_str(), what, s->message[0] ? ": " : "", s->message);
}

// --- Reading ------------------------------------------------------------------

// Makes the rest of file readable by offset: in place for a regular file,
// else spooled to an unnamed temporary file. The stream is used up either
// way: a TIFF takes the rest of it.
void attachInput(pm_file* file, TiffState* s) {
    struct stat st;
    const std::size_t buffered = file->end - file->pos;
    if (::fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
        if (at >= 0 && static_cast<std::uint64_t>(at) >= buffered) {
            s->fd = file->fd;
            s->base = static_cast<std::uint64_t>(at) - buffered;
            file->pos = file->end = 0;
            file->atEof = true;
            return;
        }
    }
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/inlayer-tiff-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        pm_error("%s: cannot make a temporary file to hold the TIFF image from a pipe: %s", file->name.c_str(),
                 std::strerror(errno));
    ::unlink(path.c_str());
    s->fd = fd;
    s->ownFd = true;
    while (file->pos < file->end || stream_fill(file)) {
        const int err = stream_writeall(fd, file->buffer.get() + file->pos, file->end - file->pos);
        if (err != 0)
            pm_error("%s: cannot spool the TIFF image to a temporary file: %s", file->name.c_str(), std::strerror(err));
        file->pos = file->end;
    }
}

std::uint16_t field16(const tiff_api* lib, TIFF* tif, ttag_t tag, std::uint16_t fallback) {
    std::uint16_t v = fallback;
    if (!lib->TIFFGetField(tif, tag, &v)) v = fallback;
    return v;
}

// Checks the page's layout and fills the state's description of it.
void describe(TiffState* s, const char* name) {
    const tiff_api* lib = s->lib;
    TIFF* tif = s->tif;
    std::uint32_t width = 0, length = 0;
    if (!lib->TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !lib->TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length))
        pm_error("%s: the TIFF directory has no image width or length", name);
    if (width < 1 || length < 1 || width > 0x7fffffffu || length > 0x7fffffffu)
        pm_error("%s: the TIFF image's size %u x %u is invalid", name, width, length);
    if (width > TIFF_WIDTH_MAX)
        pm_error("%s: the TIFF image's width %u exceeds the limit of %u", name, width, TIFF_WIDTH_MAX);
    s->cols = static_cast<int>(width);
    s->rows = static_cast<int>(length);
    s->bits = field16(lib, tif, TIFFTAG_BITSPERSAMPLE, 1);
    s->spp = field16(lib, tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const int format = field16(lib, tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const int planar = field16(lib, tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const int compression = field16(lib, tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    int photometric = field16(lib, tif, TIFFTAG_PHOTOMETRIC, s->spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (format != SAMPLEFORMAT_UINT)
        pm_error("%s: TIFF samples of format %d are not supported: only unsigned integers", name, format);
    if (planar != PLANARCONFIG_CONTIG && s->spp > 1)
        pm_error("%s: a TIFF image with its samples in separate planes is not supported", name);
    // Old-style JPEG (6, from TIFF 6.0 and withdrawn since) is what older
    // scanners and cameras wrote; libtiff reads it only by guessing at
    // tables the files leave out, so it is refused by name.
    if (compression == COMPRESSION_OJPEG)
        pm_error("%s: old-style JPEG compression (TIFF compression 6) is not supported", name);
    if (!lib->TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression)))
        pm_error("%s: TIFF compression %d is not supported", name, compression);
    if (photometric == PHOTOMETRIC_YCBCR) {
        if (compression != COMPRESSION_JPEG) pm_error("%s: a YCbCr TIFF image is supported only JPEG-compressed", name);
        // libjpeg converts to RGB as it decodes.
        if (!lib->TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) fail(s, "cannot decode YCbCr as RGB");
        photometric = PHOTOMETRIC_RGB;
    }
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            s->colour = 1;
            s->minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
            if (s->bits != 1 && s->bits != 2 && s->bits != 4 && s->bits != 8 && s->bits != 16)
                pm_error("%s: grey TIFF samples of %d bits are not supported (1, 2, 4, 8 or 16)", name, s->bits);
            break;
        case PHOTOMETRIC_RGB:
            s->colour = 3;
            if (s->bits != 8 && s->bits != 16)
                pm_error("%s: RGB TIFF samples of %d bits are not supported (8 or 16)", name, s->bits);
            break;
        case PHOTOMETRIC_PALETTE:
            s->colour = 1;
            s->palette = true;
            if (s->bits < 1 || s->bits > 8 || (s->bits & (s->bits - 1)) != 0)
                pm_error("%s: palette TIFF indices of %d bits are not supported (1, 2, 4 or 8)", name, s->bits);
            break;
        default: pm_error("%s: TIFF photometric interpretation %d is not supported", name, photometric);
    }
    if (s->spp < s->colour)
        pm_error("%s: the TIFF image has %d samples a pixel, too few for its colours", name, s->spp);
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    if (s->spp > s->colour && lib->TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0) {
        s->alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
        s->associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (s->palette && s->alpha) pm_error("%s: a palette TIFF image with alpha is not supported", name);
    s->maxval = s->bits == 16 ? 65535 : static_cast<pnm_sample>((1u << s->bits) - 1);
    if (s->palette) {
        std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!lib->TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b))
            pm_error("%s: the palette TIFF image has no colour map", name);
        const int entries = 1 << s->bits;
        bool eightBit = true, doubled = true;
        for (int i = 0; i < entries; ++i)
            for (std::uint16_t v : {r[i], g[i], b[i]}) {
                eightBit = eightBit && v < 256;
                doubled = doubled && (v >> 8) == (v & 255);
            }
        s->maxval = eightBit || doubled ? 255 : 65535;
        const int shift = !eightBit && doubled ? 8 : 0;
        s->paletteColour.resize(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i)
            s->paletteColour[static_cast<std::size_t>(i)] = {static_cast<pnm_sample>(r[i] >> shift),
                                                             static_cast<pnm_sample>(g[i] >> shift),
                                                             static_cast<pnm_sample>(b[i] >> shift)};
    }

    // The buffers' sizes first, all of them counted, then the buffers.
    const tmsize_t lineSize = lib->TIFFScanlineSize(tif);
    if (lineSize <= 0) fail(s, "the TIFF image's row size is invalid");
    s->lineBytes = static_cast<std::size_t>(lineSize);
    if (!checked_mul(static_cast<std::size_t>(s->cols), static_cast<std::size_t>(s->spp), &s->unpackedCount))
        pm_error("%s: the TIFF image's row is too large", name);
    std::size_t held = s->lineBytes;
    bool fits = s->bits >= 8 || checked_add(held, s->unpackedCount, &held);

    s->tiled = lib->TIFFIsTiled(tif) != 0;
    std::size_t rowOfTiles = 0;
    if (s->tiled) {
        if (!lib->TIFFGetField(tif, TIFFTAG_TILEWIDTH, &s->tileWidth) ||
            !lib->TIFFGetField(tif, TIFFTAG_TILELENGTH, &s->tileLength) || s->tileWidth == 0 || s->tileLength == 0)
            pm_error("%s: the TIFF image's tile size is invalid", name);
        const tmsize_t tileSize = lib->TIFFTileSize(tif);
        const tmsize_t tileRowSize = lib->TIFFTileRowSize(tif);
        if (tileSize <= 0 || tileRowSize <= 0) fail(s, "the TIFF image's tile size is invalid");
        s->tileBytes = static_cast<std::size_t>(tileSize);
        s->tileRowBytes = static_cast<std::size_t>(tileRowSize);
        const std::size_t across = (width + s->tileWidth - 1) / s->tileWidth;
        if (!checked_mul(across, s->tileBytes, &rowOfTiles) || rowOfTiles > TILE_ROW_MAX)
            pm_error("%s: a row of the TIFF image's tiles exceeds the limit of %zu bytes", name, TILE_ROW_MAX);
        fits = fits && checked_add(held, rowOfTiles, &held);
        held_check(s->file, "row of tiles of the TIFF image", static_cast<long long>(across * s->tileWidth),
                   s->tileLength, held, fits);
    } else {
        held_check(s->file, "row of the TIFF image", s->cols, 1, held, fits);
        std::uint32_t rowsPerStrip = 0;
        if (!lib->TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) || rowsPerStrip == 0)
            rowsPerStrip = length;
        s->rowsPerStrip = rowsPerStrip < length ? rowsPerStrip : length;
        // A strip read whole is a speed-up only: one that would take the
        // held buffers past the limit is read a scanline at a time.
        std::size_t stripBytes, withStrip;
        s->wholeStrips = checked_mul(s->lineBytes, s->rowsPerStrip, &stripBytes) && stripBytes <= STRIP_READ_MAX &&
                         checked_add(held, stripBytes, &withStrip) && withStrip <= image_heldlimit() &&
                         lib->TIFFStripSize(tif) > 0 && static_cast<std::size_t>(lib->TIFFStripSize(tif)) <= stripBytes;
        if (s->wholeStrips) s->strip = static_cast<unsigned char*>(pm_allocrow(stripBytes, 1));
    }
    s->line = static_cast<unsigned char*>(pm_allocrow(s->lineBytes, 1));
    if (s->bits < 8) s->unpacked = static_cast<unsigned char*>(pm_allocrow(s->unpackedCount, 1));
    if (s->tiled) s->tiles = static_cast<unsigned char*>(pm_allocrow(rowOfTiles, 1));
}

// A row of a tiled image, assembled from the row of tiles that holds it,
// decoded when the row first needs it.
void readTiledRow(TiffState* s, int row) {
    const tiff_api* lib = s->lib;
    const int tileRow = row / static_cast<int>(s->tileLength);
    const std::size_t across = (static_cast<std::size_t>(s->cols) + s->tileWidth - 1) / s->tileWidth;
    if (tileRow != s->tileRowLoaded) {
        for (std::size_t t = 0; t < across; ++t) {
            const std::uint32_t x = static_cast<std::uint32_t>(t) * s->tileWidth;
            const std::uint32_t y = static_cast<std::uint32_t>(tileRow) * s->tileLength;
            const ttile_t index = lib->TIFFComputeTile(s->tif, x, y, 0, 0);
            if (lib->TIFFReadEncodedTile(s->tif, index, s->tiles + t * s->tileBytes,
                                         static_cast<tmsize_t>(s->tileBytes)) < 0) {
                s->tileRowLoaded = -1;
                pm_error("%s: %s in the tile at column %u, row %u", s->file->name.c_str(),
                         s->message[0] ? s->message : "cannot read the TIFF tile", x + 1, y + 1);
            }
        }
        s->tileRowLoaded = tileRow;
    }
    const std::size_t within = static_cast<std::size_t>(row % static_cast<int>(s->tileLength));
    std::size_t at = 0;
    for (std::size_t t = 0; t < across && at < s->lineBytes; ++t) {
        const std::size_t n = s->lineBytes - at < s->tileRowBytes ? s->lineBytes - at : s->tileRowBytes;
        std::memcpy(s->line + at, s->tiles + t * s->tileBytes + within * s->tileRowBytes, n);
        at += n;
    }
}

// Unpacks samples of 1, 2 or 4 bits, most significant first, to a byte each.
void unpackBits(const unsigned char* in, int bits, std::size_t count, unsigned char* out) {
    const unsigned mask = (1u << bits) - 1;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t bit = k * static_cast<std::size_t>(bits);
        out[k] = static_cast<unsigned char>(in[bit >> 3] >> (8 - bits - (bit & 7)) & mask);
    }
}

// Colour divided by associated alpha, rounded to nearest, at most maxval.
inline pnm_sample unassociate(pnm_sample c, pnm_sample a, pnm_sample maxval) {
    if (a == 0) return 0;
    const std::uint64_t v = (static_cast<std::uint64_t>(c) * maxval * 2 + a) / (2 * static_cast<std::uint64_t>(a));
    return v > maxval ? maxval : static_cast<pnm_sample>(v);
}

template <typename T>
void decodeRow(const TiffState* s, const T* in, pnm_pixel* row, pnm_sample* alpha) {
    const int spp = s->spp;
    const pnm_sample maxval = s->maxval;
    for (int i = 0; i < s->cols; ++i, in += spp) {
        if (s->palette) {
            row[i] = s->paletteColour[in[0]];
        } else if (s->colour == 1) {
            const pnm_sample v = s->minIsWhite ? maxval - in[0] : in[0];
            row[i] = {v, v, v};
        } else {
            row[i] = {in[0], in[1], in[2]};
        }
        if (s->alpha) {
            const pnm_sample a = in[s->colour];
            if (s->associated)
                row[i] = {unassociate(row[i].r, a, maxval), unassociate(row[i].g, a, maxval),
                          unassociate(row[i].b, a, maxval)};
            if (alpha) alpha[i] = a;
        }
    }
}

// --- Writing ------------------------------------------------------------------

bool setFields(TiffState* s, const image_header* header, int level, const image_metadata* m,
               std::uint32_t rowsPerStrip) {
    const tiff_api* lib = s->lib;
    TIFF* tif = s->tif;
    bool ok = lib->TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(header->cols)) &&
              lib->TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(header->rows)) &&
              lib->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s->bits) &&
              lib->TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s->spp) &&
              lib->TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s->colour == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
              lib->TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              lib->TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (ok && s->alpha) {
        const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = lib->TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (ok && level > 0)
        ok = lib->TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
             lib->TIFFSetField(tif, TIFFTAG_ZIPQUALITY, level) &&
             lib->TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    else if (ok)
        ok = lib->TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (ok && m && !m->icc.empty())
        ok = lib->TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(m->icc.size()), m->icc.data());
    if (ok && m && !m->xmp.empty())
        ok = lib->TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(m->xmp.size()), m->xmp.data());
    return ok;
}

}  // namespace

void tifffile_readinit(pm_file* file, image_header* headerP) {
    const char* name = file->name.c_str();
    TiffState* s = newState(file, false);
    const tiff_api* lib = s->lib;
    attachInput(file, s);
    openTiff(s, "rm");
    if (!s->tif) fail(s, "cannot read the TIFF header");
    describe(s, name);

    std::uint32_t size = 0;
    void* data = nullptr;
    if (lib->TIFFGetField(s->tif, TIFFTAG_ICCPROFILE, &size, &data) && data)
        file->metadata.icc.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    if (lib->TIFFGetField(s->tif, TIFFTAG_XMLPACKET, &size, &data) && data)
        file->metadata.xmp.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    // The EXIF directory, as a block for the outputs that carry one; a
    // damaged one is left behind, as it does not stop the image being read.
    toff_t exifAt = 0;
    if (lib->TIFFGetField(s->tif, TIFFTAG_EXIFIFD, &exifAt) && exifAt)
        tiff_exifblock(s->fd, s->base, exifAt, &file->metadata.exif);

    image_header header;
    header.container = IMAGE_CONTAINER_TIFF;
    header.cols = s->cols;
    header.rows = s->rows;
    header.format = s->colour == 3 || s->palette ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
    header.maxval = s->maxval;
    header.hasAlpha = s->alpha;
    *headerP = header;
    file->rowsTotal = s->rows;
    file->rowNext = 0;
}

void tifffile_readrow(pm_file* file, const image_header*, pnm_pixel* row, pnm_sample* alpha) {
    TiffState* s = stateOf(file);
    const tiff_api* lib = s->lib;
    if (s->next >= s->rows)
        pm_error("%s: there is no row %d: the image has %d", file->name.c_str(), s->next + 1, s->rows);
    const unsigned char* line = s->line;
    if (s->tiled) {
        readTiledRow(s, s->next);
    } else if (s->wholeStrips) {
        const long index = static_cast<long>(static_cast<std::uint32_t>(s->next) / s->rowsPerStrip);
        if (index != s->stripHeld) {
            s->stripHeld = -1;
            const std::uint32_t first = static_cast<std::uint32_t>(index) * s->rowsPerStrip;
            const std::uint32_t count =
                std::min<std::uint32_t>(s->rowsPerStrip, static_cast<std::uint32_t>(s->rows) - first);
            const tmsize_t want = static_cast<tmsize_t>(count * s->lineBytes);
            if (lib->TIFFReadEncodedStrip(s->tif, static_cast<std::uint32_t>(index), s->strip, want) != want)
                pm_error("%s: %s in row %d of %d", file->name.c_str(),
                         s->message[0] ? s->message : "the strip holds too few rows", s->next + 1, s->rows);
            s->stripHeld = index;
        }
        line = s->strip + (static_cast<std::uint32_t>(s->next) % s->rowsPerStrip) * s->lineBytes;
    } else if (lib->TIFFReadScanline(s->tif, s->line, static_cast<std::uint32_t>(s->next), 0) < 0) {
        pm_error("%s: %s in row %d of %d", file->name.c_str(), s->message[0] ? s->message : "cannot read the row",
                 s->next + 1, s->rows);
    }
    if (s->bits == 16) {
        decodeRow(s, reinterpret_cast<const std::uint16_t*>(line), row, alpha);
    } else if (s->bits == 8) {
        decodeRow(s, line, row, alpha);
    } else {
        unpackBits(line, s->bits, s->unpackedCount, s->unpacked);
        decodeRow(s, s->unpacked, row, alpha);
    }
    ++s->next;
    file->rowNext = s->next;
}

void tifffile_readend(pm_file*) {}

void tifffile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    const char* name = file->name.c_str();
    if (header->maxval != 255 && header->maxval != 65535)
        pm_error("%s: a TIFF image is written at maxval 255 or 65535, not %u", name, header->maxval);
    if (header->cols < 1 || header->rows < 1)
        pm_error("%s: a TIFF image cannot be %d x %d pixels", name, header->cols, header->rows);
    const int level = options ? options->pngCompression : 6;
    if (level < 0 || level > 9) pm_error("%s: the Deflate level %d is out of range; it must be 0 to 9", name, level);
    // The link to the directory is written last, back at the start.
    struct stat st;
    const int flags = ::fcntl(file->fd, F_GETFL);
    if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_APPEND))
        pm_error(
            "%s: a TIFF output must be a file that can be written anywhere, not a pipe or an appending "
            "redirection: name the output file",
            name);

    TiffState* s = newState(file, true);
    s->cols = header->cols;
    s->rows = header->rows;
    s->colour = pnm_formattype(header->format) == PNM_TYPE_PPM ? 3 : 1;
    s->alpha = header->hasAlpha;
    s->spp = s->colour + (s->alpha ? 1 : 0);
    s->bits = header->maxval == 65535 ? 16 : 8;
    std::size_t lineBytes;
    if (!checked_mul(static_cast<std::size_t>(s->cols), static_cast<std::size_t>(s->spp * s->bits / 8), &lineBytes))
        pm_error("%s: a TIFF row of %d pixels is too large", name, s->cols);
    s->lineBytes = lineBytes;
    const std::uint64_t imageBytes = static_cast<std::uint64_t>(lineBytes) * static_cast<std::uint64_t>(s->rows);
    const std::size_t perStrip = lineBytes >= STRIP_TARGET ? 1 : STRIP_TARGET / lineBytes;
    const std::uint32_t rowsPerStrip = perStrip > static_cast<std::size_t>(s->rows)
                                           ? static_cast<std::uint32_t>(s->rows)
                                           : static_cast<std::uint32_t>(perStrip);

    // Everything already buffered goes out first, so that the stream's
    // byte count starts at the image's first byte.
    stream_flush(file);
    const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) pm_error("%s: cannot find the output's position: %s", name, std::strerror(errno));
    s->base = static_cast<std::uint64_t>(at);
    openTiff(s, imageBytes > CLASSIC_TIFF_MAX ? "w8" : "w");
    if (!s->tif) fail(s, "cannot start the TIFF image");
    if (!setFields(s, header, level, options ? options->metadata : nullptr, rowsPerStrip))
        fail(s, "cannot set the TIFF image's fields");
    s->rowsPerStrip = rowsPerStrip;
    s->strip = static_cast<unsigned char*>(pm_allocrow(lineBytes * rowsPerStrip, 1));
}

void tifffile_writerow(pm_file* file, const image_header*, const pnm_pixel* row, const pnm_sample* alpha) {
    TiffState* s = stateOf(file);
    const tiff_api* lib = s->lib;
    const int spp = s->spp;
    if (s->next >= s->rows) pm_error("%s: more rows written than the TIFF image has", file->name.c_str());
    const std::uint32_t within = static_cast<std::uint32_t>(s->next) % s->rowsPerStrip;
    unsigned char* line = s->strip + within * s->lineBytes;
    if (s->bits == 16) {
        std::uint16_t* out = reinterpret_cast<std::uint16_t*>(line);
        for (int i = 0; i < s->cols; ++i, out += spp) {
            out[0] = static_cast<std::uint16_t>(row[i].r);
            if (s->colour == 3) {
                out[1] = static_cast<std::uint16_t>(row[i].g);
                out[2] = static_cast<std::uint16_t>(row[i].b);
            }
            if (s->alpha) out[s->colour] = static_cast<std::uint16_t>(alpha[i]);
        }
    } else {
        unsigned char* out = line;
        for (int i = 0; i < s->cols; ++i, out += spp) {
            out[0] = static_cast<unsigned char>(row[i].r);
            if (s->colour == 3) {
                out[1] = static_cast<unsigned char>(row[i].g);
                out[2] = static_cast<unsigned char>(row[i].b);
            }
            if (s->alpha) out[s->colour] = static_cast<unsigned char>(alpha[i]);
        }
    }
    ++s->next;
    // A strip is compressed and written whole once its last row is there.
    if (within + 1 == s->rowsPerStrip || s->next == s->rows) {
        const tmsize_t size = static_cast<tmsize_t>((within + 1) * s->lineBytes);
        if (lib->TIFFWriteEncodedStrip(s->tif, static_cast<std::uint32_t>(s->next - 1) / s->rowsPerStrip, s->strip,
                                       size) != size)
            fail(s, "cannot write the TIFF strip");
    }
}

void tifffile_writeend(pm_file* file) {
    TiffState* s = stateOf(file);
    const tiff_api* lib = s->lib;
    const char* name = file->name.c_str();
    if (s->next != s->rows) pm_error("%s: the TIFF image ends after %d of its %d rows", name, s->next, s->rows);
    if (!lib->TIFFWriteDirectory(s->tif)) fail(s, "cannot write the TIFF directory");
    lib->TIFFCleanup(s->tif);
    s->tif = nullptr;
    stream_flush(file);
    for (const TiffState::Patch& p : s->patches) {
        std::size_t done = 0;
        while (done < p.bytes.size()) {
            const ssize_t n = ::pwrite(file->fd, p.bytes.data() + done, p.bytes.size() - done,
                                       static_cast<off_t>(s->base + p.at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) pm_error("%s: cannot write the TIFF directory's link: %s", name, std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }
    // The stream's own position is at the end already: pwrite moved nothing.
}

void tifffile_release(pm_file* file) {
    TiffState* s = stateOf(file);
    const tiff_api* lib = s->lib;
    if (!s) return;
    if (s->tif) lib->TIFFCleanup(s->tif);
    if (s->ownFd) ::close(s->fd);
    if (s->line) pm_freerow(s->line);
    if (s->unpacked) pm_freerow(s->unpacked);
    if (s->tiles) pm_freerow(s->tiles);
    if (s->strip) pm_freerow(s->strip);
    delete s;
    file->codec = nullptr;
}
