// program.cpp: the order of one run: options, arguments, the overlay and
// alpha map read whole, the underlying image and output opened, placement,
// and the compositor, once or, with -frames, for every image of the stream.
#include "program.h"

#include <memory>

#include "../imagelib/image.h"
#include "../imagelib/jpeg_patch.h"
#include "command_line.h"
#include "compositor.h"
#include "frames.h"
#include "jpeg_patch_compositor.h"
#include "output_choice.h"
#include "placement.h"
#include "terminals.h"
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
    pm_checkwritable(cmdline.outputFilespec);
    refuseTerminals(&cmdline);

    image_header overlayHeader;
    pnm_pixel** overlayPixels;
    pnm_sample** overlayAlpha;
    pm_file* overlayFile = pm_openr(cmdline.overlayFilespec);
    image_readwhole(overlayFile, &overlayHeader, &overlayPixels, &overlayAlpha);
    std::unique_ptr<pnm_pixel*, ArrayDeleter> overlay(overlayPixels);
    std::unique_ptr<pnm_sample*, ArrayDeleter> alpha(overlayAlpha);
    pm_close(overlayFile);

    // An overlay with an alpha channel is its own alpha map, unless an alpha
    // map file takes its place.
    OverlayWeights weights;
    weights.alphaMaxval = overlayHeader.maxval;
    weights.invert = cmdline.invert;
    weights.opacity = cmdline.opacity;
    if (cmdline.alphaFilespec) {
        alpha.reset();
        image_header alphaHeader;
        pm_file* alphaFile = pm_openr(cmdline.alphaFilespec);
        alpha.reset(image_readgrey(alphaFile, &alphaHeader));
        pm_close(alphaFile);
        if (alphaHeader.cols != overlayHeader.cols || alphaHeader.rows != overlayHeader.rows)
            pm_error("Alpha map and overlay image are not the same size");
        weights.alphaMaxval = alphaHeader.maxval;
    }
    weights.alpha = alpha.get();

    pm_file* underlyingFile = pm_openr(cmdline.underlyingFilespec);
    pm_file* outputFile = pm_openw(cmdline.outputFilespec);

    if (cmdline.frames) {
        compositeFrames(&cmdline, overlay.get(), &overlayHeader, &weights, underlyingFile, outputFile);
    } else {
        int originLeft, originTop;
        const int namedContainer = containerForName(cmdline.outputFilespec);
        const bool jpegOutput = namedContainer == IMAGE_CONTAINER_JPEG || namedContainer == 0;
        // A JPEG written as a JPEG at its own quality is changed only in the
        // MCUs the overlay touches: every other block keeps its coefficients.
        // -quality asks for the whole image to be encoded anew; tiling
        // touches every MCU anyway.
        if (jpegOutput && !cmdline.qualityGiven && !cmdline.tile &&
            image_peekcontainer(underlyingFile) == IMAGE_CONTAINER_JPEG) {
            jpeg_patch patch;
            image_header underlying;
            jpegpatch_readinit(underlyingFile, &underlying, &patch);
            computePlacement(underlying.cols, underlying.rows, overlayHeader.cols, overlayHeader.rows, &cmdline,
                             &originLeft, &originTop);
            compositeJpegPatch(&patch, outputFile, originLeft, originTop, overlay.get(), overlayHeader.cols,
                               overlayHeader.rows, overlayHeader.maxval, overlayHeader.format, weights.alpha,
                               weights.alphaMaxval, weights.invert, weights.opacity);
        } else {
            image_header underlying;
            image_readinit(underlyingFile, &underlying);
            computePlacement(underlying.cols, underlying.rows, overlayHeader.cols, overlayHeader.rows, &cmdline,
                             &originLeft, &originTop);

            image_header output;
            chooseOutput(&overlayHeader, &underlying, namedContainer, &output);
            // Converted in place: the overlay is needed at no other format.
            if (overlayHeader.format != output.format || overlayHeader.maxval != output.maxval)
                pnm_promoteformat(overlay.get(), overlayHeader.cols, overlayHeader.rows, overlayHeader.maxval,
                                  overlayHeader.format, output.maxval, output.format);

            image_writeoptions options;
            options.jpegQuality = cmdline.quality;
            options.pngCompression = cmdline.compression;
            options.metadata = image_metadataof(underlyingFile);
            RowBuffers buffers;
            compositeRows(originLeft, originTop, overlay.get(), overlayHeader.cols, overlayHeader.rows, cmdline.tile,
                          &weights, underlyingFile, &underlying, outputFile, &output, &options, &buffers);
        }
    }

    pm_close(underlyingFile);
    pm_close(outputFile);
    return 0;
}
