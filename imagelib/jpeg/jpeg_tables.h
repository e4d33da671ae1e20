// jpeg_tables.h: whether a baseline JPEG's own Huffman tables can code its
// coefficients once a rectangle of them has changed, so that a patched file
// is written with the tables it came with instead of a costly statistics
// pass over every block. Internal: used by jpeg_patch.cpp.
#ifndef INLAYER_IMAGELIB_JPEG_TABLES_H
#define INLAYER_IMAGELIB_JPEG_TABLES_H

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// True when src is a sequential Huffman-coded JPEG of one scan holding every
// component and the tables that scan used have a code for every symbol that
// coding coefficients as they now stand, with restartInterval, needs: the
// AC symbols of the blocks of the pixel rectangle [left, left + width) x
// [top, top + height) (whole MCUs; the only ones changed) and of any block
// that libjpeg's decoder may have taken in differently from how it was
// coded, the DC differences of every block in coding order, and what
// libjpeg's dummy blocks at partial MCUs need. False otherwise
// (progressive, arithmetic, several scans, a symbol missing or listed
// twice, a table libjpeg's encoder refuses). Reads the coefficient arrays
// through src's memory manager, so libjpeg's errors may longjmp from here:
// call it where they are caught.
bool jpegtables_suffice(j_decompress_ptr src, jvirt_barray_ptr* coefficients, unsigned restartInterval, int left,
                        int top, int width, int height);

// Gives dst, set up by jpeg_copy_critical_parameters from src, the Huffman
// tables src's scan used, for each component the same ones, and turns off
// the optimisation that would replace them. May longjmp like the above.
void jpegtables_copy(j_decompress_ptr src, j_compress_ptr dst);

#endif
