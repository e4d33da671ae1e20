// image.h: one row interface for every container the library reads and
// writes (PBM/PGM/PPM, PAM, PNG, JPEG, WebP, TIFF), so that a program works on rows of
// samples and never asks which container they came from.
//
// Synopsis: copy any image to a PNG, row by row.
//
//     pm_file* in = pm_openr("-");
//     pm_file* out = pm_openw("out.png");
//     image_header header;
//     image_readinit(in, &header);                 // container by magic bytes
//     image_header outHeader = header;
//     outHeader.container = IMAGE_CONTAINER_PNG;
//     image_writeoptions options;
//     options.metadata = image_metadataof(in);     // ICC, EXIF, ... carried over
//     image_writeinit(out, &outHeader, &options);
//     pnm_pixel* row = (pnm_pixel*)pm_allocrow(header.cols, sizeof(pnm_pixel));
//     pnm_sample* alpha = (pnm_sample*)pm_allocrow(header.cols, sizeof(pnm_sample));
//     for (int r = 0; r < header.rows; ++r) {
//         image_readrow(in, &header, row, header.hasAlpha ? alpha : nullptr);
//         image_writerow(out, &outHeader, row, outHeader.hasAlpha ? alpha : nullptr);
//     }
//     image_readend(in, &header);
//     image_writeend(out, &outHeader);
//     pm_close(in); pm_close(out);
//
// Operations, one line each:
//     image_readinit     recognises the container by its first bytes, reads the header
//     image_peekcontainer  which container comes next, nothing of it read
//     image_containerofbytes  which container a file's first bytes begin
//     image_readrow      reads the next row as pixels (and alpha samples)
//     image_readrowbuffer  the same into buffers that grow with the data
//     image_readend      reads and checks what follows the last row
//     image_nextimage    tells whether another image follows on a stream
//     image_metadataof   what the image last read carries besides its pixels
//     image_probe        a named file's header and metadata, failing quietly
//     image_readwhole    reads a whole image (and its alpha plane) into arrays
//     image_readgrey     reads a whole grey image into an array of samples
//     image_setheldlimit the most memory an image held whole while it is read may take
//     image_checkheld    refuses what a program would hold whole past that limit
//     image_requiregrey  refuses a colour image where a grey one is needed
//     image_writeinit    writes a header in the container the header names
//     image_writerow     writes the next row
//     image_writeend     finishes the image (PNG's end chunk, JPEG's end marker)
//
// Rows are the same for every container: pixels as pnm_readpnmrow gives them
// (grey in all three samples, bitmaps 0 black and 1 white) at the header's
// maxval, and, where the image has an alpha channel, one alpha sample a pixel
// at the same maxval (0 transparent, maxval opaque).
//
// PNG images read at 8 bits a sample (maxval 255) or 16 (65535): lower bit
// depths are scaled up, a palette becomes colour and a tRNS chunk an alpha
// channel. Their limits: width and height at most 1000000 (a larger header
// is refused at once), chunks other than image data at most 8 MiB, an ICC
// profile at most 8 MiB; an interlaced image is held whole while it is read. JPEG images read at maxval 255, grey or colour (YCbCr converted
// to RGB by the library's defaults), or CMYK (CMYK or YCCK, see
// image_header's cmyk); a progressive or multi-scan one is held whole (as
// DCT coefficients) while it is read.
//
// Images held whole: what a container forces the library to hold of an
// image at once (an interlaced PNG's rows, a progressive JPEG's
// coefficients, a JPEG changed in place) is computed from its header before
// anything is allocated, and an image over image_heldlimit() bytes is
// refused in one line that names the limit.
//
// HEIC and AVIF images (HEIF files, where the build has libheif) read
// whole: the file's bytes to its end, then the primary image decoded at
// once and held while its rows are read, with its rotation, mirror and crop
// applied; 8-bit samples at maxval 255, deeper ones scaled to 65535. Their
// limits (heif_file.cpp): at most 268435456 pixels and 65535 a side, a grid
// of at most 1024 tiles, a file of at most 1 GiB. They are written whole
// too, by image_writeend, at maxval 255 (8 bits) or HEIC 1023 (10) and
// AVIF 4095 (12).
//
// WebP images (through libwebp) read at maxval 255 as colour, with alpha
// when they have it; an animated one is refused. libwebp decodes and
// encodes only whole pictures, so a WebP is held whole once, as its own
// pixels, and at most 16383 pixels a side. TIFF and BigTIFF images (through
// libtiff) read a strip or a row of tiles at a time: grey of 1 to 16 bits
// (maxval 1, 3, 15, 255 or 65535), RGB of 8 or 16, palette as colour, the
// first extra sample as alpha (associated alpha divided out); the first
// page only, and the rest of the stream is taken. A TIFF on a pipe is
// spooled to an unnamed temporary file, since its directory may be
// anywhere; a TIFF is written only to a file that can be written anywhere.
// A build without either library recognises its container and refuses it.
//
// Errors: every failure, the containers' own libraries' included, is one
// pm_error line naming the file ("photo.jpg: premature end of JPEG data").
#ifndef INLAYER_IMAGELIB_IMAGE_H
#define INLAYER_IMAGELIB_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pnm.h"

