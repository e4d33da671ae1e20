// svg_file.cpp: SVG documents read whole, sized and drawn through librsvg
// and Cairo, both opened at run time.
#include "imagelib/svg/svg_file.h"

#include <sys/mman.h>

#include <cmath>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagelib/core/cairo_api.h"
#include "imagelib/core/stream.h"
#include "imagelib/svg/rsvg_api.h"

struct svg_document {
    const rsvg_api* rsvg = nullptr;
    const cairo_api* cairo = nullptr;
    RsvgHandle* handle = nullptr;
    int cols = 0;
    int rows = 0;
};

namespace {

// Bytes read at a time while the document is taken whole.
constexpr std::size_t READ_STEP = 64 << 10;

// GLib's messages (librsvg's warnings among them) are dropped: the run's
// one line of error says what went wrong.
void dropMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// librsvg's message in one line: its line breaks become spaces, and a
// trailing one goes.
std::string oneLine(const char* message) {
    std::string line = message ? message : "unknown error";
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// A GError released however the call that filled it ends.
struct ErrorHolder {
    const cairo_api* cairo;
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) cairo->error_free(error);
    }
};

// The rest of the file, whole. Errors: more than SVG_DOCUMENT_LIMIT bytes.
void readDocument(pm_file* file, std::vector<unsigned char>* bytes) {
    for (;;) {
        const std::size_t have = bytes->size();
        if (have >= SVG_DOCUMENT_LIMIT + 1) break;
        bytes->resize(have + READ_STEP);
        const std::size_t got = stream_read(file, bytes->data() + have, READ_STEP);
        bytes->resize(have + got);
        if (got < READ_STEP) break;
    }
    if (bytes->size() > SVG_DOCUMENT_LIMIT)
        pm_error("%s: the SVG document is larger than %zu MiB", file->name.c_str(), SVG_DOCUMENT_LIMIT >> 20);
}

// A length in pixels rounded up to a whole pixel. Errors: none, negative,
// or more than INT_MAX.
int wholePixels(double length, const char* name, const char* side) {
    if (!(length > 0)) pm_error("%s: the SVG image's %s is not above 0", name, side);
    const double up = std::ceil(length);
    if (!(up <= INT_MAX)) pm_error("%s: the SVG image's %s of %.0f pixels is more than %d", name, side, up, INT_MAX);
    return static_cast<int>(up);
}

// Releases a document however a run ends (pm_error may unwind).
struct DocumentReleaser {
    void operator()(svg_document* document) const { svg_free(document); }
};

// The document's own size (svg_naturalsize).
void naturalSize(svg_document* document, const char* name) {
    double width = 0, height = 0;
    if (!document->rsvg->handle_get_intrinsic_size_in_pixels(document->handle, &width, &height)) {
        gboolean hasWidth, hasHeight, hasViewBox = FALSE;
        RsvgLength w, h;
        RsvgRectangle viewBox = {0, 0, 0, 0};
        document->rsvg->handle_get_intrinsic_dimensions(document->handle, &hasWidth, &w, &hasHeight, &h,
                                                        &hasViewBox, &viewBox);
        if (!hasViewBox)
            pm_error("%s: the SVG image has neither a width and height in absolute units nor a viewBox to size it by",
                     name);
        width = viewBox.width;
        height = viewBox.height;
    }
    document->cols = wholePixels(width, name, "width");
    document->rows = wholePixels(height, name, "height");
}

// The memory strips are drawn into: whole huge pages, with transparent
// huge pages advised, as the overlay's planes are (overlay.cpp). A surface
// of Cairo's own takes a page fault every 4 KB, which on a strip of a
// logo a few hundred pixels wide cost more than drawing it.
constexpr std::size_t HUGE_PAGE_SIZE = 2 << 20;

struct StripMemory {
    void* bytes = MAP_FAILED;
    std::size_t size = 0;
    ~StripMemory() {
        if (bytes != MAP_FAILED) ::munmap(bytes, size);
    }
};

// The surface and the context one strip is drawn with, released however
// the drawing ends.
struct Strip {
    const cairo_api* cairo;
    cairo_surface_t* surface = nullptr;
    cairo_t* context = nullptr;
    ~Strip() {
        if (context) cairo->destroy(context);
        if (surface) cairo->surface_destroy(surface);
    }
};

