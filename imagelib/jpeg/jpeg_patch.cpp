// jpeg_patch.cpp: a rectangle of a JPEG changed in the image's own
// coefficients, every other block copied through untouched (jpeg_patch.h).
//
// libjpeg reports errors by longjmp. Every libjpeg call below is made from a
// small step function that sets the jump point and has no C++ object alive
// in its frame, and returns false when libjpeg failed; its message waits in
// the state's trap until the step's caller, a plain C++ function, turns it
// into pm_error. The callbacks that libjpeg calls (the source and
// destination managers over the pm_file's buffers) call pm_file operations
// that may report through pm_error themselves: should a harness's exit
// handler throw from there, the exception is caught in the callback, kept,
// and thrown again by the step's caller once libjpeg's frames are left, so
// that neither longjmp nor an exception ever crosses a frame it must not.
#include "jpeg_patch.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "jpeg_io.h"
#include "jpeg_markers.h"
#include "jpeg_metadata.h"
#include "jpeg_scans.h"
#include "jpeg_stream_patch.h"
#include "jpeg_tables.h"
#include "imagelib/core/checked.h"
#include "imagelib/core/stream.h"

namespace {

// Bytes the output's destination manager hands to stream_write at a time.
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;

// Longer than any marker (a marker's length field is 16 bits), so libjpeg
// keeps every APPn and COM marker whole.
constexpr unsigned int MARKER_SAVE_LIMIT = 0xFFFF;

// libjpeg's error manager with the jump point of the step running and the
// text of the last error. pub comes first: libjpeg's pointer to it is a
// pointer to the trap.
struct ErrorTrap {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct InputSource {
    jpeg_source_mgr pub;
    jpeg_patch_state* state;
};

struct OutputSink {
    jpeg_destination_mgr pub;
    jpeg_patch_state* state;
};

// A small JPEG written into memory that grows as needed: always ours to
// free, whether or not its compressor finished (libjpeg's own memory
// destination may have moved it without telling).
struct MemorySink {
    jpeg_destination_mgr pub;
    unsigned char* data;  // malloc'd
    std::size_t capacity;
    std::size_t size;     // set when the compressor finishes
};

}  // namespace

struct jpeg_patch_state {
    pm_file* in;
    pm_file* out;
    ErrorTrap trap;  // shared by every libjpeg object below
    // An exception thrown by pm_error inside a callback, thrown again
    // outside libjpeg.
    std::exception_ptr pending;

    // A baseline file's scan streamed through, or else (null) libjpeg's
    // whole-image path below.
    std::unique_ptr<jpeg_stream> stream;
    std::vector<JOCTET> streamBand;  // the band as a small JPEG, for libjpeg to decode

    // The input, read whole into coefficient arrays. libjpeg reads first
    // what the marker reader took before it declined the file.
    jpeg_decompress_struct source;
    bool sourceLive;
    InputSource input;
    std::vector<std::uint8_t> replay;
    bool replaying;
    jvirt_barray_ptr* coefficients;
    bool subsampled;  // some component has fewer samples than another
    jpeg_scanlog scans;  // its scans as read, to be written again

    // The band: the rectangle with, where chroma is subsampled, one MCU more
    // on every side, as a small JPEG of its own coefficients, decoded by
    // libjpeg row by row.
    int bandLeft, bandTop, bandCols, bandRows;
    jpeg_compress_struct bandWriter;
    bool bandWriterLive;
    MemorySink bandJpeg;
    jpeg_decompress_struct bandReader;
    bool bandReaderLive;

    // The rectangle's changed rows, encoded by libjpeg into a small JPEG
    // whose coefficients then replace the rectangle's.
    jpeg_compress_struct patchWriter;
    bool patchWriterLive;
    MemorySink patchJpeg;
    jpeg_decompress_struct patchReader;
    bool patchReaderLive;

    // The output.
    jpeg_compress_struct output;
    bool outputLive;
    OutputSink sink;
    unsigned char outputBuffer[OUTPUT_CHUNK];

    // One row of samples, of the band on the way in and of the rectangle on
    // the way out.
    std::vector<JSAMPLE> scanline;
    int rowsRead;
    int rowsWritten;
};

namespace {

// --- Errors -----------------------------------------------------------------

[[noreturn]] void trapJump(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->jump, 1);
}

[[noreturn]] void trapError(j_common_ptr cinfo) {
    (*cinfo->err->format_message)(cinfo, reinterpret_cast<ErrorTrap*>(cinfo->err)->message);
    trapJump(cinfo);
}

// libjpeg's warnings of damaged data (a truncated segment, a bad Huffman
// code) end the run like errors, as on every other path of the tool: a
// picture with grey blocks in it is not a success. The others (extraneous
// bytes between segments, a label's oddity) change no coefficient, and pass.
void trapMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && jpegio_isdamage(cinfo->err->msg_code)) trapError(cinfo);
}

[[noreturn]] void trapFail(j_common_ptr cinfo, const char* text) {
    ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    std::snprintf(trap->message, sizeof trap->message, "%s", text);
    trapJump(cinfo);
}