enum ImageContainer : int {
    IMAGE_CONTAINER_PNM = 1,   // PBM, PGM, PPM, plain or raw
    IMAGE_CONTAINER_PAM = 2,   // P7
    IMAGE_CONTAINER_PNG = 3,
    IMAGE_CONTAINER_JPEG = 4,
    IMAGE_CONTAINER_WEBP = 5,  // RIFF "WEBP", through libwebp (when the build has it)
    IMAGE_CONTAINER_TIFF = 6,  // TIFF and BigTIFF, through libtiff (when the build has it)
    IMAGE_CONTAINER_HEIF = 7,  // HEIF with HEVC data: HEIC
    IMAGE_CONTAINER_AVIF = 8,  // HEIF with AV1 data
    // An XML document whose root element is svg: only ever an overlay, drawn
    // at the size asked (imagelib/svg/svg_file.h); image_readinit refuses it.
    IMAGE_CONTAINER_SVG = 9,
};

// An image's header, as a reader reports it and as a writer is told it.
struct image_header {
    int container = IMAGE_CONTAINER_PNM;
    int cols = 0;
    int rows = 0;
    // The PNM format code of the same type: PBM for a bitmap (a PAM
    // BLACKANDWHITE), PGM for grey, PPM for colour. For PNM the format as
    // read or to be written (plain or raw); the other containers report the
    // raw code and ignore plain or raw when writing.
    int format = PNM_FORMAT_PPM_RAW;
    pnm_sample maxval = 255;   // of every channel, the alpha channel's too
    bool hasAlpha = false;     // one alpha sample a pixel besides the colour
    // The colour is four inks a pixel, cyan, magenta, yellow and black (a
    // CMYK or YCCK JPEG; format then says colour, maxval 255). Read with
    // image_readcmykrow and written with image_writecmykrow, in Adobe's
    // inverted numbers, as libjpeg gives and takes them and as every such
    // file stores them: 255 is no ink, 0 full ink. image_readrow gives the
    // same pixels as RGB by the plain formula R = C * K / 255 (and G, B
    // from M, Y alike, in those numbers), which is how a CMYK image without
    // a profile is commonly shown; a program that has the image's profile
    // converts the CMYK rows itself.
    bool cmyk = false;
};

// One JPEG marker (APPn or COM) as it stood in a JPEG file, kept to be
// written again verbatim into a JPEG output.
struct image_jpegmarker {
    int code = 0;                     // 0xE0 + n for APPn, 0xFE for COM
    std::vector<unsigned char> data;  // the marker's payload, without its length
};

