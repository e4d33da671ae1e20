// overlay.cpp: reading an image whole into compact sample planes, and
// converting a plane to another maxval and type in place.
//
// A row is read through the library's row buffers, which grow with the data
// that arrives, and packed into the plane only once it has arrived; the plane
// itself grows by doubling (up to the size the header claims), so a header
// that claims more than the file holds costs nothing for what is not there.
// Large blocks are grown by the allocator remapping pages, not copying them.
#include "overlay.h"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmyk.h"
#include "compositor.h"

namespace {

// a * b, or pm_error when it does not fit a size_t.
std::size_t sizeProduct(std::size_t a, std::size_t b) {
    std::size_t product;
    if (__builtin_mul_overflow(a, b, &product)) pm_error("out of memory: an image of %zu x %zu bytes", a, b);
    return product;
}

// a * b, or the largest size_t when it does not fit: a bound, not a size.
std::size_t saturatingProduct(std::size_t a, std::size_t b) {
    std::size_t product;
    return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

// Sets the plane's layout for an image; the plane holds no samples yet.
void setLayout(SamplePlane* plane, int cols, int rows, int channels, pnm_sample maxval, int format) {
    plane->cols = cols;
    plane->rows = rows;
    plane->channels = channels;
    plane->sampleBytes = plane_samplebytes(maxval);
    plane->maxval = maxval;
    plane->format = format;
    plane->rowBytes =
        sizeProduct(static_cast<std::size_t>(cols), static_cast<std::size_t>(channels * plane->sampleBytes));
}

// Planes are mapped in whole huge pages, with transparent huge pages
// advised: an overlay then costs a page fault every 2 MB rather than every
// 4 KB, which is most of the time it takes to hold it, and on a virtual
// machine every pass over it is faster too.
constexpr std::size_t HUGE_PAGE_SIZE = 2 << 20;

// Planes of at least this many bytes are mapped; a smaller one is not worth
// a huge page of its own.
constexpr std::size_t MAPPED_PLANE_SIZE = 256 << 10;

// A mapping of whole huge pages enlarged to capacity bytes, its first kept
// bytes kept: in place where the addresses after it are free; else copied
// into a fresh mapping, which the kernel starts on a huge page boundary
// (pages moved by mremap come out slower to use than fresh huge pages, and
// doubling copies no more than the plane's final size in all); else, where
// an address-space limit leaves no room for the old and the new side by
// side, moved wherever the kernel puts it, which counts only the added pages.
// MAP_FAILED if none can.
void* growMapping(void* old, std::size_t oldSize, std::size_t capacity, std::size_t kept) {
    void* grown = ::mremap(old, oldSize, capacity, 0);
    if (grown != MAP_FAILED) return grown;
    grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED) {
        ::madvise(grown, capacity, MADV_HUGEPAGE);
        std::memcpy(grown, old, kept);
        ::munmap(old, oldSize);
        return grown;
    }
    return ::mremap(old, oldSize, capacity, MREMAP_MAYMOVE);
}

// Moves or enlarges the plane's memory to capacity bytes, keeping its first
// kept bytes.
void resize(SamplePlane* plane, std::size_t capacity, std::size_t kept) {
    if (capacity < MAPPED_PLANE_SIZE && !plane->mapped) {
        void* grown = std::realloc(plane->bytes, capacity);
        if (!grown) pm_error("out of memory");
        plane->bytes = static_cast<unsigned char*>(grown);
    } else {
        // Whole huge pages: the kernel aligns only such a mapping to them.
        if (capacity % HUGE_PAGE_SIZE != 0 && capacity <= SIZE_MAX - HUGE_PAGE_SIZE)
            capacity += HUGE_PAGE_SIZE - capacity % HUGE_PAGE_SIZE;
        void* grown;
        if (plane->mapped) {
            grown = growMapping(plane->bytes, plane->capacity, capacity, kept);
        } else {
            grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown != MAP_FAILED) {
                if (kept > 0) std::memcpy(grown, plane->bytes, kept);
                std::free(plane->bytes);
            }
        }
        if (grown == MAP_FAILED) pm_error("out of memory");
        // Only advice: where huge pages are not to be had, ordinary ones serve.
        ::madvise(grown, capacity, MADV_HUGEPAGE);
        plane->bytes = static_cast<unsigned char*>(grown);
        plane->mapped = true;
    }
    plane->capacity = capacity;
}

// Room for needed bytes in a plane that will hold at most limit, of which
// the first kept are in use: twice what it holds, or limit when that is
// smaller, or needed when that is larger.
void reserve(SamplePlane* plane, std::size_t needed, std::size_t limit, std::size_t kept) {
    if (needed <= plane->capacity) return;
    std::size_t capacity = plane->capacity > limit / 2 ? limit : 2 * plane->capacity;
    if (capacity < needed) capacity = needed;
    resize(plane, capacity, kept);
}

