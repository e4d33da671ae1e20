// pango_api.h: the functions of Pango and PangoCairo that laying out a line
// of text uses, opened at run time (imagelib/core/dynlib.h) by the first
// run that draws text; Cairo, GLib and GObject come from cairo_api.h.
#ifndef INLAYER_TOOL_TEXT_PANGO_API_H
#define INLAYER_TOOL_TEXT_PANGO_API_H

#include <pango/pangocairo.h>

#include <string>

struct pango_api {
    decltype(&pango_font_description_from_string) font_description_from_string;
    decltype(&pango_font_description_free) font_description_free;
    decltype(&pango_font_description_get_set_fields) font_description_get_set_fields;
    decltype(&pango_font_description_set_absolute_size) font_description_set_absolute_size;
    decltype(&pango_font_description_get_family) font_description_get_family;
    decltype(&pango_layout_set_text) layout_set_text;
    decltype(&pango_layout_set_font_description) layout_set_font_description;
    decltype(&pango_layout_set_alignment) layout_set_alignment;
    decltype(&pango_layout_get_pixel_extents) layout_get_pixel_extents;
    decltype(&pango_layout_get_lines_readonly) layout_get_lines_readonly;
    decltype(&pango_font_describe) font_describe;
    // PangoCairo.
    decltype(&pango_cairo_create_layout) cairo_create_layout;
    decltype(&pango_cairo_update_layout) cairo_update_layout;
    decltype(&pango_cairo_show_layout) cairo_show_layout;
    decltype(&pango_cairo_layout_path) cairo_layout_path;
};

// The table, opened on the first call (thread-safe); null when a library
// is missing, with *whyP saying which ("libpango-1.0.so.0 is not
// installed").
const pango_api* pango_api_get(std::string* whyP);

#endif
