// jpeg_metadata.h: what a JPEG's APP1 markers carry that other containers
// hold too, its EXIF and its XMP, taken from the markers kept as read.
// Internal: used by the JPEG readers (jpeg_file.cpp, jpeg_patch.cpp).
#ifndef INLAYER_IMAGELIB_JPEG_METADATA_H
#define INLAYER_IMAGELIB_JPEG_METADATA_H

#include "imagelib/image.h"

// Fills metadata->exif from the first APP1 marker of metadata->jpegMarkers
// that starts "Exif\0\0" (the block after that prefix, from its TIFF header
// on, damaged or not) and metadata->xmp from the first that starts with
// XMP's namespace, "http://ns.adobe.com/xap/1.0/\0" (the packet after it).
// Either stays as it was when no marker holds it. Never fails.
void jpegmeta_exifandxmp(image_metadata* metadata);

#endif