// libjpeg's messages begin with a capital letter ("Bogus marker length");
// ours go on after the file's name in lower case. An acronym ("JPEG ...")
// stays as it is.
void lowerFirst(char* text) {
    if (text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
}

// After a step failed: throws what a callback caught, or reports libjpeg's
// message against file.
[[noreturn]] void stepFailed(jpeg_patch_state* s, const pm_file* file) {
    if (s->pending) std::rethrow_exception(s->pending);
    // One of libjpeg's objects found no room within the limit on an image
    // held whole for its whole-image arrays (jpegio_limitmemory).
    if (s->trap.pub.msg_code == JERR_NO_BACKING_STORE) {
        const long long cols = s->sourceLive ? s->source.image_width : s->stream ? s->stream->frame.cols : 0;
        const long long rows = s->sourceLive ? s->source.image_height : s->stream ? s->stream->frame.rows : 0;
        const bool progressive = s->sourceLive && s->source.progressive_mode;
        held_check(s->in, progressive ? "progressive JPEG image changed in place" : "JPEG image changed in place",
                   cols, rows, 0, false);
    }
    lowerFirst(s->trap.message);
    pm_error("%s: %s", pm_filename(file), s->trap.message);
}

// --- The input: libjpeg reads the pm_file's own buffer ------------------------

void sourceInit(j_decompress_ptr) {}

boolean sourceFill(j_decompress_ptr cinfo) {
    InputSource* src = reinterpret_cast<InputSource*>(cinfo->src);
    jpeg_patch_state* s = src->state;
    pm_file* file = s->in;
    bool more = false;
    try {
        if (s->replaying) {
            // The bytes read again are over; the file goes on where the
            // marker reader left it.
            s->replaying = false;
            more = file->pos < file->end || stream_fill(file);
        } else {
            // libjpeg asks for more only when it has taken every byte lent.
            file->pos = file->end;
            more = stream_fill(file);
        }
    } catch (...) {
        s->pending = std::current_exception();
    }
    if (s->pending) trapFail(reinterpret_cast<j_common_ptr>(cinfo), "read error");
    if (!more) trapFail(reinterpret_cast<j_common_ptr>(cinfo), "premature end of JPEG data");
    src->pub.next_input_byte = file->buffer.get() + file->pos;
    src->pub.bytes_in_buffer = file->end - file->pos;
    return TRUE;
}

void sourceSkip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    std::size_t left = static_cast<std::size_t>(count);
    while (left > src->bytes_in_buffer) {
        left -= src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        sourceFill(cinfo);
    }
    src->next_input_byte += left;
    src->bytes_in_buffer -= left;
}

// What libjpeg has not taken goes back to the pm_file, for whatever reads
// it next (another image on the same stream).
void giveBackInput(jpeg_patch_state* s) {
    if (s->replaying) return;
    s->in->pos = static_cast<std::size_t>(s->input.pub.next_input_byte - s->in->buffer.get());
}

void sourceTerm(j_decompress_ptr cinfo) { giveBackInput(reinterpret_cast<InputSource*>(cinfo->src)->state); }

// --- The output: libjpeg fills a chunk, stream_write takes it -----------------

void sinkInit(j_compress_ptr cinfo) {
    OutputSink* sink = reinterpret_cast<OutputSink*>(cinfo->dest);
    sink->pub.next_output_byte = sink->state->outputBuffer;
    sink->pub.free_in_buffer = OUTPUT_CHUNK;
}

void sinkWrite(j_compress_ptr cinfo, std::size_t count) {
    jpeg_patch_state* s = reinterpret_cast<OutputSink*>(cinfo->dest)->state;
    try {
        stream_write(s->out, s->outputBuffer, count);
    } catch (...) {
        s->pending = std::current_exception();
    }
    if (s->pending) trapFail(reinterpret_cast<j_common_ptr>(cinfo), "write error");
}

boolean sinkEmpty(j_compress_ptr cinfo) {
    sinkWrite(cinfo, OUTPUT_CHUNK);
    sinkInit(cinfo);
    return TRUE;
}

void sinkTerm(j_compress_ptr cinfo) { sinkWrite(cinfo, OUTPUT_CHUNK - cinfo->dest->free_in_buffer); }

// --- The small JPEGs: written into memory ------------------------------------------

constexpr std::size_t MEMORY_SINK_START = 64 * 1024;

void memoryInit(j_compress_ptr cinfo) {
    MemorySink* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    if (!sink->data) {
        sink->data = static_cast<unsigned char*>(std::malloc(MEMORY_SINK_START));
        if (!sink->data) trapFail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
        sink->capacity = MEMORY_SINK_START;
    }
    sink->pub.next_output_byte = sink->data;
    sink->pub.free_in_buffer = sink->capacity;
}

boolean memoryGrow(j_compress_ptr cinfo) {
    MemorySink* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    // libjpeg asks only when the whole buffer is full.
    const std::size_t used = sink->capacity;
    if (used > static_cast<std::size_t>(-1) / 2) trapFail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(sink->data, 2 * used));
    if (!grown) trapFail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
    sink->data = grown;
    sink->capacity = 2 * used;
    sink->pub.next_output_byte = grown + used;
    sink->pub.free_in_buffer = sink->capacity - used;
    return TRUE;
}

void memoryTerm(j_compress_ptr cinfo) {
    MemorySink* sink = reinterpret_cast<MemorySink*>(cinfo->dest);
    sink->size = sink->capacity - sink->pub.free_in_buffer;
}

void memoryDestination(j_compress_ptr cinfo, MemorySink* sink) {
    sink->pub.init_destination = memoryInit;
    sink->pub.empty_output_buffer = memoryGrow;
    sink->pub.term_destination = memoryTerm;
    cinfo->dest = &sink->pub;
}

// --- Geometry ----------------------------------------------------------------------

int divRoundUp(int a, int b) { return (a + b - 1) / b; }

