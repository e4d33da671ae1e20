// heif_api.cpp: libheif opened on first use.
#include "imagelib/heif/heif_api.h"

#include <iterator>

// The library's name as the dynamic linker knows it (its SONAME), which the
// build finds from the libheif it compiles against.
#ifndef INLAYER_LIBHEIF_SONAME
#error "INLAYER_LIBHEIF_SONAME names the libheif to open (the build defines it)"
#endif

namespace {

heif_api table;

bool openLibheif(std::string* whyP) {
    static const char* const names[] = {INLAYER_LIBHEIF_SONAME, nullptr};
    const dynlib_symbol symbols[] = {INLAYER_HEIF_FUNCTIONS(DYNLIB_ENTRY)};
    return dynlib_open(names, symbols, std::size(symbols), whyP);
}

}  // namespace

const heif_api* heif_api_get(std::string* whyP) {
    static dynlib_once once;
    return dynlib_openonce(&once, openLibheif, whyP) ? &table : nullptr;
}
