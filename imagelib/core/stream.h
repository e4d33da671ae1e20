// stream.h: the buffered file handle behind pm_file, shared by the readers
// and writers of the library. Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_STREAM_H
#define INLAYER_IMAGELIB_STREAM_H

#include <signal.h>

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/image.h"
#include "imagelib/pnm.h"

// Reads and writes go through one block of this size: large enough that
// system calls cost nothing next to decoding, small enough to stay in cache.
constexpr std::size_t STREAM_BUFFER_SIZE = 1 << 20;

// The thread that writes an output's full buffers (write_behind.cpp).
struct write_behind;
struct write_behind_deleter {
    void operator()(write_behind* w) const;  // stops and joins the thread
};

struct pm_file {
    int fd = -1;
    bool writing = false;
    bool standard = false;   // standard input or output: never closed by us
    bool open = false;
    std::string name;        // for messages
    std::unique_ptr<unsigned char[]> buffer;  // STREAM_BUFFER_SIZE bytes
    std::size_t pos = 0;     // reading: next byte; writing: bytes buffered
    std::size_t end = 0;     // reading: bytes in the buffer
    bool atEof = false;
    // An output that replaces a file, or creates one, is written to
    // tempName in the directory dirFd and renamed to finalName there by
    // pm_close; the directory is held open so that both names stay in the
    // same place whatever happens to the path that led there. dirFd is -1
    // for an output written directly.
    int dirFd = -1;
    std::string tempName;
    std::string finalName;
    // Scratch space for the bytes of one raw row that do not lie whole in
    // the buffer, reused row after row; grown only as the bytes arrive.
    pnm_bytebuffer rowBytes = {};
    // Scratch space for a bounded chunk of a PAM row with alpha.
    std::vector<unsigned char> chunkBytes;
    // Scratch space for the samples of one plain row.
    std::vector<pnm_sample> rowSamples;
    // Reading: the rows the last header announced and the next row's index,
    // for messages.
    int rowsTotal = 0;
    int rowNext = 0;
    // Reading: the kernel refused to copy from this file to another one (a
    // pipe, say), so stream_copy goes through the buffers.
    bool noKernelCopy = false;
    // Writing: once a first buffer has filled, a thread writes each full
    // one while the next fills (stream_handoff).
    std::unique_ptr<write_behind, write_behind_deleter> behind;
    bool writeInPlace = false;  // no thread could be started: writes are made in place
    // A container library's state for the image being read or written
    // (containers.h), and the metadata of the image last read.
    int codecContainer = 0;
    void* codec = nullptr;
    image_metadata metadata;
};

// Refills the read buffer; returns false at end of file. Read errors end the
// run.
bool stream_fill(pm_file* file);

// The next byte, or -1 at end of file.
inline int stream_getc(pm_file* file) {
    if (file->pos == file->end && !stream_fill(file)) return -1;
    return file->buffer[file->pos++];
}

// The next byte without taking it, or -1 at end of file.
inline int stream_peek(pm_file* file) {
    if (file->pos == file->end && !stream_fill(file)) return -1;
    return file->buffer[file->pos];
}

// Makes at least n bytes (n at most STREAM_BUFFER_SIZE) available from
// file->buffer + file->pos on, unless the file ends first; returns how many
// are. For looking at magic bytes and for libraries that read from the
// buffer directly.
std::size_t stream_ensure(pm_file* file, std::size_t n);

// Reads up to n bytes; fewer only at end of file. Returns the count read.
std::size_t stream_read(pm_file* file, void* dst, std::size_t n);

// Appends n bytes to the output.
void stream_write(pm_file* file, const void* src, std::size_t n);

// Copies n bytes from in to out; fewer only at the end of in. Between two
// regular files the kernel copies them directly (copy_file_range), so they
// never pass through the program; otherwise they go through in's buffer.
// Returns the count copied.
std::size_t stream_copy(pm_file* in, pm_file* out, std::size_t n);

// Writes all of n bytes to fd, retrying short writes and interrupted calls;
// returns 0, or the errno of the write that failed. For the writing thread,
// which cannot end the run itself, and for stream_flush.
int stream_writeall(int fd, const unsigned char* data, std::size_t n);

// Writes out whatever is buffered, once the writing thread, if any, has
// written what it holds.
void stream_flush(pm_file* file);

// Hands the full buffer to the writing thread (started on first use) and
// gives the file an empty one; waits first for the buffer handed over last.
// Errors: a failed write, reported by this call or the next.
void stream_handoff(pm_file* file);

// Waits until the writing thread, if any, has written everything handed to
// it. Error: a failed write.
void stream_drain(pm_file* file);

// Makes room for n bytes at the end of the write buffer (n at most
// STREAM_BUFFER_SIZE) and returns where they go; stream_commit then counts
// the bytes actually placed there.
unsigned char* stream_reserve(pm_file* file, std::size_t n);
inline void stream_commit(pm_file* file, std::size_t n) { file->pos += n; }

// Registers and forgets temporary output files that pm_error, and a signal
// that ends the process, must remove. Register with the cleanup signals
// blocked, so that none comes between the file's creation and its
// registration. cleanup_remove_all removes them and closes their descriptors.
void cleanup_register(pm_file* file);
void cleanup_forget(pm_file* file);
void cleanup_remove_all();

// Fills signals with every signal on which a temporary output is removed:
// each whose default action ends the process.
void cleanup_signals(sigset_t* signals);

// Refuses an image that would be held whole in `bytes` bytes when that is
// more than image_heldlimit(), with one pm_error line naming file, what is
// held ("interlaced PNG image"), its size in pixels, the bytes in MiB, the
// limit and how to raise it. fits false: the bytes are past counting (more
// than a size_t holds, or more than a container's library found room for),
// and the image is refused whatever the limit.
void held_check(const pm_file* file, const char* what, long long cols, long long rows, std::size_t bytes, bool fits);

// pm_error with its arguments as a va_list.
[[noreturn]] void pm_errorv(const char* format, va_list args);

// Removes every temporary output and releases every handle still open,
// standard input and output included (their descriptors stay open); for
// pm_resetstate.
void stream_release_all();

#endif