// The blocks of component c that cover cols x rows pixels, as libjpeg lays
// them out.
void blocksOf(const jpeg_decompress_struct* info, const jpeg_component_info* c, int cols, int rows, int* acrossP,
              int* downP) {
    *acrossP = divRoundUp(cols * c->h_samp_factor, info->max_h_samp_factor * DCTSIZE);
    *downP = divRoundUp(rows * c->v_samp_factor, info->max_v_samp_factor * DCTSIZE);
}

// The block of component c where the MCU-aligned pixel position left, top
// falls.
void blockAt(const jpeg_decompress_struct* info, const jpeg_component_info* c, int left, int top, int* xP, int* yP) {
    *xP = left / (info->max_h_samp_factor * DCTSIZE) * c->h_samp_factor;
    *yP = top / (info->max_v_samp_factor * DCTSIZE) * c->v_samp_factor;
}

// --- Steps: each sets the jump point, calls libjpeg, returns false on error ---

void trapInstall(jpeg_patch_state* s) {
    jpeg_std_error(&s->trap.pub);
    s->trap.pub.error_exit = trapError;
    s->trap.pub.emit_message = trapMessage;
}

bool stepReadHeader(jpeg_patch_state* s) {
    if (setjmp(s->trap.jump)) return false;
    s->source.err = &s->trap.pub;
    jpeg_create_decompress(&s->source);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->source));
    s->sourceLive = true;
    s->input.state = s;
    s->input.pub.init_source = sourceInit;
    s->input.pub.fill_input_buffer = sourceFill;
    s->input.pub.skip_input_data = sourceSkip;
    s->input.pub.resync_to_restart = jpeg_resync_to_restart;
    s->input.pub.term_source = sourceTerm;
    if (s->replaying) {
        s->input.pub.next_input_byte = s->replay.data();
        s->input.pub.bytes_in_buffer = s->replay.size();
    } else {
        s->input.pub.next_input_byte = s->in->buffer.get() + s->in->pos;
        s->input.pub.bytes_in_buffer = s->in->end - s->in->pos;
    }
    s->source.src = &s->input.pub;
    jpeg_save_markers(&s->source, JPEG_COM, MARKER_SAVE_LIMIT);
    for (int n = 0; n < 16; ++n) jpeg_save_markers(&s->source, JPEG_APP0 + n, MARKER_SAVE_LIMIT);
    jpeg_read_header(&s->source, TRUE);
    return true;
}

bool stepReadCoefficients(jpeg_patch_state* s) {
    if (setjmp(s->trap.jump)) return false;
    s->coefficients = jpeg_read_coefficients(&s->source);
    return true;
}

// Copies the band's blocks from the whole image's arrays into arrays of the
// band writer's own.
void copyBandBlocks(jpeg_patch_state* s, jvirt_barray_ptr* arrays) {
    jpeg_decompress_struct* src = &s->source;
    for (int ci = 0; ci < src->num_components; ++ci) {
        const jpeg_component_info* c = &src->comp_info[ci];
        int across, down, x0, y0;
        blocksOf(src, c, s->bandCols, s->bandRows, &across, &down);
        blockAt(src, c, s->bandLeft, s->bandTop, &x0, &y0);
        // pre-zeroed: the compressor reads the rows that round the last
        // MCU row up, which nothing writes.
        arrays[ci] = (*s->bandWriter.mem->request_virt_barray)(
            reinterpret_cast<j_common_ptr>(&s->bandWriter), JPOOL_IMAGE, TRUE,
            static_cast<JDIMENSION>(divRoundUp(across, c->h_samp_factor) * c->h_samp_factor),
            static_cast<JDIMENSION>(divRoundUp(down, c->v_samp_factor) * c->v_samp_factor),
            static_cast<JDIMENSION>(c->v_samp_factor));
    }
    (*s->bandWriter.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&s->bandWriter));
    for (int ci = 0; ci < src->num_components; ++ci) {
        const jpeg_component_info* c = &src->comp_info[ci];
        int across, down, x0, y0;
        blocksOf(src, c, s->bandCols, s->bandRows, &across, &down);
        blockAt(src, c, s->bandLeft, s->bandTop, &x0, &y0);
        for (int r = 0; r < down; ++r) {
            JBLOCKARRAY from = (*src->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(src),
                                                                s->coefficients[ci],
                                                                static_cast<JDIMENSION>(y0 + r), 1, FALSE);
            JBLOCKARRAY to = (*s->bandWriter.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&s->bandWriter), arrays[ci], static_cast<JDIMENSION>(r), 1, TRUE);
            std::memcpy(to[0], from[0] + x0, static_cast<std::size_t>(across) * sizeof(JBLOCK));
        }
    }
}