// Each premultiplied sample P under each alpha a, unpremultiplied to
// maxval: entry a * 256 + P. A look-up costs far less than the division.
void unpremultiplyTable(pnm_sample maxval, std::vector<std::uint16_t>* table) {
    table->assign(256 * 256, 0);
    for (std::uint32_t a = 1; a < 256; ++a)
        for (std::uint32_t p = 0; p < 256; ++p) {
            // Cairo keeps P <= a; a sample past it (none should be) is clipped.
            const std::uint32_t v = (p * maxval + a / 2) / a;
            (*table)[a * 256 + p] = static_cast<std::uint16_t>(v > maxval ? maxval : v);
        }
}

// Cairo's premultiplied pixels of one strip, stripCols x stripRows, taken
// into the output at column left and row top of a cols-wide image, the
// colour through table to Sample.
template <typename Sample>
void takeStrip(const unsigned char* data, int stride, int stripCols, int stripRows, int left, int top, int cols,
               const std::uint16_t* table, Sample* rgb, std::uint16_t* alpha) {
    for (int y = 0; y < stripRows; ++y) {
        const std::uint32_t* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        const std::size_t at = static_cast<std::size_t>(top + y) * static_cast<std::size_t>(cols) +
                               static_cast<std::size_t>(left);
        Sample* colour = rgb + at * 3;
        std::uint16_t* weight = alpha + at;
        for (int x = 0; x < stripCols; ++x) {
            // CAIRO_FORMAT_ARGB32: one native 32-bit word a pixel, alpha in
            // the top byte, each colour premultiplied by it.
            const std::uint32_t p = in[x];
            const std::uint32_t a = p >> 24;
            const std::uint16_t* row = table + a * 256;
            weight[x] = static_cast<std::uint16_t>(a * 257);
            colour[x * 3] = static_cast<Sample>(row[(p >> 16) & 0xFF]);
            colour[x * 3 + 1] = static_cast<Sample>(row[(p >> 8) & 0xFF]);
            colour[x * 3 + 2] = static_cast<Sample>(row[p & 0xFF]);
        }
    }
}

}  // namespace

svg_document* svg_read(pm_file* file) {
    const char* name = file->name.c_str();
    std::string why;
    const rsvg_api* rsvg = rsvg_api_get(&why);
    const cairo_api* cairo = rsvg ? cairo_api_get(&why) : nullptr;
    if (!rsvg || !cairo) pm_error("%s: no SVG support on this machine: %s", name, why.c_str());
    static std::once_flag silenced;
    std::call_once(silenced, [cairo] { cairo->log_set_default_handler(dropMessage, nullptr); });

    std::vector<unsigned char> bytes;
    readDocument(file, &bytes);
    ErrorHolder error{cairo};
    // From memory, with no base file: librsvg then loads no file and no
    // address that the document names, only data: ones inside it.
    RsvgHandle* handle = rsvg->handle_new_from_data(bytes.data(), bytes.size(), &error.error);
    if (!handle)
        pm_error("%s: librsvg cannot read the SVG image: %s", name,
                 oneLine(error.error ? error.error->message : nullptr).c_str());
    std::unique_ptr<svg_document, DocumentReleaser> document(new svg_document);
    document->rsvg = rsvg;
    document->cairo = cairo;
    document->handle = handle;
    rsvg->handle_set_dpi(handle, 96.0);
    naturalSize(document.get(), name);
    return document.release();
}

void svg_free(svg_document* document) {
    if (!document) return;
    if (document->handle) document->cairo->object_unref(document->handle);
    delete document;
}

void svg_naturalsize(const svg_document* document, int* colsP, int* rowsP) {
    *colsP = document->cols;
    *rowsP = document->rows;
}

namespace {

// The strip svg_draw draws at once for cols x rows: at most Cairo's side
// limit wide, and as many rows as SVG_STRIP_BYTES holds (at least one).
void stripSize(int cols, int rows, int* stripColsP, int* stripRowsP) {
    const int stripCols = cols < SVG_SURFACE_SIDE_LIMIT ? cols : SVG_SURFACE_SIDE_LIMIT;
    std::size_t stripRows = SVG_STRIP_BYTES / (static_cast<std::size_t>(stripCols) * 4);
    if (stripRows < 1) stripRows = 1;
    if (stripRows > static_cast<std::size_t>(SVG_SURFACE_SIDE_LIMIT)) stripRows = SVG_SURFACE_SIDE_LIMIT;
    if (stripRows > static_cast<std::size_t>(rows)) stripRows = static_cast<std::size_t>(rows);
    *stripColsP = stripCols;
    *stripRowsP = static_cast<int>(stripRows);
}

}  // namespace

