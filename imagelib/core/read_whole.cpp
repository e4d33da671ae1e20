// read_whole.cpp: whole images of any container read into arrays, for the
// overlay and the alpha map that a program holds while it streams another
// image.
#include <cstring>
#include <memory>

#include "array.h"
#include "stream.h"

namespace {

struct RowBufferReleaser {
    void operator()(pnm_rowbuffer* buffer) const { pnm_freerowbuffer(buffer); }
};

struct AlphaBufferReleaser {
    void operator()(image_alphabuffer* buffer) const { image_freealphabuffer(buffer); }
};

}  // namespace

void image_readwhole(pm_file* file, image_header* headerP, pnm_pixel*** pixelsP, pnm_sample*** alphaP) {
    image_header header;
    image_readinit(file, &header);
    // An image without columns has no raster; its arrays hold no rows.
    const int stored = header.cols == 0 ? 0 : header.rows;
    std::unique_ptr<ImageArray, ImageArrayReleaser> pixels(array_create(static_cast<std::size_t>(stored)));
    std::unique_ptr<ImageArray, ImageArrayReleaser> alpha(
        array_create(header.hasAlpha ? static_cast<std::size_t>(stored) : 0));
    const std::size_t cols = static_cast<std::size_t>(header.cols);
    if (stored > 0) {
        // The first row goes through buffers that grow with its data; once it
        // has arrived the width is backed by data, and later rows are taken
        // whole.
        pnm_rowbuffer first = {};
        std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> firstHeld(&first);
        image_alphabuffer firstAlpha = {};
        std::unique_ptr<image_alphabuffer, AlphaBufferReleaser> firstAlphaHeld(&firstAlpha);
        image_readrowbuffer(file, &header, &first, header.hasAlpha ? &firstAlpha : nullptr);
        std::memcpy(array_addrowof<pnm_pixel>(pixels.get(), 0, header.cols), first.pixels, cols * sizeof(pnm_pixel));
        if (header.hasAlpha)
            std::memcpy(array_addrowof<pnm_sample>(alpha.get(), 0, header.cols), firstAlpha.samples,
                        cols * sizeof(pnm_sample));
    }
    for (int r = 1; r < stored; ++r) {
        pnm_pixel* row = array_addrowof<pnm_pixel>(pixels.get(), r, header.cols);
        pnm_sample* alphaRow = header.hasAlpha ? array_addrowof<pnm_sample>(alpha.get(), r, header.cols) : nullptr;
        image_readrow(file, &header, row, alphaRow);
    }
    image_readend(file, &header);
    *pixelsP = reinterpret_cast<pnm_pixel**>(array_table(pixels.release()));
    *alphaP = header.hasAlpha ? reinterpret_cast<pnm_sample**>(array_table(alpha.release())) : nullptr;
    *headerP = header;
}

void image_requiregrey(const pm_file* file, const image_header* header) {
    if (pnm_formattype(header->format) != PNM_TYPE_PPM) return;
    if (header->container == IMAGE_CONTAINER_PNM)
        pm_error("%s: a graymap or bitmap is needed here, but this is a pixmap", file->name.c_str());
    pm_error("%s: a grey image is needed here, but this is a colour image", file->name.c_str());
}

pnm_sample** image_readgrey(pm_file* file, image_header* headerP) {
    image_header header;
    image_readinit(file, &header);
    image_requiregrey(file, &header);
    const int stored = header.cols == 0 ? 0 : header.rows;
    std::unique_ptr<ImageArray, ImageArrayReleaser> samples(array_create(static_cast<std::size_t>(stored)));
    pnm_rowbuffer pixels = {};
    std::unique_ptr<pnm_rowbuffer, RowBufferReleaser> pixelsHeld(&pixels);
    for (int r = 0; r < stored; ++r) {
        // The alpha plane, if any, is not wanted: the reader skips it.
        image_readrowbuffer(file, &header, &pixels, nullptr);
        pnm_sample* row = array_addrowof<pnm_sample>(samples.get(), r, header.cols);
        for (int col = 0; col < header.cols; ++col) row[col] = pixels.pixels[col].r;
    }
    image_readend(file, &header);
    *headerP = header;
    return reinterpret_cast<pnm_sample**>(array_table(samples.release()));
}