// Writes the band's coefficients as a JPEG in memory and starts libjpeg's
// default decode of it, then reads past the rows above the rectangle.
bool stepDecodeBand(jpeg_patch_state* s, int skipRows) {
    if (setjmp(s->trap.jump)) return false;
    s->bandWriter.err = &s->trap.pub;
    jpeg_create_compress(&s->bandWriter);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->bandWriter));
    s->bandWriterLive = true;
    jpeg_copy_critical_parameters(&s->source, &s->bandWriter);
    s->bandWriter.image_width = static_cast<JDIMENSION>(s->bandCols);
    s->bandWriter.image_height = static_cast<JDIMENSION>(s->bandRows);
    // Optimised tables have a code for every coefficient; libjpeg's standard
    // ones do not for the out-of-range values a corrupt file may decode to,
    // and its encoder would skip them silently. Gathering the statistics
    // refuses them instead.
    s->bandWriter.optimize_coding = TRUE;
    memoryDestination(&s->bandWriter, &s->bandJpeg);
    jvirt_barray_ptr* arrays = s->coefficients;
    const bool whole = s->bandCols == static_cast<int>(s->source.image_width) &&
                       s->bandRows == static_cast<int>(s->source.image_height);
    if (!whole) {
        arrays = static_cast<jvirt_barray_ptr*>((*s->bandWriter.mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(&s->bandWriter), JPOOL_IMAGE,
            sizeof(jvirt_barray_ptr) * static_cast<std::size_t>(s->source.num_components)));
        copyBandBlocks(s, arrays);
    }
    jpeg_write_coefficients(&s->bandWriter, arrays);
    jpeg_finish_compress(&s->bandWriter);
    jpeg_destroy_compress(&s->bandWriter);
    s->bandWriterLive = false;

    s->bandReader.err = &s->trap.pub;
    jpeg_create_decompress(&s->bandReader);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->bandReader));
    s->bandReaderLive = true;
    jpeg_mem_src(&s->bandReader, s->bandJpeg.data, static_cast<unsigned long>(s->bandJpeg.size));
    jpeg_read_header(&s->bandReader, TRUE);
    // Four components are the file's CMYK numbers, whether stored as CMYK
    // or as YCCK (the band's Adobe marker says which, as the file's did).
    if (s->bandReader.num_components == 4) {
        s->bandReader.jpeg_color_space = s->source.jpeg_color_space;
        s->bandReader.out_color_space = JCS_CMYK;
    }
    jpeg_start_decompress(&s->bandReader);
    JSAMPROW row = s->scanline.data();
    for (int r = 0; r < skipRows; ++r) jpeg_read_scanlines(&s->bandReader, &row, 1);
    return true;
}

// The streamed file's band, a small JPEG already, decoded by libjpeg as the
// whole file would be: the colour space is the file's, whatever the small
// JPEG's markers would have libjpeg guess.
bool stepDecodeStreamBand(jpeg_patch_state* s, int skipRows) {
    if (setjmp(s->trap.jump)) return false;
    s->bandReader.err = &s->trap.pub;
    jpeg_create_decompress(&s->bandReader);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->bandReader));
    s->bandReaderLive = true;
    jpeg_mem_src(&s->bandReader, s->streamBand.data(), static_cast<unsigned long>(s->streamBand.size()));
    jpeg_read_header(&s->bandReader, TRUE);
    const int space = s->stream->frame.colourSpace;
    s->bandReader.jpeg_color_space = space == JPEG_SPACE_GREY ? JCS_GRAYSCALE
                                     : space == JPEG_SPACE_RGB ? JCS_RGB
                                                               : JCS_YCbCr;
    s->bandReader.out_color_space = space == JPEG_SPACE_GREY ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&s->bandReader);
    JSAMPROW row = s->scanline.data();
    for (int r = 0; r < skipRows; ++r) jpeg_read_scanlines(&s->bandReader, &row, 1);
    return true;
}

bool stepReadBandRow(jpeg_patch_state* s) {
    if (setjmp(s->trap.jump)) return false;
    JSAMPROW row = s->scanline.data();
    jpeg_read_scanlines(&s->bandReader, &row, 1);
    return true;
}

// Starts libjpeg's encoder on the rectangle, with the file's sampling and
// quantisation tables: the changed rows go through its colour conversion,
// downsampling and forward DCT as a full re-encode's would.
// The streamed file's parameters come from its band's decoder.
bool stepStartPatch(jpeg_patch_state* s, int cols, int rows) {
    if (setjmp(s->trap.jump)) return false;
    s->patchWriter.err = &s->trap.pub;
    jpeg_create_compress(&s->patchWriter);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->patchWriter));
    s->patchWriterLive = true;
    jpeg_copy_critical_parameters(s->stream ? &s->bandReader : &s->source, &s->patchWriter);
    s->patchWriter.image_width = static_cast<JDIMENSION>(cols);
    s->patchWriter.image_height = static_cast<JDIMENSION>(rows);
    const int components = s->patchWriter.num_components;
    s->patchWriter.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    s->patchWriter.input_components = components;
    memoryDestination(&s->patchWriter, &s->patchJpeg);
    jpeg_start_compress(&s->patchWriter, TRUE);
    return true;
}

bool stepWritePatchRow(jpeg_patch_state* s) {
    if (setjmp(s->trap.jump)) return false;
    JSAMPROW row = s->scanline.data();
    jpeg_write_scanlines(&s->patchWriter, &row, 1);
    return true;
}

// Zigzag position k of a block's coefficients, in libjpeg's natural (row by
// row) order.
const int ZIGZAG[DCTSIZE2] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The rectangle's new blocks into the streamed file's band, in its zigzag
// order. May longjmp (libjpeg's arrays).
void placeStreamPatch(jpeg_patch_state* s, jvirt_barray_ptr* patch, int left, int top) {
    const jpeg_frame* f = &s->stream->frame;
    for (int ci = 0; ci < f->components; ++ci) {
        const jpeg_component_info* pc = &s->patchReader.comp_info[ci];
        const int x0 = left / (f->maxH * DCTSIZE) * f->comp[ci].h;
        const int y0 = top / (f->maxV * DCTSIZE) * f->comp[ci].v;
        for (JDIMENSION r = 0; r < pc->height_in_blocks; ++r) {
            JBLOCKARRAY from = (*s->patchReader.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&s->patchReader), patch[ci], r, 1, FALSE);
            for (JDIMENSION b = 0; b < pc->width_in_blocks; ++b) {
                std::int16_t* to = jpegstream_block(s->stream.get(), ci, x0 + static_cast<int>(b),
                                                    y0 + static_cast<int>(r));
                for (int k = 0; k < DCTSIZE2; ++k) to[k] = from[0][b][ZIGZAG[k]];
            }
        }
    }
}

