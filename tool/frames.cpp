// frames.cpp: -frames: the same overlay composited onto every image of the
// underlying stream, one after another, in memory that does not grow with
// the number of images.
#include "frames.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmyk.h"
#include "colour_match.h"
#include "orientation.h"
#include "output_choice.h"
#include "placement.h"
#include "sizing.h"
#include "text/text_overlay.h"

namespace {

// The overlay converted to one output maxval and type. Its plane is taken
// the first time a frame needs a conversion, and refilled from the overlay
// as read whenever the output's maxval or type changes: converting from the
// original each time keeps every frame's overlay exactly what a run on that
// frame alone would use. Frames that need no conversion use the original,
// so a stream whose frames all match the overlay holds it once. With
// -width or -height the overlay converted is the one resampled for the
// frame's size (sizing.h), and is converted anew when that changes.
struct ConvertedOverlay {
    SamplePlane plane = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> held{&plane};
    bool valid = false;
    // What it was converted from: the overlay as read, turned or resampled
    // copies of it, told apart by their orientation and resample count.
    const SamplePlane* from = nullptr;
    unsigned long long generation = 0;
    int orientation = 1;
};

// The overlay at the output's maxval and type: the original when it already
// is, otherwise the converted copy, converted anew only when the output's
// maxval or type differs from the frame that last needed it.
const SamplePlane* overlayFor(ConvertedOverlay* converted, const SamplePlane* overlay, unsigned long long generation,
                              int orientation, pnm_sample outputMaxval, int outputFormat) {
    const int channels = plane_channels(outputFormat);
    // A change of type alone between two grey types changes no sample.
    if (overlay->maxval == outputMaxval && overlay->channels == channels) return overlay;
    if (converted->valid && converted->from == overlay && converted->generation == generation &&
        converted->orientation == orientation && converted->plane.maxval == outputMaxval &&
        converted->plane.channels == channels)
        return &converted->plane;
    converted->valid = false;
    converted->from = overlay;
    converted->generation = generation;
    plane_copy(overlay, &converted->plane);
    plane_convert(&converted->plane, outputMaxval, outputFormat);
    converted->orientation = orientation;
    converted->valid = true;
    return &converted->plane;
}

}  // namespace

