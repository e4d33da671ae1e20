// options.cpp: the option step: the tool's option table, and the checks on
// what was given, in the order their messages take precedence.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "imagelib/core/options.h"
#include "imagelib/image.h"
#include "imagelib/pnm.h"
#include "command_line.h"
#include "text/text_template.h"

namespace {

// The tool's own options; the table has one more entry, its end.
constexpr int OPTION_COUNT = 30;

// The most photos a batch works on at once: each is a process of its own.
constexpr int MAX_JOBS = 256;

// Index of keyword among the candidates, compared whole and without regard
// to case, or -1.
int matchKeyword(const char* keyword, const char* const candidates[3]) {
    for (int i = 0; i < 3; ++i)
        if (strcasecmp(keyword, candidates[i]) == 0) return i;
    return -1;
}

// The measure as the user wrote it, give or take leading and trailing zeros:
// "12", "12.5%", "-2%".
void formatMeasure(const OptionMeasure* measure, char* text, std::size_t size) {
    if (!measure->percent) {
        std::snprintf(text, size, "%d", measure->whole);
        return;
    }
    std::int64_t scale = 1;
    for (int i = 0; i < measure->decimals; ++i) scale *= 10;
    const std::int64_t magnitude = measure->digits < 0 ? -measure->digits : measure->digits;
    const char* sign = measure->digits < 0 ? "-" : "";
    if (measure->decimals == 0)
        std::snprintf(text, size, "%s%lld%%", sign, static_cast<long long>(magnitude));
    else
        std::snprintf(text, size, "%s%lld.%0*lld%%", sign, static_cast<long long>(magnitude / scale),
                      measure->decimals, static_cast<long long>(magnitude % scale));
}

// What a measure of each kind may be, for the messages that refuse one.
enum class MeasureKind { SIZE, MARGIN, GAP };

// Refuses a size of less than a pixel or of 0% or less, a negative gap, and
// a margin or gap of more than 100% either way: more than the whole side it
// is a share of, which puts the overlay out of the image (a mistyped number,
// not a placement anyone wants).
void checkMeasure(const char* name, const OptionMeasure* measure, MeasureKind kind) {
    const bool negative = measure->percent ? measure->digits < 0 : measure->whole < 0;
    const bool zero = measure->percent ? measure->digits == 0 : measure->whole == 0;
    std::int64_t hundred = 100;
    for (int i = 0; i < measure->decimals; ++i) hundred *= 10;
    const bool overWhole =
        measure->percent && kind != MeasureKind::SIZE && (measure->digits > hundred || measure->digits < -hundred);
    char text[48];
    formatMeasure(measure, text, sizeof text);
    if (kind == MeasureKind::SIZE && (negative || zero))
        pm_error("Invalid value for %s option: %s.  It must be at least 1 pixel, or more than 0%%.", name, text);
    if (kind == MeasureKind::GAP && negative)
        pm_error("Invalid value for %s option: %s.  It may not be negative.", name, text);
    if (overWhole) pm_error("Invalid value for %s option: %s.  A percentage may be at most 100%%.", name, text);
}

// A colour "#RRGGBB" or "#RRGGBBAA" (the '#' may be left out), in
// hexadecimal of either case; false for anything else.
bool parseColour(const char* text, TextColour* colour) {
    if (text[0] == '#') ++text;
    const std::size_t length = std::strlen(text);
    if (length != 6 && length != 8) return false;
    unsigned char channels[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        channels[i / 2] = static_cast<unsigned char>(channels[i / 2] * (i % 2 ? 16 : 0) + digit);
    }
    *colour = {channels[0], channels[1], channels[2], channels[3]};
    return true;
}

// The largest font size, in pixels: Pango holds sizes in 1/1024 pixel in an
// int, and a larger text would be refused by the limit on what is held.
constexpr int FONT_PIXELS_MAX = 1000000;

// The checks of -text and the options that style it.
void checkText(CommandLine* cmdline, bool fontGiven, bool fontSizeGiven, const char* color, const char* outline,
               bool alphaGiven) {
    if (!cmdline->text) {
        const char* styling = fontGiven ? "font" : fontSizeGiven ? "fontsize" : color ? "color" : outline ? "outline"
                                                                                                   : nullptr;
        if (styling) pm_error("You can't specify %s without the text option", styling);
        return;
    }
    std::string why;
    if (!template_check(cmdline->text, &why)) pm_error("Invalid value for text option: %s", why.c_str());
    if (alphaGiven)
        pm_error("You can't specify both text and alpha options: give the text's alpha with -color #RRGGBBAA, "
                 "or use -opacity");
    if (cmdline->widthGiven || cmdline->heightGiven)
        pm_error("You can't specify text with the %s option: give the text's size with -fontsize",
                 cmdline->widthGiven ? "width" : "height");
    if (fontSizeGiven) {
        checkMeasure("fontsize", &cmdline->fontSize, MeasureKind::SIZE);
        if (!cmdline->fontSize.percent && cmdline->fontSize.whole > FONT_PIXELS_MAX)
            pm_error("Invalid value for fontsize option: %d.  It may be at most %d pixels.", cmdline->fontSize.whole,
                     FONT_PIXELS_MAX);
    }
    if (color && !parseColour(color, &cmdline->color))
        pm_error("Invalid value for color option: '%s'.  Give #RRGGBB or #RRGGBBAA, in hexadecimal.", color);
    cmdline->outlineGiven = outline != nullptr;
    if (outline && !parseColour(outline, &cmdline->outline))
        pm_error("Invalid value for outline option: '%s'.  Give #RRGGBB or #RRGGBBAA, in hexadecimal.", outline);
}

// A whole number from 2 to 100 was most likely meant as a percentage.
bool looksLikePercent(float opacity) { return opacity >= 2 && opacity <= 100 && opacity == std::floor(opacity); }

}  // namespace

