// png_io.h: PNG files built byte by byte for the tests (chunks with their
// CRCs, scanlines packed at any bit depth, Adam7 passes), independently of
// libpng, and whole images read and written in-process through image.h.
#ifndef INLAYER_TESTS_PNG_IO_H
#define INLAYER_TESTS_PNG_IO_H

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagelib/image.h"
#include "library_io.h"
#include "tool_runner.h"

// --- Bytes of a PNG file ------------------------------------------------------

const std::string PNG_SIGNATURE_BYTES("\x89PNG\r\n\x1a\n", 8);

inline std::string bigEndian32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// One chunk: length, name, data, CRC (crcDelta added to the right CRC to
// spoil it).
inline std::string pngChunk(const std::string& name, const std::string& data, std::uint32_t crcDelta = 0) {
    std::string body = name + data;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return bigEndian32(static_cast<std::uint32_t>(data.size())) + body +
           bigEndian32(static_cast<std::uint32_t>(crc) + crcDelta);
}

inline std::string pngIhdr(std::uint32_t width, std::uint32_t height, int depth, int colourType, int interlace = 0) {
    std::string d = bigEndian32(width) + bigEndian32(height);
    d += static_cast<char>(depth);
    d += static_cast<char>(colourType);
    d += '\0';  // compression
    d += '\0';  // filter method
    d += static_cast<char>(interlace);
    return pngChunk("IHDR", d);
}

inline std::string zlibOf(const std::string& raw, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

inline const std::string PNG_IEND = pngChunk("IEND", "");

// An image as a PNG stores it: samples as stored (palette indices for a
// palette image), `channels` a pixel, row by row.
struct PngPicture {
    int cols = 0;
    int rows = 0;
    int depth = 8;
    int colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    std::vector<unsigned> samples;
};

inline int channelsOf(int colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Scanlines (each with filter byte 0, "None") of the pixels at columns
// firstCol, firstCol + colStep, ... of the rows firstRow, firstRow + rowStep,
// ...: the whole image for (0, 1, 0, 1), one Adam7 pass otherwise.
inline std::string pngScanlines(const PngPicture& p, int firstRow, int rowStep, int firstCol, int colStep) {
    const int ch = channelsOf(p.colourType);
    std::string out;
    if (firstCol >= p.cols) return out;  // a pass without columns has no scanlines
    for (int r = firstRow; r < p.rows; r += rowStep) {
        out += '\0';
        unsigned acc = 0;
        int bits = 0;
        for (int c = firstCol; c < p.cols; c += colStep)
            for (int k = 0; k < ch; ++k) {
                const unsigned v = p.samples[(static_cast<std::size_t>(r) * p.cols + c) * ch + k];
                if (p.depth == 16) {
                    out += static_cast<char>(v >> 8);
                    out += static_cast<char>(v & 0xff);
                } else if (p.depth == 8) {
                    out += static_cast<char>(v);
                } else {
                    acc = acc << p.depth | v;
                    bits += p.depth;
                    if (bits == 8) {
                        out += static_cast<char>(acc);
                        acc = 0;
                        bits = 0;
                    }
                }
            }
        if (bits > 0) out += static_cast<char>(acc << (8 - bits));
    }
    return out;
}

// The raw (uncompressed) image data: plain, or the seven Adam7 passes.
inline std::string pngRawData(const PngPicture& p, bool interlaced) {
    if (!interlaced) return pngScanlines(p, 0, 1, 0, 1);
    static const int passes[7][4] = {{0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
                                     {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1}};
    std::string out;
    for (const auto& pass : passes) out += pngScanlines(p, pass[0], pass[1], pass[2], pass[3]);
    return out;
}

// A whole file: signature, IHDR, the extra chunks (PLTE, tRNS, ...), one
// IDAT, IEND.
inline std::string pngFile(const PngPicture& p, const std::string& extraChunks = "", bool interlaced = false) {
    return PNG_SIGNATURE_BYTES + pngIhdr(p.cols, p.rows, p.depth, p.colourType, interlaced ? 1 : 0) + extraChunks +
           pngChunk("IDAT", zlibOf(pngRawData(p, interlaced))) + PNG_IEND;
}

// --- Through the library --------------------------------------------------------

// An image read through image.h, whole.
struct ReadImage {
    image_header header;
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;  // empty without an alpha channel
    image_metadata metadata;
};

// The next image of an open file, through image_readinit, image_readrow and
// image_readend.
inline ReadImage readNextThroughImage(pm_file* file) {
    ReadImage im;
    image_readinit(file, &im.header);
    const std::size_t cols = static_cast<std::size_t>(im.header.cols);
    im.pixels.resize(cols * im.header.rows);
    if (im.header.hasAlpha) im.alpha.resize(cols * im.header.rows);
    for (int r = 0; r < im.header.rows; ++r)
        image_readrow(file, &im.header, im.pixels.data() + r * cols,
                      im.header.hasAlpha ? im.alpha.data() + r * cols : nullptr);
    im.metadata = *image_metadataof(file);
    image_readend(file, &im.header);
    return im;
}

inline ReadImage readThroughImage(const std::string& path) {
    pm_file* file = pm_openr(path.c_str());
    ReadImage im = readNextThroughImage(file);
    pm_close(file);
    return im;
}

// Writes pixels (and alpha when header.hasAlpha) to path through image.h.
inline void writeThroughImage(const std::string& path, const image_header& header, const std::vector<pnm_pixel>& pixels,
                              const std::vector<pnm_sample>& alpha, const image_writeoptions& options = {}) {
    pm_file* file = pm_openw(path.c_str());
    image_writeinit(file, &header, &options);
    const std::size_t cols = static_cast<std::size_t>(header.cols);
    for (int r = 0; r < header.rows; ++r)
        image_writerow(file, &header, pixels.data() + r * cols, header.hasAlpha ? alpha.data() + r * cols : nullptr);
    image_writeend(file, &header);
    pm_close(file);
}

#endif
