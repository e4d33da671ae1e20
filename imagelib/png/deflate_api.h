// deflate_api.h: the functions of ISA-L and libdeflate, the PNG reader's
// and writer's faster inflate, deflate and checksums, opened at run time
// (dynlib.h) by the first run that reads or writes a PNG; each is in the
// table only where the build found it (INLAYER_HAVE_ISAL,
// INLAYER_HAVE_LIBDEFLATE). Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_PNG_DEFLATE_API_H
#define INLAYER_IMAGELIB_PNG_DEFLATE_API_H

#include "imagelib/core/dynlib.h"
#include "imagelib/core/stream.h"

#ifdef INLAYER_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#ifdef INLAYER_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

// Every function of each library this program calls; a member of
// deflate_api each, named and typed as the function.
#define INLAYER_ISAL_FUNCTIONS(X) \
    X(crc32_gzip_refl)            \
    X(isal_adler32)               \
    X(isal_deflate)               \
    X(isal_deflate_init)          \
    X(isal_deflate_set_dict)      \
    X(isal_inflate)               \
    X(isal_inflate_init)          \
    X(isal_inflate_set_dict)

#define INLAYER_LIBDEFLATE_FUNCTIONS(X) \
    X(libdeflate_adler32)               \
    X(libdeflate_alloc_compressor)      \
    X(libdeflate_crc32)                 \
    X(libdeflate_deflate_compress)      \
    X(libdeflate_deflate_compress_bound) \
    X(libdeflate_free_compressor)

struct deflate_api {
#ifdef INLAYER_HAVE_ISAL
    INLAYER_ISAL_FUNCTIONS(DYNLIB_MEMBER)
#endif
#ifdef INLAYER_HAVE_LIBDEFLATE
    INLAYER_LIBDEFLATE_FUNCTIONS(DYNLIB_MEMBER)
#endif
};

// Refuses file in one line ("photo.png: libisal.so.2 is not installed")
// when the libraries cannot be opened: the PNG reader and writer call it
// first, so that the message names the file.
void deflate_api_require(const pm_file* file);

// The table, opened on the first call (thread-safe); a library that cannot
// be opened ends the run in one line naming it (deflate_api_require has
// usually said so already, with the file's name).
const deflate_api& deflate_api_get();

#endif
