// pnm.h: the image library of inlayer: reading, converting and writing
// portable anymap images (PBM, PGM, PPM; plain and raw), option parsing and
// error reporting.
//
// Synopsis: copy an image from standard input to standard output, row by row.
//
//     pnm_init(&argc, argv);
//     pm_file* in = pm_openr("-");
//     pm_file* out = pm_openw("-");
//     int cols, rows, format;
//     pnm_sample maxval;
//     pnm_readpnminit(in, &cols, &rows, &maxval, &format);
//     pnm_writepnminit(out, cols, rows, maxval, format, 0);
//     pnm_rowbuffer row = {};  // grows as the data arrives
//     for (int r = 0; r < rows; ++r) {
//         pnm_readrowbuffer(in, &row, cols, maxval, format);
//         pnm_writepnmrow(out, row.pixels, cols, maxval, format, 0);
//     }
//     pnm_freerowbuffer(&row); pm_close(in); pm_close(out);
//
// Operations, one line each:
//     pnm_init              sets the program name, takes -help, -version, -plain
//     optParseOptions3      parses the program's own options (options.h)
//     pm_printusage         prints the usage, as -help and -h do, and exits 0
//     pm_error              reports one line on standard error and exits 1
//     pm_resetstate         a harness's reset between runs in one process
//     pm_openr, pm_openw    open a file for reading or writing ("-": stdin/stdout)
//     pm_checkwritable      refuses an output that cannot be written, early
//     pm_close              flush, check and close; an output file is renamed
//                           into place only here
//     pm_flush              writes out what is buffered for an output
//     pm_setmessageprefix   text put in front of every later message
//     pnm_readpnminit       reads a header
//     pnm_readpnmrow        reads the next row of any format into pnm_pixel
//     pnm_readrowbuffer     the same into a buffer that grows with the data
//     pnm_nextimage         tells whether another image follows on a stream
//     pnm_readpnm           reads a whole image into a [row][column] array
//     pgm_readpgm           reads a whole graymap (or bitmap) as samples
//     pnm_allocarray        allocates a [row][column] array; pnm_freearray
//                           releases it and those the readers return
//     pnm_writepnminit      writes a header
//     pnm_writepnmrow       writes the next row
//     pnm_promoteformat     converts a whole image to a larger maxval / format
//     pnm_promoteformatrow  converts one row the same way
//     pnm_rescalesamples    converts a row of single samples to another maxval
//     pnm_rawrowbytes       the size of one raw row in bytes
//     pnm_readrawrow        reads the next raw row as its bytes, unconverted
//     pnm_readrawrowbuffer  the same into a buffer that grows with the data
//     pnm_readrawrows       reads the next rows at once into one block
//     pnm_writerawrow       writes a row of raw bytes
//     pnm_copyrawrows       copies raw rows from one file to another unchanged
//     pnm_decoderawspan     decodes a span of a raw row's bytes to pixels
//     pnm_encoderawspan     encodes pixels into a span of a raw row's bytes
//     pm_lcm                least common multiple, capped at a limit
//     pm_allocrow           allocates a row; pm_freerow releases it
//     pnm_growrowbuffer     makes room in a row buffer; pnm_freerowbuffer
//                           and pnm_freebytebuffer release the buffers
//
// Header grammar (whitespace is space, tab, LF, VT, FF or CR; "#" starts a
// comment that runs to the end of its line and counts as whitespace):
//
//     P1 | P4          width height            raster   (bitmap, 1 = black)
//     P2 | P5 | P3 | P6 width height maxval    raster   (graymap, pixmap)
//
// Fields are unsigned decimal numbers separated by whitespace. A raw raster
// (P4, P5, P6) begins after exactly one whitespace character following the
// last header field. Raw samples are one byte when maxval < 256, else two
// bytes, most significant first; raw PBM rows are padded to whole bytes, most
// significant bit first. A plain raster is decimal numbers separated by
// whitespace (PBM digits may run together).
//
// Pixels: a pnm_pixel holds three samples. A pixmap keeps red, green and blue;
// a graymap or bitmap keeps its one value in all three, so converting gray to
// colour changes no sample. Bitmap samples are 0 for black, 1 for white.
//
// Limits: width and height are at most 2147483647 (they are signed 32-bit);
// maxval is 1 to 65535. Memory for an image grows with the data actually read,
// never with what a header claims: a row buffer, the scratch of a row and the
// rows of an image read whole are enlarged (by doubling, so the cost stays
// linear) only as their data arrives. A tiny file that claims a huge size
// therefore fails at its end of data, in little memory and under any limit
// on the address space, not in the allocator. Only pm_allocrow and
// pnm_allocarray take a size on trust: they are for sizes already backed by
// data.
//
// Errors: every failure is reported through pm_error, which does not return.
#ifndef INLAYER_IMAGELIB_PNM_H
#define INLAYER_IMAGELIB_PNM_H

