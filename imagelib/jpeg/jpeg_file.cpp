// jpeg_file.cpp: reading and writing JPEG images through libjpeg-turbo.
//
// Reading decodes with libjpeg's defaults (accurate integer IDCT, smooth
// chroma upsampling), so that the pixels are those every other program on
// libjpeg decodes from the same file. A single-scan image is decoded a batch
// of rows at a time, in memory of a few rows; a multi-scan image
// (progressive, or one scan a component) is held whole by libjpeg as DCT
// coefficients, up to the limit on an image held whole. The APPn and COM markers before
// the first scan are kept in the file's metadata, the ICC profile and EXIF
// among them also on their own.
//
// CMYK and YCCK images read as their CMYK numbers (image.h), and CMYK rows
// are written back in the way the input stored them.
//
// Writing encodes 8-bit grey, colour or CMYK, baseline, with libjpeg's standard
// Huffman tables: optimised tables would save a few per cent of the size but
// make libjpeg hold the whole image's coefficients, and the output is
// streamed in memory of a few rows. The chroma subsampling is the input's
// when the metadata carries one, else 4:2:0.
//
// Every call into libjpeg goes through callDecoder or callEncoder (see
// jpeg_io.h): no C++ object lives in their frames, so libjpeg's longjmp
// skips none, and failures become pm_error only after they return.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imagelib/core/checked.h"
#include "imagelib/containers.h"
#include "jpeg_io.h"
#include "jpeg_metadata.h"

#include <jerror.h>

