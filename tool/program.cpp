// program.cpp: the order of one run: options, arguments, the overlay and
// alpha map read whole into compact planes, the underlying image and output opened, placement,
// and the compositor, once or, with -frames, for every image of the stream.
#include "program.h"

#include <memory>
#include <utility>

#include "imagelib/image.h"
#include "imagelib/jpeg/jpeg_patch.h"
#include "cmyk.h"
#include "colour_match.h"
#include "command_line.h"
#include "compositor.h"
#include "frames.h"
#include "jpeg_patch_compositor.h"
#include "orientation.h"
#include "output_choice.h"
#include "output_guard.h"
#include "overlay.h"
#include "placement.h"
#include "sizing.h"
#include "terminals.h"
#include "usage.h"

namespace {

// Turns the overlay and its weight map (null: none) in place into the
// stored pixels of an image with the given orientation (orientation.h);
// nothing for 1. The upright planes are released: a run composites onto
// one image.
void turnOverlay(int orientation, SamplePlane* overlay, SamplePlane* alpha) {
    if (orientation == 1) return;
    SamplePlane turned = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> held(&turned);
    orientPlane(overlay, orientation, &turned);
    std::swap(*overlay, turned);
    if (alpha) {
        orientPlane(alpha, orientation, &turned);
        std::swap(*alpha, turned);
    }
}

// The sizes for the underlying image, and the overlay and its weights
// resampled to its size there.
void sizeFor(const CommandLine* cmdline, const pm_file* underlyingFile, const image_header* underlying,
             int orientation, const image_header* overlayHeader, SamplePlane* overlay, SamplePlane* alpha,
             const OverlayWeights* weights, FrameSizes* sizes) {
    int referenceCols, referenceRows;
    referenceSize(underlying, orientation, &referenceCols, &referenceRows);
    computeFrameSizes(cmdline, pm_filename(underlyingFile), referenceCols, referenceRows, overlayHeader->cols,
                      overlayHeader->rows, sizes);
    resizeOverlay(cmdline->overlayFilespec, overlay, alpha, weights, sizes->overlayCols, sizes->overlayRows);
}

// The overlay made ready for the underlying image whose header was just read
// from underlyingFile: resampled to the size the options ask of the picture
// as displayed, placed there, then turned into the stored pixels with its
// origin mapped to match.
void fitOverlay(const CommandLine* cmdline, const pm_file* underlyingFile, const image_header* underlying,
                const image_header* overlayHeader, SamplePlane* overlay, SamplePlane* alpha,
                const OverlayWeights* weights, FrameSizes* sizes, int* originLeftP, int* originTopP) {
    const int orientation = underlyingOrientation(underlyingFile, cmdline);
    sizeFor(cmdline, underlyingFile, underlying, orientation, overlayHeader, overlay, alpha, weights, sizes);
    orientedPlacement(underlying->cols, underlying->rows, orientation, sizes->overlayCols, sizes->overlayRows,
                      cmdline, sizes->margin, sizes->gap, originLeftP, originTopP);
    turnOverlay(orientation, overlay, weights->alpha ? alpha : nullptr);
}

// With -icc on, the overlay as read in the underlying image's colour space,
// transformed once before it is resampled and turned, as -frames does for
// each frame. A grey profile makes the overlay grey, and so the output too,
// as the header records.
void matchColours(const CommandLine* cmdline, const ColourSpace* overlaySpace, const pm_file* underlyingFile,
                  const image_header* underlying, SamplePlane* overlay, image_header* overlayHeader) {
    if (!cmdline->icc) return;
    ColourSpace underlyingSpace;
    colourspace_offile(underlyingFile, underlying->format, &underlyingSpace);
    if (matchOverlayColours(overlaySpace, &underlyingSpace, pm_filename(underlyingFile), overlay))
        overlayHeader->format = overlay->format;
}

}  // namespace

