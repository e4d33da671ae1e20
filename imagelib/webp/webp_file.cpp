// webp_file.cpp: reading and writing WebP images through libwebp.
//
// Neither direction streams: libwebp decodes a still image whole into a
// buffer of its pixels, and encodes from a whole picture. So a WebP is held
// once, and only once, as its own pixels: read, the file's bytes are taken
// in (exactly the RIFF chunk, so another image may follow on a stream),
// decoded into one RGB or RGBA buffer and released, and rows are handed out
// of that buffer; written, the rows go into the picture the encoder takes,
// in its own form: lossless, its ARGB words, row by row; lossy, its YUV (and
// alpha) planes, BAND_ROWS rows at a time converted by libwebp's own import
// (the same conversion as on the whole picture, which works on pairs of
// rows) and copied in, so that no RGB copy of the image is ever held. The
// compressed output goes to the file as the encoder makes it, or, when
// there are ICC, EXIF or XMP chunks to add, through libwebp's mux, which
// needs the bitstream whole.
//
// An animated WebP is refused: its frames are pieces of a canvas drawn one
// over the other with their own timing, which a filter of still images has
// no faithful way to show.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/containers.h"
#include "imagelib/core/checked.h"
#include "imagelib/core/stream.h"
#include "imagelib/webp/webp_api.h"

namespace {

// The largest width and height of a WebP image: the format stores each in 14
// bits (VP8 and VP8L alike).
constexpr int WEBP_SIDE_MAX = 16383;

// The RIFF header: "RIFF", the size of what follows it (little-endian), "WEBP".
constexpr std::size_t RIFF_HEADER_SIZE = 12;

// The rows converted to YUV at a time when writing lossy: an even number,
// so that every band starts a pair of rows, which share their chroma.
constexpr int BAND_ROWS = 16;

// How much of the file is read at a time: the bytes buffer grows only as
// the data actually arrives, so a RIFF size that lies costs no memory.
constexpr std::size_t READ_STEP = 1u << 20;

struct WebpState {
    const webp_api* lib = nullptr;  // libwebp's functions, opened by the init that made the state
    bool writing = false;
    int cols = 0;
    int rows = 0;
    int next = 0;  // the next row read or written
    // Reading: the decoded pixels, 3 or 4 bytes each (RGB or RGBA).
    // Writing lossy: the band of rows not yet converted, the same way.
    unsigned char* pixels = nullptr;
    int channels = 0;
    // Writing.
    bool lossless = false;
    int quality = 0;  // lossy: 1 to 100
    bool pictureMade = false;
    WebPPicture picture;
    image_metadata metadata;  // the chunks to keep: icc, exif, xmp
};

WebpState* stateOf(pm_file* file) { return static_cast<WebpState*>(file->codec); }

// The state of a file read or written, with libwebp's functions; a file
// is refused, as by a build without WebP, when libwebp cannot be opened.
WebpState* newState(pm_file* file, bool writing) {
    std::string why;
    const webp_api* lib = webp_api_get(&why);
    if (!lib) codec_refusemissing(file, "WebP", why.c_str());
    WebpState* s = new WebpState;
    s->lib = lib;
    s->writing = writing;
    file->codec = s;
    file->codecContainer = IMAGE_CONTAINER_WEBP;
    return s;
}

std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

const char* statusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "the WebP data is corrupt";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "the WebP image uses a feature libwebp does not support";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "premature end of WebP data";
        default: return "the WebP image cannot be decoded";
    }
}

const char* encodingErrorText(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "the picture's size is invalid";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "a partition of the encoded image is too large";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "the encoded image would exceed 4 GiB";
        case VP8_ENC_ERROR_BAD_WRITE: return "a write failed";
        default: return "the encoder failed";
    }
}