namespace {

// Rows decoded or encoded per libjpeg call: one iMCU row of 4:2:0, so that
// the cost of a call vanishes beside the work on its rows.
constexpr int ROWS_PER_CALL = 16;

// APPn and COM markers kept from one image: far more than any EXIF, XMP or
// ICC profile needs, and a bound on memory when a file repeats markers. Each
// marker counts MARKER_OVERHEAD bytes besides its payload for its share of
// the bookkeeping, so that a flood of empty markers is bounded too.
constexpr std::size_t MARKER_BYTES_MAX = std::size_t{16} << 20;
constexpr std::size_t MARKER_OVERHEAD = 64;

// A multi-scan image is held whole until its last scan: 64 coefficients of
// 2 bytes for every 8 x 8 block of every component, allocated as soon as
// decoding starts. Nothing before the data proves the image is as large as
// its frame header says (a few bytes of arithmetic-coded scans may describe
// a vast flat image, and on a pipe the file's size is unknown), so a
// header's claim is checked against the limit on an image held whole
// (image_heldlimit; 1 GiB holds 358 megapixels at 4:2:0, 3 bytes a pixel,
// or 179 at 4:4:4), and libjpeg is given the same limit. Single-scan images
// need only a few rows and have no limit beyond libjpeg's 65500 pixels each
// way.

// Each scan of a progressive image is a pass over all of its blocks; a few
// bytes make a scan, so a hostile file could repeat scans until decoding
// takes hours. Real encoders write about ten; libjpeg-turbo's own fuzzing
// stops at 500.
constexpr int SCANS_MAX = 500;

// Largest payload of one marker: its 16-bit length counts itself.
constexpr std::size_t MARKER_PAYLOAD_MAX = 65533;

const unsigned char EXIF_PREFIX[6] = {'E', 'x', 'i', 'f', 0, 0};
const unsigned char ICC_PREFIX[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// A profile is split into at most 255 APP2 markers of this much each.
constexpr std::size_t ICC_CHUNK_MAX = MARKER_PAYLOAD_MAX - sizeof ICC_PREFIX - 2;

enum Status { STATUS_DONE, STATUS_SUSPENDED, STATUS_FAILED };

// --- Reading -----------------------------------------------------------------

struct JpegReader {
    jpeg_decompress_struct cinfo;
    jpegio_error err;
    jpegio_source src;
    jpeg_progress_mgr progress;
    // The APPn and COM markers before the first scan, one after another:
    // code, payload length (2 bytes, most significant first), payload.
    unsigned char* markers;
    std::size_t markersSize;
    std::size_t markersCapacity;
    std::size_t markersCharged;  // against MARKER_BYTES_MAX
    bool inHeader;               // markers are kept only until the first scan
    // Decoded rows: rowPointers[rowsTaken..rowsHeld-1] are not handed out yet.
    JSAMPLE* rows;
    JSAMPROW rowPointers[ROWS_PER_CALL];
    int rowsHeld;
    int rowsTaken;
    int rowsWanted;
};

enum ReadCall { READ_CREATE, READ_HEADER, READ_START, READ_ROWS, READ_FINISH };

JpegReader* readerOf(pm_file* file) { return static_cast<JpegReader*>(file->codec); }

// JFIF and Adobe markers tell libjpeg the colour space, so besides being
// kept they are noted as libjpeg's own reader notes them. Returns whether
// the marker is one of them.
bool noteColourMarker(j_decompress_ptr cinfo, int code, const JOCTET* data, std::size_t size) {
    if (code == JPEG_APP0 && size >= 5 && std::memcmp(data, "JFIF", 5) == 0) {
        if (size >= 14) {
            cinfo->saw_JFIF_marker = TRUE;
            cinfo->JFIF_major_version = data[5];
            cinfo->JFIF_minor_version = data[6];
            cinfo->density_unit = data[7];
            cinfo->X_density = static_cast<UINT16>((data[8] << 8) | data[9]);
            cinfo->Y_density = static_cast<UINT16>((data[10] << 8) | data[11]);
        }
        return true;
    }
    if (code == JPEG_APP0 + 14 && size >= 5 && std::memcmp(data, "Adobe", 5) == 0) {
        if (size >= 12) {
            cinfo->saw_Adobe_marker = TRUE;
            cinfo->Adobe_transform = data[11];
        }
        return true;
    }
    return false;
}

// libjpeg's processor of APPn and COM markers: reads each whole (suspending
// until the source holds all of it), notes JFIF and Adobe, and keeps every
// one while the header lasts.
boolean keepMarker(j_decompress_ptr cinfo) {
    JpegReader* r = static_cast<JpegReader*>(cinfo->client_data);
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer < 2) {
        r->src.need = 2;
        r->src.suspended = true;
        return FALSE;
    }
    const std::size_t length = static_cast<std::size_t>(src->next_input_byte[0]) << 8 | src->next_input_byte[1];
    if (length < 2) ERREXIT(cinfo, JERR_BAD_LENGTH);
    if (src->bytes_in_buffer < length) {
        r->src.need = length;
        r->src.suspended = true;
        return FALSE;
    }
    const JOCTET* data = src->next_input_byte + 2;
    const std::size_t size = length - 2;
    const int code = cinfo->unread_marker;
    noteColourMarker(cinfo, code, data, size);
    if (r->inHeader) {
        r->markersCharged += size + MARKER_OVERHEAD;
        if (r->markersCharged > MARKER_BYTES_MAX)
            jpegio_fail(reinterpret_cast<j_common_ptr>(cinfo),
                        "the APPn and COM markers exceed the limit of 16 MiB");
        if (r->markersSize + 3 + size > r->markersCapacity) {
            std::size_t capacity = r->markersCapacity ? r->markersCapacity * 2 : 4096;
            while (capacity < r->markersSize + 3 + size) capacity *= 2;
            void* grown = std::realloc(r->markers, capacity);
            if (!grown) jpegio_fail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
            r->markers = static_cast<unsigned char*>(grown);
            r->markersCapacity = capacity;
        }
        unsigned char* out = r->markers + r->markersSize;
        out[0] = static_cast<unsigned char>(code);
        out[1] = static_cast<unsigned char>(size >> 8);
        out[2] = static_cast<unsigned char>(size & 0xFF);
        std::memcpy(out + 3, data, size);
        r->markersSize += 3 + size;
    }
    src->next_input_byte += length;
    src->bytes_in_buffer -= length;
    return TRUE;
}

// Called by libjpeg as it absorbs a multi-scan image.
void watchScans(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > SCANS_MAX)
        jpegio_fail(cinfo, "the JPEG image has more than 500 scans");
}

