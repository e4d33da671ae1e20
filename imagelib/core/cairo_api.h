// cairo_api.h: the functions of Cairo, GLib and GObject that drawing an SVG
// logo or a line of text uses, opened at run time (dynlib.h) by the first
// run that draws. Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_CAIRO_API_H
#define INLAYER_IMAGELIB_CAIRO_API_H

#include <cairo.h>
#include <glib-object.h>

#include <string>

struct cairo_api {
    decltype(&cairo_image_surface_create) image_surface_create;
    decltype(&cairo_image_surface_get_data) image_surface_get_data;
    decltype(&cairo_image_surface_get_stride) image_surface_get_stride;
    decltype(&cairo_surface_flush) surface_flush;
    decltype(&cairo_surface_status) surface_status;
    decltype(&cairo_surface_destroy) surface_destroy;
    decltype(&cairo_create) create;
    decltype(&cairo_destroy) destroy;
    decltype(&cairo_status) status;
    decltype(&cairo_status_to_string) status_to_string;
    decltype(&cairo_translate) translate;
    decltype(&cairo_scale) scale;
    decltype(&cairo_set_source_rgba) set_source_rgba;
    decltype(&cairo_set_line_width) set_line_width;
    decltype(&cairo_set_line_join) set_line_join;
    decltype(&cairo_move_to) move_to;
    decltype(&cairo_new_path) new_path;
    decltype(&cairo_fill) fill;
    decltype(&cairo_fill_preserve) fill_preserve;
    decltype(&cairo_stroke) stroke;
    decltype(&cairo_stroke_preserve) stroke_preserve;
    // GLib and GObject, whose objects librsvg and Pango hand out.
    decltype(&g_error_free) error_free;
    decltype(&g_free) gfree;
    decltype(&g_object_unref) object_unref;
    // GLib's messages, which a library prints on standard error unless
    // a handler takes them.
    decltype(&g_log_set_default_handler) log_set_default_handler;
    // Cairo, on memory its caller holds.
    decltype(&cairo_image_surface_create_for_data) image_surface_create_for_data;
    decltype(&cairo_format_stride_for_width) format_stride_for_width;
};

// The table, opened on the first call (thread-safe); null when a library
// is missing, with *whyP saying which ("libcairo.so.2 is not installed").
const cairo_api* cairo_api_get(std::string* whyP);

#endif
