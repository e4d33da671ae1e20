// image.cpp: the one row interface of image.h: the container chosen by the
// image's first bytes, and each call handed to that container's reader or
// writer.
#include "image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "imagelib/core/buffers.h"
#include "containers.h"
#include "imagelib/core/stream.h"
#include "imagelib/svg/svg_file.h"

namespace {

// Covers space and the codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return).
// It takes an int so that a negative end-of-file value from stream_peek can be passed straight in:
// it counts as no whitespace, which ends the skipping loop in sniffContainer.
inline bool isWhitespace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unsigned, because sniffContainer also compares the first byte with the int from stream_peek:
// 0x89 has to be 137 there, not a negative number.
const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// How far into an ISO BMFF file type box ('ftyp': its size, the type, the
// major brand, a minor version, then compatible brands) the brands are
// looked for: a real one lists a handful.
constexpr std::size_t FTYP_PEEK = 64;

// The container a HEIF brand names: AVIF for AV1, HEIF for HEVC and for
// the brands of any coding (mif1, msf1), 0 for another.
int heifBrand(const unsigned char* b) {
    static const char* const av1[] = {"avif", "avis"};
    static const char* const hevc[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1",
                                       "msf1", "mif2"};
    // A brand is four bytes with no terminator in the file, so four bytes are compared and no
    // string function is used on b.
    for (const char* brand : av1)
        if (std::memcmp(b, brand, 4) == 0) return IMAGE_CONTAINER_AVIF;
    for (const char* brand : hevc)
        if (std::memcmp(b, brand, 4) == 0) return IMAGE_CONTAINER_HEIF;
    return 0;
}

// A HEIF file by its ftyp box: the major brand when it names a coding, else
// the first compatible brand that does (AV1 before HEVC), else HEIF for a
// file of any coding.
int heifContainer(const unsigned char* p, std::size_t have) {
    // The first 16 bytes hold the box size, the type, the major brand and the minor version. With
    // fewer, reading the major brand at offset 8 could run past the data.
    if (have < 16 || std::memcmp(p + 4, "ftyp", 4) != 0) return 0;
    // The size is big-endian. The cast on the first byte keeps a value of 128 or more from
    // overflowing an int when shifted by 24.
    const std::size_t size = static_cast<std::size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    // The scan stops at the nearest of the box's end, the bytes at hand and the peek limit. A size
    // of 00 00 00 1C is 28, so with 64 bytes at hand compatible brands are read at 16, 20 and 24,
    // and nothing of the next box is taken for a brand.
    const std::size_t end = std::min(std::min(size, have), FTYP_PEEK);
    const int major = heifBrand(p + 8);
    // Just AVIF settles it here. A HEIF result may come from mif1, which leaves the coding open,
    // so the compatible brands are still searched: major mif1 with avif among the compatible
    // brands gives AVIF.
    if (major == IMAGE_CONTAINER_AVIF) return major;
    int found = 0;
    for (std::size_t at = 16; at + 4 <= end; at += 4) {
        const int brand = heifBrand(p + at);
        if (brand == IMAGE_CONTAINER_AVIF) return brand;
        // Remembered without stopping, since an AV1 brand further on takes precedence.
        if (brand) found = brand;
    }
    // No AV1 brand was seen. An unlisted major brand still gives HEIF when a compatible brand is
    // listed, and 0 when none is.
    return major ? major : found;
}

// The container whose magic bytes start p[0..have-1], 0 for none.
int containerOfBytes(const unsigned char* p, std::size_t have) {
    // Each test checks have before it touches p, so a short or empty buffer falls through to 0
    // instead of being read past its end.
    if (have >= 2 && p[0] == 'P' && p[1] >= '1' && p[1] <= '6') return IMAGE_CONTAINER_PNM;
    if (have >= 2 && p[0] == 'P' && p[1] == '7') return IMAGE_CONTAINER_PAM;
    if (have >= sizeof PNG_SIGNATURE && std::memcmp(p, PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0)
        return IMAGE_CONTAINER_PNG;
    if (have >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return IMAGE_CONTAINER_JPEG;
    // Bytes 4 to 7 are the RIFF chunk's length, which differs from file to file, so they are
    // skipped and the form type at 8 is compared.
    if (have >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0)
        return IMAGE_CONTAINER_WEBP;
    // TIFF (version 42) and BigTIFF (43), in either byte order.
    if (have >= 4 && ((p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
                      (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43))))
        return IMAGE_CONTAINER_TIFF;
    return heifContainer(p, have);
}

// The container whose magic bytes start the unread part of file, after any
// whitespace (which only PNM and PAM streams have between images); 0 for
// none. Consumes the whitespace only.
int sniffContainer(pm_file* file) {
    int c = stream_peek(file);
    // Whitespace is consumed one byte at a time and the first other byte is only peeked at, so the
    // reader chosen afterwards still finds its whole signature.
    while (isWhitespace(c)) {
        stream_getc(file);
        c = stream_peek(file);
    }
    // Reached for an empty file and for one that holds nothing but whitespace.
    if (c < 0) pm_error("%s: premature end of file: there is no image", file->name.c_str());
    // Only as many bytes as the first one says the signature has are waited
    // for, so that a short image on a live pipe is not held up.
    const int first = c;
    // A first byte of 0 is taken as the top byte of an ftyp box's size, which it is for any box
    // under 16 MiB. Any byte without a case of its own gets 2, enough for "P1" to "P7".
    const std::size_t wanted = first == PNG_SIGNATURE[0] ? sizeof PNG_SIGNATURE
                               : first == 0xFF             ? 3
                               : first == 0                ? FTYP_PEEK
                               : first == 'R'              ? 12
                               : first == 'I' || first == 'M' ? 4
                                                           : 2;
    // An SVG's root element may come after a prolog of any length: its
    // sniffer asks for bytes as it walks.
    if (first == '<' || first == 0xEF) return svg_sniff(file) ? IMAGE_CONTAINER_SVG : 0;
    // At the end of a short file have can be less than wanted. The count really there is passed
    // on, and the length tests of containerOfBytes turn a truncated signature into 0.
    const std::size_t have = stream_ensure(file, wanted);
    return containerOfBytes(file->buffer.get() + file->pos, have);
}

}  // namespace

// A container this build was made without is still recognised, and refused
// in one line whether it is read or written; so is one whose library this
// build opens at run time but cannot find, with the reason.
void codec_refusemissing(const pm_file* file, const char* container, const char* why) {
    // Relies on pm_error not returning: otherwise a call with a reason would report twice. An
    // empty reason is treated like a null one, so no empty parentheses are printed.
    if (why && *why) pm_error("%s: this build has no %s support (%s)", file->name.c_str(), container, why);
    pm_error("%s: this build has no %s support", file->name.c_str(), container);
}

#ifndef INLAYER_HAVE_LIBHEIF
void heiffile_readinit(pm_file* file, image_header*) { codec_refusemissing(file, "HEIF", nullptr); }
void heiffile_readrow(pm_file*, const image_header*, pnm_pixel*, pnm_sample*) {}
void heiffile_readend(pm_file*) {}
void heiffile_writeinit(pm_file* file, const image_header*, const image_writeoptions*) {
    codec_refusemissing(file, "HEIF", nullptr);
}
void heiffile_writerow(pm_file*, const image_header*, const pnm_pixel*, const pnm_sample*) {}
void heiffile_writeend(pm_file*) {}
void heiffile_release(pm_file*) {}
#endif

#ifndef INLAYER_HAVE_RSVG
svg_document* svg_read(pm_file* file) { refuseMissing(file, "SVG"); }
void svg_free(svg_document*) {}
// Both sizes are set to 0 so that a caller does not read uninitialised variables.
void svg_naturalsize(const svg_document*, int* colsP, int* rowsP) { *colsP = *rowsP = 0; }
std::size_t svg_drawheldbytes(int, int) { return 0; }
void svg_draw(const svg_document*, const char*, int, int, pnm_sample, void*, std::uint16_t*) {}
#endif

#ifndef INLAYER_HAVE_WEBP
// The same arrangement for WebP. There is no webpfile_readend, because image_readend has no WebP
// case and leaves the cleanup to codec_release.
void webpfile_readinit(pm_file* file, image_header*) { codec_refusemissing(file, "WebP", nullptr); }
void webpfile_readrow(pm_file*, const image_header*, pnm_pixel*, pnm_sample*) {}
void webpfile_writeinit(pm_file* file, const image_header*, const image_writeoptions*) {
    codec_refusemissing(file, "WebP", nullptr);
}
void webpfile_writerow(pm_file*, const image_header*, const pnm_pixel*, const pnm_sample*) {}
void webpfile_writeend(pm_file*) {}
void webpfile_release(pm_file*) {}
#endif

#ifndef INLAYER_HAVE_TIFF
// As for HEIF: recognition by magic bytes stays in every build, and the refusal comes when the
// header is to be read or written.
void tifffile_readinit(pm_file* file, image_header*) { codec_refusemissing(file, "TIFF", nullptr); }
void tifffile_readrow(pm_file*, const image_header*, pnm_pixel*, pnm_sample*) {}
void tifffile_readend(pm_file*) {}
void tifffile_writeinit(pm_file* file, const image_header*, const image_writeoptions*) {
    codec_refusemissing(file, "TIFF", nullptr);
}
void tifffile_writerow(pm_file*, const image_header*, const pnm_pixel*, const pnm_sample*) {}
void tifffile_writeend(pm_file*) {}
void tifffile_release(pm_file*) {}
#endif

// Frees whatever a container's library holds for file, going by the container recorded in file and
// not by a header, so it also works when no header was ever completed.
void codec_release(pm_file* file) {
    switch (file->codecContainer) {
        case IMAGE_CONTAINER_PNG: pngfile_release(file); break;
        case IMAGE_CONTAINER_JPEG: jpegfile_release(file); break;
        case IMAGE_CONTAINER_WEBP: webpfile_release(file); break;
        case IMAGE_CONTAINER_TIFF: tifffile_release(file); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_release(file); break;
        default: break;
    }
    // Clearing both makes a second call do nothing. That matters because image_readend releases
    // and the next image_readinit on the same stream releases again.
    file->codecContainer = 0;
    file->codec = nullptr;
}

// Leaves the signature unread, so image_readinit can be called next and sniffs the same bytes
// again.
int image_peekcontainer(pm_file* file) { return sniffContainer(file); }

int image_containerofbytes(const unsigned char* bytes, std::size_t count) {
    std::size_t at = 0;
    while (at < count && isWhitespace(bytes[at])) ++at;
    // When all the bytes are whitespace, or count is 0, the remaining count is 0 and the result is
    // 0, where the stream version would raise an error.
    return containerOfBytes(bytes + at, count - at);
}

namespace {

// Carries arguments and results through the single void pointer that pm_try hands to probeFile. It
// lives in image_probe's frame, so the opened file can still be closed after an error has cut
// probeFile short.
struct Probe {
    const char* filespec;
    // Stays null when pm_openr fails, which tells image_probe that there is nothing to close.
    pm_file* file = nullptr;
    image_header header;
    image_metadata metadata;
};

void probeFile(void* context) {
    Probe* probe = static_cast<Probe*>(context);
    probe->file = pm_openr(probe->filespec);
    // A JPEG is taken apart from the rest because image_readinit would go through
    // jpegfile_readinit, while a probe needs no more than the header. The two lines after this
    // repeat the reset that image_readinit does for the other containers.
    if (image_peekcontainer(probe->file) == IMAGE_CONTAINER_JPEG) {
        codec_release(probe->file);
        probe->file->metadata = image_metadata();
        jpegfile_readheader(probe->file, &probe->header);
    } else {
        image_readinit(probe->file, &probe->header);
    }
    // Copied out of the file because image_probe closes it before handing the metadata on.
    probe->metadata = probe->file->metadata;
}

}  // namespace

bool image_probe(const char* filespec, image_header* headerP, image_metadata* metadataP) {
    Probe probe;
    probe.filespec = filespec;
    const bool read = pm_try(probeFile, &probe);
    // Closing a file being read reports nothing.
    if (probe.file) pm_close(probe.file);
    // The caller's header and metadata are left untouched on failure.
    if (!read) return false;
    *headerP = probe.header;
    *metadataP = std::move(probe.metadata);
    return true;
}

// Resets file, sniffs the container and lets its reader fill in the rest. The header is built in a
// local and copied out at the end, so an error on the way leaves *headerP as it was.
void image_readinit(pm_file* file, image_header* headerP) {
    codec_release(file);
    // Without this, a stream's second image would keep the profile or EXIF of the first wherever
    // its own reader sets none.
    file->metadata = image_metadata();
    image_header header;
    header.container = sniffContainer(file);
    switch (header.container) {
        case IMAGE_CONTAINER_PNM: {
            pnm_sample maxval;
            pnm_readpnminit(file, &header.cols, &header.rows, &maxval, &header.format);
            header.maxval = maxval;
            header.hasAlpha = false;
            break;
        }
        case IMAGE_CONTAINER_PAM: pam_readinit(file, &header); break;
        case IMAGE_CONTAINER_PNG: pngfile_readinit(file, &header); break;
        case IMAGE_CONTAINER_JPEG: jpegfile_readinit(file, &header); break;
        case IMAGE_CONTAINER_WEBP: webpfile_readinit(file, &header); break;
        case IMAGE_CONTAINER_TIFF: tifffile_readinit(file, &header); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_readinit(file, &header); break;
        // There is no break because pm_error does not come back; the same holds for the default
        // case.
        case IMAGE_CONTAINER_SVG: pm_error("%s: an SVG image can only be the overlay", file->name.c_str());
        default:
            pm_error("%s: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image",
                     file->name.c_str());
    }
    *headerP = header;
}

// Dispatches on the header's container, so header must be the one image_readinit filled for this
// image. JPEG and PNM have no alpha channel, and for them the alpha array is left unwritten.
void image_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha) {
    switch (header->container) {
        case IMAGE_CONTAINER_PAM: pam_readrow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_PNG: pngfile_readrow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_JPEG: jpegfile_readrow(file, header, row); break;
        case IMAGE_CONTAINER_WEBP: webpfile_readrow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_TIFF: tifffile_readrow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_readrow(file, header, row, alpha); break;
        default: pnm_readpnmrow(file, row, header->cols, header->maxval, header->format); break;
    }
}

void image_readcmykrow(pm_file* file, const image_header* header, unsigned char* cmyk) {
    // Both conditions are needed: the flag says that the rows are four inks, and the JPEG reader
    // is the one that can deliver them.
    if (!header->cmyk || header->container != IMAGE_CONTAINER_JPEG)
        pm_error("%s: the image is not CMYK", file->name.c_str());
    jpegfile_readcmykrow(file, header, cmyk);
}

// PNM and PAM have row readers that grow the buffers themselves. For the others the full width is
// reserved first and the row then goes through image_readrow.
void image_readrowbuffer(pm_file* file, const image_header* header, pnm_rowbuffer* row, image_alphabuffer* alpha) {
    const std::size_t cols = static_cast<std::size_t>(header->cols);
    switch (header->container) {
        case IMAGE_CONTAINER_PNM:
            pnm_readrowbuffer(file, row, header->cols, header->maxval, header->format);
            break;
        case IMAGE_CONTAINER_PAM: pam_readrowbuffer(file, header, row, header->hasAlpha ? alpha : nullptr); break;
        default:
            // The container's library has taken the whole row's memory by
            // now, within the limits it was given: the row exists.
            buffer_reserverow(row, cols, cols);
            // Reserved under the same condition as the argument below, so samples is passed on
            // just when it has room for cols entries.
            if (header->hasAlpha && alpha) buffer_reservealpha(alpha, cols, cols);
            image_readrow(file, header, row->pixels, header->hasAlpha && alpha ? alpha->samples : nullptr);
            break;
    }
}

void image_freealphabuffer(image_alphabuffer* alpha) {
    // Freeing null is harmless, so an empty buffer may be passed. Resetting it afterwards makes a
    // repeated call harmless too and leaves the buffer ready for use again.
    std::free(alpha->samples);
    *alpha = {};
}

void image_readend(pm_file* file, const image_header* header) {
    switch (header->container) {
        case IMAGE_CONTAINER_PNG: pngfile_readend(file); break;
        case IMAGE_CONTAINER_JPEG: jpegfile_readend(file); break;
        case IMAGE_CONTAINER_TIFF: tifffile_readend(file); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_readend(file); break;
        default: break;
    }
    // Comes after the container's own end function, which may still need the library state that
    // this frees. For WebP it is the whole of the cleanup.
    codec_release(file);
}

void image_nextimage(pm_file* file, bool* eofP) { pnm_nextimage(file, eofP); }

// Points into file itself, not at a copy, so the reset in the next image_readinit empties what the
// pointer shows.
const image_metadata* image_metadataof(const pm_file* file) { return &file->metadata; }

// Combinations that the container cannot hold are refused before its writer is called, so these
// refusals come before any of the header is written.
void image_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options) {
    if (header->cmyk && header->container != IMAGE_CONTAINER_JPEG)
        pm_error("%s: only a JPEG output holds CMYK", file->name.c_str());
    switch (header->container) {
        case IMAGE_CONTAINER_PAM: pam_writeinit(file, header); break;
        case IMAGE_CONTAINER_PNG: pngfile_writeinit(file, header, options); break;
        case IMAGE_CONTAINER_JPEG:
            if (header->hasAlpha) pm_error("%s: a JPEG image cannot hold an alpha channel", file->name.c_str());
            // options may be null, which counts as nothing special asked for.
            if (options && options->webpLossless)
                pm_error("%s: a JPEG image cannot be written lossless: -lossless is for a WebP output",
                         file->name.c_str());
            jpegfile_writeinit(file, header, options);
            break;
        case IMAGE_CONTAINER_WEBP: webpfile_writeinit(file, header, options); break;
        case IMAGE_CONTAINER_TIFF: tifffile_writeinit(file, header, options); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_writeinit(file, header, options); break;
        default:
            if (header->hasAlpha)
                pm_error("%s: a PBM, PGM or PPM image cannot hold an alpha channel", file->name.c_str());
            // The final 0 forces no plain output, so a plain format in the header is what selects
            // it here. image_writerow passes the same format and the same 0, which keeps the rows
            // in the form the header announced.
            pnm_writepnminit(file, header->cols, header->rows, header->maxval, header->format, 0);
            break;
    }
}