#include <cstddef>
#include <cstdint>

typedef std::uint32_t pnm_sample;

struct pnm_pixel {
    pnm_sample r;
    pnm_sample g;
    pnm_sample b;
};

// Format codes. Bitmap < graymap < pixmap, and within one type plain < raw,
// so the larger of two codes names a format that holds both images.
enum : int {
    PNM_FORMAT_PBM_PLAIN = 10,
    PNM_FORMAT_PBM_RAW = 11,
    PNM_FORMAT_PGM_PLAIN = 20,
    PNM_FORMAT_PGM_RAW = 21,
    PNM_FORMAT_PPM_PLAIN = 30,
    PNM_FORMAT_PPM_RAW = 31,
};

enum PnmType : int { PNM_TYPE_PBM = 1, PNM_TYPE_PGM = 2, PNM_TYPE_PPM = 3 };

// The largest maxval of any format.
constexpr pnm_sample PNM_MAXMAXVAL = 65535;

// Type (PNM_TYPE_*) of a format code, and whether it is a raw format.
inline int pnm_formattype(int format) { return format / 10; }
inline bool pnm_formatisraw(int format) { return format % 10 == 1; }
// The plain format code of the same type.
inline int pnm_plainformat(int format) { return format - format % 10; }

// An open file. Opaque: only the operations below look inside.
struct pm_file;

// --- Program set-up and errors ------------------------------------------

// What -help and -version print; set before pnm_init.
struct ProgramInfo {
    const char* version;  // "1.0.0"
    const char* usage;    // the whole -help text
};
void pm_setprograminfo(const ProgramInfo* info);

// Prints the usage, as -help does, and exits 0. Error: standard output
// cannot be written.
[[noreturn]] void pm_printusage();

// Sets the program name from argv[0] (its last path component) and removes
// the common options from the argument vector: "-help" prints the usage and
// exits 0, "-version" prints the name and version and exits 0, "-plain" makes
// every later write plain. "--" ends the options; it is left in place for the
// program's own parser. One or two leading dashes are accepted.
void pnm_init(int* argcP, char** argv);

// The program name that prefixes messages ("inlayer" until pnm_init).
const char* pm_progname();
void pm_setprogname(const char* name);

// Whether -plain was given.
bool pm_plainforced();

// Removes every output file still being written, then writes
// "<program>: <prefix><message>" (see pm_setmessageprefix) and a line break to
// standard error in one write, and ends the process with status 1. Does not
// return. The message is not cut at any length; a string argument (%s) longer
// than 256 bytes, a long path, is shortened in its middle
// ("/very/long/.../name.ppm") so that the rest of the message always shows.
[[noreturn]] void pm_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Puts prefix between the program name and every later pm_error message
// ("inlayer: frame 3: standard input: premature end of file ..."), until it
// is replaced; nullptr or "" removes it. The text is copied.
void pm_setmessageprefix(const char* prefix);

// Runs work(context) with every pm_error on this thread thrown and caught
// instead of reported: returns false when work failed so (or ran out of
// memory), with nothing printed, no output removed and the run not ended.
// For what a program may try and do without: a look at a file that is read
// again, and its errors reported, later. What work opened it must close
// itself however it ends.
bool pm_try(void (*work)(void* context), void* context);

// Replaces what pm_error does after it has reported and cleaned up; the
// handler must not return (a fuzz harness throws). nullptr restores exit(1).
typedef void (*pm_exithandler)();
void pm_setexithandler(pm_exithandler handler);

