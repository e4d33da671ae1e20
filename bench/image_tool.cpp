// image_tool.cpp: turns the benchmark's generated PNM images into PNG and
// JPEG files, and a PNG or JPEG output back into PNM for the checker, through
// the library's own readers and writers (whose pixels the tests compare with
// ImageMagick's).
//
//     inlayer-bench-image png LEVEL IMAGE.ppm [ALPHA.pgm] OUTPUT.png
//     inlayer-bench-image jpeg QUALITY IMAGE.ppm OUTPUT.jpg
//     inlayer-bench-image jpeg QUALITY IMAGE.ppm PROFILE.icc OUTPUT.jpg
//     inlayer-bench-image webp QUALITY IMAGE.ppm OUTPUT.webp
//     inlayer-bench-image tiff LEVEL IMAGE.ppm OUTPUT.tif
//     inlayer-bench-image decode INPUT OUTPUT.ppm
//     inlayer-bench-image split INPUT OUTPUT.ppm ALPHA.pgm
//
// png writes an RGB PNG at zlib level LEVEL, RGBA when an alpha map of the
// same size is given. jpeg writes a baseline JPEG at QUALITY with the
// library's defaults (4:2:0 chroma subsampling for an image that was not a
// JPEG), with the ICC profile read from PROFILE.icc when one is given. webp writes a lossy WebP at QUALITY, tiff a TIFF in Deflate strips
// at LEVEL, 8 or 16 bits as the image's maxval. decode writes a raw PPM (or PGM) of any image the library reads; an
// alpha channel must be opaque throughout (the benchmark's outputs composite
// onto an opaque photo), and is dropped. split writes an image with alpha
// as a raw PPM (or PGM) of its colour and a raw PGM of its alpha.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "imagelib/image.h"

namespace {

[[noreturn]] void usage() {
    pm_error(
        "usage: inlayer-bench-image png LEVEL IMAGE.ppm [ALPHA.pgm] OUTPUT.png | "
        "inlayer-bench-image jpeg QUALITY IMAGE.ppm [PROFILE.icc] OUTPUT.jpg | "
        "inlayer-bench-image webp QUALITY IMAGE.ppm OUTPUT.webp | "
        "inlayer-bench-image tiff LEVEL IMAGE.ppm OUTPUT.tif | "
        "inlayer-bench-image decode INPUT OUTPUT.ppm | "
        "inlayer-bench-image split INPUT OUTPUT.ppm ALPHA.pgm");
}

// A decimal number within [low, high], or the usage line.
int parseSetting(const char* text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) usage();
    return static_cast<int>(value);
}

void encode(int container, const image_writeoptions& options, const char* imagePath, const char* alphaPath,
            const char* outPath) {
    pm_file* in = pm_openr(imagePath);
    image_header h;
    image_readinit(in, &h);
    pm_file* alphaIn = nullptr;
    image_header ah;
    if (alphaPath) {
        alphaIn = pm_openr(alphaPath);
        image_readinit(alphaIn, &ah);
        if (ah.cols != h.cols || ah.rows != h.rows || ah.maxval != h.maxval)
            pm_error("%s: the alpha map must have the image's size and maxval", alphaPath);
    }
    image_header out = h;
    out.container = container;
    out.hasAlpha = alphaIn != nullptr;
    pm_file* file = pm_openw(outPath);
    image_writeinit(file, &out, &options);
    std::vector<pnm_pixel> row(static_cast<std::size_t>(h.cols)), alphaRow(static_cast<std::size_t>(h.cols));
    std::vector<pnm_sample> alpha(static_cast<std::size_t>(h.cols));
    for (int r = 0; r < h.rows; ++r) {
        image_readrow(in, &h, row.data(), nullptr);
        if (alphaIn) {
            image_readrow(alphaIn, &ah, alphaRow.data(), nullptr);
            for (int c = 0; c < h.cols; ++c) alpha[c] = alphaRow[c].r;
        }
        image_writerow(file, &out, row.data(), alpha.data());
    }
    image_writeend(file, &out);
    pm_close(file);
    pm_close(in);
    if (alphaIn) pm_close(alphaIn);
}

