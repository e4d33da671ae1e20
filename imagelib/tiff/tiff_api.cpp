// tiff_api.cpp: libtiff opened on first use.
#include "imagelib/tiff/tiff_api.h"

#include <iterator>

// The library's name as the dynamic linker knows it (its SONAME), which the
// build finds from the libtiff it compiles against.
#ifndef INLAYER_LIBTIFF_SONAME
#error "INLAYER_LIBTIFF_SONAME names the libtiff to open (the build defines it)"
#endif

namespace {

tiff_api table;

bool openLibtiff(std::string* whyP) {
    static const char* const names[] = {INLAYER_LIBTIFF_SONAME, nullptr};
    const dynlib_symbol symbols[] = {INLAYER_TIFF_FUNCTIONS(DYNLIB_ENTRY)};
    return dynlib_open(names, symbols, std::size(symbols), whyP);
}

}  // namespace

const tiff_api* tiff_api_get(std::string* whyP) {
    static dynlib_once once;
    return dynlib_openonce(&once, openLibtiff, whyP) ? &table : nullptr;
}
