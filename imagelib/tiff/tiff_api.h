// tiff_api.h: the functions of libtiff that reading and writing TIFF use,
// opened at run time (dynlib.h) by the first run that meets a TIFF file.
// Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_TIFF_API_H
#define INLAYER_IMAGELIB_TIFF_API_H

#include <tiffio.h>

#include <string>

#include "imagelib/core/dynlib.h"

// Every libtiff function this program calls; a member of tiff_api each,
// named and typed as the function (TIFFGetField and TIFFSetField keep their
// variable arguments).
#define INLAYER_TIFF_FUNCTIONS(X) \
    X(TIFFCleanup) \
    X(TIFFClientOpenExt) \
    X(TIFFComputeTile) \
    X(TIFFGetField) \
    X(TIFFGetFieldDefaulted) \
    X(TIFFIsCODECConfigured) \
    X(TIFFIsTiled) \
    X(TIFFOpenOptionsAlloc) \
    X(TIFFOpenOptionsFree) \
    X(TIFFOpenOptionsSetErrorHandlerExtR) \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
    X(TIFFOpenOptionsSetWarningHandlerExtR) \
    X(TIFFReadEncodedStrip) \
    X(TIFFReadEncodedTile) \
    X(TIFFReadScanline) \
    X(TIFFScanlineSize) \
    X(TIFFSetErrorHandler) \
    X(TIFFSetField) \
    X(TIFFSetWarningHandler) \
    X(TIFFStripSize) \
    X(TIFFTileRowSize) \
    X(TIFFTileSize) \
    X(TIFFWriteDirectory) \
    X(TIFFWriteEncodedStrip)
struct tiff_api {
    INLAYER_TIFF_FUNCTIONS(DYNLIB_MEMBER)
};

// The table, opened on the first call (thread-safe); null when libtiff
// cannot be opened, with *whyP saying why ("libtiff.so.6 is not installed").
const tiff_api* tiff_api_get(std::string* whyP);

#endif