// Finishes the rectangle's JPEG, reads its coefficients back and puts them
// in place of the rectangle's blocks.
bool stepPlacePatch(jpeg_patch_state* s, int left, int top) {
    if (setjmp(s->trap.jump)) return false;
    jpeg_finish_compress(&s->patchWriter);
    jpeg_destroy_compress(&s->patchWriter);
    s->patchWriterLive = false;
    s->patchReader.err = &s->trap.pub;
    jpeg_create_decompress(&s->patchReader);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->patchReader));
    s->patchReaderLive = true;
    jpeg_mem_src(&s->patchReader, s->patchJpeg.data, static_cast<unsigned long>(s->patchJpeg.size));
    jpeg_read_header(&s->patchReader, TRUE);
    jvirt_barray_ptr* patch = jpeg_read_coefficients(&s->patchReader);
    if (s->stream) {
        placeStreamPatch(s, patch, left, top);
        jpeg_destroy_decompress(&s->patchReader);
        s->patchReaderLive = false;
        return true;
    }
    jpeg_decompress_struct* src = &s->source;
    for (int ci = 0; ci < src->num_components; ++ci) {
        const jpeg_component_info* c = &src->comp_info[ci];
        const jpeg_component_info* pc = &s->patchReader.comp_info[ci];
        int x0, y0;
        blockAt(src, c, left, top, &x0, &y0);
        for (JDIMENSION r = 0; r < pc->height_in_blocks; ++r) {
            JBLOCKARRAY from = (*s->patchReader.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&s->patchReader), patch[ci], r, 1, FALSE);
            JBLOCKARRAY to = (*src->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(src),
                                                              s->coefficients[ci],
                                                              static_cast<JDIMENSION>(y0) + r, 1, TRUE);
            std::memcpy(to[0] + x0, from[0], pc->width_in_blocks * sizeof(JBLOCK));
        }
    }
    jpeg_destroy_decompress(&s->patchReader);
    s->patchReaderLive = false;
    return true;
}

// Writes every coefficient, in the input's kind of file, with its markers.
bool stepWriteOutput(jpeg_patch_state* s, int left, int top, int width, int height) {
    if (setjmp(s->trap.jump)) return false;
    jpeg_decompress_struct* src = &s->source;
    s->output.err = &s->trap.pub;
    jpeg_create_compress(&s->output);
    jpegio_limitmemory(reinterpret_cast<j_common_ptr>(&s->output));
    s->outputLive = true;
    s->sink.state = s;
    s->sink.pub.init_destination = sinkInit;
    s->sink.pub.empty_output_buffer = sinkEmpty;
    s->sink.pub.term_destination = sinkTerm;
    s->output.dest = &s->sink.pub;
    jpeg_copy_critical_parameters(src, &s->output);
    s->output.arith_code = src->arith_code;
    s->output.optimize_coding = src->arith_code ? FALSE : TRUE;
    jpegscans_choose(src, &s->output, &s->scans);
    // A baseline file's own tables usually code the changed blocks too:
    // then they serve, and no pass over every block gathers statistics for
    // new ones (it costs as much as reading the file). Not so when a DHT
    // segment after the scan took a slot's place: the unchanged blocks
    // were coded with the table before it, and libjpeg's encoder codes a
    // symbol without a code silently wrong.
    if (jpegscans_tableskept(src, &s->scans) &&
        jpegtables_suffice(src, s->coefficients, s->output.restart_interval, left, top, width, height))
        jpegtables_copy(src, &s->output);
    // The input's own JFIF and Adobe markers are copied below as they were.
    s->output.write_JFIF_header = FALSE;
    s->output.write_Adobe_marker = FALSE;
    jpeg_write_coefficients(&s->output, s->coefficients);
    jpegscans_hook(&s->output, &s->scans);
    for (jpeg_saved_marker_ptr m = src->marker_list; m; m = m->next)
        jpeg_write_marker(&s->output, m->marker, m->data, m->data_length);
    jpeg_finish_compress(&s->output);
    jpeg_destroy_compress(&s->output);
    s->outputLive = false;
    jpeg_finish_decompress(src);
    jpeg_destroy_decompress(src);
    s->sourceLive = false;
    return true;
}

// --- Rows ---------------------------------------------------------------------------

jpeg_patch_state* stateOf(jpeg_patch* patch) {
    if (!patch->state) pm_error("jpegpatch: used before jpegpatch_readinit");
    return patch->state.get();
}

// A saved marker, libjpeg's or the marker reader's.
struct MarkerView {
    int code;
    const unsigned char* data;
    std::size_t length;
};

bool startsWith(const MarkerView& m, const char* tag, std::size_t length) {
    return m.length >= length && std::memcmp(m.data, tag, length) == 0;
}