// What an image carries besides its pixels that an output of the same or
// another container should keep. Empty fields are absent.
struct image_metadata {
    std::vector<unsigned char> icc;    // ICC profile, whole (from iCCP or APP2 chunks)
    std::vector<unsigned char> exif;   // EXIF, from the TIFF header on (eXIf, or APP1 after "Exif\0\0")
    // PNG input whose eXIf chunk came after the image data (as the format
    // allows): read from a regular file, the chunk is looked ahead for and
    // exif filled from the header on; on a pipe, exif is empty until
    // image_readend has read that far, and filled by it. A PNG output writes
    // such an eXIf after its own image data, from what exif holds when
    // image_writeend is called.
    bool exifAfterImage = false;
    // PNG input: its iCCP chunk's data as read (profile name, NUL,
    // compression method, compressed profile), which a PNG output writes
    // again byte for byte; icc holds the same profile inflated.
    std::vector<unsigned char> pngIccp;
    // JPEG input: its APPn and COM markers in order (ICC, EXIF, XMP, APP0
    // JFIF and APP14 Adobe among them). A JPEG output writes these instead
    // of icc, exif and xmp, and its encoder then writes no JFIF or Adobe
    // marker of its own (an Adobe marker's transform flag is set to what
    // is written).
    std::vector<image_jpegmarker> jpegMarkers;
    // The metadata is a JPEG input's: jpegMarkers holds every marker it had
    // (none, when it is empty), and a JPEG output writes no other.
    bool jpegInput = false;
    // JPEG input: each component's horizontal and vertical sampling factors
    // (components 0 to 3, the fourth of a CMYK or YCCK image; 0 where the
    // image has fewer components).
    int jpegSampling[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    // JPEG input of four components: stored as YCCK (Adobe transform 2)
    // rather than as plain CMYK. A JPEG output of CMYK rows stores them
    // the same way.
    bool jpegYcck = false;
    // PNG colour chunks, as read.
    bool hasSrgb = false;
    int srgbIntent = 0;
    bool hasGamma = false;
    std::uint32_t gamma = 0;           // gAMA: gamma times 100000
    bool hasChrm = false;
    std::uint32_t chrm[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // cHRM: white x, y, red x, y, green, blue; times 100000
    // XMP packet (HEIF's XMP item, WebP's XMP chunk, TIFF's XMLPacket tag,
    // JPEG's APP1 after XMP's namespace, PNG's iTXt XML:com.adobe.xmp),
    // kept by a HEIF, WebP, TIFF, PNG or JPEG output; and a HEIF input's nclx
    // colour description (ITU-T H.273 code points).
    std::vector<unsigned char> xmp;
    bool hasNclx = false;
    int nclxPrimaries = 0;
    int nclxTransfer = 0;
    int nclxMatrix = 0;
    bool nclxFullRange = false;
};

// How a writer encodes; each field is read only by the container it names.
//
// The lossy qualities' defaults were measured on photographs against
// libvips's defaults (JPEG and WebP at 75, HEIC and AVIF at 50): with the
// encoders' settings the writers use, each file came out 0.02 to 2.3 %
// smaller than libvips's at the same PSNR to within 0.03 dB. Each
// encoder's quality scale is its own: HEIC at 90 made a phone's
// 12-megapixel photo four to five times the size of its original.
struct image_writeoptions {
    int jpegQuality = 75;                     // 1 to 100
    int pngCompression = 6;                   // zlib level 0 to 9; TIFF's Deflate level too (0: none)
    int heifQuality = 50;                     // HEIC and AVIF: 1 to 100
    int webpQuality = 75;                     // lossy WebP: 1 to 100
    bool webpLossless = false;                // WebP: lossless instead of lossy at webpQuality
    // Kept in the output where the container can hold it. A PNG writer
    // reads it again at image_writeend (for an eXIf after the image data),
    // so it must live until then.
    const image_metadata* metadata = nullptr;
};

// --- Reading -----------------------------------------------------------------

// Reads a header, choosing the container by the image's first bytes (never
// by the file's name): "P1" to "P6" PNM (whitespace may come first, as between
// two images of a stream), "P7" PAM, the PNG signature, a JPEG start of
// image marker, RIFF "WEBP", "II" or "MM" with 42 (TIFF) or 43 (BigTIFF), or
// an ISO BMFF ftyp box with a HEIF brand (AVIF for avif or avis, HEIF for
// heic, heix, mif1 and the like). Errors: none of these, an SVG document
// (which only a program that draws it takes, through svg_file.h), and every
// error of the container's header.
void image_readinit(pm_file* file, image_header* headerP);

// The container whose magic bytes start the unread part of file, after any
// whitespace (which it consumes), as image_readinit recognises it; 0 for
// none. For a program that treats one container its own way before reading
// its header. Errors: end of file before any image.
int image_peekcontainer(pm_file* file);

// The container whose magic bytes start bytes[0..count-1], after any
// whitespace, as image_readinit would recognise it from a file that starts
// so; 0 for none (nor for too few bytes: 64 suffice for every container).
// For a program that sorts files into images and others without opening
// them as images.
int image_containerofbytes(const unsigned char* bytes, std::size_t count);

// Reads the next row into row[0..cols-1] and, when the image has alpha and
// alpha is not null, its alpha samples into alpha[0..cols-1]. Errors:
// premature end of file, corrupt data, a sample above the maxval.
void image_readrow(pm_file* file, const image_header* header, pnm_pixel* row, pnm_sample* alpha);

// Reads the next row of a CMYK image (header->cmyk) as it is stored,
// cmyk[0..4 * cols - 1]: cyan, magenta, yellow and black a pixel, 255 no
// ink. Errors: those of image_readrow, and an image that is not CMYK.
void image_readcmykrow(pm_file* file, const image_header* header, unsigned char* cmyk);

// A row of alpha samples that grows as its data arrives, like
// pnm_rowbuffer. {} is an empty buffer; image_freealphabuffer releases it.
struct image_alphabuffer {
    pnm_sample* samples;
    std::size_t capacity;  // samples that fit without growing
};

// Reads the next row as image_readrow does, into buffers that grow only as
// the row's data arrives (PNM, PAM) or once the container's library holds
// the whole row (PNG, JPEG), so that a header that claims more than the file
// holds costs no memory for what is not there. alpha may be null: the alpha
// samples are then not kept. Errors: those of image_readrow, and "out of
// memory"; on an error the buffers stay valid for their release.
void image_readrowbuffer(pm_file* file, const image_header* header, pnm_rowbuffer* row, image_alphabuffer* alpha);
void image_freealphabuffer(image_alphabuffer* alpha);

// Called after the last row: reads what ends the image (PNG's chunks up to
// IEND with their checksums, JPEG's end of image), so that a broken end is
// an error, and releases what the container's library held. For PNM and PAM
// it does nothing. Errors: corrupt or missing end.
void image_readend(pm_file* file, const image_header* header);

// For a stream of images (frames), after image_readend: skips whitespace
// and sets *eofP true when the file ends there; otherwise the next image
// follows and image_readinit reads it. Errors: a read error.
void image_nextimage(pm_file* file, bool* eofP);

// The metadata of the image last read from file (empty for PNM). Valid until
// the next image_readinit on file or its pm_close.
const image_metadata* image_metadataof(const pm_file* file);

// Opens the named file and reads its image's header and metadata as
// pm_openr and image_readinit do, decoding none of its pixels (a JPEG's
// scans are not started), and closes it again. Returns false when any of
// that fails, with nothing printed and the run not ended: for a program that
// looks at many images before it works on each (and reads each again then,
// when its errors are reported).
bool image_probe(const char* filespec, image_header* headerP, image_metadata* metadataP);

// Reads a whole image, header, rows and end, into a [row][column] array of
// pixels that pnm_freearray releases, and, when the image has alpha, its
// alpha samples into a second such array (*alphaP null otherwise). Memory
// grows with the rows actually read, never with what the header claims.
// Errors: those of image_readinit, image_readrow and image_readend.
void image_readwhole(pm_file* file, image_header* headerP, pnm_pixel*** pixelsP, pnm_sample*** alphaP);

// Reads a whole grey image (or bitmap: 0 black, 1 white) of any container
// into a [row][column] array of samples that pnm_freearray releases; an
// alpha plane the image has is read and dropped. Errors: those of reading,
// and a colour image.
pnm_sample** image_readgrey(pm_file* file, image_header* headerP);

// Refuses, as image_readgrey does, an image whose header (as read from file)
// says colour, for a reader that takes a grey image row by row. Errors: a
// colour image.
void image_requiregrey(const pm_file* file, const image_header* header);

// --- Images held whole ----------------------------------------------------------

// The default limit on an image held whole: 1 GiB. A 100-megapixel image
// passes in every form a container holds whole: 16-bit RGBA interlaced PNG
// rows are 8 bytes a pixel (800 MB), progressive JPEG coefficients 6 bytes
// a pixel at 4:4:4 (600 MB) and 3 at 4:2:0; 1 GiB holds 134 megapixels of
// the first, 179 of the second and 358 of the third. A claim beyond it is
// most likely malformed or malicious: a header of a few bytes may claim
// gigabytes, and nothing before the data proves the image is that large
// (on a pipe the file's size is unknown).
constexpr std::size_t IMAGE_HELD_LIMIT_DEFAULT = std::size_t{1} << 30;

// Sets the limit, in bytes, on the memory an image held whole while it is
// read may take (at least 1 MiB; the default above until set, and again
// after pm_resetstate). A program that lets its user raise the limit names
// the way in raiseHint ("-ramlimit raises it"), which the refusal quotes;
// it must live as long as the setting.
void image_setheldlimit(std::size_t bytes, const char* raiseHint);

// The limit in force, in bytes.
std::size_t image_heldlimit();

// Refuses what a program holds whole for an image of name (an overlay it
// resamples, say) when that takes more than the limit, in the library's
// words: "NAME: the WHAT of COLS x ROWS pixels would be held whole in N MiB,
// more than the limit of M MiB (raiseHint)". fits false: past counting,
// refused whatever the limit.
void image_checkheld(const char* name, const char* what, long long cols, long long rows, std::size_t bytes,
                     bool fits);

// --- Writing -----------------------------------------------------------------

// Writes a header for the container header->container names. The channels
// follow header->format's type (a PBM type becomes grey in PNG, JPEG and
// PAM), plus alpha when header->hasAlpha (JPEG cannot hold alpha: error);
// header->cmyk asks for four inks, which only JPEG holds (stored as YCCK
// when the metadata says jpegYcck, else as CMYK, with an Adobe marker).
// PNG and TIFF take maxval 255 or 65535, JPEG and WebP only 255; PAM and PNM
// any maxval. A WebP is lossy at webpQuality or lossless (webpLossless); a
// TIFF is Deflate at pngCompression (none at 0). For PNM, -plain and a plain format write plain, as
// pnm_writepnminit. Errors: a write error, a combination the container
// cannot hold.
void image_writeinit(pm_file* file, const image_header* header, const image_writeoptions* options);

// Writes the next row; alpha is read when header->hasAlpha. Samples must not
// exceed the maxval.
void image_writerow(pm_file* file, const image_header* header, const pnm_pixel* row, const pnm_sample* alpha);

// Writes the next row of a CMYK image (header->cmyk, which only a JPEG
// output takes): cmyk[0..4 * cols - 1] as image_readcmykrow gives them.
void image_writecmykrow(pm_file* file, const image_header* header, const unsigned char* cmyk);

// Called after the last row: finishes the image and releases what the
// container's library held. pm_close still flushes and closes the file.
void image_writeend(pm_file* file, const image_header* header);

#endif
