// webp_tiff_io.h: WebP and TIFF files made and taken apart with libwebp and
// libtiff themselves, for the tests of those containers: the fixtures the
// tool reads and the decoders its outputs are checked with.
#ifndef INLAYER_TESTS_WEBP_TIFF_IO_H
#define INLAYER_TESTS_WEBP_TIFF_IO_H

#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_runner.h"

// --- TIFF -----------------------------------------------------------------

// How a TIFF fixture is laid out. Samples are given as stored, spp a pixel.
struct TiffLayout {
    int photometric = PHOTOMETRIC_MINISBLACK;
    // writeTiff packs 16-bit and 8-bit samples whole and shifts anything smaller into a byte, so a
    // depth below 8 must divide 8: 1, 2 or 4.
    int bits = 8;
    int spp = 1;
    // Setting a kind needs spp above the number of colour samples, which writeTiff takes as 3 for
    // RGB and 1 for everything else. Extra samples after the first are written as unspecified.
    int extra = -1;  // the first extra sample's kind (EXTRASAMPLE_*), -1: none
    int compression = COMPRESSION_NONE;
    bool tiled = false;
    bool bigTiff = false;
    // Read for strip files alone; a tiled file ignores it.
    int rowsPerStrip = 2;
    std::vector<std::uint16_t> colourMap;  // palette: 3 << bits entries, red then green then blue
    std::string icc;
    std::string xmp;
    // The inversion goes by the page's index from 0, so pages 1, 3 and so on are inverted while
    // page 2 repeats page 0 unchanged.
    int pages = 1;  // further pages repeat the first with its samples inverted
};

// The layout of the given kind, in strips of two rows or tiles of 16 x 16.
inline TiffLayout tiffLayout(int photometric, int bits, int spp, int extra, int compression, bool tiled = false) {
    // Fields without a parameter keep their defaults (classic TIFF, one page, no colour map or
    // metadata); a caller needing others sets them on the returned layout.
    TiffLayout l;
    l.photometric = photometric;
    l.bits = bits;
    l.spp = spp;
    l.extra = extra;
    l.compression = compression;
    l.tiled = tiled;
    return l;
}

// Writes a TIFF of cols x rows with libtiff; samples hold cols * rows * spp
// values as stored.
inline void writeTiff(const std::string& path, const TiffLayout& l, int cols, int rows,
                      const std::vector<unsigned>& samples) {
    // Mode "w8" makes libtiff write a BigTIFF with 64-bit offsets, "w" a classic file.
    TIFF* tif = TIFFOpen(path.c_str(), l.bigTiff ? "w8" : "w");
    if (!tif) throw std::runtime_error("TIFFOpen failed");
    // TIFFWriteDirectory leaves an empty directory behind, so each turn of the loop has to set
    // every tag again.
    for (int page = 0; page < l.pages; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, cols);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The compression goes in before the JPEG settings, because libtiff knows those tags only
        // once the JPEG codec is chosen.
        TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
        if (l.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        // libtiff takes RGB rows and converts them to YCbCr for the JPEG codec.
        if (l.compression == COMPRESSION_JPEG && l.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (l.extra >= 0) {
            // One entry for each sample beyond the colours: RGB with spp 5 gives two, the first
            // taking l.extra and the second left unspecified.
            std::vector<std::uint16_t> kinds(
                static_cast<std::size_t>(l.spp - (l.photometric == PHOTOMETRIC_RGB ? 3 : 1)), EXTRASAMPLE_UNSPECIFIED);
            kinds[0] = static_cast<std::uint16_t>(l.extra);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(kinds.size()), kinds.data());
        }
        if (!l.colourMap.empty()) {
            // libtiff takes the three channels as separate pointers and reads 1 << bits entries
            // from each. For 4 bits the map holds 48 entries, so n is 16 and the channels start at
            // 0, 16 and 32.
            const std::size_t n = l.colourMap.size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, l.colourMap.data(), l.colourMap.data() + n, l.colourMap.data() + 2 * n);
        }
        if (!l.icc.empty())
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(l.icc.size()), l.icc.data());
        if (!l.xmp.empty())
            TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(l.xmp.size()), l.xmp.data());
        // The inversion on odd pages subtracts from this: at 8 bits a stored 40 becomes 255 - 40 =
        // 215.
        const int maxval = (1 << l.bits) - 1;
        // Rounded up to whole bytes: 10 one-bit samples make (10 + 7) / 8 = 2 bytes. The lines
        // start zeroed because small samples are ORed in, and the whole page is packed first so
        // that tiles can be cut across rows.
        const std::size_t lineBytes = (static_cast<std::size_t>(cols) * l.spp * l.bits + 7) / 8;
        std::vector<std::vector<unsigned char>> lines(static_cast<std::size_t>(rows),
                                                      std::vector<unsigned char>(lineBytes, 0));
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < cols * l.spp; ++k) {
                unsigned v = samples[static_cast<std::size_t>(r) * cols * l.spp + k];
                if (page % 2 == 1) v = static_cast<unsigned>(maxval) - v;
                unsigned char* line = lines[static_cast<std::size_t>(r)].data();
                if (l.bits == 16) {
                    // Host byte order is what libtiff expects in its buffers for 16-bit samples.
                    reinterpret_cast<std::uint16_t*>(line)[k] = static_cast<std::uint16_t>(v);
                } else if (l.bits == 8) {
                    line[k] = static_cast<unsigned char>(v);
                } else {
                    // The first sample goes into the highest bits. At 4 bits, sample 2 starts at
                    // bit 8 and is shifted by 4 into the high half of byte 1; sample 3 starts at
                    // bit 12 and is shifted by 0 into the low half.
                    const std::size_t bit = static_cast<std::size_t>(k) * l.bits;
                    line[bit / 8] |= static_cast<unsigned char>(v << (8 - l.bits - bit % 8));
                }
            }
        if (l.tiled) {
            // TIFF wants tile sides in multiples of 16. It also means a tile row, and the offset
            // of each tile in its line, is a whole number of bytes even at 1 bit a sample.
            const int tw = 16, tl = 16;
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, tl);
            const std::size_t tileRow = static_cast<std::size_t>(tw) * l.spp * l.bits / 8;
            std::vector<unsigned char> tile(tileRow * tl);
            for (int y = 0; y < rows; y += tl)
                for (int x = 0; x < cols; x += tw) {
                    // Tiles at the right and bottom edges are filled only in part; clearing keeps
                    // the previous tile's bytes out of their padding.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int r = 0; r < tl && y + r < rows; ++r) {
                        const std::size_t from = static_cast<std::size_t>(x) * l.spp * l.bits / 8;
                        // Cuts the copy at the end of the line: with 20 grey pixels of 8 bits, the
                        // tile at x = 16 has from = 16 and takes min(16, 4) = 4 bytes.
                        const std::size_t n = std::min(tileRow, lineBytes - from);
                        std::copy_n(lines[static_cast<std::size_t>(y + r)].data() + from, n, tile.data() + r * tileRow);
                    }
                    if (TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                      0) < 0)
                        throw std::runtime_error("TIFFWriteTile failed");
                }
        } else {
            // Has to be set before the first scanline, when libtiff fixes the strip layout. Rows
            // then go in order, as compressed strips require.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
            for (int r = 0; r < rows; ++r)
                if (TIFFWriteScanline(tif, lines[static_cast<std::size_t>(r)].data(), static_cast<std::uint32_t>(r),
                                      0) < 0)
                    throw std::runtime_error("TIFFWriteScanline failed");
        }
        // Finishes this page and opens a fresh directory for the next one.
        if (!TIFFWriteDirectory(tif)) throw std::runtime_error("TIFFWriteDirectory failed");
    }
    TIFFClose(tif);
}

