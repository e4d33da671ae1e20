// one_photo.cpp: the overlay read once, and one photo composited with it:
// its header read, the overlay fitted to it (resampled, placed, turned), and
// the result written, by patching a JPEG's coefficients where that keeps the
// rest of it as it was, or row by row.
#include "one_photo.h"

#include <memory>
#include <utility>

#include "imagelib/jpeg/jpeg_patch.h"
#include "cmyk.h"
#include "colour_match.h"
#include "frames.h"
#include "jpeg_patch_compositor.h"
#include "orientation.h"
#include "output_choice.h"
#include "placement.h"
#include "sizing.h"
#include "text/text_overlay.h"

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

// The overlay made ready for the underlying image whose header was just read
// from underlyingFile: with -text drawn for it first (its fields and a
// percentage font size are the image's), then resampled to the size the
// options ask of the picture as displayed (an SVG drawn at it, for an output
// of outputMaxval), placed there, then turned into the stored pixels with
// its origin mapped to match. A fit made for the same key beforehand takes
// the place of the resampling and turning.
void fitOverlay(const CommandLine* cmdline, const pm_file* underlyingFile, const image_header* underlying,
                LoadedOverlay* loaded, FittedOverlay* prefit, pnm_sample outputMaxval, FrameSizes* sizes,
                int* originLeftP, int* originTopP) {
    const int orientation = underlyingOrientation(underlyingFile, cmdline);
    if (cmdline->text) {
        int displayedCols, displayedRows;
        referenceSize(underlying, orientation, &displayedCols, &displayedRows);
        DrawnText drawn;
        text_draw(cmdline, underlyingFile, displayedCols, displayedRows, &drawn, &loaded->header, &loaded->overlay,
                  &loaded->alpha);
    }
    FitKey key;
    fitKeyFor(cmdline, pm_filename(underlyingFile), underlying, orientation, &loaded->header, sizes, &key);
    orientedPlacement(underlying->cols, underlying->rows, orientation, sizes->overlayCols, sizes->overlayRows, cmdline,
                      sizes->margin, sizes->gap, originLeftP, originTopP);
    if (prefit && prefit->key == key) {
        // The planes change hands: each is still released once.
        std::swap(loaded->overlay, prefit->overlay);
        if (loaded->weights.alpha) std::swap(loaded->alpha, prefit->alpha);
        return;
    }
    if (loaded->svg.document) {
        svgoverlay_draw(&loaded->svg, cmdline->overlayFilespec, key.cols, key.rows,
                        svgoverlay_colourmaxval(outputMaxval), &loaded->overlay, &loaded->alpha);
        turnOverlay(key.orientation, &loaded->overlay, &loaded->alpha);
        return;
    }
    fitOverlayPlanes(cmdline, &key, &loaded->overlay, &loaded->alpha, &loaded->weights);
}

// With -icc on, the overlay in the underlying image's colour space. A grey
// profile makes the overlay grey, and so the output too, as the header
// records. Returns whether the overlay was transformed.
bool matchColours(const CommandLine* cmdline, const pm_file* underlyingFile, const image_header* underlying,
                  LoadedOverlay* loaded) {
    if (!cmdline->icc) return false;
    ColourSpace underlyingSpace;
    colourspace_offile(underlyingFile, underlying->format, &underlyingSpace);
    if (!matchOverlayColours(&loaded->space, &underlyingSpace, pm_filename(underlyingFile), &loaded->overlay))
        return false;
    loaded->header.format = loaded->overlay.format;
    return true;
}

}  // namespace

void fitKeyFor(const CommandLine* cmdline, const char* underlyingName, const image_header* underlying, int orientation,
               const image_header* overlayHeader, FrameSizes* sizes, FitKey* key) {
    int referenceCols, referenceRows;
    referenceSize(underlying, orientation, &referenceCols, &referenceRows);
    computeFrameSizes(cmdline, underlyingName, referenceCols, referenceRows, overlayHeader->cols, overlayHeader->rows,
                      sizes);
    key->cols = sizes->overlayCols;
    key->rows = sizes->overlayRows;
    key->orientation = orientation;
}

void fitOverlayPlanes(const CommandLine* cmdline, const FitKey* key, SamplePlane* overlay, SamplePlane* alpha,
                      const OverlayWeights* weights) {
    resizeOverlay(cmdline->text ? TEXT_OVERLAY_NAME : cmdline->overlayFilespec, overlay, alpha, weights, key->cols,
                  key->rows);
    turnOverlay(key->orientation, overlay, weights->alpha ? alpha : nullptr);
}

