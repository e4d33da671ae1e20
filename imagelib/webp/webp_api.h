// webp_api.h: the functions of libwebp, libwebpmux and libwebpdemux that
// reading and writing WebP use, opened at run time (dynlib.h) by the first
// run that meets a WebP file. Internal: not part of the public interface.
//
// libwebp's headers wrap some functions in inline ones that pass the
// headers' ABI version (WebPConfigInit calls WebPConfigInitInternal, and so
// on): the table holds the functions the library exports, and callers pass
// the version as the wrappers do.
#ifndef INLAYER_IMAGELIB_WEBP_API_H
#define INLAYER_IMAGELIB_WEBP_API_H

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <string>

#include "imagelib/core/dynlib.h"

// Every function this program calls, by the library that exports it; a
// member of webp_api each, named and typed as the function.
#define INLAYER_WEBP_FUNCTIONS(X) \
    X(WebPConfigInitInternal) \
    X(WebPDecode) \
    X(WebPEncode) \
    X(WebPFree) \
    X(WebPFreeDecBuffer) \
    X(WebPGetFeaturesInternal) \
    X(WebPInitDecoderConfigInternal) \
    X(WebPMemoryWrite) \
    X(WebPMemoryWriterClear) \
    X(WebPMemoryWriterInit) \
    X(WebPPictureAlloc) \
    X(WebPPictureFree) \
    X(WebPPictureImportRGB) \
    X(WebPPictureImportRGBA) \
    X(WebPPictureInitInternal) \
    X(WebPValidateConfig)

#define INLAYER_WEBPMUX_FUNCTIONS(X) \
    X(WebPMuxAssemble) \
    X(WebPMuxDelete) \
    X(WebPMuxSetChunk) \
    X(WebPMuxSetImage) \
    X(WebPNewInternal)

#define INLAYER_WEBPDEMUX_FUNCTIONS(X) \
    X(WebPDemuxDelete) \
    X(WebPDemuxGetChunk) \
    X(WebPDemuxGetI) \
    X(WebPDemuxInternal) \
    X(WebPDemuxReleaseChunkIterator)
struct webp_api {
    INLAYER_WEBP_FUNCTIONS(DYNLIB_MEMBER)
    INLAYER_WEBPMUX_FUNCTIONS(DYNLIB_MEMBER)
    INLAYER_WEBPDEMUX_FUNCTIONS(DYNLIB_MEMBER)
};

// The table, its three libraries opened on the first call (thread-safe);
// null when one cannot be opened, with *whyP saying which
// ("libwebpmux.so.3 is not installed").
const webp_api* webp_api_get(std::string* whyP);

#endif