// For a harness that runs many runs in one process (fuzzers, replay tests);
// a program never needs it. Returns the library to its state before the
// first run: removes any temporary output, releases every handle that a run
// ended by pm_error left open (including the shared standard input stream
// and whatever it had buffered), clears -plain, the program information and
// the program name. The exit handler stays.
void pm_resetstate();

// --- Files ---------------------------------------------------------------

// Opens a file for reading; "-" is standard input. Opening "-" again yields
// the same stream with its buffered data, so two images can follow each other
// on standard input. Errors: the file cannot be opened, or is a directory.
pm_file* pm_openr(const char* filespec);

// Opens a file for writing; "-" is standard output. A symbolic link is
// followed to the name it finally leads to (a dangling one to the file it
// names, which is created); the link itself is never replaced.
// - A regular file, or a name that does not exist yet, is written to a
//   temporary file ".NAME.XXXXXX" in the same directory and renamed into place
//   by pm_close. pm_error, and any signal that ends the process, remove the
//   temporary file, so a failed run leaves an old file as it was. The
//   replacement keeps the old file's permission bits except set-user-ID and
//   set-group-ID, its owner and group where the process may set them (its
//   group's bits narrowed to the others' where the group cannot be kept);
//   a new file gets 0666 less the umask.
// - A name for one of the process's own descriptors (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N, or a link to one) is written through that descriptor, as
//   "-" is: appending where it appends, never replacing the file behind it.
// - Devices, pipes, sockets and anything else of /proc are written directly.
// Errors: a directory, a name that cannot be followed, and whatever
// pm_checkwritable refuses.
pm_file* pm_openw(const char* filespec);

// Refuses, as pm_openw would, an output that cannot be written, as far as can
// be known without opening anything: a file this process could not open for
// writing, a directory that cannot take the replacement (not writable, or
// sticky with the file another user's), a descriptor not open for writing. A
// program calls it before it reads any input, so that such a mistake costs
// nothing. "-" always passes, and so does a name that cannot be followed (a
// missing directory): pm_openw reports that.
void pm_checkwritable(const char* filespec);

// Reading: releases the handle (standard input stays open for a later
// pm_openr("-")). Writing: flushes, checks that every write and the close
// succeeded, then renames a temporary file into place. Errors: any write or
// close error.
void pm_close(pm_file* file);

// Writes out what is buffered for an output, so that a reader at the other
// end of a pipe sees everything written so far. To a regular file it goes into
// the temporary file, which still appears under its name only at pm_close.
// Errors: a write error.
void pm_flush(pm_file* file);

// The name used for the file in messages: the name it was opened by, or
// "standard input" / "standard output".
const char* pm_filename(const pm_file* file);

// --- Reading ---------------------------------------------------------------

// Reads a header. Fills columns, rows, maxval (1 for a bitmap) and format.
// Errors: bad magic number, a field that is not a number or exceeds the signed
// 32-bit range, maxval 0 or above 65535, end of file inside the header.
void pnm_readpnminit(pm_file* file, int* colsP, int* rowsP, pnm_sample* maxvalP,
                     int* formatP);

// For a stream of images one after another (a video's frames, say): called
// after the last row of an image, tells whether another image follows. Skips
// whitespace only (space, tab, LF, VT, FF, CR). Sets *eofP true when the file
// ends there: a clean end. Otherwise sets it false and leaves the first other
// byte unread; it starts the next image's header, so a comment, stray data or
// a broken header there is reported by the pnm_readpnminit that follows.
// Errors: a read error.
void pnm_nextimage(pm_file* file, bool* eofP);

// Reads the next row into row[0..cols-1], the arguments being what
// pnm_readpnminit returned. Errors: premature end of file, a sample above the
// maxval, a character other than a digit in a plain raster.
void pnm_readpnmrow(pm_file* file, pnm_pixel* row, int cols, pnm_sample maxval,
                    int format);

