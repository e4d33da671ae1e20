// heif_api.h: the functions of libheif that reading and writing HEIC and
// AVIF use, opened at run time (dynlib.h) by the first run that meets such
// a file. libheif brings its decoders' and encoders' libraries (libde265,
// x265, dav1d, aom) along as its own dependencies, so those too are mapped
// only then. Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_HEIF_API_H
#define INLAYER_IMAGELIB_HEIF_API_H

#include <libheif/heif.h>

#include <string>

#include "imagelib/core/dynlib.h"

// Every libheif function this program calls; a member of heif_api each,
// named and typed as the function.
#define INLAYER_HEIF_FUNCTIONS(X) \
    X(heif_context_add_XMP_metadata) \
    X(heif_context_add_generic_metadata) \
    X(heif_context_alloc) \
    X(heif_context_encode_image) \
    X(heif_context_free) \
    X(heif_context_get_encoder_for_format) \
    X(heif_context_get_primary_image_handle) \
    X(heif_context_read_from_memory_without_copy) \
    X(heif_context_set_maximum_image_size_limit) \
    X(heif_context_write) \
    X(heif_decode_image) \
    X(heif_decoding_options_alloc) \
    X(heif_decoding_options_free) \
    X(heif_encoder_release) \
    X(heif_encoder_set_lossy_quality) \
    X(heif_encoder_set_parameter_integer) \
    X(heif_encoder_set_parameter_string) \
    X(heif_encoding_options_alloc) \
    X(heif_encoding_options_free) \
    X(heif_image_add_plane) \
    X(heif_image_create) \
    X(heif_image_get_bits_per_pixel) \
    X(heif_image_get_bits_per_pixel_range) \
    X(heif_image_get_height) \
    X(heif_image_get_nclx_color_profile) \
    X(heif_image_get_plane) \
    X(heif_image_get_plane_readonly) \
    X(heif_image_get_primary_height) \
    X(heif_image_get_primary_width) \
    X(heif_image_handle_get_color_profile_type) \
    X(heif_image_handle_get_height) \
    X(heif_image_handle_get_list_of_metadata_block_IDs) \
    X(heif_image_handle_get_luma_bits_per_pixel) \
    X(heif_image_handle_get_metadata) \
    X(heif_image_handle_get_metadata_content_type) \
    X(heif_image_handle_get_metadata_size) \
    X(heif_image_handle_get_metadata_type) \
    X(heif_image_handle_get_nclx_color_profile) \
    X(heif_image_handle_get_number_of_metadata_blocks) \
    X(heif_image_handle_get_raw_color_profile) \
    X(heif_image_handle_get_raw_color_profile_size) \
    X(heif_image_handle_get_width) \
    X(heif_image_handle_has_alpha_channel) \
    X(heif_image_handle_is_premultiplied_alpha) \
    X(heif_image_handle_release) \
    X(heif_image_release) \
    X(heif_image_set_nclx_color_profile) \
    X(heif_image_set_raw_color_profile) \
    X(heif_nclx_color_profile_alloc) \
    X(heif_nclx_color_profile_free)
struct heif_api {
    INLAYER_HEIF_FUNCTIONS(DYNLIB_MEMBER)
};

// The table, opened on the first call (thread-safe); null when libheif
// cannot be opened, with *whyP saying why ("libheif.so.1 is not installed").
const heif_api* heif_api_get(std::string* whyP);

#endif
