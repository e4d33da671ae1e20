// rsvg_api.cpp: librsvg opened on first use.
#include "imagelib/svg/rsvg_api.h"

#include <iterator>

#include "imagelib/core/dynlib.h"

// The cast to void** drops the member's function type, so the compiler cannot catch a name paired
// with the wrong member.
#define INLAYER_SYMBOL(library_name, member) {#library_name, reinterpret_cast<void**>(&table.member)}

namespace {

rsvg_api table;

bool openAll(std::string* whyP) {
    // The null ends this list, which is passed without a count, unlike symbols.
    static const char* const names[] = {"librsvg-2.so.2", nullptr};
    const dynlib_symbol symbols[] = {
        INLAYER_SYMBOL(rsvg_handle_new_from_data, handle_new_from_data),
        INLAYER_SYMBOL(rsvg_handle_set_dpi, handle_set_dpi),
        INLAYER_SYMBOL(rsvg_handle_get_intrinsic_size_in_pixels, handle_get_intrinsic_size_in_pixels),
        INLAYER_SYMBOL(rsvg_handle_get_intrinsic_dimensions, handle_get_intrinsic_dimensions),
        INLAYER_SYMBOL(rsvg_handle_render_document, handle_render_document),
    };
    return dynlib_open(names, symbols, std::size(symbols), whyP);
}

}  // namespace

// Hands out the table only when dynlib_openonce reports success, so a caller never gets one that
// failed to fill.
const rsvg_api* rsvg_api_get(std::string* whyP) {
    static dynlib_once once;
    return dynlib_openonce(&once, openAll, whyP) ? &table : nullptr;
}