// Makes one libjpeg call for r (no C++ object lives in this frame).
Status callDecoder(JpegReader* r, ReadCall call) {
    if (setjmp(r->err.jump)) return STATUS_FAILED;
    r->src.suspended = false;
    switch (call) {
        case READ_CREATE:
            r->cinfo.err = jpegio_seterror(&r->err);
            r->cinfo.client_data = r;
            jpeg_create_decompress(&r->cinfo);
            jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&r->cinfo));
            for (int n = 0; n < 16; ++n) jpeg_set_marker_processor(&r->cinfo, JPEG_APP0 + n, keepMarker);
            jpeg_set_marker_processor(&r->cinfo, JPEG_COM, keepMarker);
            r->progress.progress_monitor = watchScans;
            r->cinfo.progress = &r->progress;
            return STATUS_DONE;
        case READ_HEADER:
            return jpeg_read_header(&r->cinfo, TRUE) == JPEG_SUSPENDED ? STATUS_SUSPENDED : STATUS_DONE;
        case READ_START:
            return jpeg_start_decompress(&r->cinfo) ? STATUS_DONE : STATUS_SUSPENDED;
        case READ_ROWS:
            while (r->rowsHeld < r->rowsWanted) {
                JDIMENSION got = jpeg_read_scanlines(&r->cinfo, r->rowPointers + r->rowsHeld,
                                                     static_cast<JDIMENSION>(r->rowsWanted - r->rowsHeld));
                if (got == 0) return r->src.suspended ? STATUS_SUSPENDED : STATUS_DONE;
                r->rowsHeld += static_cast<int>(got);
            }
            return STATUS_DONE;
        case READ_FINISH:
            return jpeg_finish_decompress(&r->cinfo) ? STATUS_DONE : STATUS_SUSPENDED;
    }
    return STATUS_FAILED;
}

