// webp_api.cpp: libwebp, libwebpmux and libwebpdemux opened on first use.
#include "imagelib/webp/webp_api.h"

#include <iterator>
#include <mutex>

// The libraries' names as the dynamic linker knows them (their SONAMEs),
// which the build finds from the libraries it compiles against.
#if !defined(INLAYER_LIBWEBP_SONAME) || !defined(INLAYER_LIBWEBPMUX_SONAME) || !defined(INLAYER_LIBWEBPDEMUX_SONAME)
#error "INLAYER_LIBWEBP_SONAME, INLAYER_LIBWEBPMUX_SONAME and INLAYER_LIBWEBPDEMUX_SONAME name the libraries to open"
#endif

namespace {

webp_api table;
bool opened = false;
std::string failure;

void openLibwebp() {
    static const char* const webpNames[] = {INLAYER_LIBWEBP_SONAME, nullptr};
    static const char* const muxNames[] = {INLAYER_LIBWEBPMUX_SONAME, nullptr};
    static const char* const demuxNames[] = {INLAYER_LIBWEBPDEMUX_SONAME, nullptr};
    const dynlib_symbol webpSymbols[] = {INLAYER_WEBP_FUNCTIONS(DYNLIB_ENTRY)};
    const dynlib_symbol muxSymbols[] = {INLAYER_WEBPMUX_FUNCTIONS(DYNLIB_ENTRY)};
    const dynlib_symbol demuxSymbols[] = {INLAYER_WEBPDEMUX_FUNCTIONS(DYNLIB_ENTRY)};
    opened = dynlib_open(webpNames, webpSymbols, std::size(webpSymbols), &failure) &&
             dynlib_open(muxNames, muxSymbols, std::size(muxSymbols), &failure) &&
             dynlib_open(demuxNames, demuxSymbols, std::size(demuxSymbols), &failure);
}

}  // namespace

const webp_api* webp_api_get(std::string* whyP) {
    static std::once_flag once;
    std::call_once(once, openLibwebp);
    if (!opened) {
        *whyP = failure;
        return nullptr;
    }
    return &table;
}
