// jpeg_markers.h: the markers of a baseline JPEG read up to its scan, and
// written again, for the streaming coefficient path (jpeg_stream_patch.h).
// Internal: used by jpeg_patch.cpp and the files of that path.
//
// The reader takes only what that path codes: SOF0 or SOF1, 8-bit samples,
// one or three components, a first scan of Huffman-coded data holding every
// component in frame order. It never fails: whatever it does not take, or
// finds wrong, it declines, and the file goes to libjpeg, which reports it
// as it always has; consumed keeps every byte read for libjpeg to read
// again.
#ifndef INLAYER_IMAGELIB_JPEG_MARKERS_H
#define INLAYER_IMAGELIB_JPEG_MARKERS_H

#include <cstdint>
#include <vector>

#include "imagelib/pnm.h"

enum { JPEG_SPACE_GREY = 1, JPEG_SPACE_YCC = 2, JPEG_SPACE_RGB = 3 };

// A Huffman table as a DHT segment holds it.
struct jpeg_huffspec {
    bool defined = false;
    std::uint8_t bits[17] = {};    // bits[l]: codes of length l
    std::uint8_t values[256] = {};  // by code length, then code
    int count = 0;
};

// A quantisation table in zigzag order, as a DQT segment holds it.
struct jpeg_quantspec {
    bool defined = false;
    std::uint16_t values[64] = {};
};

struct jpeg_componentspec {
    int id = 0;
    int h = 1, v = 1;  // sampling factors
    int quant = 0;     // table slots
    int dc = 0, ac = 0;
    // Blocks holding samples, and blocks a row of MCUs spans (with the
    // partial MCU's dummy blocks at the right).
    int blocksWide = 0, blocksHigh = 0;
    int stride = 0;
};

struct jpeg_markerseg {
    int code = 0;
    std::vector<std::uint8_t> data;
};

struct jpeg_frame {
    int cols = 0, rows = 0;
    int components = 0;
    jpeg_componentspec comp[3];
    int maxH = 1, maxV = 1;
    int mcusWide = 0;  // MCUs a row: of maxH x maxV blocks, or single blocks for one component
    int mcuRows = 0;   // rows of MCUs of maxV * 8 pixel rows
    int blocksInMcu = 0;
    int colourSpace = JPEG_SPACE_GREY;
    bool wideQuant = false;  // a table used holds a value over 255
    unsigned restartInterval = 0;
    jpeg_quantspec quant[4];
    jpeg_huffspec dc[4], ac[4];
    std::vector<jpeg_markerseg> markers;  // APPn and COM, in order
};

// Reads in from its start of image marker through the first scan's header.
// True when the file is one the streaming path codes; then *frame describes
// it and in stands at the first byte of the scan's data.
bool jpegmarkers_readheader(pm_file* in, jpeg_frame* frame, std::vector<std::uint8_t>* consumed);

// Appends to out the tables, frame and scan headers of frame's image, at
// cols x rows pixels and with restartInterval, coded with the tables dc and
// ac (for the slots frame's components use).
void jpegmarkers_writeframe(const jpeg_frame* frame, int cols, int rows, unsigned restartInterval,
                            const jpeg_huffspec* dc, const jpeg_huffspec* ac, std::vector<std::uint8_t>* out);

// Appends a marker segment with its length.
void jpegmarkers_writesegment(int code, const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>* out);

// Fills the block geometry of frame's components for an image of cols x
// rows pixels.
void jpegmarkers_geometry(jpeg_frame* frame, int cols, int rows);

#endif