void decode(const char* inPath, const char* outPath) {
    pm_file* in = pm_openr(inPath);
    image_header h;
    image_readinit(in, &h);
    image_header out = h;
    out.container = IMAGE_CONTAINER_PNM;
    out.hasAlpha = false;
    pm_file* file = pm_openw(outPath);
    image_writeinit(file, &out, nullptr);
    std::vector<pnm_pixel> row(static_cast<std::size_t>(h.cols));
    std::vector<pnm_sample> alpha(static_cast<std::size_t>(h.cols), h.maxval);
    for (int r = 0; r < h.rows; ++r) {
        image_readrow(in, &h, row.data(), h.hasAlpha ? alpha.data() : nullptr);
        for (int c = 0; c < h.cols; ++c)
            if (alpha[c] != h.maxval) pm_error("%s: pixel (%d, %d) is not opaque", inPath, c, r);
        image_writerow(file, &out, row.data(), nullptr);
    }
    image_readend(in, &h);
    image_writeend(file, &out);
    pm_close(file);
    pm_close(in);
}

void split(const char* inPath, const char* outPath, const char* alphaPath) {
    pm_file* in = pm_openr(inPath);
    image_header h;
    image_readinit(in, &h);
    if (!h.hasAlpha) pm_error("%s: the image has no alpha channel", inPath);
    image_header out = h;
    out.container = IMAGE_CONTAINER_PNM;
    out.hasAlpha = false;
    image_header alphaOut = out;
    alphaOut.format = PNM_FORMAT_PGM_RAW;
    pm_file* file = pm_openw(outPath);
    pm_file* alphaFile = pm_openw(alphaPath);
    image_writeinit(file, &out, nullptr);
    image_writeinit(alphaFile, &alphaOut, nullptr);
    std::vector<pnm_pixel> row(static_cast<std::size_t>(h.cols)), alphaRow(static_cast<std::size_t>(h.cols));
    std::vector<pnm_sample> alpha(static_cast<std::size_t>(h.cols));
    for (int r = 0; r < h.rows; ++r) {
        image_readrow(in, &h, row.data(), alpha.data());
        for (int c = 0; c < h.cols; ++c) alphaRow[c] = {alpha[c], alpha[c], alpha[c]};
        image_writerow(file, &out, row.data(), nullptr);
        image_writerow(alphaFile, &alphaOut, alphaRow.data(), nullptr);
    }
    image_readend(in, &h);
    image_writeend(file, &out);
    image_writeend(alphaFile, &alphaOut);
    pm_close(file);
    pm_close(alphaFile);
    pm_close(in);
}

}  // namespace

int main(int argc, char** argv) {
    pm_setprogname("inlayer-bench-image");
    image_writeoptions options;
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "png") == 0) {
        options.pngCompression = parseSetting(argv[2], 0, 9);
        encode(IMAGE_CONTAINER_PNG, options, argv[3], argc == 6 ? argv[4] : nullptr, argv[argc - 1]);
    } else if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "jpeg") == 0) {
        options.jpegQuality = parseSetting(argv[2], 1, 100);
        image_metadata metadata;
        if (argc == 6) {
            std::ifstream profile(argv[4], std::ios::binary);
            if (profile) metadata.icc.assign(std::istreambuf_iterator<char>(profile), std::istreambuf_iterator<char>());
            if (metadata.icc.empty()) pm_error("%s: cannot read the profile", argv[4]);
            options.metadata = &metadata;
        }
        encode(IMAGE_CONTAINER_JPEG, options, argv[3], nullptr, argv[argc - 1]);
    } else if (argc == 5 && std::strcmp(argv[1], "webp") == 0) {
        options.webpQuality = parseSetting(argv[2], 1, 100);
        encode(IMAGE_CONTAINER_WEBP, options, argv[3], nullptr, argv[4]);
    } else if (argc == 5 && std::strcmp(argv[1], "tiff") == 0) {
        options.pngCompression = parseSetting(argv[2], 0, 9);
        encode(IMAGE_CONTAINER_TIFF, options, argv[3], nullptr, argv[4]);
    } else if (argc == 4 && std::strcmp(argv[1], "decode") == 0) {
        decode(argv[2], argv[3]);
    } else if (argc == 5 && std::strcmp(argv[1], "split") == 0) {
        split(argv[2], argv[3], argv[4]);
    } else {
        usage();
    }
    return 0;
}