// Must get the same header as image_writeinit, since the writer is chosen from it afresh for each
// row. JPEG and PNM take no alpha argument: image_writeinit has already refused alpha for them.
void image_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha) {
    switch (header->container) {
        case IMAGE_CONTAINER_PAM: pam_writerow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_PNG: pngfile_writerow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_JPEG: jpegfile_writerow(file, header, row); break;
        case IMAGE_CONTAINER_WEBP: webpfile_writerow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_TIFF: tifffile_writerow(file, header, row, alpha); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_writerow(file, header, row, alpha); break;
        default: pnm_writepnmrow(file, row, header->cols, header->maxval, header->format, 0); break;
    }
}

void image_writecmykrow(pm_file* file, const image_header* header, const unsigned char* cmyk) {
    // Mirrors the test in image_readcmykrow, so rows of four bytes a pixel cannot reach a writer
    // that was set up for another layout.
    if (!header->cmyk || header->container != IMAGE_CONTAINER_JPEG)
        pm_error("%s: the output is not CMYK", file->name.c_str());
    jpegfile_writecmykrow(file, cmyk);
}

// PNM and PAM need no closing step. For HEIF and AVIF this is where the image gets written, so an
// encoding error can first appear here, after all rows were accepted.
void image_writeend(pm_file* file, const image_header* header) {
    switch (header->container) {
        case IMAGE_CONTAINER_PNG: pngfile_writeend(file); break;
        case IMAGE_CONTAINER_JPEG: jpegfile_writeend(file); break;
        case IMAGE_CONTAINER_WEBP: webpfile_writeend(file); break;
        case IMAGE_CONTAINER_TIFF: tifffile_writeend(file); break;
        case IMAGE_CONTAINER_HEIF:
        case IMAGE_CONTAINER_AVIF: heiffile_writeend(file); break;
        default: break;
    }
    // Last, because the end functions above still work with the library's state.
    codec_release(file);
}
