// files.cpp: opening, buffering and closing files, and the output-safety rule
// (a regular output file is written beside its target and renamed into place).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "stream.h"

namespace {

// At most this much of the output's name goes into its temporary name: with
// the leading "." and the ".XXXXXX" of mkostemp it stays far below the usual
// 255-byte limit of a file name.
constexpr std::size_t TEMP_BASE_MAX = 200;

pm_file* standardInput = nullptr;
pm_file* standardOutput = nullptr;

// Every handle not yet released, so that pm_resetstate can release the ones
// an ended run left open.
std::vector<pm_file*> liveFiles;

pm_file* newFile(int fd, bool writing, bool standard, const std::string& name) {
    pm_file* file = new pm_file;
    file->fd = fd;
    file->writing = writing;
    file->standard = standard;
    file->open = true;
    file->name = name;
    // Left uninitialised: reads overwrite it, and zeroing it would only
    // cost page faults.
    file->buffer.reset(new unsigned char[STREAM_BUFFER_SIZE]);
    liveFiles.push_back(file);
    return file;
}

void deleteFile(pm_file* file) {
    for (pm_file*& live : liveFiles)
        if (live == file) {
            live = liveFiles.back();
            liveFiles.pop_back();
            break;
        }
    pnm_freebytebuffer(&file->rowBytes);
    delete file;
}

// Writes all of n bytes, retrying short writes and interrupted calls.
void writeAll(pm_file* file, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t done = ::write(file->fd, data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            pm_error("error writing %s: %s", file->name.c_str(), std::strerror(errno));
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

bool stream_fill(pm_file* file) {
    if (file->atEof) return false;
    for (;;) {
        ssize_t got = ::read(file->fd, file->buffer.get(), STREAM_BUFFER_SIZE);
        if (got > 0) {
            file->pos = 0;
            file->end = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            file->atEof = true;
            file->pos = file->end = 0;
            return false;
        }
        if (errno == EINTR) continue;
        pm_error("error reading %s: %s", file->name.c_str(), std::strerror(errno));
    }
}

std::size_t stream_read(pm_file* file, void* dst, std::size_t n) {
    unsigned char* out = static_cast<unsigned char*>(dst);
    std::size_t done = 0;
    while (done < n) {
        if (file->pos == file->end) {
            // A large remainder goes straight from the kernel to the caller.
            if (n - done >= STREAM_BUFFER_SIZE && !file->atEof) {
                ssize_t got = ::read(file->fd, out + done, n - done);
                if (got > 0) {
                    done += static_cast<std::size_t>(got);
                    continue;
                }
                if (got == 0) {
                    file->atEof = true;
                    break;
                }
                if (errno == EINTR) continue;
                pm_error("error reading %s: %s", file->name.c_str(), std::strerror(errno));
            }
            if (!stream_fill(file)) break;
        }
        std::size_t take = file->end - file->pos;
        if (take > n - done) take = n - done;
        std::memcpy(out + done, file->buffer.get() + file->pos, take);
        file->pos += take;
        done += take;
    }
    return done;
}

std::size_t stream_copy(pm_file* in, pm_file* out, std::size_t n) {
    // Below this, a system call of its own costs more than the copy.
    constexpr std::size_t KERNEL_COPY_MIN = 256 * 1024;
    std::size_t done = 0;
    while (done < n) {
        if (in->pos == in->end) {
            const std::size_t left = n - done;
            if (left >= KERNEL_COPY_MIN && !in->noKernelCopy && !in->atEof) {
                stream_flush(out);
                ssize_t got = ::copy_file_range(in->fd, nullptr, out->fd, nullptr, left, 0);
                if (got > 0) {
                    done += static_cast<std::size_t>(got);
                    continue;
                }
                if (got == 0) {
                    in->atEof = true;
                    break;
                }
                if (errno == EINTR) continue;
                // Not between these two (a pipe, a file system that cannot,
                // an appending output): the buffers serve, and report any
                // real error through read and write.
                in->noKernelCopy = true;
            }
            if (!stream_fill(in)) break;
        }
        std::size_t take = in->end - in->pos;
        if (take > n - done) take = n - done;
        stream_write(out, in->buffer.get() + in->pos, take);
        in->pos += take;
        done += take;
    }
    return done;
}

void stream_flush(pm_file* file) {
    if (file->pos > 0) {
        writeAll(file, file->buffer.get(), file->pos);
        file->pos = 0;
    }
}

void stream_write(pm_file* file, const void* src, std::size_t n) {
    const unsigned char* in = static_cast<const unsigned char*>(src);
    if (file->pos + n <= STREAM_BUFFER_SIZE) {
        std::memcpy(file->buffer.get() + file->pos, in, n);
        file->pos += n;
        return;
    }
    stream_flush(file);
    if (n >= STREAM_BUFFER_SIZE) {
        writeAll(file, in, n);
        return;
    }
    std::memcpy(file->buffer.get(), in, n);
    file->pos = n;
}

unsigned char* stream_reserve(pm_file* file, std::size_t n) {
    if (file->pos + n > STREAM_BUFFER_SIZE) stream_flush(file);
    return file->buffer.get() + file->pos;
}

pm_file* pm_openr(const char* filespec) {
    if (std::strcmp(filespec, "-") == 0) {
        if (!standardInput) standardInput = newFile(0, false, true, "standard input");
        standardInput->open = true;
        return standardInput;
    }
    int fd = ::open(filespec, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        pm_error("cannot open '%s' for reading: %s", filespec, std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        pm_error("cannot read '%s': it is a directory", filespec);
    }
    return newFile(fd, false, false, filespec);
}

pm_file* pm_openw(const char* filespec) {
    if (std::strcmp(filespec, "-") == 0) {
        if (!standardOutput) standardOutput = newFile(1, true, true, "standard output");
        standardOutput->open = true;
        return standardOutput;
    }
    std::string target = filespec;
    mode_t mode;
    struct stat st;
    if (::stat(filespec, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            pm_error("cannot write '%s': it is a directory", filespec);
        if (!S_ISREG(st.st_mode)) {
            // Devices and pipes cannot be replaced; they are written directly.
            int fd = ::open(filespec, O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                pm_error("cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            return newFile(fd, true, false, filespec);
        }
        // Through a symbolic link, the file it names is the one replaced.
        char resolved[PATH_MAX];
        if (::realpath(filespec, resolved)) target = resolved;
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = 0666 & ~currentUmask();
    } else {
        pm_error("cannot open '%s' for writing: %s", filespec, std::strerror(errno));
    }
    // The temporary name adds 8 characters to the base; a base near the
    // file-name limit is shortened so that the temporary name stays valid.
    std::string temp = directoryOf(target) + "/." + baseOf(target).substr(0, TEMP_BASE_MAX) + ".XXXXXX";
    // A signal that came after the temporary file exists but before it is
    // registered for removal would leave it behind: the signals that remove
    // it wait until then.
    sigset_t cleanupSignals, savedMask;
    sigemptyset(&cleanupSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanupSignals, sig);
    ::sigprocmask(SIG_BLOCK, &cleanupSignals, &savedMask);
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        pm_error("cannot open '%s' for writing: %s", filespec, std::strerror(errno));
    pm_file* file = newFile(fd, true, false, filespec);
    file->tempPath = temp;
    file->finalPath = target;
    cleanup_register(file);
    ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    if (::fchmod(fd, mode) != 0)
        pm_error("cannot set the permissions of '%s': %s", filespec, std::strerror(errno));
    return file;
}

void pm_close(pm_file* file) {
    if (!file->writing) {
        if (file->standard) {
            file->open = false;  // its buffer may hold the next image
            return;
        }
        ::close(file->fd);
        deleteFile(file);
        return;
    }
    stream_flush(file);
    if (file->standard) {
        file->open = false;
        return;
    }
    if (::close(file->fd) != 0) {
        file->fd = -1;
        pm_error("error writing %s: %s", file->name.c_str(), std::strerror(errno));
    }
    file->fd = -1;
    if (!file->tempPath.empty()) {
        if (::rename(file->tempPath.c_str(), file->finalPath.c_str()) != 0)
            pm_error("cannot replace '%s': %s", file->name.c_str(), std::strerror(errno));
        cleanup_forget(file);
    }
    deleteFile(file);
}

void stream_release_all() {
    // Temporary outputs first: their names go, and their descriptors close.
    cleanup_remove_all();
    while (!liveFiles.empty()) {
        pm_file* file = liveFiles.back();
        if (!file->standard && file->fd >= 0) ::close(file->fd);
        deleteFile(file);
    }
    standardInput = nullptr;
    standardOutput = nullptr;
}

void pm_flush(pm_file* file) {
    if (file->writing) stream_flush(file);
}

const char* pm_filename(const pm_file* file) { return file->name.c_str(); }