int runInlayer(int argc, char** argv) {
    static const ProgramInfo info = {INLAYER_VERSION, INLAYER_USAGE};
    pm_setprograminfo(&info);
    pnm_init(&argc, argv);

    CommandLine cmdline;
    parseCommandLine(&argc, argv, &cmdline);
    image_setheldlimit(static_cast<std::size_t>(cmdline.ramLimit) << 20, "-ramlimit raises it");

    const int positional = argc - 1;
    if (positional < 1) pm_error("Need at least one argument: file specification of the overlay image.");
    cmdline.overlayFilespec = argv[1];
    cmdline.underlyingFilespec = positional >= 2 ? argv[2] : "-";
    cmdline.outputFilespec = positional >= 3 ? argv[3] : "-";
    if (positional > 3)
        pm_error("Too many arguments.  Only acceptable arguments are: overlay image, underlying image, output image");
    refuseLosingOutputs(&cmdline);
    pm_checkwritable(cmdline.outputFilespec);
    refuseTerminals(&cmdline);

    // The planes are released however the run ends (pm_error may unwind
    // instead of exiting when a harness has replaced its exit).
    image_header overlayHeader;
    SamplePlane overlay = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld(&overlay);
    SamplePlane alpha = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> alphaHeld(&alpha);
    pm_file* overlayFile = pm_openr(cmdline.overlayFilespec);
    // The overlay's own alpha is not kept when an alpha map takes its place.
    plane_readimage(overlayFile, &overlayHeader, &overlay, cmdline.alphaFilespec ? nullptr : &alpha, cmdline.icc);
    ColourSpace overlaySpace;
    colourspace_offile(overlayFile, overlayHeader.format, &overlaySpace);
    pm_close(overlayFile);

    // An overlay with an alpha channel is its own alpha map, unless an alpha
    // map file takes its place.
    OverlayWeights weights;
    weights.alphaMaxval = overlayHeader.maxval;
    weights.invert = cmdline.invert;
    weights.opacity = cmdline.opacity;
    if (cmdline.alphaFilespec) {
        image_header alphaHeader;
        pm_file* alphaFile = pm_openr(cmdline.alphaFilespec);
        plane_readgrey(alphaFile, &alphaHeader, &alpha);
        pm_close(alphaFile);
        if (alphaHeader.cols != overlayHeader.cols || alphaHeader.rows != overlayHeader.rows)
            pm_error("Alpha map and overlay image are not the same size");
        weights.alphaMaxval = alphaHeader.maxval;
    }
    weights.alpha = cmdline.alphaFilespec || overlayHeader.hasAlpha ? &alpha : nullptr;

    pm_file* underlyingFile = pm_openr(cmdline.underlyingFilespec);
    pm_file* outputFile = pm_openw(cmdline.outputFilespec);

    if (cmdline.frames) {
        compositeFrames(&cmdline, &overlay, &overlayHeader, &overlaySpace, &weights, underlyingFile, outputFile);
    } else {
        int originLeft, originTop;
        const int namedContainer = containerForName(cmdline.outputFilespec);
        const bool jpegOutput = namedContainer == IMAGE_CONTAINER_JPEG || namedContainer == 0;
        // A JPEG written as a JPEG at its own quality is changed only in the
        // MCUs the overlay touches: every other block keeps its coefficients.
        // -quality asks for the whole image to be encoded anew; tiling
        // touches every MCU anyway; -lossless is refused by the encoder.
        if (jpegOutput && !cmdline.qualityGiven && !cmdline.tile && !cmdline.lossless &&
            image_peekcontainer(underlyingFile) == IMAGE_CONTAINER_JPEG) {
            jpeg_patch patch;
            image_header underlying;
            jpegpatch_readinit(underlyingFile, &underlying, &patch);
            FrameSizes sizes;
            matchColours(&cmdline, &overlaySpace, underlyingFile, &underlying, &overlay, &overlayHeader);
            fitOverlay(&cmdline, underlyingFile, &underlying, &overlayHeader, &overlay, &alpha, &weights, &sizes,
                       &originLeft, &originTop);
            CmykColours colours;
            std::unique_ptr<CmykColours, CmykColoursReleaser> coloursHeld(&colours);
            if (underlying.cmyk)
                cmyk_open(image_metadataof(underlyingFile), pm_filename(underlyingFile), cmdline.icc, &colours);
            compositeJpegPatch(&patch, pm_filename(underlyingFile), outputFile, originLeft, originTop, &overlay,
                               weights.alpha, weights.alphaMaxval, weights.invert, weights.opacity,
                               underlying.cmyk ? &colours : nullptr);
        } else {
            image_header underlying;
            image_readinit(underlyingFile, &underlying);
            FrameSizes sizes;
            matchColours(&cmdline, &overlaySpace, underlyingFile, &underlying, &overlay, &overlayHeader);
            fitOverlay(&cmdline, underlyingFile, &underlying, &overlayHeader, &overlay, &alpha, &weights, &sizes,
                       &originLeft, &originTop);

            image_header output;
            chooseOutput(&overlayHeader, &underlying, namedContainer, &output);
            image_writeoptions options;
            writeOptionsFor(&cmdline, &options);
            options.metadata = image_metadataof(underlyingFile);
            CmykColours colours;
            std::unique_ptr<CmykColours, CmykColoursReleaser> coloursHeld(&colours);
            image_metadata rgbMetadata;
            if (underlying.cmyk) {
                cmyk_open(options.metadata, pm_filename(underlyingFile), cmdline.icc, &colours);
                prepareCmykOutput(&colours, options.metadata, &overlay, &output, &rgbMetadata);
                if (!output.cmyk) options.metadata = &rgbMetadata;
            }
            // Converted in place: the overlay is needed at no other maxval or type.
            if (!output.cmyk) plane_convert(&overlay, output.maxval, output.format);

            RowBuffers buffers;
            compositeRows(originLeft, originTop, &overlay, cmdline.tile, sizes.gap, &weights, underlyingFile, &underlying,
                          outputFile, &output, &options, &buffers, underlying.cmyk ? &colours : nullptr);
        }
    }

    pm_close(underlyingFile);
    pm_close(outputFile);
    return 0;
}