// A row that grows as its data arrives: a reader enlarges it, by doubling,
// only as far as the pixels actually read, so a header that claims a width
// far beyond its file costs no more than the file holds. {} (a null pointer
// and capacity 0) is an empty buffer; pnm_freerowbuffer releases it.
struct pnm_rowbuffer {
    pnm_pixel* pixels;
    std::size_t capacity;  // pixels that fit without growing
};

// Reads the next row, as pnm_readpnmrow does, into buffer->pixels[0..cols-1],
// enlarging the buffer as the row's data arrives; a buffer that already holds
// cols pixels is used as it is. Errors: those of pnm_readpnmrow, and "out of
// memory". On an error the buffer stays valid for pnm_freerowbuffer.
void pnm_readrowbuffer(pm_file* file, pnm_rowbuffer* buffer, int cols, pnm_sample maxval, int format);

// Makes room for at least count pixels, for a size the caller knows to be
// backed by data (a span of a row already read). Error: "out of memory".
void pnm_growrowbuffer(pnm_rowbuffer* buffer, std::size_t count);

// Releases the buffer's memory and leaves it empty.
void pnm_freerowbuffer(pnm_rowbuffer* buffer);

// Reads a whole image: header and every row. Returns a [row][column] array
// that pnm_freearray releases; fills columns, rows, maxval and format. The
// rows lie one after another in a few large blocks, taken as the rows arrive,
// so an image costs its pixels and a pointer a row, however tall and narrow.
pnm_pixel** pnm_readpnm(pm_file* file, int* colsP, int* rowsP,
                        pnm_sample* maxvalP, int* formatP);

// Reads a whole graymap as [row][column] samples; a bitmap is accepted
// (black 0, white 1, maxval 1). Errors: those of reading, and a pixmap.
pnm_sample** pgm_readpgm(pm_file* file, int* colsP, int* rowsP,
                         pnm_sample* maxvalP);

// Allocates a [row][column] array of rows rows of cols elements of size
// bytes each, zeroed, laid out as the readers lay out theirs; an array
// without columns holds no rows. For a size backed by data (a copy of an
// image read whole): it is allocated as asked. Errors: "out of memory", or a
// size that overflows.
void* pnm_allocarray(int cols, int rows, std::size_t size);

// Releases an array from pnm_readpnm, pgm_readpgm or pnm_allocarray, and
// every row of it (rows is not needed). A null array is ignored.
void pnm_freearray(void* array, int rows);

// --- Writing ---------------------------------------------------------------

// Writes a header. forceplain nonzero (or -plain) writes the plain form of
// the format.
void pnm_writepnminit(pm_file* file, int cols, int rows, pnm_sample maxval,
                      int format, int forceplain);

// Writes the next row; samples must not exceed maxval. Plain lines are at most
// 70 characters and every row starts on a new line.
void pnm_writepnmrow(pm_file* file, const pnm_pixel* row, int cols,
                     pnm_sample maxval, int format, int forceplain);

// --- Raw rows as bytes --------------------------------------------------------
//
// A program that writes an image in the very format and maxval it reads can
// pass raw rows through as bytes and convert only the pixels it changes:
//
//     pnm_bytebuffer row = {};
//     pnm_copyrawrows(in, out, cols, first, maxval, format);   // untouched rows
//     pnm_readrawrowbuffer(in, &row, cols, maxval, format);
//     pnm_decoderawspan(row.bytes, begin, count, maxval, format, pixels);
//     ... change pixels[0..count-1] ...
//     pnm_encoderawspan(pixels, begin, count, maxval, format, row.bytes);
//     pnm_writerawrow(out, row.bytes, cols, maxval, format);
//     pnm_freebytebuffer(&row);
//
// These take only raw formats, and the writers ignore -plain: the caller
// checks pm_plainforced() first. Every reader refuses what pnm_readpnmrow
// refuses, with the same messages: a premature end of file, and a sample above
// the maxval (which cannot occur when the maxval is 255 or 65535).

// Bytes in one raw row of cols pixels (a bitmap packs eight pixels to a byte,
// a maxval above 255 takes two bytes a sample). Error: a size that overflows.
std::size_t pnm_rawrowbytes(int cols, pnm_sample maxval, int format);

