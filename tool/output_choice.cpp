// output_choice.cpp: the output's container by its name or the underlying
// image's, and its content by the two images' types and maxvals.
#include "output_choice.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

// Compares only the tail, without regard to case. The length test has to come first: with a name
// shorter than the suffix, name + n - k would point before the start of the name.
bool endsWith(const char* name, const char* suffix) {
    const std::size_t n = std::strlen(name), k = std::strlen(suffix);
    return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

}  // namespace

// Each suffix in the table starts with its only dot, so at most one entry can match a name and the
// order of the entries does not matter: "a.png.jpg" is JPEG.
int containerForName(const char* outputFilespec) {
    static const struct {
        const char* suffix;
        int container;
    } names[] = {
        {".png", IMAGE_CONTAINER_PNG}, {".jpg", IMAGE_CONTAINER_JPEG}, {".jpeg", IMAGE_CONTAINER_JPEG},
        {".pam", IMAGE_CONTAINER_PAM}, {".pbm", IMAGE_CONTAINER_PNM},  {".pgm", IMAGE_CONTAINER_PNM},
        {".ppm", IMAGE_CONTAINER_PNM}, {".pnm", IMAGE_CONTAINER_PNM},
        {".avif", IMAGE_CONTAINER_AVIF}, {".heic", IMAGE_CONTAINER_HEIF}, {".heif", IMAGE_CONTAINER_HEIF},
        {".webp", IMAGE_CONTAINER_WEBP}, {".tif", IMAGE_CONTAINER_TIFF}, {".tiff", IMAGE_CONTAINER_TIFF},
        {".jpe", IMAGE_CONTAINER_JPEG}, {".jfif", IMAGE_CONTAINER_JPEG}, {".hif", IMAGE_CONTAINER_HEIF},
    };
    if (std::strcmp(outputFilespec, "-") == 0) return 0;
    for (const auto& n : names)
        if (endsWith(outputFilespec, n.suffix)) return n.container;
    // The 0 must stay distinct from the container constants, as chooseOutput reads it as no
    // container named.
    return 0;
}

// The two suffix tables are kept disjoint. An extension that gains a writer has to move from this
// one to containerForName's. The result is a string literal, which the caller does not free.
const char* unwritableImageFormat(const char* outputFilespec) {
    // Extensions of image formats that people name outputs with: still and
    // animated pictures, JPEG's successors, icons, editors' and printers'
    // formats, textures and HDR, and cameras' raw files.
    static const struct {
        const char* suffix;
        const char* format;
    } names[] = {
        {".gif", "GIF"},          {".bmp", "BMP"},          {".dib", "BMP"},          {".jxl", "JPEG XL"},
        {".jp2", "JPEG 2000"},    {".j2k", "JPEG 2000"},    {".j2c", "JPEG 2000"},    {".jpf", "JPEG 2000"},
        {".jpx", "JPEG 2000"},    {".jpm", "JPEG 2000"},    {".jxr", "JPEG XR"},      {".wdp", "JPEG XR"},
        {".ico", "ICO"},          {".cur", "ICO"},          {".icns", "ICNS"},        {".psd", "Photoshop"},
        {".psb", "Photoshop"},    {".xcf", "GIMP"},         {".svg", "SVG"},          {".svgz", "SVG"},
        {".eps", "EPS"},          {".pdf", "PDF"},          {".tga", "TGA"},          {".pcx", "PCX"},
        {".dds", "DDS"},          {".exr", "OpenEXR"},      {".hdr", "Radiance HDR"}, {".xpm", "XPM"},
        {".xbm", "XBM"},          {".wbmp", "WBMP"},        {".mng", "MNG"},          {".jng", "JNG"},
        {".qoi", "QOI"},          {".emf", "EMF"},          {".wmf", "WMF"},          {".dng", "DNG raw"},
        {".cr2", "Canon raw"},    {".cr3", "Canon raw"},    {".crw", "Canon raw"},    {".nef", "Nikon raw"},
        {".nrw", "Nikon raw"},    {".arw", "Sony raw"},     {".srf", "Sony raw"},     {".sr2", "Sony raw"},
        {".orf", "Olympus raw"},  {".rw2", "Panasonic raw"}, {".raf", "Fujifilm raw"}, {".srw", "Samsung raw"},
        {".pef", "Pentax raw"},   {".x3f", "Sigma raw"},    {".3fr", "Hasselblad raw"}, {".erf", "Epson raw"},
        {".kdc", "Kodak raw"},    {".dcr", "Kodak raw"},    {".mrw", "Minolta raw"},  {".mos", "Leaf raw"},
        {".iiq", "Phase One raw"}, {".rwl", "Leica raw"},   {".raw", "raw"},
    };
    if (std::strcmp(outputFilespec, "-") == 0) return nullptr;
    for (const auto& n : names)
        if (endsWith(outputFilespec, n.suffix)) return n.format;
    return nullptr;
}