// Pixels to samples: a grey pixel's one value stands in all three of its
// samples, so the first one is kept.
template <typename Sample>
void packPixels(const pnm_pixel* __restrict__ pixels, std::size_t count, int channels, unsigned char* bytes) {
    // Restricted: bytes alias anything, and the loops would reload every
    // pixel after each store.
    Sample* __restrict__ out = reinterpret_cast<Sample*>(bytes);
    if (channels == 1) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Sample>(pixels[i].r);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[3 * i] = static_cast<Sample>(pixels[i].r);
        out[3 * i + 1] = static_cast<Sample>(pixels[i].g);
        out[3 * i + 2] = static_cast<Sample>(pixels[i].b);
    }
}

template <typename Sample>
void unpackPixels(const unsigned char* bytes, std::size_t count, int channels, pnm_pixel* pixels) {
    const Sample* in = reinterpret_cast<const Sample*>(bytes);
    if (channels == 1) {
        for (std::size_t i = 0; i < count; ++i) pixels[i] = {in[i], in[i], in[i]};
        return;
    }
    for (std::size_t i = 0; i < count; ++i) pixels[i] = {in[3 * i], in[3 * i + 1], in[3 * i + 2]};
}

// Pixels first to first + count - 1 of the plane, as its layout packs them.
void pack(SamplePlane* plane, std::size_t first, const pnm_pixel* pixels, std::size_t count) {
    const std::size_t pixelBytes = static_cast<std::size_t>(plane->channels * plane->sampleBytes);
    unsigned char* bytes = plane->bytes + first * pixelBytes;
    if (plane->sampleBytes == 1)
        packPixels<std::uint8_t>(pixels, count, plane->channels, bytes);
    else
        packPixels<std::uint16_t>(pixels, count, plane->channels, bytes);
}

void unpack(const SamplePlane* plane, std::size_t first, pnm_pixel* pixels, std::size_t count) {
    const std::size_t pixelBytes = static_cast<std::size_t>(plane->channels * plane->sampleBytes);
    const unsigned char* bytes = plane->bytes + first * pixelBytes;
    if (plane->sampleBytes == 1)
        unpackPixels<std::uint8_t>(bytes, count, plane->channels, pixels);
    else
        unpackPixels<std::uint16_t>(bytes, count, plane->channels, pixels);
}

// Alpha samples as grey pixels would be packed, without the pixels.
void packAlpha(SamplePlane* plane, std::size_t first, const pnm_sample* samples, std::size_t count) {
    if (plane->sampleBytes == 1) {
        std::uint8_t* out = plane->bytes + first;
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(samples[i]);
    } else {
        std::uint16_t* out = reinterpret_cast<std::uint16_t*>(plane->bytes) + first;
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(samples[i]);
    }
}

// Raw graymap and pixmap rows hold their samples as a plane does, one or two
// bytes each, so they are read straight into the plane; two-byte samples
// then only change from the file's order, most significant byte first, to
// the host's.
bool storedAsPlane(const image_header* header) {
    return header->container == IMAGE_CONTAINER_PNM && pnm_formatisraw(header->format) &&
           pnm_formattype(header->format) != PNM_TYPE_PBM;
}

void toHostOrder(unsigned char* bytes, std::size_t samples) {
    if constexpr (std::endian::native == std::endian::big) return;
    // Planes hold two-byte samples as std::uint16_t, and are aligned for it.
    std::uint16_t* __restrict__ values = reinterpret_cast<std::uint16_t*>(bytes);
    for (std::size_t i = 0; i < samples; ++i) values[i] = static_cast<std::uint16_t>(values[i] << 8 | values[i] >> 8);
}

constexpr std::size_t CHUNK_BYTES = 1 << 20;

