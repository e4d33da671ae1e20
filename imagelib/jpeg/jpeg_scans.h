// jpeg_scans.h: the scans of a JPEG as libjpeg reads them (components,
// spectral band, successive approximation and restart interval of each),
// and the same scans written again by libjpeg, each with its own restart
// interval, so that a file read whole keeps its kind of progression and
// every scan's restart markers. Internal: used by jpeg_patch.cpp.
//
// No C++ object with a destructor lives in these frames: libjpeg may
// longjmp through them.
#ifndef INLAYER_IMAGELIB_JPEG_SCANS_H
#define INLAYER_IMAGELIB_JPEG_SCANS_H

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// The most scans a script libjpeg's encoder takes can have for three
// components: each scan sends at least one more bit of one coefficient of
// one component, and a coefficient goes in at most 11 scans (a first one
// and a refinement for each of the 10 bits that the encoder allows 8-bit
// samples to hold back).
constexpr int JPEG_SCANS_KEPT_MAX = 3 * 64 * 11;

struct jpeg_scanlog {
    jpeg_progress_mgr pub;  // first: libjpeg's pointer to it is a pointer to the whole
    // The scans read, in order; component_index as in the frame.
    jpeg_scan_info scans[JPEG_SCANS_KEPT_MAX];
    unsigned restartInterval[JPEG_SCANS_KEPT_MAX];
    int count;
    bool overflow;  // more scans than any script the encoder takes
    int lastNumber;
    // The Huffman tables as the first scan began (null where a slot was
    // empty): a DHT segment after it redefines a slot in libjpeg's eyes.
    JHUFF_TBL dc[NUM_HUFF_TBLS], ac[NUM_HUFF_TBLS];
    bool dcDefined[NUM_HUFF_TBLS], acDefined[NUM_HUFF_TBLS];
    // How the output writes them (jpegscans_choose): its own scans when
    // kept, else one interval for all.
    bool kept;
    void (*startPass)(j_compress_ptr, boolean);  // the entropy coder's own
};

// Starts noting src's scans as libjpeg reads them, through src's progress
// monitor: call after jpeg_read_header, before jpeg_read_coefficients.
void jpegscans_record(j_decompress_ptr src, jpeg_scanlog* log);

// Whether the Huffman tables src holds once read are those its first scan
// began with: not so when a DHT segment after a scan redefined a slot.
bool jpegscans_tableskept(j_decompress_ptr src, const jpeg_scanlog* log);

// Sets dst, set up by jpeg_copy_critical_parameters from src after its
// coefficients were read, to write src's scans: for a single scan, its
// restart interval; for several, src's own scans, each with its restart
// interval, when libjpeg's encoder takes them and they send every bit of
// every coefficient (a changed block needs them all); else, as a fallback,
// libjpeg's standard progression (or a single scan) with the first scan's
// restart interval. Call before jpeg_write_coefficients, and jpegscans_hook
// after it; log must outlive dst's compression.
void jpegscans_choose(j_decompress_ptr src, j_compress_ptr dst, jpeg_scanlog* log);

// Gives each scan that dst writes the restart interval its scan had in
// src, when jpegscans_choose kept src's own scans. Call right after
// jpeg_write_coefficients.
void jpegscans_hook(j_compress_ptr dst, jpeg_scanlog* log);

#endif