// Reads the whole RIFF chunk, header included, into *bytes. Errors: a RIFF
// size too small for a WebP, premature end of file.
void readRiff(pm_file* file, std::vector<unsigned char>* bytes) {
    const char* name = file->name.c_str();
    unsigned char header[RIFF_HEADER_SIZE];
    if (stream_read(file, header, sizeof header) != sizeof header)
        pm_error("%s: premature end of file in the WebP header", name);
    const std::uint32_t riffSize = littleEndian32(header + 4);
    // A chunk of some kind must follow "WEBP"; RIFF pads chunks to an even
    // size, so an odd size is read with its pad byte.
    if (riffSize < 4 + 8) pm_error("%s: the WebP file's RIFF size %u is too small", name, riffSize);
    const std::size_t total = 8 + static_cast<std::size_t>(riffSize) + (riffSize & 1);
    bytes->assign(header, header + sizeof header);
    while (bytes->size() < total) {
        const std::size_t have = bytes->size();
        const std::size_t step = total - have < READ_STEP ? total - have : READ_STEP;
        bytes->resize(have + step);
        const std::size_t got = stream_read(file, bytes->data() + have, step);
        if (got != step)
            pm_error("%s: premature end of file: the WebP file has %zu of the %zu bytes its header announces", name,
                     have + got, total);
    }
}

// Copies the ICC, EXIF and XMP chunks into the file's metadata. Errors: a
// container the demuxer cannot parse.
void keepChunks(const webp_api* lib, pm_file* file, const std::vector<unsigned char>& bytes, bool* animatedP) {
    WebPData data = {bytes.data(), bytes.size()};
    WebPDemuxer* demux = lib->WebPDemuxInternal(&data, 0, nullptr, WEBP_DEMUX_ABI_VERSION);
    if (!demux) pm_error("%s: the WebP container is corrupt", file->name.c_str());
    const std::uint32_t flags = lib->WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    *animatedP = (flags & ANIMATION_FLAG) != 0;
    struct {
        std::uint32_t flag;
        const char* fourcc;
        std::vector<unsigned char>* target;
    } const kept[] = {{ICCP_FLAG, "ICCP", &file->metadata.icc},
                      {EXIF_FLAG, "EXIF", &file->metadata.exif},
                      {XMP_FLAG, "XMP ", &file->metadata.xmp}};
    for (const auto& k : kept) {
        WebPChunkIterator chunk;
        if ((flags & k.flag) && lib->WebPDemuxGetChunk(demux, k.fourcc, 1, &chunk)) {
            k.target->assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
            lib->WebPDemuxReleaseChunkIterator(&chunk);
        }
    }
    lib->WebPDemuxDelete(demux);
}

// The encoder's output straight to the file.
int writeToFile(const uint8_t* data, size_t size, const WebPPicture* picture) {
    stream_write(static_cast<pm_file*>(picture->custom_ptr), data, size);
    return 1;
}

// Adds the metadata's chunks to the encoded bitstream through libwebp's mux
// and writes the result.
void writeWithChunks(const webp_api* lib, pm_file* file, const WebPMemoryWriter* encoded,
                     const image_metadata* m) {
    const char* name = file->name.c_str();
    WebPMux* mux = lib->WebPNewInternal(WEBP_MUX_ABI_VERSION);
    if (!mux) pm_error("%s: out of memory", name);
    const WebPData image = {encoded->mem, encoded->size};
    bool ok = lib->WebPMuxSetImage(mux, &image, 0) == WEBP_MUX_OK;
    const struct {
        const char* fourcc;
        const std::vector<unsigned char>* bytes;
    } chunks[] = {{"ICCP", &m->icc}, {"EXIF", &m->exif}, {"XMP ", &m->xmp}};
    for (const auto& c : chunks) {
        if (!ok || c.bytes->empty()) continue;
        const WebPData data = {c.bytes->data(), c.bytes->size()};
        ok = lib->WebPMuxSetChunk(mux, c.fourcc, &data, 0) == WEBP_MUX_OK;
    }
    WebPData assembled = {nullptr, 0};
    if (ok) ok = lib->WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    lib->WebPMuxDelete(mux);
    if (!ok) {
        lib->WebPFree(const_cast<std::uint8_t*>(assembled.bytes));
        pm_error("%s: cannot add the ICC, EXIF or XMP chunks to the WebP image", name);
    }
    stream_write(file, assembled.bytes, assembled.size);
    lib->WebPFree(const_cast<std::uint8_t*>(assembled.bytes));
}

