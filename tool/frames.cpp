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

// The overlay converted to one output format and maxval. Its rows are
// allocated once, the first time a frame needs a conversion, and refilled
// from the overlay as read whenever the output format or maxval changes:
// converting from the original each time keeps every frame's overlay exactly
// what a run on that frame alone would use.
struct ConvertedOverlay {
    pnm_pixel** pixels = nullptr;
    int rowsHeld = 0;
    bool valid = false;
    pnm_sample maxval = 0;
    int format = 0;
};

// The overlay at the output's format and maxval: the original when it already
// is, otherwise the converted copy, converted anew only when the output's
// format or maxval differs from the frame that last needed it.
pnm_pixel** overlayFor(ConvertedOverlay* converted, pnm_pixel** overlay, int cols, int rows, pnm_sample maxval,
                       int format, pnm_sample outputMaxval, int outputFormat) {
    if (format == outputFormat && maxval == outputMaxval) return overlay;
    if (converted->valid && converted->format == outputFormat && converted->maxval == outputMaxval)
        return converted->pixels;
    if (!converted->pixels) {
        // An overlay without columns holds no rows.
        converted->rowsHeld = cols == 0 ? 0 : rows;
        const std::size_t pointers = static_cast<std::size_t>(converted->rowsHeld) + 1;
        converted->pixels = static_cast<pnm_pixel**>(std::calloc(pointers, sizeof(pnm_pixel*)));
        if (!converted->pixels) pm_error("out of memory");
        for (int r = 0; r < converted->rowsHeld; ++r)
            converted->pixels[r] =
                static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(cols), sizeof(pnm_pixel)));
    }
    // pm_allocrow has checked that cols pixels fit in a size_t.
    for (int r = 0; r < converted->rowsHeld; ++r)
        std::memcpy(converted->pixels[r], overlay[r], static_cast<std::size_t>(cols) * sizeof(pnm_pixel));
    pnm_promoteformat(converted->pixels, cols, rows, maxval, format, outputMaxval, outputFormat);
    converted->valid = true;
    converted->maxval = outputMaxval;
    converted->format = outputFormat;
    return converted->pixels;
}

void releaseConverted(ConvertedOverlay* converted) {
    if (!converted->pixels) return;
    for (int r = 0; r < converted->rowsHeld; ++r) pm_freerow(converted->pixels[r]);
    std::free(converted->pixels);
}

}  // namespace

void compositeFrames(const CommandLine* cmdline, pnm_pixel** overlay, const image_header* overlayHeader,
                     const OverlayWeights* weights, pm_file* underlyingFile, pm_file* outputFile) {
    ConvertedOverlay converted;
    RowBuffers buffers;
    const int namedContainer = containerForName(cmdline->outputFilespec);
    image_writeoptions options;
    options.jpegQuality = cmdline->quality;
    options.pngCompression = cmdline->compression;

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
        pnm_pixel** frameOverlay =
            overlayFor(&converted, overlay, overlayHeader->cols, overlayHeader->rows, overlayHeader->maxval,
                       overlayHeader->format, output.maxval, output.format);
        options.metadata = image_metadataof(underlyingFile);

        int originLeft, originTop;
        computePlacement(underlying.cols, underlying.rows, overlayHeader->cols, overlayHeader->rows, cmdline,
                         &originLeft, &originTop);
        compositeRows(originLeft, originTop, frameOverlay, overlayHeader->cols, overlayHeader->rows, cmdline->tile,
                      weights, underlyingFile, &underlying, outputFile, &output, &options, &buffers);
        pm_flush(outputFile);
    }

    // Closing the files is no longer about one frame.
    pm_setmessageprefix(nullptr);
    releaseConverted(&converted);
}
