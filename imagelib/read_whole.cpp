// read_whole.cpp: whole images of any container read into arrays, for the
// overlay and the alpha map that a program holds while it streams another
// image.
#include <cstdlib>
#include <memory>
#include <vector>

#include "alloc.h"
#include "stream.h"

namespace {

struct RowDeleter {
    void operator()(void* row) const { pm_freerow(row); }
};

// Rows held while an image is read; released unless handed over, so that an
// error that unwinds (a harness's exit handler) leaks nothing.
template <typename Element>
struct HeldRows {
    std::vector<std::unique_ptr<Element, RowDeleter>> rows;

    Element* add(int cols) {
        rows.emplace_back(static_cast<Element*>(alloc_row(static_cast<std::size_t>(cols), sizeof(Element), ROW_PACKED)));
        return rows.back().get();
    }

    // A null-terminated array of the rows, as pnm_freearray takes it.
    Element** release() {
        Element** array = static_cast<Element**>(std::malloc(sizeof(Element*) * (rows.size() + 1)));
        if (!array) pm_error("out of memory");
        for (std::size_t r = 0; r < rows.size(); ++r) array[r] = rows[r].release();
        array[rows.size()] = nullptr;
        return array;
    }
};

}  // namespace

void image_readwhole(pm_file* file, image_header* headerP, pnm_pixel*** pixelsP, pnm_sample*** alphaP) {
    image_header header;
    image_readinit(file, &header);
    HeldRows<pnm_pixel> pixels;
    HeldRows<pnm_sample> alpha;
    // An image without columns has no raster; its arrays hold no rows.
    const int stored = header.cols == 0 ? 0 : header.rows;
    for (int r = 0; r < stored; ++r) {
        pnm_pixel* row = pixels.add(header.cols);
        pnm_sample* alphaRow = header.hasAlpha ? alpha.add(header.cols) : nullptr;
        image_readrow(file, &header, row, alphaRow);
    }
    image_readend(file, &header);
    *pixelsP = pixels.release();
    *alphaP = header.hasAlpha ? alpha.release() : nullptr;
    *headerP = header;
}

pnm_sample** image_readgrey(pm_file* file, image_header* headerP) {
    image_header header;
    image_readinit(file, &header);
    if (pnm_formattype(header.format) == PNM_TYPE_PPM) {
        if (header.container == IMAGE_CONTAINER_PNM)
            pm_error("%s: a graymap or bitmap is needed here, but this is a pixmap", file->name.c_str());
        pm_error("%s: a grey image is needed here, but this is a colour image", file->name.c_str());
    }
    std::unique_ptr<pnm_pixel, RowDeleter> pixels(
        static_cast<pnm_pixel*>(pm_allocrow(static_cast<std::size_t>(header.cols), sizeof(pnm_pixel))));
    HeldRows<pnm_sample> samples;
    const int stored = header.cols == 0 ? 0 : header.rows;
    for (int r = 0; r < stored; ++r) {
        pnm_sample* row = samples.add(header.cols);
        // The alpha plane, if any, is not wanted: the reader skips it.
        image_readrow(file, &header, pixels.get(), nullptr);
        for (int col = 0; col < header.cols; ++col) row[col] = pixels.get()[col].r;
    }
    image_readend(file, &header);
    *headerP = header;
    return samples.release();
}