// Converts the band of rows that ends at row s->next with libwebp's import
// into a picture of the band's own, and copies its planes into the
// encoder's picture. A band without a transparent pixel gets no alpha plane
// from the import: its alpha is opaque.
void convertBand(pm_file* file, WebpState* s) {
    const webp_api* lib = s->lib;
    const int first = (s->next - 1) / BAND_ROWS * BAND_ROWS;
    const int height = s->next - first;
    WebPPicture band;
    if (!lib->WebPPictureInitInternal(&band, WEBP_ENCODER_ABI_VERSION))
        pm_error("%s: the WebP library's version does not match", file->name.c_str());
    band.width = s->cols;
    band.height = height;
    band.use_argb = 0;
    const int stride = s->cols * s->channels;
    const int imported = s->channels == 4 ? lib->WebPPictureImportRGBA(&band, s->pixels, stride)
                                          : lib->WebPPictureImportRGB(&band, s->pixels, stride);
    if (!imported) {
        lib->WebPPictureFree(&band);
        pm_error("%s: out of memory", file->name.c_str());
    }
    WebPPicture* p = &s->picture;
    const std::size_t cols = static_cast<std::size_t>(s->cols);
    const std::size_t uvCols = (cols + 1) / 2;
    for (int r = 0; r < height; ++r) {
        std::memcpy(p->y + static_cast<std::size_t>(first + r) * p->y_stride,
                    band.y + static_cast<std::size_t>(r) * band.y_stride, cols);
        if (p->a) {
            unsigned char* a = p->a + static_cast<std::size_t>(first + r) * p->a_stride;
            if (band.a)
                std::memcpy(a, band.a + static_cast<std::size_t>(r) * band.a_stride, cols);
            else
                std::memset(a, 255, cols);
        }
    }
    for (int r = 0; r < (height + 1) / 2; ++r) {
        const std::size_t to = static_cast<std::size_t>(first / 2 + r);
        std::memcpy(p->u + to * p->uv_stride, band.u + static_cast<std::size_t>(r) * band.uv_stride, uvCols);
        std::memcpy(p->v + to * p->uv_stride, band.v + static_cast<std::size_t>(r) * band.uv_stride, uvCols);
    }
    lib->WebPPictureFree(&band);
}

}  // namespace

void webpfile_readinit(pm_file* file, image_header* headerP) {
    const char* name = file->name.c_str();
    WebpState* s = newState(file, false);
    const webp_api* lib = s->lib;
    std::vector<unsigned char> bytes;
    readRiff(file, &bytes);

    bool animated = false;
    keepChunks(s->lib, file, bytes, &animated);
    if (animated)
        pm_error("%s: an animated WebP image cannot be read: only a still one (take a frame out of it first)", name);
    WebPBitstreamFeatures features;
    const VP8StatusCode status =
        lib->WebPGetFeaturesInternal(bytes.data(), bytes.size(), &features, WEBP_DECODER_ABI_VERSION);
    if (status != VP8_STATUS_OK) pm_error("%s: %s", name, statusText(status));

    s->cols = features.width;
    s->rows = features.height;
    s->channels = features.has_alpha ? 4 : 3;
    std::size_t stride, size;
    if (!checked_mul(static_cast<std::size_t>(s->cols), static_cast<std::size_t>(s->channels), &stride) ||
        !checked_mul(stride, static_cast<std::size_t>(s->rows), &size) || s->cols > WEBP_SIDE_MAX ||
        s->rows > WEBP_SIDE_MAX)
        pm_error("%s: the WebP image's size %d x %d is invalid", name, s->cols, s->rows);
    s->pixels = static_cast<unsigned char*>(std::malloc(size));
    if (!s->pixels) pm_error("%s: out of memory for the %d x %d WebP image", name, s->cols, s->rows);

    WebPDecoderConfig config;
    if (!lib->WebPInitDecoderConfigInternal(&config, WEBP_DECODER_ABI_VERSION))
        pm_error("%s: the WebP library's version does not match", name);
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = s->pixels;
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = size;
    const VP8StatusCode decoded = lib->WebPDecode(bytes.data(), bytes.size(), &config);
    lib->WebPFreeDecBuffer(&config.output);
    if (decoded != VP8_STATUS_OK) pm_error("%s: %s", name, statusText(decoded));

    image_header header;
    header.container = IMAGE_CONTAINER_WEBP;
    header.cols = s->cols;
    header.rows = s->rows;
    header.format = PNM_FORMAT_PPM_RAW;
    header.maxval = 255;
    header.hasAlpha = features.has_alpha != 0;
    *headerP = header;
    file->rowsTotal = s->rows;
    file->rowNext = 0;
}

