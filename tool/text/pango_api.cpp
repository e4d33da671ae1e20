// pango_api.cpp: Pango and PangoCairo opened on first use.
#include "pango_api.h"

#include <iterator>

#include "imagelib/core/dynlib.h"

// Pairs a function's exported name with the table slot that receives its address:
// INLAYER_SYMBOL(pango_font_describe, font_describe) becomes {"pango_font_describe",
// &table.font_describe}, the address cast to void**. The cast drops the slot's type, so the
// compiler accepts a name paired with the wrong member; keep the two in step by hand.
#define INLAYER_SYMBOL(library_name, member) {#library_name, reinterpret_cast<void**>(&table.member)}

namespace {

// Static storage, so the slots start null and the pointer pango_api_get returns stays good for the
// whole run.
pango_api table;

bool openAll(std::string* whyP) {
    // The null ends the list: dynlib_open gets a count for the symbols but none for the names.
    static const char* const pangoNames[] = {"libpango-1.0.so.0", nullptr};
    static const char* const pangoCairoNames[] = {"libpangocairo-1.0.so.0", nullptr};
    const dynlib_symbol pangoSymbols[] = {
        INLAYER_SYMBOL(pango_font_description_from_string, font_description_from_string),
        INLAYER_SYMBOL(pango_font_description_free, font_description_free),
        INLAYER_SYMBOL(pango_font_description_get_set_fields, font_description_get_set_fields),
        INLAYER_SYMBOL(pango_font_description_set_absolute_size, font_description_set_absolute_size),
        INLAYER_SYMBOL(pango_font_description_get_family, font_description_get_family),
        INLAYER_SYMBOL(pango_layout_set_text, layout_set_text),
        INLAYER_SYMBOL(pango_layout_set_font_description, layout_set_font_description),
        INLAYER_SYMBOL(pango_layout_set_alignment, layout_set_alignment),
        INLAYER_SYMBOL(pango_layout_get_pixel_extents, layout_get_pixel_extents),
        INLAYER_SYMBOL(pango_layout_get_lines_readonly, layout_get_lines_readonly),
        INLAYER_SYMBOL(pango_font_describe, font_describe),
    };
    const dynlib_symbol pangoCairoSymbols[] = {
        INLAYER_SYMBOL(pango_cairo_create_layout, cairo_create_layout),
        INLAYER_SYMBOL(pango_cairo_update_layout, cairo_update_layout),
        INLAYER_SYMBOL(pango_cairo_show_layout, cairo_show_layout),
        INLAYER_SYMBOL(pango_cairo_layout_path, cairo_layout_path),
    };
    // PangoCairo is tried only once Pango has opened. If it then fails, the result is false
    // although Pango's slots may be filled, and pango_api_get returns null rather than a
    // half-filled table.
    return dynlib_open(pangoNames, pangoSymbols, std::size(pangoSymbols), whyP) &&
           dynlib_open(pangoCairoNames, pangoCairoSymbols, std::size(pangoCairoSymbols), whyP);
}

}  // namespace

const pango_api* pango_api_get(std::string* whyP) {
    // Static, so that every call shares the one record of the opening.
    static dynlib_once once;
    return dynlib_openonce(&once, openAll, whyP) ? &table : nullptr;
}