// Reads the next row of a raw image into bytes[0..pnm_rawrowbytes-1] without
// converting it. Errors: those of pnm_readpnmrow.
void pnm_readrawrow(pm_file* file, unsigned char* bytes, int cols, pnm_sample maxval, int format);

// Reads the next count rows of a raw image, one after another, into
// bytes[0..count * pnm_rawrowbytes - 1]: pnm_readrawrow count times, in one
// read where the rows are large. Errors: those of pnm_readrawrow.
void pnm_readrawrows(pm_file* file, unsigned char* bytes, int cols, int count, pnm_sample maxval, int format);

// The bytes of a raw row, growing as they arrive, like pnm_rowbuffer. {} is
// an empty buffer; pnm_freebytebuffer releases it.
struct pnm_bytebuffer {
    unsigned char* bytes;
    std::size_t capacity;  // bytes that fit without growing
};

// Reads the next raw row, as pnm_readrawrow does, into
// buffer->bytes[0..pnm_rawrowbytes-1], enlarging the buffer as the bytes
// arrive. Errors: those of pnm_readrawrow, and "out of memory". On an error
// the buffer stays valid for pnm_freebytebuffer.
void pnm_readrawrowbuffer(pm_file* file, pnm_bytebuffer* buffer, int cols, pnm_sample maxval, int format);

// Releases the buffer's memory and leaves it empty.
void pnm_freebytebuffer(pnm_bytebuffer* buffer);

// Writes bytes[0..pnm_rawrowbytes-1] as the next row. The header must have
// been written with this raw format and maxval.
void pnm_writerawrow(pm_file* file, const unsigned char* bytes, int cols, pnm_sample maxval, int format);

// Copies the next count rows of a raw image from in to out unchanged, as
// count calls of pnm_readrawrow and pnm_writerawrow would, but in large
// blocks: between two regular files the kernel copies them without passing
// them through the program. Errors: those of reading and writing.
void pnm_copyrawrows(pm_file* in, pm_file* out, int cols, int count, pnm_sample maxval, int format);

// Decodes pixels begin..begin+count-1 of a raw graymap or pixmap row into
// pixels[0..count-1], as pnm_readpnmrow would (gray in all three samples).
// Reads bytes only; the caller keeps the span within the row.
void pnm_decoderawspan(const unsigned char* bytes, int begin, int count, pnm_sample maxval, int format,
                       pnm_pixel* pixels);

// Encodes pixels[0..count-1] into pixels begin..begin+count-1 of a raw
// graymap or pixmap row, as pnm_writepnmrow would (gray takes the first
// sample); the other bytes of the row stay as they are. Samples must not
// exceed maxval.
void pnm_encoderawspan(const pnm_pixel* pixels, int begin, int count, pnm_sample maxval, int format,
                       unsigned char* bytes);

// --- Conversion ------------------------------------------------------------

// Converts samples from maxval to newmaxval, each as (v * new + old / 2) / old
// (exact whenever newmaxval is a multiple of maxval), and from format to
// newformat, which must be of the same or a larger type (bitmap 0 stays 0 and
// 1 becomes white at the new maxval; gray takes all three colour samples).
void pnm_promoteformatrow(pnm_pixel* row, int cols, pnm_sample maxval,
                          int format, pnm_sample newmaxval, int newformat);
void pnm_promoteformat(pnm_pixel** image, int cols, int rows,
                       pnm_sample maxval, int format, pnm_sample newmaxval,
                       int newformat);

// Converts count samples from maxval to newmaxval by the same rule.
void pnm_rescalesamples(pnm_sample* samples, std::size_t count, pnm_sample maxval, pnm_sample newmaxval);

// Least common multiple of a, b and c (each at least 1), or limit when the
// multiple exceeds it.
unsigned int pm_lcm(unsigned int a, unsigned int b, unsigned int c,
                    unsigned int limit);

// --- Memory ----------------------------------------------------------------

// Allocates count elements of size bytes each, zeroed. Large rows take only
// the memory their touched pages need, but the whole size counts against a
// limit on the address space: to read a row whose width comes from a header,
// pnm_rowbuffer is the safe choice. Error: "out of memory", or a size that
// overflows.
void* pm_allocrow(std::size_t count, std::size_t size);
void pm_freerow(void* row);

#endif
