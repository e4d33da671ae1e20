// jpeg_io.cpp: libjpeg's error, source and destination managers over the
// library's files (see jpeg_io.h for why none of them does I/O inside a
// libjpeg call).
#include "jpeg_io.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "imagelib/core/checked.h"

namespace {

// The destination's first buffer: most calls (a batch of rows) fit in it;
// a larger one doubles it once.
constexpr std::size_t DESTINATION_START_SIZE = 256 * 1024;

jpegio_error* errorOf(j_common_ptr cinfo) { return reinterpret_cast<jpegio_error*>(cinfo->err); }

[[noreturn]] void jumpWithLibraryMessage(j_common_ptr cinfo) {
    jpegio_error* err = errorOf(cinfo);
    (*cinfo->err->format_message)(cinfo, err->message);
    err->code = cinfo->err->msg_code;
    std::longjmp(err->jump, 1);
}

void errorExit(j_common_ptr cinfo) { jumpWithLibraryMessage(cinfo); }

}  // namespace

// Warnings after which the pixels would be wrong or missing: libjpeg goes on
// with grey or zeroed blocks, which must never pass for the image. Other
// warnings leave every pixel decoded as the encoder meant it, and so do not
// stop the run:
// - extraneous bytes before a marker ("Corrupt JPEG data: N extraneous
//   bytes"): bytes between segments that libjpeg skips after the data it
//   needed; several cameras and editors pad their files so, and every
//   common decoder shows such a file;
// - SOS parameters that do not fit a sequential image, an unknown Adobe
//   transform, JFIF revisions and thumbnails: header oddities libjpeg
//   settles the usual way.
bool jpegio_isdamage(int code) {
    switch (code) {
        case JWRN_ARITH_BAD_CODE:      // corrupt arithmetic-coded data
        case JWRN_HUFF_BAD_CODE:       // corrupt Huffman-coded data
        case JWRN_HIT_MARKER:          // a segment ends before its blocks do
        case JWRN_MUST_RESYNC:         // a restart marker missing or out of order
        case JWRN_BOGUS_PROGRESSION:   // refinement of bits never sent
        case JWRN_JPEG_EOF:            // the file ends before the image does
        case JWRN_TOO_MUCH_DATA:       // more rows asked for than the image has
            return true;
        default:
            return false;
    }
}

namespace {

void emitMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && jpegio_isdamage(cinfo->err->msg_code)) jumpWithLibraryMessage(cinfo);
}

void outputMessage(j_common_ptr) {}

jpegio_source* sourceOf(j_decompress_ptr cinfo) { return reinterpret_cast<jpegio_source*>(cinfo->src); }

void initSource(j_decompress_ptr) {}

// Lends libjpeg the unread bytes of the file's buffer.
void lend(jpegio_source* src) {
    pm_file* file = src->file;
    src->pub.next_input_byte = file->buffer.get() + file->pos;
    src->pub.bytes_in_buffer = file->end - file->pos;
}

// Reads the next block into the file's buffer from inside a libjpeg call,
// for the arithmetic decoder, which cannot suspend. libjpeg asks only when
// it has used every byte lent, so the buffer starts afresh. This is
// stream_fill without its pm_error: a read error ends the libjpeg call
// through its own error path instead. Returns false at the end of the file.
bool readOnInside(j_decompress_ptr cinfo) {
    jpegio_source* src = sourceOf(cinfo);
    pm_file* file = src->file;
    file->pos = file->end;
    while (!file->atEof) {
        const ssize_t got = ::read(file->fd, file->buffer.get(), STREAM_BUFFER_SIZE);
        if (got < 0) {
            if (errno == EINTR) continue;
            char message[JMSG_LENGTH_MAX];
            std::snprintf(message, sizeof message, "read error: %s", std::strerror(errno));
            jpegio_fail(reinterpret_cast<j_common_ptr>(cinfo), message);
        }
        file->pos = 0;
        file->end = static_cast<std::size_t>(got);
        if (got == 0) {
            file->atEof = true;
            break;
        }
        std::size_t take = file->end < src->skip ? file->end : src->skip;
        file->pos += take;
        src->skip -= take;
        if (file->pos < file->end) {
            lend(src);
            return true;
        }
    }
    lend(src);
    return false;
}

// Suspends: the call returns, and the caller refills between calls. The
// arithmetic decoder alone cannot resume a suspended call; for it the
// source reads on inside the call.
boolean fillInputBuffer(j_decompress_ptr cinfo) {
    if (cinfo->arith_code) {
        if (!readOnInside(cinfo)) jpegio_fail(reinterpret_cast<j_common_ptr>(cinfo), "premature end of JPEG file");
        return TRUE;
    }
    sourceOf(cinfo)->suspended = true;
    return FALSE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpegio_source* src = sourceOf(cinfo);
    const std::size_t n = static_cast<std::size_t>(count);
    if (n <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += n;
        src->pub.bytes_in_buffer -= n;
        return;
    }
    // The rest goes when the next refill reads past it.
    src->skip += n - src->pub.bytes_in_buffer;
    src->pub.next_input_byte += src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
}

void termSource(j_decompress_ptr) {}

jpegio_destination* destinationOf(j_compress_ptr cinfo) {
    return reinterpret_cast<jpegio_destination*>(cinfo->dest);
}