// libjpeg's message after the file's name, its first letter lower-case
// unless it starts a word in capitals ("JPEG datastream ...").
[[noreturn]] void reportLibraryError(pm_file* file, const jpegio_error* err) {
    char text[sizeof err->message];
    std::memcpy(text, err->message, sizeof text);
    text[sizeof text - 1] = '\0';
    if (text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    pm_error("%s: %s", file->name.c_str(), text);
}

// What a multi-scan image is, for messages.
const char* wholeImageKind(const jpeg_decompress_struct* cinfo) {
    return cinfo->progressive_mode ? "progressive JPEG image" : "multi-scan JPEG image";
}

[[noreturn]] void reportPrecision(pm_file* file, int precision) { jpegio_badprecision(file->name.c_str(), precision); }

// Makes the call, refilling the source whenever libjpeg suspends, until it
// is done. Errors: libjpeg's, and the file's end before the image's.
void decode(pm_file* file, JpegReader* r, ReadCall call) {
    for (;;) {
        const Status status = callDecoder(r, call);
        if (status == STATUS_DONE) return;
        if (status == STATUS_FAILED) {
            if (r->err.code == JERR_BAD_PRECISION) reportPrecision(file, r->cinfo.data_precision);
            // libjpeg found no room within the limit for its whole-image
            // arrays (its own allocations besides the coefficients count).
            if (r->err.code == JERR_NO_BACKING_STORE)
                held_check(file, wholeImageKind(&r->cinfo), r->cinfo.image_width, r->cinfo.image_height, 0, false);
            reportLibraryError(file, &r->err);
        }
        if (!jpegio_refill(&r->cinfo)) pm_error("%s: premature end of JPEG file", file->name.c_str());
    }
}

// The ICC profile of the kept markers: the payloads of the APP2
// "ICC_PROFILE" markers in their sequence order. A set that is incomplete
// or inconsistent gives none (the markers themselves are still kept).
void assembleIcc(const std::vector<image_jpegmarker>& markers, std::vector<unsigned char>* icc) {
    const image_jpegmarker* chunks[256] = {};
    int count = 0;
    for (const image_jpegmarker& m : markers) {
        if (m.code != JPEG_APP0 + 2 || m.data.size() < sizeof ICC_PREFIX + 2 ||
            std::memcmp(m.data.data(), ICC_PREFIX, sizeof ICC_PREFIX) != 0)
            continue;
        const int sequence = m.data[sizeof ICC_PREFIX];
        const int total = m.data[sizeof ICC_PREFIX + 1];
        if (total == 0 || (count != 0 && total != count) || sequence == 0 || sequence > total ||
            chunks[sequence])
            return;
        count = total;
        chunks[sequence] = &m;
    }
    for (int s = 1; s <= count; ++s)
        if (!chunks[s]) return;
    for (int s = 1; s <= count; ++s)
        icc->insert(icc->end(), chunks[s]->data.begin() + sizeof ICC_PREFIX + 2, chunks[s]->data.end());
}

void collectMetadata(const JpegReader* r, image_metadata* metadata) {
    for (std::size_t at = 0; at < r->markersSize;) {
        const unsigned char* p = r->markers + at;
        const std::size_t size = static_cast<std::size_t>(p[1]) << 8 | p[2];
        image_jpegmarker marker;
        marker.code = p[0];
        marker.data.assign(p + 3, p + 3 + size);
        metadata->jpegMarkers.push_back(std::move(marker));
        at += 3 + size;
    }
    metadata->jpegInput = true;
    jpegmeta_exifandxmp(metadata);
    assembleIcc(metadata->jpegMarkers, &metadata->icc);
    for (int c = 0; c < r->cinfo.num_components && c < 4; ++c) {
        metadata->jpegSampling[c][0] = r->cinfo.comp_info[c].h_samp_factor;
        metadata->jpegSampling[c][1] = r->cinfo.comp_info[c].v_samp_factor;
    }
    metadata->jpegYcck = r->cinfo.jpeg_color_space == JCS_YCCK;
}

// Refuses a multi-scan image whose coefficients would exceed the limit on
// an image held whole.
void checkWholeImageSize(pm_file* file, const jpeg_decompress_struct* cinfo) {
    const bool multiScan = cinfo->progressive_mode || cinfo->comps_in_scan < cinfo->num_components;
    if (!multiScan) return;
    std::size_t bytes = 0;
    const bool fits = jpegio_coefficientbytes(cinfo, &bytes);
    held_check(file, wholeImageKind(cinfo), cinfo->image_width, cinfo->image_height, bytes, fits);
}

// --- Writing -----------------------------------------------------------------

struct JpegWriter {
    jpeg_compress_struct cinfo;
    jpegio_error err;
    jpegio_destination dest;
    int cols;
    int rows;
    int components;
    int quality;
    bool ownSampling;       // sampling[][] rather than libjpeg's 4:2:0 (or CMYK's 4:4:4:4)
    int sampling[4][2];
    bool ycck;              // four components stored as YCCK rather than CMYK
    bool inputMarkers;      // a JPEG input's markers, JFIF and Adobe ones too, not libjpeg's
    // The marker or ICC profile being written.
    int markerCode;
    const unsigned char* markerData;
    unsigned markerSize;
    // Rows waiting to be encoded: rowPointers[0..rowsHeld-1].
    JSAMPLE* rowBytes;
    JSAMPROW rowPointers[ROWS_PER_CALL];
    int rowsHeld;
};

enum WriteCall { WRITE_CREATE, WRITE_START, WRITE_MARKER, WRITE_ICC, WRITE_ROWS, WRITE_FINISH };

JpegWriter* writerOf(pm_file* file) { return static_cast<JpegWriter*>(file->codec); }

// Makes one libjpeg call for w (no C++ object lives in this frame).
Status callEncoder(JpegWriter* w, WriteCall call) {
    if (setjmp(w->err.jump)) return STATUS_FAILED;
    jpeg_compress_struct* cinfo = &w->cinfo;
    switch (call) {
        case WRITE_CREATE:
            cinfo->err = jpegio_seterror(&w->err);
            jpeg_create_compress(cinfo);
            return STATUS_DONE;
        case WRITE_START:
            cinfo->image_width = static_cast<JDIMENSION>(w->cols);
            cinfo->image_height = static_cast<JDIMENSION>(w->rows);
            cinfo->input_components = w->components;
            cinfo->in_color_space = w->components == 4 ? JCS_CMYK : w->components == 3 ? JCS_RGB : JCS_GRAYSCALE;
            jpeg_set_defaults(cinfo);
            if (w->ycck) jpeg_set_colorspace(cinfo, JCS_YCCK);
            jpeg_set_quality(cinfo, w->quality, TRUE);
            cinfo->dct_method = JDCT_ISLOW;
            cinfo->optimize_coding = FALSE;
            if (w->inputMarkers) cinfo->write_JFIF_header = cinfo->write_Adobe_marker = FALSE;
            if (w->ownSampling)
                for (int c = 0; c < w->components; ++c) {
                    cinfo->comp_info[c].h_samp_factor = w->sampling[c][0];
                    cinfo->comp_info[c].v_samp_factor = w->sampling[c][1];
                }
            jpeg_start_compress(cinfo, TRUE);
            return STATUS_DONE;
        case WRITE_MARKER:
            jpeg_write_marker(cinfo, w->markerCode, w->markerData, w->markerSize);
            return STATUS_DONE;
        case WRITE_ICC:
            jpeg_write_icc_profile(cinfo, w->markerData, w->markerSize);
            return STATUS_DONE;
        case WRITE_ROWS:
            jpeg_write_scanlines(cinfo, w->rowPointers, static_cast<JDIMENSION>(w->rowsHeld));
            w->rowsHeld = 0;
            return STATUS_DONE;
        case WRITE_FINISH:
            jpeg_finish_compress(cinfo);
            return STATUS_DONE;
    }
    return STATUS_FAILED;
}

// Makes the call and writes out what it encoded. Errors: libjpeg's, and
// write errors.
void encode(pm_file* file, JpegWriter* w, WriteCall call) {
    if (callEncoder(w, call) == STATUS_FAILED) reportLibraryError(file, &w->err);
    if (call != WRITE_CREATE) jpegio_drain(&w->cinfo, file);
}

// Whether libjpeg can encode colour with these sampling factors of its
// components (Y, Cb, Cr, or four of CMYK): 1 to 4 each, every factor
// dividing the largest of its direction, and at most 10 blocks to an MCU.
bool encodableSampling(const int sampling[4][2], int components) {
    int maxH = 1, maxV = 1, blocks = 0;
    for (int c = 0; c < components; ++c) {
        const int h = sampling[c][0], v = sampling[c][1];
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        if (h > maxH) maxH = h;
        if (v > maxV) maxV = v;
        blocks += h * v;
    }
    if (blocks > 10) return false;
    for (int c = 0; c < components; ++c)
        if (maxH % sampling[c][0] != 0 || maxV % sampling[c][1] != 0) return false;
    return true;
}

void writeMarker(pm_file* file, JpegWriter* w, int code, const unsigned char* data, std::size_t size) {
    if (size > MARKER_PAYLOAD_MAX)
        pm_error("%s: a JPEG marker holds at most %zu bytes, not %zu", file->name.c_str(), MARKER_PAYLOAD_MAX, size);
    w->markerCode = code;
    w->markerData = data;
    w->markerSize = static_cast<unsigned>(size);
    encode(file, w, WRITE_MARKER);
}

// Writes data, unless empty, as an APP1 marker after its prefix (EXIF's or
// XMP's). Errors: more than one marker holds.
void writeApp1(pm_file* file, JpegWriter* w, const unsigned char* prefix, std::size_t prefixSize,
               const std::vector<unsigned char>& data, const char* what) {
    if (data.empty()) return;
    if (data.size() > MARKER_PAYLOAD_MAX - prefixSize)
        pm_error("%s: the %s of %zu bytes is too large for JPEG (at most %zu)", file->name.c_str(), what, data.size(),
                 MARKER_PAYLOAD_MAX - prefixSize);
    std::vector<unsigned char> app1(prefix, prefix + prefixSize);
    app1.insert(app1.end(), data.begin(), data.end());
    writeMarker(file, w, JPEG_APP0 + 1, app1.data(), app1.size());
}

// An Adobe marker long enough to hold its transform flag (byte 11).
bool isAdobe(const image_jpegmarker& m) {
    return m.code == JPEG_APP0 + 14 && m.data.size() >= 12 && std::memcmp(m.data.data(), "Adobe", 5) == 0;
}

// Writes a JPEG input's markers verbatim, JFIF and Adobe ones among them
// (libjpeg writes neither of its own: the output has what the input had),
// but an Adobe marker's transform flag, which says how the components are
// stored: 1 (YCbCr) for colour, which is always written as YCbCr here, 0
// for grey, and for CMYK 2 (YCCK) or 0 as the input stored it. Another input's ICC profile, EXIF and XMP go in the markers
// they take in JPEG, after libjpeg's JFIF.
void writeMetadata(pm_file* file, JpegWriter* w, const image_metadata* metadata) {
    if (!metadata) return;
    if (metadata->jpegInput) {
        for (const image_jpegmarker& m : metadata->jpegMarkers) {
            if (!((m.code >= JPEG_APP0 && m.code <= JPEG_APP0 + 15) || m.code == JPEG_COM))
                pm_error("%s: 0x%02X is not an APPn or COM marker", file->name.c_str(), static_cast<unsigned>(m.code));
            if (isAdobe(m)) {
                std::vector<unsigned char> adobe = m.data;
                adobe[11] = w->components == 3 ? 1 : w->ycck ? 2 : 0;
                writeMarker(file, w, m.code, adobe.data(), adobe.size());
            } else {
                writeMarker(file, w, m.code, m.data.data(), m.data.size());
            }
        }
        return;
    }
    if (!metadata->icc.empty()) {
        if (metadata->icc.size() > 255 * ICC_CHUNK_MAX)
            pm_error("%s: the ICC profile of %zu bytes is too large for JPEG (at most %zu)", file->name.c_str(),
                     metadata->icc.size(), 255 * ICC_CHUNK_MAX);
        w->markerData = metadata->icc.data();
        w->markerSize = static_cast<unsigned>(metadata->icc.size());
        encode(file, w, WRITE_ICC);
    }
    static const char XMP_PREFIX[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL
    writeApp1(file, w, EXIF_PREFIX, sizeof EXIF_PREFIX, metadata->exif, "EXIF data");
    writeApp1(file, w, reinterpret_cast<const unsigned char*>(XMP_PREFIX), sizeof XMP_PREFIX, metadata->xmp,
              "XMP packet");
}

// Room for ROWS_PER_CALL rows of cols pixels of the given components, and
// their row pointers.
JSAMPLE* allocateRows(pm_file* file, int cols, int components, JSAMPROW* pointers) {
    std::size_t rowSize, total;
    if (!checked_mul(static_cast<std::size_t>(cols), static_cast<std::size_t>(components), &rowSize) ||
        !checked_mul(rowSize, ROWS_PER_CALL, &total))
        pm_error("%s: the image is too wide", file->name.c_str());
    JSAMPLE* rows = static_cast<JSAMPLE*>(std::malloc(total));
    if (!rows) pm_error("out of memory");
    for (int i = 0; i < ROWS_PER_CALL; ++i) pointers[i] = rows + static_cast<std::size_t>(i) * rowSize;
    return rows;
}

}  // namespace

namespace {

// The part of reading a JPEG image's header that decodes nothing: the
// markers up to the first scan, the colour space, the metadata. Sets
// *headerP all but its size.
JpegReader* readHeaderMarkers(pm_file* file, image_header* headerP) {
    JpegReader* r = new (std::nothrow) JpegReader();
    if (!r) pm_error("out of memory");
    file->codec = r;
    file->codecContainer = IMAGE_CONTAINER_JPEG;
    decode(file, r, READ_CREATE);
    jpegio_setsource(&r->cinfo, &r->src, file);
    r->inHeader = true;
    decode(file, r, READ_HEADER);
    r->inHeader = false;

    jpeg_decompress_struct* cinfo = &r->cinfo;
    if (cinfo->data_precision != 8) reportPrecision(file, cinfo->data_precision);
    image_header header;
    header.container = IMAGE_CONTAINER_JPEG;
    header.maxval = 255;
    header.hasAlpha = false;
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo->out_color_space = JCS_GRAYSCALE;
            header.format = PNM_FORMAT_PGM_RAW;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo->out_color_space = JCS_RGB;
            header.format = PNM_FORMAT_PPM_RAW;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            // libjpeg gives both as the stored CMYK numbers (YCCK's first
            // three converted back), Adobe's inverted ones.
            cinfo->out_color_space = JCS_CMYK;
            header.format = PNM_FORMAT_PPM_RAW;
            header.cmyk = true;
            break;
        default:
            pm_error("%s: the JPEG image has %d components in an unknown colour space; only grey, colour "
                     "(YCbCr or RGB) and CMYK (CMYK or YCCK) JPEG images can be read",
                     file->name.c_str(), cinfo->num_components);
    }
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->do_fancy_upsampling = TRUE;
    checkWholeImageSize(file, cinfo);
    collectMetadata(r, &file->metadata);
    std::free(r->markers);
    r->markers = nullptr;
    r->markersSize = r->markersCapacity = 0;
    *headerP = header;
    return r;
}

}  // namespace