// A TIFF as libtiff decodes it: its fields and its samples as stored (JPEG
// converted to RGB by libtiff), spp a pixel.
struct TiffDecoded {
    // The samples and fields come from the first page, while pages counts them all. A predictor of
    // 1 means none.
    int cols = 0, rows = 0, bits = 0, spp = 0, photometric = 0, compression = 0, predictor = 1;
    std::vector<std::uint16_t> extra;
    std::vector<unsigned> samples;
    std::string icc, xmp;
    int pages = 0;
};

// Expects a fresh d: samples are appended, and extra, icc and xmp are assigned only when the file
// has them. When a strip or tile cannot be read it returns false with the fields already filled
// but no samples added.
inline bool decodeTiff(const std::string& path, TiffDecoded* d) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    // TIFFGetField writes through untyped arguments, so each variable must have the exact width
    // libtiff uses for its tag: 32 bits for the dimensions, 16 for the others.
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1, spp = 1, photometric = 0, compression = 1, predictor = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The Defaulted variant supplies the standard's value when the tag is absent from the file.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    // Must come before the line and tile sizes are asked for, since they depend on the colour
    // mode. The photometric reported is RGB, to agree with the samples handed back.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    // The array belongs to libtiff and goes away with the handle, so it is copied here, as the
    // profile and XMP bytes are below.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra)) d->extra.assign(extra, extra + extraCount);
    std::uint32_t n = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &data)) d->icc.assign(static_cast<char*>(data), n);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &n, &data)) d->xmp.assign(static_cast<char*>(data), n);
    d->cols = static_cast<int>(w);
    d->rows = static_cast<int>(h);
    d->bits = bits;
    d->spp = spp;
    d->photometric = photometric;
    d->compression = compression;
    d->predictor = predictor;
    const std::size_t lineBytes = static_cast<std::size_t>(TIFFScanlineSize(tif));
    std::vector<unsigned char> image(lineBytes * h);
    bool ok = true;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        const std::size_t tileRow = static_cast<std::size_t>(TIFFTileRowSize(tif));
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
        for (std::uint32_t y = 0; y < h && ok; y += tl)
            for (std::uint32_t x = 0; x < w && ok; x += tw) {
                // A failed read clears ok, which ends both tile loops and skips the unpacking
                // below.
                ok = TIFFReadTile(tif, tile.data(), x, y, 0, 0) >= 0;
                const std::size_t from = static_cast<std::size_t>(x) * spp * bits / 8;
                // Drops the tile's padding, the reverse of the cut in writeTiff: rows past h are
                // skipped, and the width is limited to what remains of the line.
                for (std::uint32_t r = 0; r < tl && y + r < h; ++r)
                    std::copy_n(tile.data() + r * tileRow, std::min(tileRow, lineBytes - from),
                                image.data() + (y + r) * lineBytes + from);
            }
    } else {
        for (std::uint32_t r = 0; r < h && ok; ++r) ok = TIFFReadScanline(tif, image.data() + r * lineBytes, r, 0) >= 0;
    }
    for (std::uint32_t r = 0; r < h && ok; ++r)
        for (std::uint32_t k = 0; k < w * spp; ++k) {
            const unsigned char* line = image.data() + r * lineBytes;
            // Takes samples of 16 bits in host order, as libtiff returns them, or of one byte
            // each.
            d->samples.push_back(bits == 16 ? reinterpret_cast<const std::uint16_t*>(line)[k] : line[k]);
        }
    d->pages = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return ok;
}