// What the file carries besides its pixels, as image.h lays it out: every
// marker, EXIF and XMP, and the ICC profile put together from its numbered
// APP2 chunks (left out when one is missing or out of place).
void keepMetadata(pm_file* in, const std::vector<MarkerView>& markers, const int sampling[4][2], int components,
                  bool ycck) {
    static const char ICC[] = "ICC_PROFILE";      // with its NUL: 12 bytes
    image_metadata* meta = &in->metadata;
    *meta = image_metadata();
    std::vector<const MarkerView*> iccChunks;
    int iccCount = 0;
    bool iccBroken = false;
    for (const MarkerView& m : markers) {
        image_jpegmarker marker;
        marker.code = m.code;
        marker.data.assign(m.data, m.data + m.length);
        meta->jpegMarkers.push_back(std::move(marker));
        if (m.code == JPEG_APP0 + 2 && startsWith(m, ICC, 12) && m.length >= 14) {
            const int number = m.data[12];
            const int count = m.data[13];
            if (iccCount == 0) {
                iccCount = count;
                iccChunks.assign(static_cast<std::size_t>(count), nullptr);
            }
            if (count != iccCount || number < 1 || number > count || iccChunks[number - 1]) {
                iccBroken = true;
                continue;
            }
            iccChunks[number - 1] = &m;
        }
    }
    for (const MarkerView* chunk : iccChunks)
        if (!chunk) iccBroken = true;
    if (!iccBroken)
        for (const MarkerView* chunk : iccChunks)
            meta->icc.insert(meta->icc.end(), chunk->data + 14, chunk->data + chunk->length);
    meta->jpegInput = true;
    jpegmeta_exifandxmp(meta);
    for (int ci = 0; ci < components && ci < 4; ++ci) {
        meta->jpegSampling[ci][0] = sampling[ci][0];
        meta->jpegSampling[ci][1] = sampling[ci][1];
    }
    meta->jpegYcck = ycck;
}

void fillHeader(const jpeg_patch* patch, image_header* headerP) {
    image_header header;
    header.container = IMAGE_CONTAINER_JPEG;
    header.cols = patch->cols;
    header.rows = patch->rows;
    header.format = patch->components == 1 ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW;
    header.maxval = 255;
    header.hasAlpha = false;
    header.cmyk = patch->components == 4;
    *headerP = header;
}

// A baseline file the marker reader took: its scan is left to the stream.
void readinitStream(jpeg_patch_state* s, const jpeg_frame* frame, image_header* headerP, jpeg_patch* patchP) {
    s->stream.reset(new jpeg_stream());
    jpegstream_open(s->stream.get(), s->in, frame);
    const jpeg_frame* f = &s->stream->frame;
    patchP->cols = f->cols;
    patchP->rows = f->rows;
    patchP->components = f->components;
    patchP->mcuCols = f->maxH * DCTSIZE;
    patchP->mcuRows = f->maxV * DCTSIZE;
    patchP->progressive = false;
    patchP->streamed = true;
    int sampling[4][2] = {};
    for (int ci = 0; ci < f->components; ++ci) {
        sampling[ci][0] = f->comp[ci].h;
        sampling[ci][1] = f->comp[ci].v;
        if (f->comp[ci].h != f->maxH || f->comp[ci].v != f->maxV) s->subsampled = true;
    }
    std::vector<MarkerView> markers;
    for (const jpeg_markerseg& m : f->markers) markers.push_back({m.code, m.data.data(), m.data.size()});
    keepMetadata(s->in, markers, sampling, f->components, false);
    fillHeader(patchP, headerP);
}

void readinitWhole(jpeg_patch_state* s, image_header* headerP, jpeg_patch* patchP) {
    pm_file* in = s->in;
    s->replaying = !s->replay.empty();
    const bool headerRead = stepReadHeader(s);
    // Other sample precisions are refused in the pixel path's words.
    if ((!headerRead && !s->pending && s->trap.pub.msg_code == JERR_BAD_PRECISION) ||
        (headerRead && s->source.data_precision != 8))
        jpegio_badprecision(pm_filename(in), s->source.data_precision);
    if (!headerRead) stepFailed(s, in);

    const jpeg_decompress_struct* src = &s->source;
    const bool grey = src->jpeg_color_space == JCS_GRAYSCALE && src->num_components == 1;
    const bool colour =
        (src->jpeg_color_space == JCS_YCbCr || src->jpeg_color_space == JCS_RGB) && src->num_components == 3;
    const bool cmyk =
        (src->jpeg_color_space == JCS_CMYK || src->jpeg_color_space == JCS_YCCK) && src->num_components == 4;
    if (!grey && !colour && !cmyk)
        pm_error("%s: only a grey, YCbCr, RGB, CMYK or YCCK JPEG image can be changed in place, not this one (%d "
                 "components)",
                 pm_filename(in), src->num_components);
    // Every coefficient is held until the output is written.
    std::size_t bytes = 0;
    const bool fits = jpegio_coefficientbytes(src, &bytes);
    held_check(in, src->progressive_mode ? "progressive JPEG image changed in place" : "JPEG image changed in place",
               src->image_width, src->image_height, bytes, fits);
    jpegscans_record(&s->source, &s->scans);
    if (!stepReadCoefficients(s)) stepFailed(s, in);
    giveBackInput(s);
    std::vector<std::uint8_t>().swap(s->replay);
    // libjpeg decodes with a zero in a quantisation table, but its encoder
    // divides by every entry.
    for (int ci = 0; ci < src->num_components; ++ci) {
        const JQUANT_TBL* tables[2] = {src->comp_info[ci].quant_table,
                                       src->quant_tbl_ptrs[src->comp_info[ci].quant_tbl_no]};
        for (const JQUANT_TBL* table : tables)
            for (int k = 0; table && k < DCTSIZE2; ++k)
                if (table->quantval[k] == 0)
                    pm_error("%s: corrupt JPEG data: a quantization table holds a zero", pm_filename(in));
    }

    patchP->cols = static_cast<int>(src->image_width);
    patchP->rows = static_cast<int>(src->image_height);
    patchP->components = src->num_components;
    patchP->mcuCols = src->max_h_samp_factor * DCTSIZE;
    patchP->mcuRows = src->max_v_samp_factor * DCTSIZE;
    patchP->progressive = src->progressive_mode != 0;
    patchP->streamed = false;
    s->subsampled = false;
    int sampling[4][2] = {};
    for (int ci = 0; ci < src->num_components; ++ci) {
        if (ci < 4) {
            sampling[ci][0] = src->comp_info[ci].h_samp_factor;
            sampling[ci][1] = src->comp_info[ci].v_samp_factor;
        }
        if (src->comp_info[ci].h_samp_factor != src->max_h_samp_factor ||
            src->comp_info[ci].v_samp_factor != src->max_v_samp_factor)
            s->subsampled = true;
    }
    std::vector<MarkerView> markers;
    for (jpeg_saved_marker_ptr m = src->marker_list; m; m = m->next)
        markers.push_back({m->marker, m->data, m->data_length});
    keepMetadata(in, markers, sampling, src->num_components, src->jpeg_color_space == JCS_YCCK);
    fillHeader(patchP, headerP);
}

