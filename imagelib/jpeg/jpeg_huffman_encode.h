// jpeg_huffman_encode.h: the Huffman tables of a streamed JPEG chosen before
// any block is coded, and its scan coded row by row of MCUs, for the
// streaming coefficient path (jpeg_stream_patch.h). Internal.
#ifndef INLAYER_IMAGELIB_JPEG_HUFFMAN_ENCODE_H
#define INLAYER_IMAGELIB_JPEG_HUFFMAN_ENCODE_H

#include <cstdint>
#include <vector>

#include "jpeg_markers.h"
#include "imagelib/pnm.h"

// The table to code a class (DC or AC) with, chosen from the file's own
// table: that one unchanged when it codes every symbol a block may need
// (DC categories 0 to 11; end of block, a run of sixteen zeros, and every
// run of 0 to 15 zeros with a size of 1 to 10) or when the code space it
// leaves free takes the missing ones after its longest codes (at most 255
// codes of one length, 256 in all), which keeps every code it had;
// otherwise, and always when it lists a symbol twice, one built anew from
// pseudo-frequencies that keep its shape (2^(16 - length) for a coded
// symbol, 1 for a missing one). Every symbol a block may need is then
// coded, once, and any the file's own table coded besides.
// Returns whether every code the given table had is kept.
bool jpegencode_choosetable(const jpeg_huffspec* given, bool dc, jpeg_huffspec* chosen);

// The length-limited (16 bits) Huffman table for frequencies freq[0..255],
// the all-ones code kept out; symbols of frequency 0 get no code.
void jpegencode_optimaltable(const long freq[256], jpeg_huffspec* table);

struct jpeg_encodetable {
    std::uint32_t entry[256];  // code length << 16 | code; 0: no code
};

struct jpeg_scanencoder {
    pm_file* out = nullptr;
    const jpeg_frame* frame = nullptr;
    jpeg_encodetable dc[4], ac[4];
    std::uint64_t bits = 0;  // the low count bits are pending
    int count = 0;
    int predictor[3] = {};
    unsigned restartInterval = 0;
    unsigned untilRestart = 0;
    int nextRestart = 0;
    int rowsDone = 0;
    int mcuRows = 0;
    int mcusWide = 0;
    // Coded bytes go to base[used], up to capacity: straight into the
    // output file's own write buffer, reserved there and counted in as it
    // fills (so that they are copied nowhere on their way out), or, with
    // out null, into buffer, where they stay (a JPEG in memory).
    std::vector<std::uint8_t> buffer;
    std::uint8_t* base = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
};

// Starts coding a scan of frame's layout (its geometry that of the image
// coded) with the tables dc and ac into out (null: into e->buffer, kept).
void jpegencode_start(jpeg_scanencoder* e, pm_file* out, const jpeg_frame* frame, unsigned restartInterval,
                      const jpeg_huffspec* dc, const jpeg_huffspec* ac);

// Codes the next MCU row. rows[ci] holds comp[ci].v rows of stride[ci]
// blocks (zigzag order), the image's first block column at x0[ci]. The
// dummy blocks of partial MCUs are coded as libjpeg codes them, whatever
// the row holds there. fileName names the image in messages.
void jpegencode_row(jpeg_scanencoder* e, const std::int16_t* const rows[3], const int stride[3], const int x0[3],
                    const char* fileName);

// Appends bits from to to of data (big-endian bit order, no stuffing),
// stuffed as coded data is.
void jpegencode_copybits(jpeg_scanencoder* e, const std::uint8_t* data, std::size_t from, std::size_t to);

// Ends the restart interval where the coded data stands: pads it, writes
// the next restart marker and starts the next interval.
void jpegencode_restart(jpeg_scanencoder* e);

// Pads the last byte with 1-bits and hands every byte on (to out, or to
// the buffer).
void jpegencode_finish(jpeg_scanencoder* e);

// Appends bytes to the output, after whatever was coded before.
void jpegencode_bytes(jpeg_scanencoder* e, const std::uint8_t* data, std::size_t n);

// Hands every byte coded to out, whose buffer holds them already (no
// effect for a JPEG in memory); out may then be written to directly.
void jpegencode_flush(jpeg_scanencoder* e);

#endif
