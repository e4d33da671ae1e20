// options.cpp: the option step: the tool's option table, and the checks on
// what was given, in the order their messages take precedence.
#include <strings.h>

#include "../imagelib/options.h"
#include "../imagelib/pnm.h"
#include "command_line.h"

namespace {

// Index of keyword among the candidates, compared whole and without regard
// to case, or -1.
int matchKeyword(const char* keyword, const char* const candidates[3]) {
    for (int i = 0; i < 3; ++i)
        if (strcasecmp(keyword, candidates[i]) == 0) return i;
    return -1;
}

}  // namespace

void parseCommandLine(int* argcP, char** argv, CommandLine* cmdline) {
    unsigned int xoffGiven, yoffGiven, opacityGiven, alignGiven, valignGiven;
    const char* align = nullptr;
    const char* valign = nullptr;

    // The table is heap memory that lives as long as the process. It is
    // allocated once and filled afresh by every option step, so a process
    // that runs many runs (a fuzz harness) does not leak one table per run.
    static OptionEntry* const table = new OptionEntry[8];
    const OptionEntry entries[8] = {
        {0, "invert", OPTION_FLAG, nullptr, &cmdline->invert, 0},
        {0, "xoff", OPTION_INT32, &cmdline->xoff, &xoffGiven, 0},
        {0, "yoff", OPTION_INT32, &cmdline->yoff, &yoffGiven, 0},
        {0, "opacity", OPTION_REAL, &cmdline->opacity, &opacityGiven, 0},
        {0, "alpha", OPTION_TEXT, &cmdline->alphaFilespec, nullptr, 0},
        {0, "align", OPTION_TEXT, &align, &alignGiven, 0},
        {0, "valign", OPTION_TEXT, &valign, &valignGiven, 0},
        {0, nullptr, OPTION_END, nullptr, nullptr, 0},
    };
    for (int i = 0; i < 8; ++i) table[i] = entries[i];
    OptionSettings settings = {0, 0, table};

    cmdline->alphaFilespec = nullptr;
    cmdline->xoff = 0;
    cmdline->yoff = 0;
    optParseOptions3(argcP, argv, settings, sizeof settings, 0);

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

    if (opacityGiven) {
        if (cmdline->opacity < 0) pm_error("The opacity may not be negative.");
        if (cmdline->opacity > 1)
            pm_error("The opacity may not be greater than 1.  1 means totally opaque and 0 means totally transparent.");
    } else {
        cmdline->opacity = 1.0f;
    }
}