void readinit(pm_file* in, image_header* headerP, jpeg_patch* patchP, bool streamAllowed) {
    *patchP = jpeg_patch();
    // Value-initialised: libjpeg's structures and the flags start zeroed.
    patchP->state.reset(new jpeg_patch_state());
    jpeg_patch_state* s = patchP->state.get();
    s->in = in;
    trapInstall(s);
    if (streamAllowed) {
        jpeg_frame frame;
        if (jpegmarkers_readheader(in, &frame, &s->replay)) {
            // The header bytes stay, should jpegpatch_begin hand the file
            // to libjpeg after all.
            readinitStream(s, &frame, headerP, patchP);
            return;
        }
    }
    readinitWhole(s, headerP, patchP);
}

// Refuses a streamed file's band of count MCU rows whose coefficients,
// held until the rectangle's new blocks are in place, would exceed the
// limit on an image held whole.
void checkStreamBand(jpeg_patch_state* s, int count) {
    const jpeg_frame* f = &s->stream->frame;
    std::size_t blocks, bytes = 0;
    const bool fits =
        checked_mul(static_cast<std::size_t>(count), static_cast<std::size_t>(f->mcusWide), &blocks) &&
        checked_mul(blocks, static_cast<std::size_t>(f->blocksInMcu), &blocks) &&
        checked_mul(blocks, DCTSIZE2 * sizeof(std::int16_t), &bytes);
    held_check(s->in, "band of the JPEG image changed in place", f->cols, s->bandRows, bytes, fits);
}

}  // namespace

void jpeg_patch_state_deleter::operator()(jpeg_patch_state* s) const {
    if (s->outputLive) jpeg_destroy_compress(&s->output);
    if (s->patchReaderLive) jpeg_destroy_decompress(&s->patchReader);
    if (s->patchWriterLive) jpeg_destroy_compress(&s->patchWriter);
    if (s->bandReaderLive) jpeg_destroy_decompress(&s->bandReader);
    if (s->bandWriterLive) jpeg_destroy_compress(&s->bandWriter);
    if (s->sourceLive) jpeg_destroy_decompress(&s->source);
    std::free(s->bandJpeg.data);
    std::free(s->patchJpeg.data);
    delete s;
}

void jpegpatch_readinit(pm_file* in, image_header* headerP, jpeg_patch* patchP) { readinit(in, headerP, patchP, true); }

void jpegpatch_readinit_whole(pm_file* in, image_header* headerP, jpeg_patch* patchP) {
    readinit(in, headerP, patchP, false);
}

void jpegpatch_begin(jpeg_patch* patch, pm_file* out, int left, int top, int cols, int rows) {
    jpeg_patch_state* s = stateOf(patch);
    if (s->out || s->bandReaderLive || s->patchWriterLive)
        pm_error("%s: jpegpatch_begin called twice", pm_filename(s->in));
    s->out = out;
    patch->left = patch->top = patch->width = patch->height = 0;
    // The caller clips; whatever still lies outside the image is cut here.
    const long long right = std::min<long long>(patch->cols, static_cast<long long>(left) + cols);
    const long long bottom = std::min<long long>(patch->rows, static_cast<long long>(top) + rows);
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (cols <= 0 || rows <= 0 || right <= left || bottom <= top) {
        if (s->stream) jpegstream_begin(s->stream.get(), out, 0, 0);
        return;
    }

    const int mw = patch->mcuCols;
    const int mh = patch->mcuRows;
    const int x0 = left / mw * mw;
    const int y0 = top / mh * mh;
    const int x1 = std::min(patch->cols, divRoundUp(static_cast<int>(right), mw) * mw);
    const int y1 = std::min(patch->rows, divRoundUp(static_cast<int>(bottom), mh) * mh);
    patch->left = x0;
    patch->top = y0;
    patch->width = x1 - x0;
    patch->height = y1 - y0;

    const int margin = s->subsampled ? 1 : 0;
    s->bandTop = std::max(0, y0 - margin * mh);
    s->bandRows = std::min(patch->rows, y1 + margin * mh) - s->bandTop;
    if (s->stream && s->bandRows == patch->rows) {
        // A band of every row holds the whole image anyway, and the whole
        // path's tables, optimised for the changed blocks too, code them
        // better than tables chosen before they are known.
        s->stream.reset();
        image_header header;
        readinitWhole(s, &header, patch);
    }
    s->bandLeft = std::max(0, x0 - margin * mw);
    s->bandCols = std::min(patch->cols, x1 + margin * mw) - s->bandLeft;
    s->scanline.assign(static_cast<std::size_t>(std::max(s->bandCols, patch->width)) * (patch->components == 4 ? 4 : 3),
                       0);
    s->rowsRead = s->rowsWritten = 0;

    if (s->stream) {
        // The MCU rows the band spans are held; those above go out now.
        const int row0 = s->bandTop / mh;
        const int count = divRoundUp(s->bandTop + s->bandRows, mh) - row0;
        checkStreamBand(s, count);
        jpegstream_begin(s->stream.get(), out, row0, count);
        jpegstream_bandjpeg(s->stream.get(), s->bandLeft, s->bandTop, s->bandCols, s->bandRows, &s->streamBand);
        if (!stepDecodeStreamBand(s, y0 - s->bandTop)) stepFailed(s, s->in);
    } else {
        if (!stepDecodeBand(s, y0 - s->bandTop)) stepFailed(s, s->in);
    }
    if (!stepStartPatch(s, patch->width, patch->height)) stepFailed(s, s->in);
}

