// png_inflate.h: the zlib stream of a PNG's image data, inflated as it
// arrives, in pieces of any size. Internal: not part of the public
// interface.
//
// ISA-L's inflate does the work where the build has it (about twice zlib's
// speed on photographs); zlib's otherwise. Either way the stream is checked
// as zlib checks it, with zlib's words in the messages: the two header bytes
// (and libpng's own check of the window size), a preset dictionary refused,
// the deflate data, the Adler-32 at the end. ISA-L takes some data zlib
// refuses, so it is not left to judge those: each block header is checked
// here before ISA-L reads it (deflate_check_header: incomplete codes, say),
// and a stream declaring a window under 32 KiB, whose distances ISA-L does
// not hold to it, is inflated by zlib. Where ISA-L finds the deflate data
// itself corrupt, its verdict is named by the zlib message for the same kind
// of fault (ISA-L tells fewer kinds apart than zlib does).
#ifndef INLAYER_IMAGELIB_PNG_INFLATE_H
#define INLAYER_IMAGELIB_PNG_INFLATE_H

#include <zlib.h>

#include <cstddef>

struct PngInflate;

// One step's input and output: what is left of each.
struct PngInflateIo {
    const unsigned char* in = nullptr;
    std::size_t inLeft = 0;
    unsigned char* out = nullptr;
    std::size_t outLeft = 0;
};

enum PngInflateStatus {
    PNG_INFLATE_MORE,   // input used up or output full, the stream not ended
    PNG_INFLATE_END,    // the stream has ended (its checksum checked); inLeft counts what came after it
    PNG_INFLATE_ERROR,  // *message says what is wrong
};

// useIsal: ISA-L's inflate when the build has it, else zlib's.
PngInflate* pnginflate_new(bool useIsal);
void pnginflate_free(PngInflate* z);

// Inflates from io->in into io->out until the input is used up, the output
// is full, the stream ends or an error is found, and advances io past what
// was taken and given. With no input, gives only what the inflate decoded
// ahead earlier (ISA-L may; zlib never does). Once ended, returns
// PNG_INFLATE_END at once, taking nothing. Errors: *message is zlib's text ("incorrect header check",
// "incorrect data check", "invalid distance too far back", ...).
PngInflateStatus pnginflate_run(PngInflate* z, PngInflateIo* io, const char** message);

// True when the last error is ISA-L's verdict on corrupt deflate data,
// named by the zlib message for the same kind of fault: zlib, given the
// same data, may name it more closely, or find it a little later.
bool pnginflate_faultisguess(const PngInflate* z);

// Goes on with zlib's inflate from the state of from (which stays the
// caller's), in place of ISA-L's, for the rest of the stream. False when
// zlib has no memory for it.
bool pnginflate_adopt(PngInflate* z, z_stream* from);

// True when this build inflates with ISA-L.
bool pnginflate_hasisal();

#endif
