// fuzz_jpeg_patch.cpp: fuzz target for a JPEG changed in its coefficients.
// The input is a JPEG file; the placement, size and opacity of an overlay
// come from its last bytes. The JPEG is read, the overlay blended into the
// MCUs it touches and the result written, once on the path the engine
// chooses (a baseline file streamed through our own Huffman decoder and
// encoder) and once read whole by libjpeg. A successful run must have
// written a JPEG of the same size that libjpeg reads back whole without a
// warning (but for a label warning the input's own markers raise again):
// always on the whole-image path; on the streamed one when libjpeg reads
// the input so, since the restart intervals it copies as they stand keep
// whatever damage or stray bytes they had. When both runs succeed and both
// outputs read back so, libjpeg must find the same coefficients in both.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "harness.h"
#include "imagelib/image.h"
#include "imagelib/jpeg/jpeg_patch.h"
#include "imagelib/pnm.h"
#include "tool/jpeg_patch_compositor.h"

namespace {

// Option bits, taken from the end of the input.
struct PatchSettings {
    std::uint8_t flags;
    std::uint8_t opacity;
    std::int16_t xoff;
    std::int16_t yoff;
    std::uint8_t cols;
    std::uint8_t rows;
};

enum : std::uint8_t {
    WITH_ALPHA = 1,
    GREY_OVERLAY = 2,
    MAXVAL_15 = 4,  // the overlay at maxval 15, converted to 255 first
};

struct ReadBack {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    // The input's own label warnings (a JFIF version, an Adobe transform),
    // which its markers, kept verbatim, raise again in the output.
    bool jfifMajor;
    bool adobeTransform;
};

[[noreturn]] void readBackFailed(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ReadBack*>(cinfo->err)->jump, 1); }

// Every warning fails, but a label warning that the input raises too.
void readBackMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    const ReadBack* r = reinterpret_cast<ReadBack*>(cinfo->err);
    const int code = cinfo->err->msg_code;
    if ((code == JWRN_JFIF_MAJOR && r->jfifMajor) || (code == JWRN_ADOBE_XFORM && r->adobeTransform)) return;
    readBackFailed(cinfo);
}

void noteLabel(j_common_ptr cinfo, int level) {
    ReadBack* r = reinterpret_cast<ReadBack*>(cinfo->err);
    if (level < 0 && cinfo->err->msg_code == JWRN_JFIF_MAJOR) r->jfifMajor = true;
    if (level < 0 && cinfo->err->msg_code == JWRN_ADOBE_XFORM) r->adobeTransform = true;
}

// The label warnings libjpeg gives reading the header of the JPEG at path
// (none when it cannot). No C++ object lives in this frame.
void labelWarningsOf(const std::string& path, ReadBack* labels) {
    labels->jfifMajor = labels->adobeTransform = false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    jpeg_decompress_struct c;
    c.err = jpeg_std_error(&labels->pub);
    labels->pub.error_exit = readBackFailed;
    labels->pub.emit_message = noteLabel;
    jpeg_create_decompress(&c);
    if (setjmp(labels->jump)) {
        jpeg_destroy_decompress(&c);
        std::fclose(f);
        return;
    }
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
}

