// jpeg_stream_patch.h: the coefficient path of jpeg_patch.h for a baseline
// JPEG, streamed: the scan is decoded and coded again one row of MCUs at a
// time, and only the rows of the band the rectangle spans (full width, with
// a row more above and below) are held, as coefficients, until the
// rectangle's new blocks are in place. Internal: used by jpeg_patch.cpp,
// which decodes and encodes the rectangle's pixels with libjpeg as for any
// other file.
//
// Every block outside the rectangle is coded again as it was decoded, with
// the input's quantisation tables, sampling, restart interval and markers;
// the Huffman tables are the input's own wherever they code every symbol a
// changed block may need, and else built anew before the first block is
// coded (jpeg_huffman_encode.h). Where every table keeps the input's codes,
// a row outside the band whose DC predictions start as the input's did is
// not coded again at all: the bits the decoder took for it are copied.
//
// A file with restart markers, in a regular file, whose tables all keep
// their codes, is not even walked where it needs not be: when its markers
// are all where its header says (jpeg_restart_scan.h), the restart
// intervals wholly above the band's first row, and those after the first
// interval below the band that starts in step, are copied byte for byte as
// the input has them (by the kernel, between two regular files), with their
// markers. Those intervals are neither decoded nor checked: damaged data
// in them is copied as it stands, as every other byte outside the band is.
// For a file made as encoders make them (the padding before each marker of
// 1-bits, nothing else between the data and a marker) the output is byte
// for byte the one the walk of every row writes.
#ifndef INLAYER_IMAGELIB_JPEG_STREAM_PATCH_H
#define INLAYER_IMAGELIB_JPEG_STREAM_PATCH_H

#include <cstdint>
#include <memory>
#include <vector>

#include "imagelib/image.h"
#include "jpeg_huffman_decode.h"
#include "jpeg_huffman_encode.h"
#include "jpeg_markers.h"
#include "imagelib/pnm.h"

struct jpeg_patch;

struct jpeg_stream {
    pm_file* in = nullptr;
    pm_file* out = nullptr;
    jpeg_frame frame;
    jpeg_huffspec dc[4], ac[4];  // the output's tables
    jpeg_scandecoder decoder;
    jpeg_scanencoder encoder;
    std::vector<std::int16_t> scratch[3];  // one MCU row on its way through
    // The rows held, in chunks of several rows on huge pages where the
    // system has them (a page fault per 4 KiB costs as much as decoding
    // them), each chunk allocated as its first row is decoded: a header that
    // claims more than the file holds ends at its data, not in a huge
    // allocation. Every block a row holds is written by the decoder before
    // it is read. bandRows[ci][r] is row r's blocks of component ci.
    struct chunk_deleter {
        void operator()(std::int16_t* p) const;
    };
    std::vector<std::unique_ptr<std::int16_t, chunk_deleter>> bandChunks;
    std::vector<std::int16_t*> bandRows[3];
    int bandRow0 = 0;                      // the first MCU row held
    int bandRowCount = 0;
    bool begun = false;
    // Every table keeps the codes the input had, so that rows the output
    // codes as the input did are copied bit for bit rather than coded anew.
    bool copyable = false;
    // Restart intervals copied as they stand: the first headIntervals
    // (none when 0), the scan's first headBytes bytes; and when hasTail,
    // every one from tailInterval on, the scan's bytes from tailFrom to
    // scanBytes, where the marker that ends it begins.
    std::uint64_t headIntervals = 0;
    std::uint64_t headBytes = 0;
    bool hasTail = false;
    std::uint64_t tailInterval = 0;
    std::uint64_t tailFrom = 0;
    std::uint64_t scanBytes = 0;
    std::uint64_t scanStart = 0;  // the scan's first byte, as an offset in the input file
};

// Whether restart intervals may be copied as they stand (on unless a test
// turns it off, to compare with the walk of every row).
extern bool jpegstream_jumps;

// Makes the stream of in, positioned at the first byte of the scan frame
// describes: chooses the output's tables and starts the decoder.
void jpegstream_open(jpeg_stream* st, pm_file* in, const jpeg_frame* frame);

// Writes the output's markers and every MCU row above the band (row0 to
// row0 + count - 1) to out, and decodes the band's rows into memory.
void jpegstream_begin(jpeg_stream* st, pm_file* out, int row0, int count);

// Block (bx, by) of component ci, counted in the whole image, which lies in
// the band: 64 coefficients in zigzag order.
std::int16_t* jpegstream_block(jpeg_stream* st, int ci, int bx, int by);

// A small baseline JPEG in memory of the held blocks of the pixel rectangle
// left, top, cols x rows (left and top on MCU boundaries, the rectangle
// within the band), with the output's tables and no markers but the
// frame's own.
void jpegstream_bandjpeg(jpeg_stream* st, int left, int top, int cols, int rows, std::vector<std::uint8_t>* jpeg);

// Codes the band and the rows below it, ends the output's scan and image,
// and reads the input through its end of image marker.
void jpegstream_finish(jpeg_stream* st);

#endif