void jpegfile_readheader(pm_file* file, image_header* headerP) {
    image_header header;
    JpegReader* r = readHeaderMarkers(file, &header);
    header.cols = static_cast<int>(r->cinfo.image_width);
    header.rows = static_cast<int>(r->cinfo.image_height);
    *headerP = header;
}

void jpegfile_readinit(pm_file* file, image_header* headerP) {
    image_header header;
    JpegReader* r = readHeaderMarkers(file, &header);
    jpeg_decompress_struct* cinfo = &r->cinfo;
    decode(file, r, READ_START);
    const int components = cinfo->output_components;
    if (components != (header.cmyk ? 4 : header.format == PNM_FORMAT_PPM_RAW ? 3 : 1) ||
        cinfo->output_width != cinfo->image_width)
        pm_error("%s: libjpeg decodes the JPEG image in an unexpected form", file->name.c_str());
    header.cols = static_cast<int>(cinfo->output_width);
    header.rows = static_cast<int>(cinfo->output_height);
    r->rows = allocateRows(file, header.cols, components, r->rowPointers);
    file->rowsTotal = header.rows;
    file->rowNext = 0;
    *headerP = header;
}

namespace {

// The next decoded row, as libjpeg gives it.
const JSAMPLE* nextRow(pm_file* file) {
    JpegReader* r = readerOf(file);
    if (r->rowsTaken == r->rowsHeld) {
        const JDIMENSION left = r->cinfo.output_height - r->cinfo.output_scanline;
        if (left == 0) pm_error("%s: reading past the last row of the JPEG image", file->name.c_str());
        r->rowsHeld = r->rowsTaken = 0;
        r->rowsWanted = left < ROWS_PER_CALL ? static_cast<int>(left) : ROWS_PER_CALL;
        decode(file, r, READ_ROWS);
        if (r->rowsHeld == 0) pm_error("%s: libjpeg gave no row", file->name.c_str());
    }
    ++file->rowNext;
    return r->rowPointers[r->rowsTaken++];
}

}  // namespace