// --- WebP -------------------------------------------------------------------

// Encodes cols x rows pixels (channels 3 or 4, 8 bits) with libwebp:
// lossless with every sample kept, or lossy at quality.
inline std::string encodeWebp(const std::vector<unsigned char>& pixels, int cols, int rows, int channels, bool lossless,
                              int quality = 90) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless ? 1 : 0;
    // Without exact, libwebp may change the colours under fully transparent pixels, and a lossless
    // file would not return every sample given.
    config.exact = lossless ? 1 : 0;
    if (!lossless) config.quality = static_cast<float>(quality);
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = cols;
    picture.height = rows;
    // Has to be set before the import, which converts the pixels to ARGB or to YUV according to
    // it. Lossless coding works from ARGB; YUV would already have lost colour detail.
    picture.use_argb = lossless ? 1 : 0;
    // Rows are taken as tightly packed, so the stride is just cols times the channels.
    if (channels == 4)
        WebPPictureImportRGBA(&picture, pixels.data(), cols * 4);
    else
        WebPPictureImportRGB(&picture, pixels.data(), cols * 3);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // WebPEncode hands its output to this function piece by piece, and custom_ptr tells it which
    // writer to grow.
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // The result is kept until the picture and the writer's buffer are released, so a failed
    // encode frees both before it throws.
    const bool ok = WebPEncode(&config, &picture) != 0;
    WebPPictureFree(&picture);
    std::string out(reinterpret_cast<char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) throw std::runtime_error("WebPEncode failed");
    return out;
}

// Decodes a WebP to RGBA with libwebp; empty when it cannot.
inline std::vector<unsigned char> decodeWebp(const std::string& bytes, int* cols, int* rows) {
    std::vector<unsigned char> out;
    std::uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), cols, rows);
    if (!rgba) return out;
    // The size is read from cols and rows only after a successful decode has set them: 80 x 50
    // gives 16000 bytes. The buffer is libwebp's own, hence the copy and WebPFree.
    out.assign(rgba, rgba + static_cast<std::size_t>(*cols) * *rows * 4);
    WebPFree(rgba);
    return out;
}

// A chunk of a WebP's container ("ICCP", "EXIF", "XMP "); empty when absent.
inline std::string webpChunk(const std::string& bytes, const char* fourcc) {
    // Only points at the string's bytes, which must stay in place until the demuxer is deleted.
    WebPData data = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return "";
    WebPChunkIterator it;
    std::string out;
    // Chunk numbers count from 1, so this asks for the first chunk of that name. The bytes
    // delivered are the payload without the chunk header, copied before the iterator is released.
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        out.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
    return out;
}

// A WebP with the given chunks added through libwebp's mux.
inline std::string withWebpChunks(const std::string& bytes, const std::string& icc, const std::string& exif,
                                  const std::string& xmp) {
    WebPData image = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    // The 1 makes the mux copy the image data instead of referring to the caller's string.
    WebPMux* mux = WebPMuxCreate(&image, 1);
    auto set = [&](const char* fourcc, const std::string& v) {
        // An empty value adds nothing and leaves a chunk already in the file alone; a value that
        // is given replaces one of the same name.
        if (v.empty()) return;
        WebPData d = {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
        WebPMuxSetChunk(mux, fourcc, &d, 1);
    };
    set("ICCP", icc);
    set("EXIF", exif);
    set("XMP ", xmp);
    WebPData out = {nullptr, 0};
    // Assembling allocates a new file in out, which is copied to the result before WebPDataClear
    // frees it.
    WebPMuxAssemble(mux, &out);
    std::string result(reinterpret_cast<const char*>(out.bytes), out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return result;
}

// Peak signal-to-noise ratio of b against a, both RGB(A) bytes (alpha, when
// stride is 4, left out).
inline double psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int stride) {
    // Compares over the length of a, so b must be at least as long.
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (stride == 4 && i % 4 == 3) continue;
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
        ++n;
    }
    // Equal inputs, and empty ones, give 99 instead of a division by zero. Otherwise, a difference
    // of 5 in every sample has a mean square of 25, and 10 * log10(65025 / 25) is about 34.2 dB.
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

#endif