void webpfile_readrow(pm_file* file, const image_header*, pnm_pixel* row, pnm_sample* alpha) {
    WebpState* s = stateOf(file);
    if (s->next >= s->rows)
        pm_error("%s: there is no row %d: the image has %d", file->name.c_str(), s->next + 1, s->rows);
    const unsigned char* p =
        s->pixels + static_cast<std::size_t>(s->next) * static_cast<std::size_t>(s->cols) * s->channels;
    if (s->channels == 4) {
        for (int i = 0; i < s->cols; ++i, p += 4) {
            row[i] = {p[0], p[1], p[2]};
            if (alpha) alpha[i] = p[3];
        }
    } else {
        for (int i = 0; i < s->cols; ++i, p += 3) row[i] = {p[0], p[1], p[2]};
    }
    ++s->next;
    file->rowNext = s->next;
}

void webpfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    const char* name = file->name.c_str();
    if (header->cols < 1 || header->rows < 1 || header->cols > WEBP_SIDE_MAX || header->rows > WEBP_SIDE_MAX)
        pm_error("%s: a WebP image is 1 to %d pixels a side; this one would be %d x %d", name, WEBP_SIDE_MAX,
                 header->cols, header->rows);
    if (header->maxval != 255) pm_error("%s: a WebP image is written at maxval 255, not %u", name, header->maxval);
    WebpState* s = newState(file, true);
    const webp_api* lib = s->lib;
    s->cols = header->cols;
    s->rows = header->rows;
    s->channels = header->hasAlpha ? 4 : 3;
    s->lossless = options && options->webpLossless;
    s->quality = options ? options->webpQuality : image_writeoptions{}.webpQuality;
    if (options && options->metadata) {
        s->metadata.icc = options->metadata->icc;
        s->metadata.exif = options->metadata->exif;
        s->metadata.xmp = options->metadata->xmp;
    }
    if (!lib->WebPPictureInitInternal(&s->picture, WEBP_ENCODER_ABI_VERSION))
        pm_error("%s: the WebP library's version does not match", name);
    s->pictureMade = true;
    s->picture.width = s->cols;
    s->picture.height = s->rows;
    // The encoder's own picture: ARGB words (lossless) or YUV planes, with
    // an alpha plane when the image has alpha (lossy).
    s->picture.use_argb = s->lossless ? 1 : 0;
    if (!s->lossless) s->picture.colorspace = s->channels == 4 ? WEBP_YUV420A : WEBP_YUV420;
    if (!lib->WebPPictureAlloc(&s->picture))
        pm_error("%s: out of memory for the %d x %d WebP image", name, s->cols, s->rows);
    if (!s->lossless) {
        // At most 16383 x 4 x BAND_ROWS bytes: no overflow.
        s->pixels =
            static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(s->cols) * s->channels * BAND_ROWS));
        if (!s->pixels) pm_error("%s: out of memory", name);
    }
}

