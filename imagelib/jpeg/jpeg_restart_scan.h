// jpeg_restart_scan.h: where a baseline scan's restart intervals begin in
// the input file, found by looking for their markers without decoding a
// bit, so that the streaming coefficient path (jpeg_stream_patch.h) can
// copy the intervals it changes nothing in as they stand. Internal.
//
// The markers are trusted only when the whole scan reads as its header
// says it must: every 0xFF in the data is followed by a stuffed zero or by
// the next restart marker in turn (RST0 to RST7, cycling), there are
// exactly as many as the MCU count and the restart interval give, and the
// scan then ends at a marker that is no restart marker. Anything else (a
// marker missing, out of turn or to spare, fill bytes before a marker, a
// file that ends first) and nothing is trusted: the caller walks the scan
// as it would without markers, and refuses what that walk refuses.
#ifndef INLAYER_IMAGELIB_JPEG_RESTART_SCAN_H
#define INLAYER_IMAGELIB_JPEG_RESTART_SCAN_H

#include <cstdint>

#include "imagelib/pnm.h"

// The offset in in's file of the next byte its reader takes; false when
// the file has no offsets (a pipe, a terminal).
bool jpegrestart_offset(pm_file* in, std::uint64_t* offsetP);

// Looks through the scan data that in stands at the first byte of, to its
// end, without taking a byte from in (the file is read at offsets; only a
// regular file is looked through). markers is how many restart markers
// the scan must hold. For each of the two intervals wanted[i] (0 to
// markers), startsAt[i] receives where its data begins, counted in bytes
// from the scan's first one: 0 for the first interval, else just after the
// marker that ends the one before. *endAt receives where the marker that
// ends the scan begins. Returns false when the markers are not to be
// trusted, or in is no regular file, or a read fails (the walk then meets
// the same failure and reports it).
bool jpegrestart_find(pm_file* in, std::uint64_t markers, const std::uint64_t wanted[2], std::uint64_t startsAt[2],
                      std::uint64_t* endAt);

#endif