void initDestination(j_compress_ptr cinfo) {
    jpegio_destination* dest = destinationOf(cinfo);
    dest->pub.next_output_byte = dest->bytes;
    dest->pub.free_in_buffer = dest->size;
}

// libjpeg calls this with the buffer full: it grows, to be drained after
// the call.
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
    jpegio_destination* dest = destinationOf(cinfo);
    std::size_t grown;
    if (__builtin_mul_overflow(dest->size, std::size_t{2}, &grown))
        jpegio_fail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
    void* bytes = std::realloc(dest->bytes, grown);
    if (!bytes) jpegio_fail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
    dest->bytes = static_cast<unsigned char*>(bytes);
    dest->pub.next_output_byte = dest->bytes + dest->size;
    dest->pub.free_in_buffer = grown - dest->size;
    dest->size = grown;
    return TRUE;
}

void termDestination(j_compress_ptr) {}

}  // namespace

jpeg_error_mgr* jpegio_seterror(jpegio_error* err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = errorExit;
    err->pub.emit_message = emitMessage;
    err->pub.output_message = outputMessage;
    err->message[0] = '\0';
    err->code = 0;
    return &err->pub;
}

void jpegio_badprecision(const char* fileName, int precision) {
    pm_error("%s: the JPEG image has %d-bit samples; only 8-bit JPEG images can be read", fileName, precision);
}

void jpegio_fail(j_common_ptr cinfo, const char* message) {
    jpegio_error* err = errorOf(cinfo);
    std::snprintf(err->message, sizeof err->message, "%s", message);
    err->code = 0;
    std::longjmp(err->jump, 1);
}

void jpegio_setsource(j_decompress_ptr cinfo, jpegio_source* src, pm_file* file) {
    src->pub.init_source = initSource;
    src->pub.fill_input_buffer = fillInputBuffer;
    src->pub.skip_input_data = skipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = termSource;
    src->file = file;
    src->suspended = false;
    src->need = 0;
    src->skip = 0;
    lend(src);
    cinfo->src = &src->pub;
}

void jpegio_syncsource(j_decompress_ptr cinfo) {
    jpegio_source* src = sourceOf(cinfo);
    src->file->pos = static_cast<std::size_t>(src->pub.next_input_byte - src->file->buffer.get());
}

bool jpegio_refill(j_decompress_ptr cinfo) {
    jpegio_source* src = sourceOf(cinfo);
    pm_file* file = src->file;
    jpegio_syncsource(cinfo);
    while (src->skip > 0) {
        if (file->pos == file->end && !stream_fill(file)) return false;
        std::size_t take = file->end - file->pos;
        if (take > src->skip) take = src->skip;
        file->pos += take;
        src->skip -= take;
    }
    const std::size_t have = file->end - file->pos;
    // libjpeg suspends only to restart the MCU or marker it was reading,
    // and markers are at most 65537 bytes, so a whole buffer always holds
    // what it needs.
    std::size_t want = have + 1 > src->need ? have + 1 : src->need;
    if (want > STREAM_BUFFER_SIZE) want = STREAM_BUFFER_SIZE;
    const std::size_t got = stream_ensure(file, want);
    src->need = 0;
    src->suspended = false;
    lend(src);
    return got > have;
}

void jpegio_setdestination(j_compress_ptr cinfo, jpegio_destination* dest) {
    dest->bytes = static_cast<unsigned char*>(std::malloc(DESTINATION_START_SIZE));
    if (!dest->bytes) pm_error("out of memory");
    dest->size = DESTINATION_START_SIZE;
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->pub.next_output_byte = dest->bytes;
    dest->pub.free_in_buffer = dest->size;
    cinfo->dest = &dest->pub;
}

void jpegio_drain(j_compress_ptr cinfo, pm_file* file) {
    jpegio_destination* dest = destinationOf(cinfo);
    const std::size_t used = dest->size - dest->pub.free_in_buffer;
    if (used > 0) stream_write(file, dest->bytes, used);
    dest->pub.next_output_byte = dest->bytes;
    dest->pub.free_in_buffer = dest->size;
}

void jpegio_freedestination(jpegio_destination* dest) {
    std::free(dest->bytes);
    dest->bytes = nullptr;
    dest->size = 0;
}

void jpegio_limitmemory(j_common_ptr cinfo) {
    const std::size_t limit = image_heldlimit();
    cinfo->mem->max_memory_to_use =
        limit > static_cast<std::size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit);
}

bool jpegio_coefficientbytes(const jpeg_decompress_struct* cinfo, std::size_t* bytesP) {
    std::size_t total = 0;
    for (int c = 0; c < cinfo->num_components; ++c) {
        const jpeg_component_info* comp = &cinfo->comp_info[c];
        const std::size_t h = static_cast<std::size_t>(comp->h_samp_factor);
        const std::size_t v = static_cast<std::size_t>(comp->v_samp_factor);
        const std::size_t across = (comp->width_in_blocks + h - 1) / h * h;
        const std::size_t down = (comp->height_in_blocks + v - 1) / v * v;
        std::size_t blocks, bytes;
        if (!checked_mul(across, down, &blocks) || !checked_mul(blocks, sizeof(JBLOCK), &bytes) ||
            !checked_add(total, bytes, &total))
            return false;
    }
    *bytesP = total;
    return true;
}