void webpfile_writerow(pm_file* file, const image_header*, const pnm_pixel* row, const pnm_sample* alpha) {
    WebpState* s = stateOf(file);
    if (s->next >= s->rows) pm_error("%s: more rows written than the WebP image has", file->name.c_str());
    if (s->lossless) {
        std::uint32_t* out = s->picture.argb + static_cast<std::size_t>(s->next) * s->picture.argb_stride;
        for (int i = 0; i < s->cols; ++i) {
            const std::uint32_t a = s->channels == 4 ? alpha[i] : 255u;
            out[i] = a << 24 | static_cast<std::uint32_t>(row[i].r) << 16 | static_cast<std::uint32_t>(row[i].g) << 8 |
                     row[i].b;
        }
    } else {
        unsigned char* out =
            s->pixels + static_cast<std::size_t>(s->next % BAND_ROWS) * static_cast<std::size_t>(s->cols) * s->channels;
        if (s->channels == 4) {
            for (int i = 0; i < s->cols; ++i, out += 4) {
                out[0] = static_cast<unsigned char>(row[i].r);
                out[1] = static_cast<unsigned char>(row[i].g);
                out[2] = static_cast<unsigned char>(row[i].b);
                out[3] = static_cast<unsigned char>(alpha[i]);
            }
        } else {
            for (int i = 0; i < s->cols; ++i, out += 3) {
                out[0] = static_cast<unsigned char>(row[i].r);
                out[1] = static_cast<unsigned char>(row[i].g);
                out[2] = static_cast<unsigned char>(row[i].b);
            }
        }
    }
    ++s->next;
    if (!s->lossless && (s->next % BAND_ROWS == 0 || s->next == s->rows)) convertBand(file, s);
}

void webpfile_writeend(pm_file* file) {
    WebpState* s = stateOf(file);
    const webp_api* lib = s->lib;
    const char* name = file->name.c_str();
    if (s->next != s->rows) pm_error("%s: the WebP image ends after %d of its %d rows", name, s->next, s->rows);

    WebPConfig config;
    if (!lib->WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.f, WEBP_ENCODER_ABI_VERSION))
        pm_error("%s: the WebP library's version does not match", name);
    if (s->lossless) {
        // libwebp's default effort (as cwebp -lossless), and every sample
        // kept, those under transparent pixels too.
        config.lossless = 1;
        config.exact = 1;
    } else {
        // libwebp's default effort (method 4), as libvips's: method 6 wrote
        // 8 % less at the same quality but lost 0.5 dB, which costs more
        // bytes than that to win back.
        config.quality = static_cast<float>(s->quality);
    }
    // Several threads where libwebp can use them; the result is the same.
    config.thread_level = 1;
    if (!lib->WebPValidateConfig(&config)) pm_error("%s: invalid WebP encoder settings", name);

    const image_metadata* m = &s->metadata;
    const bool chunks = !m->icc.empty() || !m->exif.empty() || !m->xmp.empty();
    WebPMemoryWriter encoded;
    lib->WebPMemoryWriterInit(&encoded);
    if (chunks) {
        s->picture.writer = lib->WebPMemoryWrite;
        s->picture.custom_ptr = &encoded;
    } else {
        s->picture.writer = writeToFile;
        s->picture.custom_ptr = file;
    }
    const bool ok = lib->WebPEncode(&config, &s->picture) != 0;
    const WebPEncodingError error = s->picture.error_code;
    lib->WebPPictureFree(&s->picture);
    s->pictureMade = false;
    if (!ok) {
        lib->WebPMemoryWriterClear(&encoded);
        pm_error("%s: cannot encode the WebP image: %s", name, encodingErrorText(error));
    }
    if (chunks) {
        // The picture is gone; only the compressed bytes are held.
        struct Clear {
            const webp_api* lib;
            WebPMemoryWriter* w;
            ~Clear() { lib->WebPMemoryWriterClear(w); }
        } clear{lib, &encoded};
        writeWithChunks(lib, file, &encoded, m);
    }
}

void webpfile_release(pm_file* file) {
    WebpState* s = stateOf(file);
    const webp_api* lib = s->lib;
    if (!s) return;
    if (s->pictureMade) lib->WebPPictureFree(&s->picture);
    std::free(s->pixels);
    delete s;
    file->codec = nullptr;
}