// Every coefficient of the blocks inside the image of a JPEG we wrote, as
// libjpeg reads it whole; false when it cannot, or warns but for the
// input's own label warnings. No C++ object lives in this frame: libjpeg
// may longjmp through it.
bool coefficientsOf(const std::string& path, const ReadBack& labels, std::vector<short>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct c;
    ReadBack err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = readBackFailed;
    err.pub.emit_message = readBackMessage;
    err.jfifMajor = labels.jfifMajor;
    err.adobeTransform = labels.adobeTransform;
    jpeg_create_decompress(&c);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        std::fclose(f);
        return false;
    }
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&c);
    for (int ci = 0; ci < c.num_components; ++ci) {
        const jpeg_component_info* comp = &c.comp_info[ci];
        for (JDIMENSION by = 0; by < comp->height_in_blocks; ++by) {
            JBLOCKARRAY row =
                (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), arrays[ci], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp->width_in_blocks; ++bx)
                out->insert(out->end(), row[0][bx], row[0][bx] + DCTSIZE2);
        }
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    TailReader tail = {data, size};
    PatchSettings s;
    s.flags = tail.byte();
    s.opacity = tail.byte();
    s.xoff = static_cast<std::int16_t>(tail.u16());
    s.yoff = static_cast<std::int16_t>(tail.u16());
    s.cols = tail.byte();
    s.rows = tail.byte();
    const std::string inPath = scratchDir() + "/in.jpg";
    const std::string outPaths[2] = {scratchDir() + "/out.jpg", scratchDir() + "/out-whole.jpg"};
    writeScratchFile(inPath, data, tail.size);

    // An asymmetric overlay and alpha map of the asked-for size.
    const int cols = s.cols % 40;
    const int rows = s.rows % 40;
    const pnm_sample maxval = s.flags & MAXVAL_15 ? 15 : 255;
    const bool grey = s.flags & GREY_OVERLAY;
    std::vector<pnm_pixel> pixels;
    std::vector<pnm_sample> alpha;
    for (int i = 0; i < cols * rows; ++i) {
        const pnm_sample v = static_cast<pnm_sample>(i * 7919 + 13) % (maxval + 1);
        pixels.push_back(grey ? pnm_pixel{v, v, v} : pnm_pixel{v, (v * 3) % (maxval + 1), maxval - v});
        alpha.push_back(static_cast<pnm_sample>(i * 31) % 256);
    }
    std::vector<pnm_pixel*> pixelRows;
    std::vector<pnm_sample*> alphaRows;
    for (int r = 0; r < rows; ++r) {
        pixelRows.push_back(pixels.data() + r * cols);
        alphaRows.push_back(alpha.data() + r * cols);
    }

    // Both paths: the engine's choice, then the whole-image one.
    bool completed[2] = {false, false};
    int jpegCols = 0, jpegRows = 0;
    for (int whole = 0; whole < 2; ++whole) {
        // The overlay as the tool holds it, released however the run ends.
        SamplePlane overlayPlane = {}, alphaPlane = {};
        std::unique_ptr<SamplePlane, PlaneReleaser> overlayHeld(&overlayPlane), alphaHeld(&alphaPlane);
        completed[whole] = runGuarded([&] {
            pm_file* in = pm_openr(inPath.c_str());
            jpeg_patch patch;
            image_header header;
            if (whole)
                jpegpatch_readinit_whole(in, &header, &patch);
            else
                jpegpatch_readinit(in, &header, &patch);
            jpegCols = header.cols;
            jpegRows = header.rows;
            pm_file* out = pm_openw(outPaths[whole].c_str());
            plane_frompixels(pixelRows.data(), cols, rows, maxval, grey ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW,
                             &overlayPlane);
            plane_fromsamples(alphaRows.data(), cols, rows, 255, &alphaPlane);
            compositeJpegPatch(&patch, "underlying.jpg", out, s.xoff, s.yoff, &overlayPlane,
                               s.flags & WITH_ALPHA ? &alphaPlane : nullptr, 255, s.flags & 8,
                               static_cast<float>(s.opacity) / 255.0f);
            pm_close(in);
            pm_close(out);
        });
        if (!completed[whole]) continue;
        const bool readBack = runGuarded([&] {
            pm_file* in = pm_openr(outPaths[whole].c_str());
            jpeg_patch patch;
            image_header header;
            jpegpatch_readinit(in, &header, &patch);
            pm_close(in);
            if (header.cols != jpegCols || header.rows != jpegRows) {
                std::fprintf(stderr, "the output is %d x %d, the input %d x %d\n", header.cols, header.rows,
                             jpegCols, jpegRows);
                std::abort();
            }
        });
        if (!readBack) {
            std::fprintf(stderr, "a successful run wrote a JPEG that does not read back\n");
            std::abort();
        }
    }
    // Each output libjpeg reads whole without a warning (the chosen path's
    // when the input reads so); both alike.
    ReadBack labels;
    labelWarningsOf(inPath, &labels);
    std::vector<short> inputCoefficients;
    const bool inputClean = coefficientsOf(inPath, labels, &inputCoefficients);
    std::vector<short> coefficients[2];
    bool clean[2] = {false, false};
    for (int whole = 0; whole < 2; ++whole) {
        if (!completed[whole]) continue;
        clean[whole] = coefficientsOf(outPaths[whole], labels, &coefficients[whole]);
        if (!clean[whole] && (whole || inputClean)) {
            std::fprintf(stderr, "libjpeg does not read the %s output of a successful run without a warning\n",
                         whole ? "whole-image" : "chosen path's");
            std::abort();
        }
    }
    if (clean[0] && clean[1] && coefficients[0] != coefficients[1]) {
        std::fprintf(stderr, "the two paths wrote different coefficients\n");
        std::abort();
    }
    return 0;
}