void parseCommandLine(int* argcP, char** argv, CommandLine* cmdline) {
    unsigned int xoffGiven, yoffGiven, opacityGiven, alignGiven, valignGiven, marginGiven, qualityGiven,
        compressionGiven, ramLimitGiven, orientationGiven, widthGiven, heightGiven, gapGiven, iccGiven,
        jobsGiven;
    unsigned int textGiven, fontGiven, fontSizeGiven, colorGiven, outlineGiven;
    const char* color = nullptr;
    const char* outline = nullptr;
    const char* align = nullptr;
    const char* orientation = nullptr;
    const char* valign = nullptr;
    const char* icc = nullptr;

    // The table is allocated once and lives as long as the process, as the
    // texts that the parser stores do; each run refills it.
    static OptionEntry* table = new OptionEntry[OPTION_COUNT + 1];
    // Tier 0 holds the options inlayer first had; every later option is in a
    // later tier, so that it never takes over a prefix that named one of the
    // older (-o stays -opacity when -orientation comes). A new option goes
    // into a new tier, one above the highest: the prefixes of today's
    // options then keep their meaning too.
    const OptionEntry entries[OPTION_COUNT + 1] = {
        {0, "invert", OPTION_FLAG, nullptr, &cmdline->invert, 0},
        {0, "xoff", OPTION_INT32, &cmdline->xoff, &xoffGiven, 0},
        {0, "yoff", OPTION_INT32, &cmdline->yoff, &yoffGiven, 0},
        {0, "opacity", OPTION_REAL, &cmdline->opacity, &opacityGiven, 0},
        {0, "alpha", OPTION_TEXT, &cmdline->alphaFilespec, nullptr, 0},
        {0, "align", OPTION_TEXT, &align, &alignGiven, 0},
        {0, "valign", OPTION_TEXT, &valign, &valignGiven, 0},
        {0, "frames", OPTION_FLAG, nullptr, &cmdline->frames, 1},
        {0, "margin", OPTION_MEASURE, &cmdline->marginMeasure, &marginGiven, 1},
        {0, "tile", OPTION_FLAG, nullptr, &cmdline->tile, 1},
        {0, "quality", OPTION_INT32, &cmdline->quality, &qualityGiven, 1},
        {0, "compression", OPTION_INT32, &cmdline->compression, &compressionGiven, 1},
        {0, "ramlimit", OPTION_INT32, &cmdline->ramLimit, &ramLimitGiven, 1},
        {0, "orientation", OPTION_TEXT, &orientation, &orientationGiven, 1},
        {0, "width", OPTION_MEASURE, &cmdline->width, &widthGiven, 1},
        {0, "height", OPTION_MEASURE, &cmdline->height, &heightGiven, 1},
        {0, "gap", OPTION_MEASURE, &cmdline->gap, &gapGiven, 1},
        {0, "lossless", OPTION_FLAG, nullptr, &cmdline->lossless, 1},
        {0, "fit", OPTION_FLAG, nullptr, &cmdline->fit, 2},
        {0, "icc", OPTION_TEXT, &icc, &iccGiven, 4},
        {0, "text", OPTION_TEXT, &cmdline->text, &textGiven, 5},
        {0, "font", OPTION_TEXT, &cmdline->font, &fontGiven, 5},
        {0, "fontsize", OPTION_MEASURE, &cmdline->fontSize, &fontSizeGiven, 5},
        {0, "color", OPTION_TEXT, &color, &colorGiven, 5},
        {0, "outline", OPTION_TEXT, &outline, &outlineGiven, 5},
        {0, "outdir", OPTION_TEXT, &cmdline->outdir, nullptr, 3},
        {0, "suffix", OPTION_TEXT, &cmdline->suffix, nullptr, 3},
        {0, "format", OPTION_TEXT, &cmdline->format, nullptr, 3},
        {0, "jobs", OPTION_INT32, &cmdline->jobs, &jobsGiven, 3},
        {0, "noprogress", OPTION_FLAG, nullptr, &cmdline->noProgress, 3},
        {0, nullptr, OPTION_END, nullptr, nullptr, 0},
    };
    std::copy(entries, entries + OPTION_COUNT + 1, table);
    OptionSettings settings = {0, 0, table};

    cmdline->alphaFilespec = nullptr;
    cmdline->xoff = 0;
    cmdline->yoff = 0;
    cmdline->margin = 0;
    cmdline->marginMeasure = {false, 0, 0, 0};
    cmdline->width = cmdline->height = cmdline->gap = {false, 0, 0, 0};
    cmdline->text = nullptr;
    cmdline->font = "DejaVu Sans";
    cmdline->fontSize = {true, 0, 4, 0};
    cmdline->color = {255, 255, 255, 255};
    cmdline->outline = {0, 0, 0, 255};
    cmdline->outdir = cmdline->suffix = cmdline->format = nullptr;
    cmdline->jobs = 0;
    optParseOptions3(argcP, argv, settings, sizeof settings, 0);
    if (!cmdline->marginMeasure.percent) cmdline->margin = cmdline->marginMeasure.whole;

    if (xoffGiven && alignGiven) pm_error("You can't specify both xoff and align options");
    if (yoffGiven && valignGiven) pm_error("You can't specify both yoff and valign options");

    static const char* const horizontal[3] = {"LEFT", "CENTER", "RIGHT"};
    cmdline->alignment = HorizontalPosition::OFFSET;
    if (alignGiven) {
        int i = matchKeyword(align, horizontal);
        if (i < 0) pm_error("Invalid value for align option: '%s'.  Only LEFT, RIGHT, and CENTER are valid.", align);
        cmdline->alignment = static_cast<HorizontalPosition>(i);
    }

    static const char* const vertical[3] = {"TOP", "MIDDLE", "BOTTOM"};
    cmdline->valignment = VerticalPosition::OFFSET;
    if (valignGiven) {
        int i = matchKeyword(valign, vertical);
        if (i < 0)
            pm_error("Invalid value for valign option: '%s'.  Only TOP, BOTTOM, and MIDDLE are valid.", valign);
        cmdline->valignment = static_cast<VerticalPosition>(i);
    }

    // A margin counts from the edge that a keyword names; without one there
    // is no edge to count from. With keywords on both axes it applies to
    // both, and CENTER and MIDDLE ignore it.
    if (marginGiven && !alignGiven && !valignGiven)
        pm_error("You can't specify margin without an align or valign option");

    // Sizes are at least a pixel; a gap may be 0, copies then touch.
    cmdline->widthGiven = widthGiven != 0;
    cmdline->heightGiven = heightGiven != 0;
    if (marginGiven) checkMeasure("margin", &cmdline->marginMeasure, MeasureKind::MARGIN);
    if (widthGiven) checkMeasure("width", &cmdline->width, MeasureKind::SIZE);
    if (heightGiven) checkMeasure("height", &cmdline->height, MeasureKind::SIZE);
    if (gapGiven) {
        if (!cmdline->tile) pm_error("You can't specify gap without the tile option");
        checkMeasure("gap", &cmdline->gap, MeasureKind::GAP);
    }

    checkText(cmdline, fontGiven != 0, fontSizeGiven != 0, colorGiven ? color : nullptr,
              outlineGiven ? outline : nullptr, cmdline->alphaFilespec != nullptr);

    if (opacityGiven) {
        if (cmdline->opacity < 0) pm_error("The opacity may not be negative.");
        // A whole percentage written without its '%' gets the message with
        // what to write instead.
        if (cmdline->opacity > 1 && looksLikePercent(cmdline->opacity))
            pm_error("The opacity may not be greater than 1.  1 means totally opaque and 0 means totally "
                     "transparent.  Give 0 to 1, or 0%% to 100%%: %g%% is %g.",
                     static_cast<double>(cmdline->opacity), static_cast<double>(cmdline->opacity) / 100);
        if (cmdline->opacity > 1)
            pm_error("The opacity may not be greater than 1.  1 means totally opaque and 0 means totally transparent.");
    } else {
        cmdline->opacity = 1.0f;
    }

    // Each is read only by the writer of its container; for another output
    // it is checked all the same and then has no effect.
    cmdline->qualityGiven = qualityGiven != 0;
    if (qualityGiven && (cmdline->quality < 1 || cmdline->quality > 100))
        pm_error("Invalid value for quality option: %d.  It must be 1 to 100.", cmdline->quality);
    if (!compressionGiven) cmdline->compression = 6;
    if (cmdline->compression < 0 || cmdline->compression > 9)
        pm_error("Invalid value for compression option: %d.  It must be 0 to 9.", cmdline->compression);

    // The limit on an image held whole, in MiB; the library's own default
    // unless given.
    if (!ramLimitGiven) cmdline->ramLimit = static_cast<int>(IMAGE_HELD_LIMIT_DEFAULT >> 20);
    if (cmdline->ramLimit < 1)
        pm_error("Invalid value for ramlimit option: %d.  It must be at least 1 (MiB).", cmdline->ramLimit);
    // A photo's EXIF orientation: place in the picture as displayed, or in
    // the pixels as stored.
    cmdline->orientation = OrientationMode::DISPLAY;
    if (orientationGiven) {
        if (strcasecmp(orientation, "display") == 0)
            cmdline->orientation = OrientationMode::DISPLAY;
        else if (strcasecmp(orientation, "stored") == 0)
            cmdline->orientation = OrientationMode::STORED;
        else
            pm_error("Invalid value for orientation option: '%s'.  Only display and stored are valid.", orientation);
    }
    cmdline->icc = true;
    if (iccGiven) {
        if (strcasecmp(icc, "on") == 0)
            cmdline->icc = true;
        else if (strcasecmp(icc, "off") == 0)
            cmdline->icc = false;
        else
            pm_error("Invalid value for icc option: '%s'.  Only on and off are valid.", icc);
    }

    // Many photos at once: -format and -jobs mean something only for a
    // batch, and a single run that got one was most likely meant as one.
    if (!isBatch(cmdline) && cmdline->format)
        pm_error("You can't specify format without the outdir or suffix option");
    if (!isBatch(cmdline) && jobsGiven) pm_error("You can't specify jobs without the outdir or suffix option");
    if (jobsGiven && (cmdline->jobs < 1 || cmdline->jobs > MAX_JOBS))
        pm_error("Invalid value for jobs option: %d.  It must be 1 to %d.", cmdline->jobs, MAX_JOBS);
    if (cmdline->outdir && cmdline->outdir[0] == 0) pm_error("Invalid value for outdir option: it is empty.");
}