void jpegfile_readrow(pm_file* file, const image_header* header, pnm_pixel* row) {
    const JSAMPLE* p = nextRow(file);
    const int cols = header->cols;
    if (header->cmyk) {
        // In Adobe's inverted numbers ink multiplies down from 255.
        for (int c = 0; c < cols; ++c, p += 4) {
            const unsigned k = p[3];
            row[c].r = (p[0] * k + 127) / 255;
            row[c].g = (p[1] * k + 127) / 255;
            row[c].b = (p[2] * k + 127) / 255;
        }
    } else if (header->format == PNM_FORMAT_PPM_RAW) {
        for (int c = 0; c < cols; ++c, p += 3) {
            row[c].r = p[0];
            row[c].g = p[1];
            row[c].b = p[2];
        }
    } else {
        for (int c = 0; c < cols; ++c) row[c].r = row[c].g = row[c].b = p[c];
    }
}

void jpegfile_readcmykrow(pm_file* file, const image_header* header, unsigned char* cmyk) {
    std::memcpy(cmyk, nextRow(file), static_cast<std::size_t>(header->cols) * 4);
}

void jpegfile_readend(pm_file* file) {
    JpegReader* r = readerOf(file);
    decode(file, r, READ_FINISH);
    jpegio_syncsource(&r->cinfo);
}

