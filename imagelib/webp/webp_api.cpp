// webp_api.cpp: libwebp, libwebpmux and libwebpdemux opened on first use.
#include "imagelib/webp/webp_api.h"

#include <iterator>

// The libraries' names as the dynamic linker knows them (their SONAMEs),
// which the build finds from the libraries it compiles against.
#if !defined(INLAYER_LIBWEBP_SONAME) || !defined(INLAYER_LIBWEBPMUX_SONAME) || !defined(INLAYER_LIBWEBPDEMUX_SONAME)
#error "INLAYER_LIBWEBP_SONAME, INLAYER_LIBWEBPMUX_SONAME and INLAYER_LIBWEBPDEMUX_SONAME name the libraries to open"
#endif

namespace {

webp_api table;

bool openLibwebp(std::string* whyP) {
    static const char* const webpNames[] = {INLAYER_LIBWEBP_SONAME, nullptr};
    static const char* const muxNames[] = {INLAYER_LIBWEBPMUX_SONAME, nullptr};
    static const char* const demuxNames[] = {INLAYER_LIBWEBPDEMUX_SONAME, nullptr};
    const dynlib_symbol webpSymbols[] = {INLAYER_WEBP_FUNCTIONS(DYNLIB_ENTRY)};
    const dynlib_symbol muxSymbols[] = {INLAYER_WEBPMUX_FUNCTIONS(DYNLIB_ENTRY)};
    const dynlib_symbol demuxSymbols[] = {INLAYER_WEBPDEMUX_FUNCTIONS(DYNLIB_ENTRY)};
    return dynlib_open(webpNames, webpSymbols, std::size(webpSymbols), whyP) &&
           dynlib_open(muxNames, muxSymbols, std::size(muxSymbols), whyP) &&
           dynlib_open(demuxNames, demuxSymbols, std::size(demuxSymbols), whyP);
}

}  // namespace

const webp_api* webp_api_get(std::string* whyP) {
    static dynlib_once once;
    return dynlib_openonce(&once, openLibwebp, whyP) ? &table : nullptr;
}