void jpegpatch_readrow(jpeg_patch* patch, pnm_pixel* row) {
    jpeg_patch_state* s = stateOf(patch);
    if (patch->components == 4) pm_error("%s: a CMYK JPEG's rows are read as CMYK", pm_filename(s->in));
    if (s->rowsRead >= patch->height || s->rowsRead != s->rowsWritten)
        pm_error("%s: rectangle row read out of turn", pm_filename(s->in));
    if (!stepReadBandRow(s)) stepFailed(s, s->in);
    ++s->rowsRead;
    const int from = patch->left - s->bandLeft;
    if (patch->components == 1) {
        const JSAMPLE* p = s->scanline.data() + from;
        for (int i = 0; i < patch->width; ++i) row[i] = {p[i], p[i], p[i]};
    } else {
        const JSAMPLE* p = s->scanline.data() + 3 * static_cast<std::size_t>(from);
        for (int i = 0; i < patch->width; ++i) row[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    }
}

void jpegpatch_readcmykrow(jpeg_patch* patch, unsigned char* cmyk) {
    jpeg_patch_state* s = stateOf(patch);
    if (patch->components != 4) pm_error("%s: the JPEG image is not CMYK", pm_filename(s->in));
    if (s->rowsRead >= patch->height || s->rowsRead != s->rowsWritten)
        pm_error("%s: rectangle row read out of turn", pm_filename(s->in));
    if (!stepReadBandRow(s)) stepFailed(s, s->in);
    ++s->rowsRead;
    const std::size_t from = static_cast<std::size_t>(patch->left - s->bandLeft) * 4;
    std::memcpy(cmyk, s->scanline.data() + from, static_cast<std::size_t>(patch->width) * 4);
}

void jpegpatch_writecmykrow(jpeg_patch* patch, const unsigned char* cmyk) {
    jpeg_patch_state* s = stateOf(patch);
    if (patch->components != 4) pm_error("%s: the JPEG image is not CMYK", pm_filename(s->in));
    if (s->rowsWritten >= s->rowsRead) pm_error("%s: rectangle row written out of turn", pm_filename(s->in));
    std::memcpy(s->scanline.data(), cmyk, static_cast<std::size_t>(patch->width) * 4);
    if (!stepWritePatchRow(s)) stepFailed(s, s->in);
    ++s->rowsWritten;
}

void jpegpatch_writerow(jpeg_patch* patch, const pnm_pixel* row) {
    jpeg_patch_state* s = stateOf(patch);
    if (patch->components == 4) pm_error("%s: a CMYK JPEG's rows are written as CMYK", pm_filename(s->in));
    if (s->rowsWritten >= s->rowsRead) pm_error("%s: rectangle row written out of turn", pm_filename(s->in));
    auto sample = [](pnm_sample v) { return static_cast<JSAMPLE>(v > 255 ? 255 : v); };
    JSAMPLE* p = s->scanline.data();
    if (patch->components == 1) {
        for (int i = 0; i < patch->width; ++i) p[i] = sample(row[i].r);
    } else {
        for (int i = 0; i < patch->width; ++i) {
            p[3 * i] = sample(row[i].r);
            p[3 * i + 1] = sample(row[i].g);
            p[3 * i + 2] = sample(row[i].b);
        }
    }
    if (!stepWritePatchRow(s)) stepFailed(s, s->in);
    ++s->rowsWritten;
}

void jpegpatch_finish(jpeg_patch* patch) {
    jpeg_patch_state* s = stateOf(patch);
    if (!s->out) pm_error("%s: jpegpatch_finish called before jpegpatch_begin", pm_filename(s->in));
    if (patch->width > 0) {
        if (s->rowsWritten != patch->height)
            pm_error("%s: %d of the rectangle's %d rows written back", pm_filename(s->in), s->rowsWritten,
                     patch->height);
        if (s->bandReaderLive && !s->stream) {
            jpeg_destroy_decompress(&s->bandReader);
            s->bandReaderLive = false;
        }
        if (!stepPlacePatch(s, patch->left, patch->top)) stepFailed(s, s->in);
        if (s->bandReaderLive) {
            jpeg_destroy_decompress(&s->bandReader);
            s->bandReaderLive = false;
        }
    }
    if (s->stream) {
        jpegstream_finish(s->stream.get());
    } else {
        // A failure while writing is the output's, but for a coefficient
        // of the input that libjpeg's encoder refuses.
        if (!stepWriteOutput(s, patch->left, patch->top, patch->width, patch->height))
            stepFailed(s, !s->pending && s->trap.pub.msg_code == JERR_BAD_DCT_COEF ? s->in : s->out);
    }
    patch->state.reset();
}