void loadOverlay(const CommandLine* cmdline, LoadedOverlay* loaded) {
    if (cmdline->text) {
        // Drawn for each underlying image once its header is read; the
        // libraries and the font are checked before any file is opened.
        text_prepare(cmdline);
        loaded->header.hasAlpha = true;
    } else {
        pm_file* overlayFile = pm_openr(cmdline->overlayFilespec);
        if (image_peekcontainer(overlayFile) == IMAGE_CONTAINER_SVG) {
            // It brings its own alpha, drawn with it at every size.
            if (cmdline->alphaFilespec)
                pm_error("%s: an SVG overlay brings its own alpha: -alpha is for a raster overlay",
                         cmdline->overlayFilespec);
            svgoverlay_read(overlayFile, &loaded->svg, &loaded->header);
        } else {
            // The overlay's own alpha is not kept when an alpha map takes its place.
            plane_readimage(overlayFile, &loaded->header, &loaded->overlay,
                            cmdline->alphaFilespec ? nullptr : &loaded->alpha, cmdline->icc);
        }
        colourspace_offile(overlayFile, loaded->header.format, &loaded->space);
        pm_close(overlayFile);
    }

    // An overlay with an alpha channel is its own alpha map, unless an alpha
    // map file takes its place.
    OverlayWeights& weights = loaded->weights;
    weights.alphaMaxval = loaded->svg.document ? SVG_OVERLAY_ALPHA_MAXVAL : loaded->header.maxval;
    weights.invert = cmdline->invert;
    weights.opacity = cmdline->opacity;
    if (cmdline->alphaFilespec) {
        image_header alphaHeader;
        pm_file* alphaFile = pm_openr(cmdline->alphaFilespec);
        plane_readgrey(alphaFile, &alphaHeader, &loaded->alpha);
        pm_close(alphaFile);
        if (alphaHeader.cols != loaded->header.cols || alphaHeader.rows != loaded->header.rows)
            pm_error("Alpha map and overlay image are not the same size");
        weights.alphaMaxval = alphaHeader.maxval;
    }
    weights.alpha = cmdline->alphaFilespec || loaded->header.hasAlpha ? &loaded->alpha : nullptr;
}

void compositeOnePhoto(const CommandLine* cmdline, LoadedOverlay* loaded, FittedOverlay* prefit) {
    pm_file* underlyingFile = pm_openr(cmdline->underlyingFilespec);
    pm_file* outputFile = pm_openw(cmdline->outputFilespec);

    if (cmdline->frames) {
        compositeFrames(cmdline, &loaded->overlay, &loaded->header, &loaded->space, &loaded->svg, &loaded->weights,
                        underlyingFile, outputFile);
    } else {
        // A raster overlay is transformed into the photo's colour space as
        // read, before it is resampled; an SVG or a text once drawn.
        const bool drawnOverlay = loaded->svg.document || cmdline->text;
        int originLeft, originTop;
        const int namedContainer = containerForName(cmdline->outputFilespec);
        const bool jpegOutput = namedContainer == IMAGE_CONTAINER_JPEG || namedContainer == 0;
        // A JPEG written as a JPEG at its own quality is changed only in the
        // MCUs the overlay touches: every other block keeps its coefficients.
        // -quality asks for the whole image to be encoded anew; tiling
        // touches every MCU anyway; -lossless is refused by the encoder.
        if (jpegOutput && !cmdline->qualityGiven && !cmdline->tile && !cmdline->lossless &&
            image_peekcontainer(underlyingFile) == IMAGE_CONTAINER_JPEG) {
            jpeg_patch patch;
            image_header underlying;
            jpegpatch_readinit(underlyingFile, &underlying, &patch);
            FrameSizes sizes;
            if (!drawnOverlay && matchColours(cmdline, underlyingFile, &underlying, loaded)) prefit = nullptr;
            // The JPEG's samples are 8 bits.
            fitOverlay(cmdline, underlyingFile, &underlying, loaded, prefit, 255, &sizes, &originLeft, &originTop);
            if (drawnOverlay) matchColours(cmdline, underlyingFile, &underlying, loaded);
            CmykColours colours;
            std::unique_ptr<CmykColours, CmykColoursReleaser> coloursHeld(&colours);
            if (underlying.cmyk)
                cmyk_open(image_metadataof(underlyingFile), pm_filename(underlyingFile), cmdline->icc, &colours);
            compositeJpegPatch(&patch, pm_filename(underlyingFile), outputFile, originLeft, originTop, &loaded->overlay,
                               loaded->weights.alpha, loaded->weights.alphaMaxval, loaded->weights.invert,
                               loaded->weights.opacity, underlying.cmyk ? &colours : nullptr);
        } else {
            image_header underlying;
            image_readinit(underlyingFile, &underlying);
            FrameSizes sizes;
            if (!drawnOverlay && matchColours(cmdline, underlyingFile, &underlying, loaded)) prefit = nullptr;
            image_header output;
            chooseOutput(&loaded->header, &underlying, namedContainer, &output);
            fitOverlay(cmdline, underlyingFile, &underlying, loaded, prefit, output.maxval, &sizes, &originLeft,
                       &originTop);
            if (drawnOverlay) {
                // Drawn in sRGB (at the output's depth), then into the photo's
                // space, which a grey profile makes grey, and the output too.
                matchColours(cmdline, underlyingFile, &underlying, loaded);
                chooseOutput(&loaded->header, &underlying, namedContainer, &output);
            }

            image_writeoptions options;
            writeOptionsFor(cmdline, &options);
            options.metadata = image_metadataof(underlyingFile);
            CmykColours colours;
            std::unique_ptr<CmykColours, CmykColoursReleaser> coloursHeld(&colours);
            image_metadata rgbMetadata;
            if (underlying.cmyk) {
                cmyk_open(options.metadata, pm_filename(underlyingFile), cmdline->icc, &colours);
                prepareCmykOutput(&colours, options.metadata, &loaded->overlay, &output, &rgbMetadata);
                if (!output.cmyk) options.metadata = &rgbMetadata;
            }
            // Converted in place: the overlay is needed at no other maxval or type.
            if (!output.cmyk) plane_convert(&loaded->overlay, output.maxval, output.format);

            RowBuffers buffers;
            compositeRows(originLeft, originTop, &loaded->overlay, cmdline->tile, sizes.gap, &loaded->weights,
                          underlyingFile, &underlying, outputFile, &output, &options, &buffers,
                          underlying.cmyk ? &colours : nullptr);
        }
    }

    pm_close(underlyingFile);
    pm_close(outputFile);
}
