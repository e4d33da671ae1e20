// jpeg_patch.h: changes a rectangle of a JPEG image in its own coefficients,
// so that every 8 x 8 block outside the rectangle's MCUs keeps its
// coefficients bit for bit and only the changed MCUs are encoded again.
//
// Synopsis: a watermark blended into a JPEG without recompressing the photo.
//
//     jpeg_patch patch;
//     image_header header;
//     jpegpatch_readinit(in, &header, &patch);             // the header
//     jpegpatch_begin(&patch, out, left, top, cols, rows);  // the rectangle to change
//     pnm_pixel* row = (pnm_pixel*)pm_allocrow(patch.width, sizeof(pnm_pixel));
//     for (int r = 0; r < patch.height; ++r) {
//         jpegpatch_readrow(&patch, row);     // image row patch.top + r, from column patch.left
//         ... change the pixels ...
//         jpegpatch_writerow(&patch, row);
//     }
//     jpegpatch_finish(&patch);               // every coefficient and marker written
//
// Operations, one line each:
//     jpegpatch_readinit   reads a JPEG's header and markers (and, but for a
//                          baseline file, every coefficient)
//     jpegpatch_begin      widens a rectangle to whole MCUs, writes what lies
//                          above it (baseline) and decodes its pixels
//     jpegpatch_readrow    the next row of the rectangle, decoded
//     jpegpatch_writerow   the same row, changed
//     jpegpatch_finish     encodes the changed MCUs and writes the rest
//
// Two paths, chosen once the header is read, alike to the caller. A
// baseline file (SOF0 or SOF1, 8-bit, grey or three components in one
// interleaved Huffman-coded scan, restart markers or not) is streamed
// (jpeg_stream_patch.h): its scan is decoded and coded again by our own
// Huffman coder one MCU row at a time, so that only the rows of the band the
// rectangle spans, full width, with one MCU row more above and below, are
// held as coefficients; the rows above it are written out by
// jpegpatch_begin, the band and the rows below by jpegpatch_finish. (A band
// of every row would hold the whole image anyway: then jpegpatch_begin
// hands the file to the whole-image path, whose tables, optimised with the
// changed blocks known, code them better.) Every
// other file (progressive, arithmetic, several scans, 12-bit) is read whole
// by libjpeg's jpeg_read_coefficients and written by
// jpeg_write_coefficients at jpegpatch_finish.
//
// How: the rectangle's pixels are what libjpeg's default decode of the
// whole image gives there (islow inverse DCT, fancy upsampling, its YCbCr to
// RGB conversion), because they are decoded by libjpeg itself from a small
// JPEG holding only the rectangle's coefficients and, where chroma is
// subsampled, one MCU more on every side (the upsampling of an edge sample
// looks at its neighbours). The changed rows are encoded the same way, by
// libjpeg's own colour conversion, downsampling, forward DCT and
// quantisation with the file's own tables and sampling, into a small JPEG
// whose coefficients then replace the rectangle's. So the changed MCUs are
// exactly what a full re-encode with the file's tables would give them, and
// nothing else is touched. The output keeps the input's kind (a progressive
// file stays progressive, in its own scans when they send every bit of
// every coefficient, else in libjpeg's standard progression), each scan's
// restart interval (jpeg_scans.h), arithmetic coding if it had it, and
// every APPn and COM marker
// verbatim (JFIF and Adobe ones included; one that a streamed file has
// after its scan stays after it). A streamed file keeps its own Huffman
// tables when they code every symbol a block may need, or can take the
// missing ones after their longest codes (then every code they had stays);
// otherwise tables of the same shape are built anew, before any block is
// coded; a table that lists a symbol twice is always built anew. A file
// read whole keeps its tables when they code the changed blocks and libjpeg's
// encoder takes them (no symbol twice, none redefined after the scan);
// otherwise, and for a progressive file, they are optimised anew.
//
// What changes outside the rectangle: nothing in the coefficients. Decoded,
// the pixel next to the rectangle's edge may differ where chroma is
// subsampled, since the upsampling of its chroma looks at the changed
// neighbour.
//
// Limits: greyscale, YCbCr, RGB, CMYK and YCCK JPEGs of 8-bit samples
// (what libjpeg-turbo reads); a CMYK or YCCK one is always read whole, and
// its rectangle's rows are its CMYK numbers (jpegpatch_readcmykrow), which
// go back through libjpeg's own CMYK to YCCK conversion where the file is
// YCCK. Memory: a streamed file
// holds the coefficients of the band's MCU rows, 2 bytes each (1.5 bytes a
// pixel at 4:2:0, 3 at 4:4:4, 1 for grey) across the whole width, and one
// row more on its way through; a file read whole holds every coefficient of
// the image. A progressive file whose scans leave
// coefficients unrefined is decoded by libjpeg with block smoothing, which
// the rectangle's decode does not repeat.
//
// Errors: every failure is one pm_error line naming the file, libjpeg's
// messages included; a truncated file and libjpeg's warnings of damaged
// data are errors ("photo.jpg: premature end of JPEG data"), as on the
// pixel path (jpeg_io.h), and the streaming decoder reports corrupt data in
// the same words. Bytes between segments, which libjpeg skips with a
// warning, pass on every path. A coefficient libjpeg's encoder refuses (an
// AC value over 10 bits, a DC difference over 11) is refused on both paths
// ("photo.jpg: DCT coefficient out of range"), and samples of other than 8
// bits in the pixel path's words. A streamed file's errors
// in its scan come once part of the output is written: an output file is
// then removed as on any error, standard output keeps what it was given.
// A streamed file's restart intervals that lie wholly outside the band
// may be copied as they stand, neither decoded nor checked
// (jpeg_stream_patch.h): damage in them passes into the output as the
// input had it, as every other byte outside the rectangle does.
#ifndef INLAYER_IMAGELIB_JPEG_PATCH_H
#define INLAYER_IMAGELIB_JPEG_PATCH_H