void jpegfile_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    if (header->maxval != 255)
        pm_error("%s: a JPEG image holds 8-bit samples (maxval 255), not maxval %u", file->name.c_str(),
                 static_cast<unsigned>(header->maxval));
    if (header->cols < 1 || header->rows < 1 || header->cols > JPEG_MAX_DIMENSION ||
        header->rows > JPEG_MAX_DIMENSION)
        pm_error("%s: a JPEG image is 1 to %d pixels each way, not %d x %d", file->name.c_str(), static_cast<int>(JPEG_MAX_DIMENSION),
                 header->cols, header->rows);
    if (options->jpegQuality < 1 || options->jpegQuality > 100)
        pm_error("%s: the JPEG quality is 1 to 100, not %d", file->name.c_str(), options->jpegQuality);
    JpegWriter* w = new (std::nothrow) JpegWriter();
    if (!w) pm_error("out of memory");
    file->codec = w;
    file->codecContainer = IMAGE_CONTAINER_JPEG;
    w->cols = header->cols;
    w->rows = header->rows;
    w->components = header->cmyk ? 4 : pnm_formattype(header->format) == PNM_TYPE_PPM ? 3 : 1;
    w->quality = options->jpegQuality;
    const image_metadata* metadata = options->metadata;
    w->ycck = header->cmyk && metadata && metadata->jpegYcck;
    if (w->components > 1 && metadata && encodableSampling(metadata->jpegSampling, w->components)) {
        w->ownSampling = true;
        std::memcpy(w->sampling, metadata->jpegSampling, sizeof w->sampling);
    }
    w->inputMarkers = metadata && metadata->jpegInput;
    encode(file, w, WRITE_CREATE);
    jpegio_setdestination(&w->cinfo, &w->dest);
    w->rowBytes = allocateRows(file, w->cols, w->components, w->rowPointers);
    encode(file, w, WRITE_START);
    writeMetadata(file, w, metadata);
}

