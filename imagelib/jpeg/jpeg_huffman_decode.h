// jpeg_huffman_decode.h: the Huffman-coded scan of a baseline JPEG decoded
// one row of MCUs at a time, for the streaming coefficient path
// (jpeg_stream_patch.h). Internal.
//
// Blocks come out as 64 coefficients in zigzag order, each component's MCU
// row as frame.comp[ci].v rows of frame.comp[ci].stride blocks. Corrupt data
// ends the run through pm_error with libjpeg's words for it (libjpeg
// decodes it anyway, with a warning, which the coefficient path treats as
// an error all the same), and so does a value libjpeg's encoder would not
// code again ("DCT coefficient out of range"). Bytes between the data and
// the next marker are skipped, as libjpeg skips them.
#ifndef INLAYER_IMAGELIB_JPEG_HUFFMAN_DECODE_H
#define INLAYER_IMAGELIB_JPEG_HUFFMAN_DECODE_H

#include <cstdint>
#include <vector>

#include "jpeg_markers.h"
#include "imagelib/pnm.h"

constexpr int JPEG_LOOKAHEAD = 10;
// The walk that only finds where blocks end looks this many bits ahead.
constexpr int JPEG_SKIP_LOOKAHEAD = 12;

struct jpeg_decodetable {
    // Indexed by the next JPEG_LOOKAHEAD bits: code length << 8 | symbol,
    // or 0 for a longer code.
    std::uint16_t fast[1 << JPEG_LOOKAHEAD];
    std::int32_t maxcode[18];  // largest code of each length, -1 for none; [17] ends the search
    std::int32_t offset[18];   // value index of a code of that length, less the code
    std::uint8_t values[256];
    // For an AC table, indexed the same way: a symbol with its value bits
    // within the lookahead, as value << 16 | run << 8 | bits taken; 0 when
    // the next symbol is not one.
    std::int32_t fastAc[1 << JPEG_LOOKAHEAD];
    // For an AC table, what the walk that keeps no coefficient takes in one
    // probe, indexed by the next JPEG_SKIP_LOOKAHEAD bits: whole symbols
    // with their value bits while each one's code lies in those bits, up to
    // an end of block, as end of block << 12 | coefficients advanced, plus
    // one for an end of block << 5 | bits taken (at most 12 + 10); 0 when
    // the first code is longer (or its size one no encoder codes).
    std::uint16_t skip[1 << JPEG_SKIP_LOOKAHEAD];
};

struct jpeg_scandecoder {
    pm_file* in = nullptr;
    const jpeg_frame* frame = nullptr;
    jpeg_decodetable dc[4], ac[4];
    // The bit buffer: count bits at the top of bits, of which the last
    // padded are zeros made up after a marker ended the data.
    std::uint64_t bits = 0;
    int count = 0;
    int padded = 0;
    int marker = 0;  // the marker that ended the data, 0 before one is met
    // For the walk, each component's first probe of a block, indexed by
    // the next JPEG_SKIP_LOOKAHEAD bits: its DC difference and the AC
    // symbols after it that the same bits hold, as difference << 16 | AC
    // symbols as in jpeg_decodetable::skip; 0 when the DC code and its value
    // bits are not all within those bits (or the category is one no encoder
    // codes).
    const std::uint32_t* blockStart[3] = {};
    std::vector<std::uint32_t> blockStartTables;
    bool walkReady = false;  // the walk's probes, skip and blockStart, are built
    int predictor[3] = {};
    unsigned untilRestart = 0;  // MCUs left in this restart interval
    int nextRestart = 0;        // 0 to 7
    long mcusLeft = 0;          // in the scan
    int rowsDone = 0;
    // MCUs of the row in progress already taken: a walk of some MCUs, or
    // a jump to a restart interval, may stop or land inside a row.
    long mcuInRow = 0;
    // While capturing, every data byte taken (stuffing removed) is kept,
    // so that rows coded with tables the output keeps can be copied bit for
    // bit; captureStart is the first bit not yet handed on, and each restart
    // marker met is noted as where its interval's bits end and the next
    // one's begin.
    bool capturing = false;
    std::vector<std::uint8_t> capture;
    std::size_t captured = 0;
    std::size_t captureStart = 0;
    struct restart_point {
        std::size_t end, next;
    };
    std::vector<restart_point> restarts;
};

// Starts decoding the scan whose data in's buffer is at.
void jpegdecode_start(jpeg_scandecoder* d, pm_file* in, const jpeg_frame* frame);

// Decodes the next MCU row: rows[ci] receives comp[ci].v * comp[ci].stride
// blocks (dummy blocks at the partial right and bottom MCUs included, as
// coded; for one component, only the blocks inside the image are coded and
// the others left alone).
void jpegdecode_row(jpeg_scandecoder* d, std::int16_t* const rows[3]);

// Walks the next MCU row as jpegdecode_row decodes it, keeping no
// coefficient: the same checks, the same DC predictions, the same bits
// taken (and captured), for a row whose bits are copied rather than coded
// again.
void jpegdecode_skiprow(jpeg_scandecoder* d);

// Walks the next n MCUs as jpegdecode_skiprow walks a row, from wherever
// the decoder stands in its row, on across the ends of rows.
void jpegdecode_skipmcus(jpeg_scandecoder* d, long n);

// The MCUs of the scan, the first of row `row` (row may be the count of
// rows: then the scan's MCU count), and the row MCU `mcu` lies in: a row
// of MCUs of a scan of one component is v rows of single blocks.
std::uint64_t jpegdecode_mcus(const jpeg_frame* f);
std::uint64_t jpegdecode_rowstart(const jpeg_frame* f, int row);
int jpegdecode_rowof(const jpeg_frame* f, std::uint64_t mcu);

// Makes the decoder stand at the start of restart interval `interval`,
// whose data the input now stands at (the intervals between were copied
// as they stand, not walked): the interval walked before, if any, must
// have ended within its data, as at any restart marker.
void jpegdecode_jump(jpeg_scandecoder* d, std::uint64_t interval);

// Starts keeping the data bytes taken, from the next bit on, or stops.
void jpegdecode_capture(jpeg_scandecoder* d, bool on);

// The bit the decoder has taken up to, counted in d->capture.
std::size_t jpegdecode_capturedbits(const jpeg_scandecoder* d);

// Forgets the captured bytes before bit `from`, which becomes
// captureStart, counted anew.
void jpegdecode_dropcaptured(jpeg_scandecoder* d, std::size_t from);

// After the last row: the markers up to and including the end of image,
// in left at the byte after it. APPn and COM markers between the scan and
// the end of image are appended to trailing.
void jpegdecode_finish(jpeg_scandecoder* d, std::vector<jpeg_markerseg>* trailing);

#endif