#include <memory>

#include "imagelib/image.h"
#include "imagelib/pnm.h"

// libjpeg's objects and the small JPEGs of the rectangle; freed with the
// jpeg_patch that holds them, however the run ends.
struct jpeg_patch_state;
struct jpeg_patch_state_deleter {
    void operator()(jpeg_patch_state* state) const;
};

struct jpeg_patch {
    // The image, as jpegpatch_readinit found it.
    int cols = 0;
    int rows = 0;
    int components = 0;   // 1 grey, 3 colour, 4 CMYK (stored as CMYK or YCCK)
    int mcuCols = 0;      // pixels an MCU spans across (8, or 16 with 2x horizontal subsampling)
    int mcuRows = 0;      // and down
    bool progressive = false;
    bool streamed = false;  // a baseline file, streamed rather than read whole
    // The rectangle being changed, set by jpegpatch_begin: whole MCUs, cut
    // only at the image's right and bottom edges. Empty (width or height 0)
    // when nothing changes.
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::unique_ptr<jpeg_patch_state, jpeg_patch_state_deleter> state;
};

// Reads a JPEG from in, which is positioned at its start of image marker:
// the header and every APPn and COM marker; for a file not streamed, every
// coefficient of every scan too, up to and including the end of image
// marker and not one byte further (what follows stays unread in in; a
// streamed file reads as far at jpegpatch_finish). Fills *headerP as
// image_readinit would (JPEG, PGM or PPM raw, maxval 255), in's metadata
// (markers, sampling factors) and *patchP's image fields; header->cmyk for
// a CMYK or YCCK file. Errors: a corrupt or truncated file, a colour space
// other than grey, YCbCr, RGB, CMYK or YCCK.
void jpegpatch_readinit(pm_file* in, image_header* headerP, jpeg_patch* patchP);

// Like jpegpatch_readinit, but always reads the file whole with libjpeg:
// the path every file but a baseline one takes. For tests that compare the
// two.
void jpegpatch_readinit_whole(pm_file* in, image_header* headerP, jpeg_patch* patchP);

// Chooses the rectangle to change: the MCUs that [left, left + cols) x
// [top, top + rows) touches, which the caller has already clipped to the
// image (cols or rows 0: nothing changes), and the output, out. Sets
// patch->left, top, width and height, and decodes the rectangle's pixels
// for jpegpatch_readrow. A streamed file's rows above the rectangle's band
// are read and written to out here. Called once, after jpegpatch_readinit.
// Errors: libjpeg's (out of memory), corrupt data in a streamed file's rows
// above the band, a write error.
void jpegpatch_begin(jpeg_patch* patch, pm_file* out, int left, int top, int cols, int rows);

// The next row of the rectangle, top to bottom, into row[0..patch->width-1]:
// the pixels of libjpeg's default decode at maxval 255, grey in all three
// samples for a grey image.
void jpegpatch_readrow(jpeg_patch* patch, pnm_pixel* row);

// The same for a CMYK image (components 4), whose rows are read and written
// only with these: cmyk[0..4 * patch->width - 1], its CMYK numbers as
// image_readcmykrow gives them (Adobe's inverted ones, 255 no ink).
void jpegpatch_readcmykrow(jpeg_patch* patch, unsigned char* cmyk);
void jpegpatch_writecmykrow(jpeg_patch* patch, const unsigned char* cmyk);

// The row last read, changed, back: row[0..patch->width-1] at maxval 255
// (for a grey image the first sample counts). Each row read is written
// back before the next is read.
void jpegpatch_writerow(jpeg_patch* patch, const pnm_pixel* row);

// Encodes the changed rows into the rectangle's coefficients and writes the
// rest of the JPEG to the output jpegpatch_begin was given, then finishes
// reading the input. Called once every row of the rectangle has been
// written back. Errors: a write error, libjpeg's, corrupt data in a
// streamed file.
void jpegpatch_finish(jpeg_patch* patch);

#endif
