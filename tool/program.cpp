// program.cpp: the order of one run: options, arguments, the overlay and
// alpha map read whole, the underlying image and output opened, placement,
// and the compositor, once or, with -frames, for every image of the stream.
#include "program.h"

#include <memory>

#include "../imagelib/image.h"
#include "../imagelib/jpeg_patch.h"
#include "../imagelib/pnm.h"
#include "command_line.h"
#include "compositor.h"
#include "frames.h"
#include "jpeg_patch_compositor.h"
#include "placement.h"
#include "usage.h"

namespace {

// Owns an image array, so that the arrays are released however the run ends
// (pm_error may unwind instead of exiting when a harness has replaced its
// exit).
struct ArrayDeleter {
    void operator()(void* array) const { pnm_freearray(array, 0); }
};

}  // namespace

int runInlayer(int argc, char** argv) {
    static const ProgramInfo info = {INLAYER_VERSION, INLAYER_USAGE};
    pm_setprograminfo(&info);
    pnm_init(&argc, argv);

    CommandLine cmdline;
    parseCommandLine(&argc, argv, &cmdline);

    const int positional = argc - 1;
    if (positional < 1) pm_error("Need at least one argument: file specification of the overlay image.");
    cmdline.overlayFilespec = argv[1];
    cmdline.underlyingFilespec = positional >= 2 ? argv[2] : "-";
    cmdline.outputFilespec = positional >= 3 ? argv[3] : "-";
    if (positional > 3)
        pm_error("Too many arguments.  Only acceptable arguments are: overlay image, underlying image, output image");

    int overlayCols, overlayRows, overlayFormat;
    pnm_sample overlayMaxval;
    pm_file* overlayFile = pm_openr(cmdline.overlayFilespec);
    std::unique_ptr<pnm_pixel*, ArrayDeleter> overlay(
        pnm_readpnm(overlayFile, &overlayCols, &overlayRows, &overlayMaxval, &overlayFormat));
    pm_close(overlayFile);

    std::unique_ptr<pnm_sample*, ArrayDeleter> alpha;
    pnm_sample alphaMaxval = 0;
    if (cmdline.alphaFilespec) {
        int alphaCols, alphaRows;
        pm_file* alphaFile = pm_openr(cmdline.alphaFilespec);
        alpha.reset(pgm_readpgm(alphaFile, &alphaCols, &alphaRows, &alphaMaxval));
        pm_close(alphaFile);
        if (alphaCols != overlayCols || alphaRows != overlayRows)
            pm_error("Alpha map and overlay image are not the same size");
    }

    pm_file* underlyingFile = pm_openr(cmdline.underlyingFilespec);
    pm_file* outputFile = pm_openw(cmdline.outputFilespec);

    if (cmdline.frames) {
        compositeFrames(&cmdline, overlay.get(), overlayCols, overlayRows, overlayMaxval, overlayFormat,
                        alpha.get(), alphaMaxval, underlyingFile, outputFile);
    } else {
        int originLeft, originTop;
        if (image_peekcontainer(underlyingFile) == IMAGE_CONTAINER_JPEG) {
            // A JPEG becomes a JPEG changed only in the MCUs the overlay
            // touches.
            jpeg_patch patch;
            image_header header;
            jpegpatch_readinit(underlyingFile, &header, &patch);
            computePlacement(header.cols, header.rows, overlayCols, overlayRows, &cmdline, &originLeft, &originTop);
            compositeJpegPatch(&patch, outputFile, originLeft, originTop, overlay.get(), overlayCols, overlayRows,
                               overlayMaxval, overlayFormat, alpha.get(), alphaMaxval, cmdline.invert,
                               cmdline.opacity);
        } else {
            int underlyingCols, underlyingRows, underlyingFormat;
            pnm_sample underlyingMaxval;
            pnm_readpnminit(underlyingFile, &underlyingCols, &underlyingRows, &underlyingMaxval, &underlyingFormat);
            computePlacement(underlyingCols, underlyingRows, overlayCols, overlayRows, &cmdline, &originLeft,
                             &originTop);
            composite(originLeft, originTop, overlay.get(), overlayCols, overlayRows, overlayMaxval, overlayFormat,
                      underlyingCols, underlyingRows, underlyingMaxval, underlyingFormat, alpha.get(), alphaMaxval,
                      cmdline.invert, cmdline.opacity, underlyingFile, outputFile);
        }
    }

    pm_close(underlyingFile);
    pm_close(outputFile);
    return 0;
}