std::size_t svg_drawheldbytes(int cols, int rows) {
    int stripCols, stripRows;
    stripSize(cols, rows, &stripCols, &stripRows);
    // Cairo's stride for 4-byte pixels is 4 bytes a pixel; the block is
    // mapped in whole huge pages.
    const std::size_t bytes = static_cast<std::size_t>(stripCols) * static_cast<std::size_t>(stripRows) * 4;
    return (bytes + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
}

void svg_draw(const svg_document* document, const char* name, int cols, int rows, pnm_sample maxval, void* rgb,
              std::uint16_t* alpha) {
    const cairo_api* cairo = document->cairo;
    std::vector<std::uint16_t> table;
    unpremultiplyTable(maxval, &table);
    int stripCols, stripRows;
    stripSize(cols, rows, &stripCols, &stripRows);
    // The document fitted to the whole size; each strip draws the part of
    // it that falls there, so the parts meet as one drawing would.
    const RsvgRectangle viewport = {0, 0, static_cast<double>(cols), static_cast<double>(rows)};
    // One block of memory for every strip, each cleared before it is drawn
    // on. Its size is counted by svg_drawheldbytes: stripRows strides of at
    // most SVG_SURFACE_SIDE_LIMIT pixels fit a size_t.
    const int stride = cairo->format_stride_for_width(CAIRO_FORMAT_ARGB32, stripCols);
    if (stride <= 0) pm_error("%s: Cairo cannot draw the SVG image %d pixels wide", name, stripCols);
    StripMemory memory;
    const std::size_t stripBytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(stripRows);
    memory.size = (stripBytes + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    memory.bytes = ::mmap(nullptr, memory.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory.bytes == MAP_FAILED) pm_error("%s: out of memory for the SVG image's drawing", name);
    ::madvise(memory.bytes, memory.size, MADV_HUGEPAGE);
    unsigned char* const data = static_cast<unsigned char*>(memory.bytes);
    for (int top = 0; top < rows; top += stripRows) {
        const int height = rows - top < stripRows ? rows - top : stripRows;
        for (int left = 0; left < cols; left += stripCols) {
            const int width = cols - left < stripCols ? cols - left : stripCols;
            Strip strip{cairo};
            // A fresh mapping is zero, transparent; a strip after the first
            // is cleared.
            if (top > 0 || left > 0) std::memset(data, 0, static_cast<std::size_t>(stride) * height);
            strip.surface = cairo->image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, height, stride);
            if (cairo->surface_status(strip.surface) != CAIRO_STATUS_SUCCESS)
                pm_error("%s: Cairo cannot make a surface of %d x %d pixels to draw the SVG image on: %s", name,
                         width, height, cairo->status_to_string(cairo->surface_status(strip.surface)));
            strip.context = cairo->create(strip.surface);
            cairo->translate(strip.context, -static_cast<double>(left), -static_cast<double>(top));
            ErrorHolder error{cairo};
            if (!document->rsvg->handle_render_document(document->handle, strip.context, &viewport, &error.error))
                pm_error("%s: librsvg cannot draw the SVG image: %s", name,
                         oneLine(error.error ? error.error->message : nullptr).c_str());
            if (cairo->status(strip.context) != CAIRO_STATUS_SUCCESS)
                pm_error("%s: Cairo cannot draw the SVG image: %s", name,
                         cairo->status_to_string(cairo->status(strip.context)));
            cairo->surface_flush(strip.surface);
            if (maxval > 255)
                takeStrip(data, stride, width, height, left, top, cols, table.data(), static_cast<std::uint16_t*>(rgb),
                          alpha);
            else
                takeStrip(data, stride, width, height, left, top, cols, table.data(), static_cast<std::uint8_t*>(rgb),
                          alpha);
        }
    }
}
