// rsvg_api.h: the functions of librsvg that drawing an SVG logo uses,
// opened at run time (dynlib.h) by the first run that meets an SVG.
// Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_RSVG_API_H
#define INLAYER_IMAGELIB_RSVG_API_H

#include <librsvg/rsvg.h>

#include <string>

struct rsvg_api {
    decltype(&rsvg_handle_new_from_data) handle_new_from_data;
    decltype(&rsvg_handle_set_dpi) handle_set_dpi;
    decltype(&rsvg_handle_get_intrinsic_size_in_pixels) handle_get_intrinsic_size_in_pixels;
    decltype(&rsvg_handle_get_intrinsic_dimensions) handle_get_intrinsic_dimensions;
    decltype(&rsvg_handle_render_document) handle_render_document;
};

// The table, opened on the first call (thread-safe); null when librsvg is
// missing or lacks a function, with *whyP saying which.
const rsvg_api* rsvg_api_get(std::string* whyP);

#endif
