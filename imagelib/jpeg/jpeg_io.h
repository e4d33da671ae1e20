// jpeg_io.h: what joins libjpeg to the library's files: an error manager that
// turns libjpeg's errors, and its warnings of damaged data, into a failure
// status carrying libjpeg's message; a source manager that lends libjpeg the
// unread bytes of a pm_file's buffer; a destination manager whose bytes go
// out through the pm_file. Internal: not part of the public interface.
//
// None of these calls pm_error while libjpeg runs: pm_error from inside
// libjpeg would leave libjpeg's frames by an exception (in a harness) or
// never return to release its state. Instead the source suspends (libjpeg
// returns, saying it needs more bytes) and the caller refills it between
// calls; only for arithmetic-coded data, which libjpeg cannot resume, does
// the source read on inside the call, reporting a failure through libjpeg's
// error path. The destination grows in memory and the caller drains it
// between calls. Every libjpeg call is made from a small function
// with no C++ object alive that does
//
//     if (setjmp(err->jump)) return FAILED;   // err->message says why
//     jpeg_read_header(cinfo, TRUE);           // or any other call
//
// and only after it returns does the caller turn a failure into pm_error.
#ifndef INLAYER_IMAGELIB_JPEG_IO_H
#define INLAYER_IMAGELIB_JPEG_IO_H

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h uses FILE and size_t without including them

#include <jpeglib.h>

#include "imagelib/core/stream.h"

// --- Errors ----------------------------------------------------------------

struct jpegio_error {
    jpeg_error_mgr pub;   // first, so that cinfo->err points at the whole
    std::jmp_buf jump;    // set by the function that calls libjpeg
    // Why libjpeg's call failed: libjpeg's own message ("Premature end of
    // JPEG file") or ours, and libjpeg's message code (0 for ours).
    char message[JMSG_LENGTH_MAX];
    int code;
};

// Fills *err and returns the manager for cinfo->err, before
// jpeg_create_compress or jpeg_create_decompress. Errors, and the warnings
// that mean the data is damaged (corrupt entropy data, a premature end, a
// wrong restart marker, an inconsistent progression), jump to err->jump;
// other warnings and trace messages are dropped, since a run prints nothing
// but its one error line.
jpeg_error_mgr* jpegio_seterror(jpegio_error* err);

// Whether libjpeg's warning code means damaged data, after which the
// pixels would be wrong or missing: the warnings every path of the tool
// treats as errors. The others (extraneous bytes between segments, a
// label's oddity) leave every coefficient as the encoder meant it.
bool jpegio_isdamage(int code);

// The one message for a JPEG of other than 8-bit samples, whichever path
// reads it: "<file>: the JPEG image has 12-bit samples; ...".
[[noreturn]] void jpegio_badprecision(const char* fileName, int precision);

// Ends the libjpeg call in progress through err->jump with message (our own
// failure found inside a libjpeg callback).
[[noreturn]] void jpegio_fail(j_common_ptr cinfo, const char* message);

// --- Reading from a pm_file ---------------------------------------------------

struct jpegio_source {
    jpeg_source_mgr pub;  // first, so that cinfo->src points at the whole
    pm_file* file;
    // Set when libjpeg ran out of bytes and the call returned suspended.
    bool suspended;
    // A marker processor that must see a whole segment at once sets this to
    // the bytes it needs from next_input_byte on before it suspends.
    std::size_t need;
    // Bytes libjpeg asked to skip beyond those in the buffer.
    std::size_t skip;
};

// Sets cinfo->src to src, reading file from its current position. libjpeg
// reads the file's buffer in place; nothing is copied.
void jpegio_setsource(j_decompress_ptr cinfo, jpegio_source* src, pm_file* file);

// After a libjpeg call returned suspended: hands the bytes libjpeg consumed
// back to the file and makes more available. Returns false when the file
// ends without giving any more. Called between libjpeg calls, never inside
// one. Errors: a read error (pm_error).
bool jpegio_refill(j_decompress_ptr cinfo);

// Moves the file's position to the first byte libjpeg has not consumed, so
// that whatever follows the image (another image of a stream) stays unread.
void jpegio_syncsource(j_decompress_ptr cinfo);

// --- Writing to a pm_file -------------------------------------------------------

struct jpegio_destination {
    jpeg_destination_mgr pub;  // first, so that cinfo->dest points at the whole
    unsigned char* bytes;      // malloc'd; grows while one call writes much
    std::size_t size;
};

// Sets cinfo->dest to dest, which collects libjpeg's output in memory.
void jpegio_setdestination(j_compress_ptr cinfo, jpegio_destination* dest);

// Writes what libjpeg produced since the last drain to file (stream_write)
// and empties the buffer. Called after each libjpeg call, never inside one.
// Errors: a write error (pm_error).
void jpegio_drain(j_compress_ptr cinfo, pm_file* file);

// Frees the destination's memory.
void jpegio_freedestination(jpegio_destination* dest);

// --- Images held whole ------------------------------------------------------------

// Gives libjpeg the limit on an image held whole (image_heldlimit) as its
// max_memory_to_use, after jpeg_create_compress or jpeg_create_decompress.
// libjpeg-turbo's memory manager then refuses to realise whole-image arrays
// (coefficients or samples) that, with what it has already allocated, would
// exceed it: having no backing store, it fails with JERR_NO_BACKING_STORE.
// Set here, it also overrides the JPEGMEM environment variable, which
// libjpeg reads when an object is created.
void jpegio_limitmemory(j_common_ptr cinfo);

// The bytes of the coefficient arrays libjpeg allocates to hold the image
// cinfo's header describes whole: 64 coefficients of 2 bytes for every
// 8 x 8 block of every component, its rows and columns rounded up to whole
// MCUs, as libjpeg allocates them. Returns false when the count exceeds a
// size_t.
bool jpegio_coefficientbytes(const jpeg_decompress_struct* cinfo, std::size_t* bytesP);

#endif