// The first row goes through a buffer that grows as its bytes arrive: a
// header may claim rows wider than the file. After that the plane doubles,
// never reserving more than has been read, and each doubling is filled by
// one read, straight from the kernel.
void readRawRows(pm_file* file, const image_header* header, int stored, std::size_t limit, SamplePlane* pixels) {
    if (stored == 0) return;
    const std::size_t rowBytes = pixels->rowBytes;
    const std::size_t rowSamples = rowBytes / static_cast<std::size_t>(pixels->sampleBytes);
    {
        pnm_bytebuffer first = {};
        std::unique_ptr<pnm_bytebuffer, ByteBufferReleaser> held(&first);
        pnm_readrawrowbuffer(file, &first, header->cols, header->maxval, header->format);
        reserve(pixels, rowBytes, limit, 0);
        std::memcpy(pixels->bytes, first.bytes, rowBytes);
    }
    if (pixels->sampleBytes == 2) toHostOrder(pixels->bytes, rowSamples);
    // Two-byte samples are put in host order while the rows just read are
    // still in cache: a read of about a megabyte at a time.
    const int chunkRows = rowBytes >= CHUNK_BYTES ? 1 : static_cast<int>(CHUNK_BYTES / rowBytes);
    for (int done = 1; done < stored;) {
        int more = done < stored - done ? done : stored - done;
        if (pixels->sampleBytes == 2 && more > chunkRows) more = chunkRows;
        const std::size_t kept = static_cast<std::size_t>(done) * rowBytes;
        reserve(pixels, sizeProduct(static_cast<std::size_t>(done + more), rowBytes), limit, kept);
        pnm_readrawrows(file, pixels->bytes + kept, header->cols, more, header->maxval, header->format);
        if (pixels->sampleBytes == 2) toHostOrder(pixels->bytes + kept, static_cast<std::size_t>(more) * rowSamples);
        done += more;
    }
}

// Reads every row of an image whose header has been read into pixels and,
// when alpha is not null, its alpha samples into alpha; both planes' layouts
// are set. A row's samples are packed only once the row has arrived.
void readRows(pm_file* file, const image_header* header, SamplePlane* pixels, SamplePlane* alpha,
              CmykColours* cmyk) {
    // An image without columns has no raster.
    const int stored = header->cols == 0 ? 0 : header->rows;
    const std::size_t cols = static_cast<std::size_t>(header->cols);
    const std::size_t pixelLimit = saturatingProduct(static_cast<std::size_t>(stored), pixels->rowBytes);
    if (cmyk) {
        // The decoder holds each row before it is given: the rows exist.
        std::unique_ptr<unsigned char, RowDeleter> inks(static_cast<unsigned char*>(pm_allocrow(cols, 4)));
        std::unique_ptr<pnm_pixel, RowDeleter> row(static_cast<pnm_pixel*>(pm_allocrow(cols, sizeof(pnm_pixel))));
        for (int r = 0; r < stored; ++r) {
            image_readcmykrow(file, header, inks.get());
            cmyk_rowtorgb(cmyk, inks.get(), row.get(), header->cols);
            const std::size_t done = static_cast<std::size_t>(r);
            reserve(pixels, sizeProduct(done + 1, pixels->rowBytes), pixelLimit, done * pixels->rowBytes);
            pack(pixels, done * cols, row.get(), cols);
        }
        return;
    }
    if (storedAsPlane(header)) {
        readRawRows(file, header, stored, pixelLimit, pixels);
        return;
    }
    const std::size_t alphaLimit = alpha ? saturatingProduct(static_cast<std::size_t>(stored), alpha->rowBytes) : 0;
    pnm_rowbuffer row = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> rowHeld(&row);
    image_alphabuffer rowAlpha = {};
    std::unique_ptr<image_alphabuffer, AlphaBufferReleaser> rowAlphaHeld(&rowAlpha);
    for (int r = 0; r < stored; ++r) {
        image_readrowbuffer(file, header, &row, alpha ? &rowAlpha : nullptr);
        // The rows read so far are in memory, so their size fits.
        const std::size_t done = static_cast<std::size_t>(r);
        reserve(pixels, sizeProduct(done + 1, pixels->rowBytes), pixelLimit, done * pixels->rowBytes);
        pack(pixels, done * cols, row.pixels, cols);
        if (alpha) {
            reserve(alpha, sizeProduct(done + 1, alpha->rowBytes), alphaLimit, done * alpha->rowBytes);
            packAlpha(alpha, done * cols, rowAlpha.samples, cols);
        }
    }
}

// Pixels converted at a time: their unpacked form fits on the stack.
constexpr std::size_t CONVERT_CHUNK = 256;

}  // namespace

void plane_readimage(pm_file* file, image_header* headerP, SamplePlane* pixels, SamplePlane* alpha,
                     bool cmykProfile) {
    image_header header;
    image_readinit(file, &header);
    setLayout(pixels, header.cols, header.rows, plane_channels(header.format), header.maxval, header.format);
    const bool keepAlpha = header.hasAlpha && alpha;
    if (keepAlpha) setLayout(alpha, header.cols, header.rows, 1, header.maxval, PNM_FORMAT_PGM_RAW);
    CmykColours cmyk;
    std::unique_ptr<CmykColours, CmykColoursReleaser> cmykHeld(&cmyk);
    if (header.cmyk) cmyk_open(image_metadataof(file), pm_filename(file), cmykProfile, &cmyk);
    readRows(file, &header, pixels, keepAlpha ? alpha : nullptr, header.cmyk ? &cmyk : nullptr);
    image_readend(file, &header);
    *headerP = header;
}

