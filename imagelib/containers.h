// containers.h: the readers and writers of each container behind image.h,
// one folder each (pam/, png/, jpeg/, webp/, tiff/), and the release of
// a container library's state with its file. Internal: not part of the
// public interface.
#ifndef INLAYER_IMAGELIB_CONTAINERS_H
#define INLAYER_IMAGELIB_CONTAINERS_H

#include "image.h"
#include "imagelib/core/stream.h"

// Each readinit is called with the file positioned at the container's magic
// bytes, nothing of them consumed, and fills the header and the file's
// metadata (file->metadata). Each keeps its library's state, if any, in
// file->codec with file->codecContainer naming the container, so that
// codec_release can free it however the run ends.

// PAM (P7).
void pam_readinit(pm_file* file, image_header* headerP);
void pam_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha);
void pam_readrowbuffer(pm_file* file, const image_header* header, pnm_rowbuffer* row, image_alphabuffer* alpha);
void pam_writeinit(pm_file* file, const image_header* header);
void pam_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha);

// PNG, through libpng.
void pngfile_readinit(pm_file* file, image_header* headerP);
void pngfile_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha);
void pngfile_readend(pm_file* file);
void pngfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options);
void pngfile_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha);
void pngfile_writeend(pm_file* file);
void pngfile_release(pm_file* file);  // frees the state without reporting anything

// JPEG, through libjpeg-turbo.
void jpegfile_readinit(pm_file* file, image_header* headerP);
// The header without starting to decode (the size as stored, no scan read;
// a progressive image's scans are not gathered), for image_probe.
void jpegfile_readheader(pm_file* file, image_header* headerP);
void jpegfile_readrow(pm_file* file, const image_header* header, pnm_pixel* row);
void jpegfile_readcmykrow(pm_file* file, const image_header* header, unsigned char* cmyk);
void jpegfile_readend(pm_file* file);
void jpegfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options);
void jpegfile_writerow(pm_file* file, const image_header* header, const pnm_pixel* row);
void jpegfile_writecmykrow(pm_file* file, const unsigned char* cmyk);
void jpegfile_writeend(pm_file* file);
void jpegfile_release(pm_file* file);  // frees the state without reporting anything

// libwebp, libtiff and libheif are opened by the first readinit or
// writeinit of their container (webp_api.h, tiff_api.h, heif_api.h); where
// one cannot be, that init refuses the file with codec_refusemissing.

// WebP, through libwebp (webp/webp_file.cpp): read and written whole.
void webpfile_readinit(pm_file* file, image_header* headerP);
void webpfile_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha);
void webpfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options);
void webpfile_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha);
void webpfile_writeend(pm_file* file);
void webpfile_release(pm_file* file);  // frees the state without reporting anything

// TIFF, through libtiff (tiff/tiff_file.cpp): read and written a strip at a time.
void tifffile_readinit(pm_file* file, image_header* headerP);
void tifffile_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha);
void tifffile_readend(pm_file* file);
void tifffile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options);
void tifffile_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha);
void tifffile_writeend(pm_file* file);
void tifffile_release(pm_file* file);  // frees the state without reporting anything

// HEIC and AVIF, through libheif (built where INLAYER_HAVE_LIBHEIF is
// defined). The reader holds the decoded image, the writer the image to
// encode; both are freed by heiffile_release.
void heiffile_readinit(pm_file* file, image_header* headerP);  // headerP->container names the brand found
void heiffile_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha);
void heiffile_readend(pm_file* file);
void heiffile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options);
void heiffile_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha);
void heiffile_writeend(pm_file* file);
void heiffile_release(pm_file* file);  // frees the state without reporting anything
// Makes the EXIF block of a HEIF image (from its TIFF header on) say that
// its pixels are upright (Orientation 1), since the decoder has turned them;
// the rest stays byte for byte.
void heif_uprightexif(std::vector<unsigned char>* exif);

// Refuses a container in one line, "NAME: this build has no HEIF support":
// one this build was made without (why null), or one whose library it
// opens at run time and could not (why says so: "libheif.so.1 is not
// installed").
[[noreturn]] void codec_refusemissing(const pm_file* file, const char* container, const char* why);

// SVG (svg/svg_sniff.cpp): whether the unread part of file is an XML
// document whose root element is svg, after an optional UTF-8 byte order
// mark and any XML declaration, processing instructions, comments, DOCTYPE
// and whitespace; looks at most 64 KiB ahead and consumes nothing.
bool svg_sniff(pm_file* file);

// Frees whatever container library state file holds (nothing when none);
// called when the handle is released, whether or not the image was
// finished.
void codec_release(pm_file* file);

#endif
