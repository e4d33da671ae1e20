// output_guard.cpp: an output refused before the run when its name asks for
// a format we cannot write or when it is the overlay or the alpha map.
#include "output_guard.h"

#include <sys/stat.h>

#include <cstring>

#include "imagelib/pnm.h"
#include "output_choice.h"

namespace {

// The file a name leads to, through symbolic links, or standard input's
// for "-". False when there is none
// (a name of no file yet).
bool identify(const char* filespec, struct stat* st) {
    if (std::strcmp(filespec, "-") == 0) return ::fstat(0, st) == 0;
    return ::stat(filespec, st) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void refuseLosingOutputs(const CommandLine* cmdline) {
    const char* output = cmdline->outputFilespec;
    if (std::strcmp(output, "-") == 0) return;
    if (const char* format = unwritableImageFormat(output))
        pm_error("%s: inlayer cannot write %s images; name the output .png, .jpg, .webp, .tif, .avif, .heic, .pam "
                 "or .ppm (or with no extension, for the underlying image's format)",
                 output, format);
    struct stat target;
    // An output that does not exist yet is no input.
    if (!identify(output, &target)) return;
    // Only a regular file is replaced: a device or a pipe named twice is
    // no file lost.
    if (!S_ISREG(target.st_mode)) return;
    struct stat input;
    if (cmdline->overlayFilespec && identify(cmdline->overlayFilespec, &input) && sameFile(input, target))
        pm_error("%s: the output is the overlay image, which the result would replace; name another output file",
                 output);
    if (cmdline->alphaFilespec && identify(cmdline->alphaFilespec, &input) && sameFile(input, target))
        pm_error("%s: the output is the alpha map, which the result would replace; name another output file", output);
}