void plane_readgrey(pm_file* file, image_header* headerP, SamplePlane* samples) {
    image_header header;
    image_readinit(file, &header);
    image_requiregrey(file, &header);
    setLayout(samples, header.cols, header.rows, 1, header.maxval, header.format);
    // The alpha plane, if any, is not wanted: the reader skips it.
    readRows(file, &header, samples, nullptr, nullptr);
    image_readend(file, &header);
    *headerP = header;
}

void plane_convert(SamplePlane* plane, pnm_sample maxval, int format) {
    if (pnm_formattype(format) < pnm_formattype(plane->format))
        pm_error("cannot convert an image to a format of a smaller type");
    const int channels = plane_channels(format);
    // A change of type alone changes no sample: the plane only widens.
    if (maxval == plane->maxval && channels == plane->channels) {
        plane->format = format;
        return;
    }
    const SamplePlane from = *plane;
    setLayout(plane, from.cols, from.rows, channels, maxval, format);
    const std::size_t count = from.cols == 0 ? 0 : sizeProduct(static_cast<std::size_t>(from.cols),
                                                               static_cast<std::size_t>(from.rows));
    const std::size_t total = from.cols == 0 ? 0 : sizeProduct(static_cast<std::size_t>(from.rows), plane->rowBytes);
    const bool widens = plane->rowBytes >= from.rowBytes;
    if (widens) reserve(plane, total, total, from.cols == 0 ? 0 : from.rowBytes * static_cast<std::size_t>(from.rows));
    SamplePlane source = from;
    source.bytes = plane->bytes;
    // Where a pixel takes at least as many bytes after as before, its new
    // place begins at or after its old one, so converting from the last
    // pixel back writes only bytes already read; where it takes fewer, its
    // new place ends at or before its old one, and converting from the first
    // pixel on does the same.
    pnm_pixel chunk[CONVERT_CHUNK];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = count - done < CONVERT_CHUNK ? count - done : CONVERT_CHUNK;
        const std::size_t first = widens ? count - done - n : done;
        unpack(&source, first, chunk, n);
        pnm_promoteformatrow(chunk, static_cast<int>(n), from.maxval, from.format, maxval, format);
        pack(plane, first, chunk, n);
        done += n;
    }
}

void plane_frompixels(pnm_pixel* const* pixels, int cols, int rows, pnm_sample maxval, int format,
                      SamplePlane* plane) {
    setLayout(plane, cols, rows, plane_channels(format), maxval, format);
    const std::size_t stored = cols == 0 ? 0 : static_cast<std::size_t>(rows);
    reserve(plane, sizeProduct(stored, plane->rowBytes), sizeProduct(stored, plane->rowBytes), 0);
    const std::size_t width = static_cast<std::size_t>(cols);
    for (std::size_t r = 0; r < stored; ++r) pack(plane, r * width, pixels[r], width);
}

void plane_fromsamples(pnm_sample* const* samples, int cols, int rows, pnm_sample maxval, SamplePlane* plane) {
    setLayout(plane, cols, rows, 1, maxval, PNM_FORMAT_PGM_RAW);
    const std::size_t stored = cols == 0 ? 0 : static_cast<std::size_t>(rows);
    reserve(plane, sizeProduct(stored, plane->rowBytes), sizeProduct(stored, plane->rowBytes), 0);
    const std::size_t width = static_cast<std::size_t>(cols);
    for (std::size_t r = 0; r < stored; ++r) packAlpha(plane, r * width, samples[r], width);
}

void plane_allocate(SamplePlane* plane, int cols, int rows, int channels, pnm_sample maxval, int format) {
    setLayout(plane, cols, rows, channels, maxval, format);
    const std::size_t total = cols == 0 ? 0 : sizeProduct(static_cast<std::size_t>(rows), plane->rowBytes);
    reserve(plane, total, total, 0);
}

void plane_copy(const SamplePlane* from, SamplePlane* to) {
    const std::size_t total =
        from->cols == 0 ? 0 : sizeProduct(static_cast<std::size_t>(from->rows), from->rowBytes);
    // What *to holds is not kept: a new plane's memory need not be copied.
    reserve(to, total, total, 0);
    if (total > 0) std::memcpy(to->bytes, from->bytes, total);
    unsigned char* const bytes = to->bytes;
    const std::size_t capacity = to->capacity;
    const bool mapped = to->mapped;
    *to = *from;
    to->bytes = bytes;
    to->capacity = capacity;
    to->mapped = mapped;
}

void plane_free(SamplePlane* plane) {
    if (plane->mapped)
        ::munmap(plane->bytes, plane->capacity);
    else
        std::free(plane->bytes);
    *plane = {};
}
