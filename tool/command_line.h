// command_line.h: the record of a parsed command line and the placement
// keywords.
#ifndef INLAYER_TOOL_COMMAND_LINE_H
#define INLAYER_TOOL_COMMAND_LINE_H

#include "imagelib/core/options.h"

// OFFSET places the overlay by xoff (or yoff) instead of by a keyword.
enum class HorizontalPosition { LEFT = 0, CENTER = 1, RIGHT = 2, OFFSET = 3 };
enum class VerticalPosition { TOP = 0, MIDDLE = 1, BOTTOM = 2, OFFSET = 3 };

// Where placement happens on a photo with an EXIF orientation: in the
// picture a viewer displays (the overlay turned into the stored pixels to
// match), or in the stored pixels as they are.
enum class OrientationMode { DISPLAY = 0, STORED = 1 };

// A colour of drawn text, 0 to 255 a channel; alpha 255 is opaque.
struct TextColour {
    unsigned char red, green, blue, alpha;
};

struct CommandLine {
    const char* underlyingFilespec = "-";
    const char* overlayFilespec = nullptr;
    const char* alphaFilespec = nullptr;  // none: no alpha map
    const char* outputFilespec = "-";
    int xoff = 0;
    int yoff = 0;
    int margin = 0;  // distance in from the edge that a LEFT/RIGHT/TOP/BOTTOM keyword names
    // The margin as given: pixels (then margin holds it) or a percentage of
    // the underlying image's shorter side, worked out for each image.
    OptionMeasure marginMeasure = {false, 0, 0, 0};
    // The overlay's size, when given: pixels or a percentage of the
    // underlying image's width (height); none given: its own size.
    bool widthGiven = false, heightGiven = false;
    OptionMeasure width = {false, 0, 0, 0}, height = {false, 0, 0, 0};
    // With tile: the space between copies, pixels or a percentage of the
    // shorter side; 0 pixels: they touch.
    OptionMeasure gap = {false, 0, 0, 0};
    float opacity = 1.0f;
    unsigned int invert = 0;
    HorizontalPosition alignment = HorizontalPosition::OFFSET;
    VerticalPosition valignment = VerticalPosition::OFFSET;
    unsigned int frames = 0;  // nonzero: every image of the underlying stream, in turn
    unsigned int tile = 0;    // nonzero: the overlay repeats across the whole underlying image
    unsigned int fit = 0;     // nonzero: an overlay too large for the image (within its margins) is made smaller
    int quality = 0;          // lossy output: 1 to 100, when qualityGiven
    // -quality given: a JPEG is encoded anew, not changed in place; not
    // given, each lossy container takes its own default quality.
    bool qualityGiven = false;
    int compression = 6;      // PNG output: zlib level 0 to 9
    int ramLimit = 1024;      // MiB an image held whole may take (an interlaced PNG, a progressive JPEG)
    OrientationMode orientation = OrientationMode::DISPLAY;
    unsigned int lossless = 0;  // nonzero: a WebP output is lossless
    // Colour management (-icc on|off): the overlay's colours transformed
    // into the underlying image's colour profile before blending when the
    // two differ; off blends the overlay's numbers as they are.
    bool icc = true;

    // -text: a line of text, drawn for each underlying image, is the overlay
    // in place of an overlay file (tool/text/); null: an overlay file. Its
    // fields are checked when parsed (text_template.h). The font is a Pango
    // description without a size; the size is pixels or a percentage of the
    // displayed image's shorter side. No outline unless outlineGiven.
    const char* text = nullptr;
    const char* font = "DejaVu Sans";
    OptionMeasure fontSize = {true, 0, 4, 0};
    TextColour color = {255, 255, 255, 255};
    bool outlineGiven = false;
    TextColour outline = {0, 0, 0, 255};

    // Many photos in one run: with -outdir or -suffix the arguments are the
    // overlay and the inputs, and each input's result is written under a name
    // made from its own (batch_plan.h).
    const char* outdir = nullptr;  // none: each result beside its input
    const char* suffix = nullptr;  // put before the extension; none: the input's name as it is
    const char* format = nullptr;  // an output extension for every result; none: each input's own
    int jobs = 0;                  // photos at a time; 0: one per processor
    unsigned int noProgress = 0;   // nonzero: no progress line even on a terminal
};

// Whether the command line asks for many photos in one run.
inline bool isBatch(const CommandLine* cmdline) { return cmdline->outdir || cmdline->suffix; }

// The option step: removes the options from the argument vector, stores them
// in cmdline and checks them. Errors end the run with their messages.
void parseCommandLine(int* argcP, char** argv, CommandLine* cmdline);

#endif
