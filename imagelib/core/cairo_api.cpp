// cairo_api.cpp: Cairo, GLib and GObject opened on first use.
#include "imagelib/core/cairo_api.h"

#include <iterator>

#include "imagelib/core/dynlib.h"

// Resolves functions of three shared libraries at run time into one static table. cairo_api_get is
// the way in: it passes openAll to dynlib_openonce and gives out the table's address only when
// that reports success. openAll pairs each symbol's name with the table member its address belongs
// in, then opens Cairo, GLib and GObject in that order.
#define INLAYER_SYMBOL(library_name, member) {#library_name, reinterpret_cast<void**>(&table.member)}

namespace {

cairo_api table;

// The && chain stops at the first library that fails, so a failure can leave part of the table
// unfilled; the table must therefore be reached through cairo_api_get.
bool openAll(std::string* whyP) {
    static const char* const cairoNames[] = {"libcairo.so.2", nullptr};
    static const char* const glibNames[] = {"libglib-2.0.so.0", nullptr};
    static const char* const gobjectNames[] = {"libgobject-2.0.so.0", nullptr};
    // INLAYER_SYMBOL(cairo_create, create) becomes {"cairo_create", &table.create cast to void**}.
    // The cast drops the member's type, so the compiler cannot catch a name paired with the wrong
    // member; a new function needs its member in cairo_api and its entry here.
    const dynlib_symbol cairoSymbols[] = {
        INLAYER_SYMBOL(cairo_image_surface_create, image_surface_create),
        INLAYER_SYMBOL(cairo_image_surface_get_data, image_surface_get_data),
        INLAYER_SYMBOL(cairo_image_surface_get_stride, image_surface_get_stride),
        INLAYER_SYMBOL(cairo_surface_flush, surface_flush),
        INLAYER_SYMBOL(cairo_surface_status, surface_status),
        INLAYER_SYMBOL(cairo_surface_destroy, surface_destroy),
        INLAYER_SYMBOL(cairo_create, create),
        INLAYER_SYMBOL(cairo_destroy, destroy),
        INLAYER_SYMBOL(cairo_status, status),
        INLAYER_SYMBOL(cairo_status_to_string, status_to_string),
        INLAYER_SYMBOL(cairo_translate, translate),
        INLAYER_SYMBOL(cairo_scale, scale),
        INLAYER_SYMBOL(cairo_set_source_rgba, set_source_rgba),
        INLAYER_SYMBOL(cairo_set_line_width, set_line_width),
        INLAYER_SYMBOL(cairo_set_line_join, set_line_join),
        INLAYER_SYMBOL(cairo_move_to, move_to),
        INLAYER_SYMBOL(cairo_new_path, new_path),
        INLAYER_SYMBOL(cairo_fill, fill),
        INLAYER_SYMBOL(cairo_fill_preserve, fill_preserve),
        INLAYER_SYMBOL(cairo_stroke, stroke),
        INLAYER_SYMBOL(cairo_stroke_preserve, stroke_preserve),
        INLAYER_SYMBOL(cairo_image_surface_create_for_data, image_surface_create_for_data),
        INLAYER_SYMBOL(cairo_format_stride_for_width, format_stride_for_width),
    };
    const dynlib_symbol glibSymbols[] = {
        INLAYER_SYMBOL(g_error_free, error_free),
        INLAYER_SYMBOL(g_free, gfree),
        INLAYER_SYMBOL(g_log_set_default_handler, log_set_default_handler),
    };
    const dynlib_symbol gobjectSymbols[] = {
        INLAYER_SYMBOL(g_object_unref, object_unref),
    };
    return dynlib_open(cairoNames, cairoSymbols, std::size(cairoSymbols), whyP) &&
           dynlib_open(glibNames, glibSymbols, std::size(glibSymbols), whyP) &&
           dynlib_open(gobjectNames, gobjectSymbols, std::size(gobjectSymbols), whyP);
}

}  // namespace

const cairo_api* cairo_api_get(std::string* whyP) {
    static dynlib_once once;
    return dynlib_openonce(&once, openAll, whyP) ? &table : nullptr;
}
