// svg_file.h: an SVG document read whole and drawn, through librsvg (where
// the build has it), at whatever size a program asks: a logo drawn at the
// size it is shown is sharp at every size, where a raster logo resampled
// is soft.
//
// Synopsis:
//
//     if (image_peekcontainer(file) == IMAGE_CONTAINER_SVG) {
//         svg_document* doc = svg_read(file);
//         int cols, rows;
//         svg_naturalsize(doc, &cols, &rows);
//         svg_draw(doc, name, cols, rows, rgb, alpha);  // 16-bit samples
//         svg_free(doc);
//     }
//
// What it loads: nothing but the document. It is parsed from memory with
// no base file or address, so librsvg resolves no reference to another
// file or to the network (an <image>, a CSS @import, an XInclude, an
// external entity); only data: addresses inside the document itself are
// drawn. libxml2's limits on entity expansion and librsvg's on the elements
// a document instances stay on. Whatever librsvg or GLib would print on
// standard error is dropped: a document refused is the one line of
// pm_error.
#ifndef INLAYER_IMAGELIB_SVG_FILE_H
#define INLAYER_IMAGELIB_SVG_FILE_H

#include <cstddef>
#include <cstdint>

#include "imagelib/pnm.h"

// The most bytes an SVG document may take: a logo takes kilobytes, one
// with pictures embedded a few megabytes; librsvg's tree of a document is
// several times its size.
constexpr std::size_t SVG_DOCUMENT_LIMIT = std::size_t{64} << 20;

// The widest and highest surface librsvg draws into at once: Cairo's own
// limit on an image surface. A larger size is drawn a part at a time.
constexpr int SVG_SURFACE_SIDE_LIMIT = 32767;

// The most bytes one such surface takes: larger sizes are drawn in strips
// of at most this many, each of the whole document clipped to the strip.
constexpr std::size_t SVG_STRIP_BYTES = std::size_t{16} << 20;

struct svg_document;

// Reads the rest of file (whose unread part image_peekcontainer finds to be
// IMAGE_CONTAINER_SVG) whole and parses it. Returns the document, which
// svg_free releases. Errors, naming the file: no SVG support (a build or a
// machine without librsvg), a document over SVG_DOCUMENT_LIMIT, one librsvg
// refuses (malformed XML, an entity expansion past libxml2's limits), a
// size that neither its width and height nor its viewBox give, or one of
// more than 2147483647 pixels a side.
svg_document* svg_read(pm_file* file);

void svg_free(svg_document* document);

// The document's own size in whole pixels: its width and height in absolute
// units at 96 pixels an inch, or, where they are percentages (or missing),
// its viewBox's, each rounded up.
void svg_naturalsize(const svg_document* document, int* colsP, int* rowsP);

// The bytes svg_draw holds at once, besides its output, for cols x rows:
// one strip of drawing, in whole 2 MiB pages.
std::size_t svg_drawheldbytes(int cols, int rows);

// Draws the document fitted to cols x rows (both at least 1), as librsvg
// draws it into a Cairo surface, into rgb (3 samples a pixel at maxval:
// one byte each for 255, two in host order for 65535, the only two it
// takes) and alpha (one 16-bit sample a pixel at 65535), row after row.
// Cairo gives premultiplied 8-bit samples P with alpha a; alpha is a * 257
// (a / 255 exactly), and each colour sample P * maxval / a rounded to
// nearest, halves up (0 where a is 0): at 65535 colour times alpha is P
// again to within a 65535th, at 255 to within half a level. Errors, naming
// name: a drawing librsvg or Cairo fails.
void svg_draw(const svg_document* document, const char* name, int cols, int rows, pnm_sample maxval, void* rgb,
              std::uint16_t* alpha);

#endif
