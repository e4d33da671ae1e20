// frames.cpp: -frames: the same overlay composited onto every image of the
// underlying stream, one after another, in memory that does not grow with
// the number of images.
#include "frames.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output_choice.h"
#include "placement.h"

namespace {

// The overlay converted to one output maxval and type. Its plane is taken
// the first time a frame needs a conversion, and refilled from the overlay
// as read whenever the output's maxval or type changes: converting from the
// original each time keeps every frame's overlay exactly what a run on that
// frame alone would use. Frames that need no conversion use the original,
// so a stream whose frames all match the overlay holds it once.
struct ConvertedOverlay {
    SamplePlane plane = {};
    std::unique_ptr<SamplePlane, PlaneReleaser> held{&plane};
    bool valid = false;
};

// The overlay at the output's maxval and type: the original when it already
// is, otherwise the converted copy, converted anew only when the output's
// maxval or type differs from the frame that last needed it.
const SamplePlane* overlayFor(ConvertedOverlay* converted, const SamplePlane* overlay, pnm_sample outputMaxval,
                              int outputFormat) {
    const int channels = plane_channels(outputFormat);
    // A change of type alone between two grey types changes no sample.
    if (overlay->maxval == outputMaxval && overlay->channels == channels) return overlay;
    if (converted->valid && converted->plane.maxval == outputMaxval && converted->plane.channels == channels)
        return &converted->plane;
    converted->valid = false;
    plane_copy(overlay, &converted->plane);
    plane_convert(&converted->plane, outputMaxval, outputFormat);
    converted->valid = true;
    return &converted->plane;
}

}  // namespace

void compositeFrames(const CommandLine* cmdline, const SamplePlane* overlay, const image_header* overlayHeader,
                     const OverlayWeights* weights, pm_file* underlyingFile, pm_file* outputFile) {
    ConvertedOverlay converted;
    RowBuffers buffers;
    const int namedContainer = containerForName(cmdline->outputFilespec);
    image_writeoptions options;
    options.jpegQuality = cmdline->quality;
    options.pngCompression = cmdline->compression;
    options.webpLossless = cmdline->lossless != 0;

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

        // Each frame's output by the rule a run on that frame alone follows,
        // with the overlay converted to its format and maxval.
        image_header output;
        chooseOutput(overlayHeader, &underlying, namedContainer, &output);
        // A WebP or TIFF file holds one image: a second one after it would
        // be bytes no reader finds.
        if (frame > 1 && (output.container == IMAGE_CONTAINER_WEBP || output.container == IMAGE_CONTAINER_TIFF))
            pm_error("%s: a WebP or TIFF output holds one image: write a stream of frames as PNM, PAM, PNG or JPEG",
                     pm_filename(outputFile));
        const SamplePlane* frameOverlay = overlayFor(&converted, overlay, output.maxval, output.format);
        options.metadata = image_metadataof(underlyingFile);

        int originLeft, originTop;
        computePlacement(underlying.cols, underlying.rows, overlayHeader->cols, overlayHeader->rows, cmdline,
                         &originLeft, &originTop);
        compositeRows(originLeft, originTop, frameOverlay, cmdline->tile, weights, underlyingFile, &underlying,
                      outputFile, &output, &options, &buffers);
        pm_flush(outputFile);
    }

    // Closing the files is no longer about one frame.
    pm_setmessageprefix(nullptr);
}
