// library_io.h: whole images through the library under test, in-process, for
// the library's own tests.
#ifndef INLAYER_TESTS_LIBRARY_IO_H
#define INLAYER_TESTS_LIBRARY_IO_H

#include <ostream>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "tool_runner.h"

inline bool operator==(const pnm_pixel& a, const pnm_pixel& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

inline std::ostream& operator<<(std::ostream& os, const pnm_pixel& p) {
    return os << '(' << p.r << ',' << p.g << ',' << p.b << ')';
}

// A string literal as bytes, NUL bytes included.
template <std::size_t N>
std::string bytesOf(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// An image held whole, rows one after the other.
struct Image {
    int cols = 0;
    int rows = 0;
    pnm_sample maxval = 0;
    int format = 0;
    std::vector<pnm_pixel> pixels;
};

inline bool operator==(const Image& a, const Image& b) {
    return a.cols == b.cols && a.rows == b.rows && a.maxval == b.maxval && a.format == b.format &&
           a.pixels == b.pixels;
}

inline std::ostream& operator<<(std::ostream& os, const Image& im) {
    os << im.cols << 'x' << im.rows << " maxval " << im.maxval << " format " << im.format << ':';
    for (const pnm_pixel& p : im.pixels) os << ' ' << p;
    return os;
}

// Reads the next image from an open file with pnm_readpnm.
inline Image readNextImage(pm_file* file) {
    Image im;
    pnm_pixel** array = pnm_readpnm(file, &im.cols, &im.rows, &im.maxval, &im.format);
    if (im.cols > 0)
        for (int r = 0; r < im.rows; ++r) im.pixels.insert(im.pixels.end(), array[r], array[r] + im.cols);
    pnm_freearray(array, im.rows);
    return im;
}

// Reads the first image of bytes, stored in a scratch file.
inline Image readImageBytes(const std::string& bytes) {
    std::string path = makeTempDir() + "/in";
    writeFile(path, bytes);
    pm_file* file = pm_openr(path.c_str());
    Image im = readNextImage(file);
    pm_close(file);
    return im;
}

// Writes an image with pnm_writepnminit and pnm_writepnmrow through a scratch
// file and returns the bytes.
inline std::string writeImageBytes(const Image& im, int forceplain = 0) {
    std::string path = makeTempDir() + "/out";
    pm_file* file = pm_openw(path.c_str());
    pnm_writepnminit(file, im.cols, im.rows, im.maxval, im.format, forceplain);
    for (int r = 0; r < im.rows && im.cols > 0; ++r)
        pnm_writepnmrow(file, im.pixels.data() + static_cast<std::size_t>(r) * im.cols, im.cols, im.maxval,
                        im.format, forceplain);
    pm_close(file);
    return readFile(path);
}

// The magic digit (1..6) of a format code.
inline int magicOf(int format) {
    int type = pnm_formattype(format);
    return pnm_formatisraw(format) ? type + 3 : type;
}

// The samples of an image in encodeImage's layout (one per pixel for a
// bitmap or graymap, three for a pixmap).
inline std::vector<unsigned> samplesOf(const Image& im) {
    std::vector<unsigned> out;
    for (const pnm_pixel& p : im.pixels) {
        out.push_back(p.r);
        if (pnm_formattype(im.format) == PNM_TYPE_PPM) {
            out.push_back(p.g);
            out.push_back(p.b);
        }
    }
    return out;
}

#endif