// The header is built in a local and copied out at the end, so outputP may point to one of the
// inputs.
void chooseOutput(const image_header* overlay, const image_header* underlying, int namedContainer,
                  image_header* outputP) {
    image_header out;
    out.container = namedContainer ? namedContainer : underlying->container;
    out.cols = underlying->cols;
    out.rows = underlying->rows;
    // With maxvals 255 and 15 this is 255. With 255 and 1023 the multiple would be 86955, so the
    // cap gives 65535.
    const pnm_sample lcm = pm_lcm(underlying->maxval, overlay->maxval, 1, PNM_MAXMAXVAL);
    if (out.container == IMAGE_CONTAINER_PNM) {
        out.format = std::max(overlay->format, underlying->format);
        out.maxval = lcm;
        out.hasAlpha = false;
    } else {
        // Comparing types rather than format codes lets plain and raw PPM both count as colour.
        const bool colour = pnm_formattype(overlay->format) == PNM_TYPE_PPM ||
                            pnm_formattype(underlying->format) == PNM_TYPE_PPM;
        out.format = colour ? PNM_FORMAT_PPM_RAW : PNM_FORMAT_PGM_RAW;
        // Only the underlying image's channel counts: an overlay with alpha on an opaque photo
        // gives an opaque output.
        out.hasAlpha = underlying->hasAlpha && out.container != IMAGE_CONTAINER_JPEG;
        switch (out.container) {
            case IMAGE_CONTAINER_PAM: out.maxval = lcm; break;
            case IMAGE_CONTAINER_PNG:
            case IMAGE_CONTAINER_TIFF:
                // One deep input is enough: maxvals 15 and 255 give 255, but 255 and 1023 give
                // 65535.
                out.maxval = overlay->maxval <= 255 && underlying->maxval <= 255 ? 255 : PNM_MAXMAXVAL;
                break;
            case IMAGE_CONTAINER_HEIF:
            case IMAGE_CONTAINER_AVIF: {
                // The depth is fixed whatever the deeper input has: a photo of maxval 65535 under
                // an overlay of 255 comes out at 1023 in HEIF and 4095 in AVIF.
                const pnm_sample deep = out.container == IMAGE_CONTAINER_HEIF ? 1023 : 4095;
                out.maxval = overlay->maxval <= 255 && underlying->maxval <= 255 ? 255 : deep;
                break;
            }
            default: out.maxval = 255; break;
        }
    }
    *outputP = out;
}

// Replaces *optionsP whole, so the caller must add the metadata after this call, or it is lost.
void writeOptionsFor(const CommandLine* cmdline, image_writeoptions* optionsP) {
    image_writeoptions options;
    // parseCommandLine sets no default for quality, so the field may be read only when the option
    // was given.
    if (cmdline->qualityGiven) {
        options.jpegQuality = cmdline->quality;
        options.webpQuality = cmdline->quality;
        options.heifQuality = cmdline->quality;
    }
    // Needs no such test, since parseCommandLine fills in 6 when the option is absent.
    options.pngCompression = cmdline->compression;
    options.webpLossless = cmdline->lossless != 0;
    *optionsP = options;
}
