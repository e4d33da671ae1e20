// terminals.cpp: the refusal to wait for an image from a terminal or to pour a
// raw image onto one, as compressors refuse.
#include "terminals.h"

#include <unistd.h>

#include <cstring>

#include "imagelib/pnm.h"

namespace {

bool isStandardStream(const char* filespec) { return filespec && std::strcmp(filespec, "-") == 0; }

}  // namespace

void refuseTerminals(const CommandLine* cmdline) {
    // Named after the first image read from standard input, the one the run
    // would wait for; files are read in the order overlay, alpha map,
    // underlying image.
    const char* waitedFor = nullptr;
    if (isStandardStream(cmdline->overlayFilespec)) waitedFor = "the overlay";
    else if (isStandardStream(cmdline->alphaFilespec)) waitedFor = "the alpha map";
    else if (isStandardStream(cmdline->underlyingFilespec)) waitedFor = "the underlying image";
    if (waitedFor && ::isatty(0))
        pm_error("standard input is a terminal: give %s as a file, or pipe it in", waitedFor);
    // The format is not known before the images are read, but only -plain
    // promises text.
    if (isStandardStream(cmdline->outputFilespec) && !pm_plainforced() && ::isatty(1))
        pm_error("will not write a raw image to a terminal: name an output file, redirect, or use -plain");
}