void compositeFrames(const CommandLine* cmdline, const SamplePlane* overlay, const image_header* overlayHeader,
                     const ColourSpace* overlaySpace, const SvgOverlay* svg, const OverlayWeights* weights,
                     pm_file* underlyingFile, pm_file* outputFile) {
    ColourCache colours;
    // The overlay in the last frame's colour space, and how many times that
    // has changed: the caches below are built on it, and start again when it
    // changes.
    const SamplePlane* lastColoured = overlay;
    unsigned long long colourChanges = 0;
    // The drawing of an SVG overlay or of -text that the colour cache holds
    // copies of.
    unsigned long long colouredDrawing = 0;
    SizedOverlay sized;
    ConvertedOverlay converted;
    OrientedOverlay oriented;
    RowBuffers buffers;
    const int namedContainer = containerForName(cmdline->outputFilespec);
    image_writeoptions options;
    writeOptionsFor(cmdline, &options);
    // -text: drawn for each frame, anew only when its text or its size
    // changes; its own planes then stand for the overlay.
    DrawnText drawn;
    image_header textHeader;
    SamplePlane textPixels = {}, textAlpha = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> textPixelsHeld(&textPixels), textAlphaHeld(&textAlpha);
    OverlayWeights textWeights = *weights;
    textWeights.alpha = &textAlpha;
    textWeights.alphaMaxval = 255;

    for (std::uint64_t frame = 1;; ++frame) {
        if (frame > 1) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "frame %" PRIu64 ": ", frame);
            pm_setmessageprefix(prefix);
            bool eof;
            image_nextimage(underlyingFile, &eof);
            if (eof) break;
        }

        image_header underlying;
        image_readinit(underlyingFile, &underlying);

        // The overlay at the size this frame asks for (of the picture as
        // displayed), then turned for the frame's own orientation; each is
        // done anew only when the size or orientation changes.
        const int orientation = underlyingOrientation(underlyingFile, cmdline);
        int referenceCols, referenceRows;
        referenceSize(&underlying, orientation, &referenceCols, &referenceRows);
        const SamplePlane* source = overlay;
        const image_header* sourceHeader = overlayHeader;
        const OverlayWeights* sourceWeights = weights;
        if (cmdline->text) {
            const unsigned long long before = drawn.generation;
            text_draw(cmdline, underlyingFile, referenceCols, referenceRows, &drawn, &textHeader, &textPixels,
                      &textAlpha);
            if (drawn.generation != before) sized.valid = false;
            source = &textPixels;
            sourceHeader = &textHeader;
            sourceWeights = &textWeights;
        }
        FrameSizes sizes;
        computeFrameSizes(cmdline, pm_filename(underlyingFile), referenceCols, referenceRows, sourceHeader->cols,
                          sourceHeader->rows, &sizes);
        const char* overlayName = cmdline->text ? TEXT_OVERLAY_NAME : cmdline->overlayFilespec;

        // The overlay in this frame's colour space; a grey profile makes it
        // grey, and the frame's output with it. A raster overlay or a text
        // is transformed as read or drawn, then resampled; an SVG overlay is
        // drawn in sRGB at the frame's size and depth, then transformed.
        const SamplePlane* coloured = source;
        image_header frameOverlayHeader = *sourceHeader;
        ColourSpace underlyingSpace;
        if (cmdline->icc) colourspace_offile(underlyingFile, underlying.format, &underlyingSpace);
        const SamplePlane* sizedOverlay;
        OverlayWeights frameWeights;
        unsigned long long sizeGeneration;
        if (svg->document) {
            image_header drawnOutput;
            chooseOutput(overlayHeader, &underlying, namedContainer, &drawnOutput);
            svgoverlay_atsize(svg, &sized, overlayName, weights, sizes.overlayCols, sizes.overlayRows,
                              svgoverlay_colourmaxval(drawnOutput.maxval), &sizedOverlay, &frameWeights);
            if (sized.generation != colouredDrawing) {
                colours.entries.clear();  // copies of an older drawing
                colouredDrawing = sized.generation;
            }
            if (cmdline->icc) {
                const SamplePlane* drawing = sizedOverlay;
                sizedOverlay = overlayInSpace(&colours, drawing, overlaySpace, &underlyingSpace,
                                              pm_filename(underlyingFile));
                if (sizedOverlay != drawing) frameOverlayHeader.format = sizedOverlay->format;
            }
            if (sizedOverlay != lastColoured) {
                lastColoured = sizedOverlay;
                ++colourChanges;
            }
            sizeGeneration = colourChanges << 32 | (sized.generation & 0xffffffffu);
        } else {
            if (cmdline->text && drawn.generation != colouredDrawing) {
                colours.entries.clear();  // copies of an older drawing
                colouredDrawing = drawn.generation;
                lastColoured = nullptr;
            }
            if (cmdline->icc) {
                coloured =
                    overlayInSpace(&colours, source, overlaySpace, &underlyingSpace, pm_filename(underlyingFile));
                if (coloured != source) frameOverlayHeader.format = coloured->format;
            }
            if (coloured != lastColoured) {
                sized.valid = false;
                lastColoured = coloured;
                ++colourChanges;
            }
            overlayAtSize(&sized, overlayName, coloured, sourceWeights, sizes.overlayCols, sizes.overlayRows,
                          &sizedOverlay, &frameWeights);
            // Names the overlay turned and converted below: a new drawing, a
            // new resample, or a new colour space makes a new one.
            sizeGeneration = colourChanges << 32 | (sizedOverlay == coloured ? 0 : sized.generation & 0xffffffffu);
        }
        const SamplePlane* turned;
        orientOverlay(sizedOverlay, frameWeights.alpha, orientation, sizeGeneration, &oriented, &turned,
                      &frameWeights.alpha);

        // Each frame's output by the rule a run on that frame alone follows,
        // with the overlay converted to its format and maxval.
        image_header output;
        chooseOutput(&frameOverlayHeader, &underlying, namedContainer, &output);
        // A WebP, TIFF, HEIC or AVIF file holds one image: a second one after
        // it would be bytes no reader finds.
        if (frame > 1 && (output.container == IMAGE_CONTAINER_WEBP || output.container == IMAGE_CONTAINER_TIFF ||
                          output.container == IMAGE_CONTAINER_HEIF || output.container == IMAGE_CONTAINER_AVIF))
            pm_error("%s: a WebP, TIFF, HEIC or AVIF output holds one image: write a stream of frames as PNM, PAM, "
                     "PNG or JPEG",
                     pm_filename(outputFile));
        options.metadata = image_metadataof(underlyingFile);
        // A CMYK frame: its own colours, and the overlay in its inks for a
        // JPEG output, which stays CMYK.
        CmykColours cmykColours;
        std::unique_ptr<CmykColours, CmykColoursReleaser> cmykColoursHeld(&cmykColours);
        SamplePlane ink = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> inkHeld(&ink);
        image_metadata rgbMetadata;
        if (underlying.cmyk) {
            cmyk_open(options.metadata, pm_filename(underlyingFile), cmdline->icc, &cmykColours);
            plane_copy(turned, &ink);
            prepareCmykOutput(&cmykColours, options.metadata, &ink, &output, &rgbMetadata);
            if (!output.cmyk) options.metadata = &rgbMetadata;
        }
        const SamplePlane* frameOverlay =
            output.cmyk ? &ink : overlayFor(&converted, turned, sizeGeneration, orientation, output.maxval, output.format);

        int originLeft, originTop;
        orientedPlacement(underlying.cols, underlying.rows, orientation, sizes.overlayCols, sizes.overlayRows,
                          cmdline, sizes.margin, sizes.gap, &originLeft, &originTop);
        compositeRows(originLeft, originTop, frameOverlay, cmdline->tile, sizes.gap, &frameWeights, underlyingFile,
                      &underlying, outputFile, &output, &options, &buffers, underlying.cmyk ? &cmykColours : nullptr);
        pm_flush(outputFile);
    }

    // Closing the files is no longer about one frame.
    pm_setmessageprefix(nullptr);
}