void jpegfile_writerow(pm_file* file, const image_header* header, const pnm_pixel* row) {
    JpegWriter* w = writerOf(file);
    JSAMPLE* p = w->rowPointers[w->rowsHeld++];
    const int cols = header->cols;
    if (w->components == 3) {
        for (int c = 0; c < cols; ++c, p += 3) {
            p[0] = static_cast<JSAMPLE>(row[c].r);
            p[1] = static_cast<JSAMPLE>(row[c].g);
            p[2] = static_cast<JSAMPLE>(row[c].b);
        }
    } else {
        for (int c = 0; c < cols; ++c) p[c] = static_cast<JSAMPLE>(row[c].r);
    }
    if (w->rowsHeld == ROWS_PER_CALL) encode(file, w, WRITE_ROWS);
}

void jpegfile_writecmykrow(pm_file* file, const unsigned char* cmyk) {
    JpegWriter* w = writerOf(file);
    std::memcpy(w->rowPointers[w->rowsHeld++], cmyk, static_cast<std::size_t>(w->cols) * 4);
    if (w->rowsHeld == ROWS_PER_CALL) encode(file, w, WRITE_ROWS);
}

void jpegfile_writeend(pm_file* file) {
    JpegWriter* w = writerOf(file);
    if (w->rowsHeld > 0) encode(file, w, WRITE_ROWS);
    encode(file, w, WRITE_FINISH);
}

void jpegfile_release(pm_file* file) {
    if (!file->codec) return;
    if (file->writing) {
        JpegWriter* w = writerOf(file);
        jpeg_destroy_compress(&w->cinfo);
        jpegio_freedestination(&w->dest);
        std::free(w->rowBytes);
        delete w;
    } else {
        JpegReader* r = readerOf(file);
        jpeg_destroy_decompress(&r->cinfo);
        std::free(r->markers);
        std::free(r->rows);
        delete r;
    }
    file->codec = nullptr;
}
