// text_overlay.h: -text drawn as the overlay for one underlying image: its
// fields filled from the image (text_template.h), laid out by Pango in the
// font and size asked, filled (and outlined) by Cairo, and cut to the
// pixels the text marks, so that placement puts its ink, not its line
// box, at the margins. The result is an ordinary overlay with alpha at
// maxval 255: grey when every colour drawn is grey, colour otherwise.
//
// Pango, PangoCairo and Cairo are opened by the first run that draws text
// (dynlib.h); a build or a machine without them refuses -text in one line.
#ifndef INLAYER_TOOL_TEXT_TEXT_OVERLAY_H
#define INLAYER_TOOL_TEXT_TEXT_OVERLAY_H

#include <string>

#include "imagelib/image.h"
#include "tool/command_line.h"
#include "tool/overlay.h"

// The name messages give the overlay when it is drawn text.
constexpr const char TEXT_OVERLAY_NAME[] = "the text";

// Before any file is opened: opens the libraries and checks -font (a
// description with a size is refused: -fontsize gives it). A family that
// fontconfig does not have is drawn in the one it substitutes, with one
// line on standard error that says which, when the text is first drawn.
void text_prepare(const CommandLine* cmdline);

// What was drawn last, so that a stream of frames draws anew only when the
// text or its size changes.
struct DrawnText {
    bool valid = false;
    std::string text;
    int fontPixels = 0;
    unsigned long long generation = 0;  // counts the drawings
    bool familyChecked = false;         // a substituted font family has been reported
};

// Draws the text for the underlying image whose header was just read from
// underlyingFile, displayed displayedCols x displayedRows, into *pixels and
// *alpha (released and refilled) with their header in *header; nothing when
// *drawn says they hold that text at that size already. A text that comes
// to nothing (its fields all missing) is one transparent pixel. Errors,
// naming the underlying file: a drawing larger than the limit on what is
// held whole, a library's failure.
void text_draw(const CommandLine* cmdline, const pm_file* underlyingFile, int displayedCols, int displayedRows,
               DrawnText* drawn, image_header* header, SamplePlane* pixels, SamplePlane* alpha);

#endif
