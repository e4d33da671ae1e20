// files.cpp: opening, buffering and closing files, and the output-safety rule
// (a file that output_target.cpp finds is to be replaced or created is
// written beside its final name and renamed into place).
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "imagelib/containers.h"
#include "output_target.h"
#include "stream.h"
#include "worker.h"

namespace {

// At most this much of the output's name goes into its temporary name: with
// the leading "." and the random ".XXXXXX" it stays far below the usual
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
    codec_release(file);
    for (pm_file*& live : liveFiles)
        if (live == file) {
            live = liveFiles.back();
            liveFiles.pop_back();
            break;
        }
    pnm_freebytebuffer(&file->rowBytes);
    delete file;
}

void writeAll(pm_file* file, const unsigned char* data, std::size_t n) {
    const int error = stream_writeall(file->fd, data, n);
    if (error != 0) pm_error("error writing %s: %s", file->name.c_str(), std::strerror(error));
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Creates a new file ".BASE.XXXXXX" in dirFd, readable and writable by its
// owner only until its permissions are settled, and fills *name. Returns the
// descriptor, or -1 with errno set.
int createTemporary(int dirFd, const std::string& base, std::string* name) {
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            // No entropy yet (early at boot): the name need only be new,
            // which O_EXCL makes sure of, and differ from try to try.
            unsigned long long mix = static_cast<unsigned long long>(::getpid()) << 24 ^
                                     static_cast<unsigned long long>(std::time(nullptr)) ^
                                     ++counter * 0x9e3779b97f4a7c15ULL;
            for (unsigned char& r : random) {
                r = static_cast<unsigned char>(mix);
                mix >>= 8;
            }
        }
        name->assign(1, '.');
        name->append(base, 0, TEMP_BASE_MAX).push_back('.');
        for (unsigned char r : random) *name += LETTERS[r % (sizeof LETTERS - 1)];
        int fd = ::openat(dirFd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The mode of a file that replaces one of stat st: its owner and group where
// this process may keep them (both as the superuser, the group where the user
// belongs to it), and its permission bits, but never set-user-ID or
// set-group-ID; where the group cannot be kept, the new group gets no more
// than everyone else had, since its members may not have been in the old one.
mode_t replacementMode(int fd, const struct stat& st) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        int ignored = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        (void)ignored;  // not a member of the group: the check below narrows it
    }
    mode_t mode = st.st_mode & 0777;
    struct stat now;
    if (::fstat(fd, &now) != 0 || now.st_gid != st.st_gid) {
        const mode_t others = mode & 07;
        mode = (mode & ~static_cast<mode_t>(070)) | (mode & (others << 3));
    }
    return mode;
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

std::size_t stream_ensure(pm_file* file, std::size_t n) {
    std::size_t have = file->end - file->pos;
    if (have >= n || file->atEof) return have;
    unsigned char* buffer = file->buffer.get();
    std::memmove(buffer, buffer + file->pos, have);
    file->pos = 0;
    file->end = have;
    while (file->end < n) {
        ssize_t got = ::read(file->fd, buffer + file->end, STREAM_BUFFER_SIZE - file->end);
        if (got > 0) {
            file->end += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            file->atEof = true;
            break;
        }
        if (errno == EINTR) continue;
        pm_error("error reading %s: %s", file->name.c_str(), std::strerror(errno));
    }
    return file->end - file->pos;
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

int stream_writeall(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd, data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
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
    stream_drain(file);
    if (file->pos > 0) {
        writeAll(file, file->buffer.get(), file->pos);
        file->pos = 0;
    }
}

void stream_write(pm_file* file, const void* src, std::size_t n) {
    if (n == 0) return;  // src may then be null, which memcpy may not be given
    const unsigned char* in = static_cast<const unsigned char*>(src);
    if (file->pos + n <= STREAM_BUFFER_SIZE) {
        std::memcpy(file->buffer.get() + file->pos, in, n);
        file->pos += n;
        return;
    }
    if (n >= STREAM_BUFFER_SIZE) {
        stream_flush(file);
        writeAll(file, in, n);
        return;
    }
    stream_handoff(file);
    std::memcpy(file->buffer.get(), in, n);
    file->pos = n;
}

unsigned char* stream_reserve(pm_file* file, std::size_t n) {
    if (file->pos + n > STREAM_BUFFER_SIZE) stream_handoff(file);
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

void pm_checkwritable(const char* filespec) {
    if (std::strcmp(filespec, "-") == 0) return;
    // A name that cannot be followed at all (a missing directory) is reported
    // by pm_openw, in the order of a run: after the overlay and alpha map.
    OutputTarget target;
    if (!output_resolve(filespec, &target, false)) return;
    output_check(filespec, &target);
    output_release(&target);
}

pm_file* pm_openw(const char* filespec) {
    if (std::strcmp(filespec, "-") == 0) {
        if (!standardOutput) standardOutput = newFile(1, true, true, "standard output");
        standardOutput->open = true;
        return standardOutput;
    }
    OutputTarget target;
    output_resolve(filespec, &target, true);
    output_check(filespec, &target);
    switch (target.kind) {
        case OUTPUT_DESCRIPTOR: {
            // A descriptor of its own, so that closing it checks every write
            // and leaves the original open; the offset and the append mode
            // are shared, as for "-".
            int fd = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) pm_error("cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            return newFile(fd, true, false, filespec);
        }
        case OUTPUT_DIRECT: {
            // A regular file here is another process's open file: truncated,
            // as the shell's ">" would. Devices and pipes ignore O_TRUNC.
            int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(target.st.st_mode) ? O_TRUNC : 0);
            int fd = ::openat(target.dirFd, target.base.c_str(), flags);
            int error = errno;
            output_release(&target);
            if (fd < 0) pm_error("cannot open '%s' for writing: %s", filespec, std::strerror(error));
            return newFile(fd, true, false, filespec);
        }
        case OUTPUT_REPLACE:
        case OUTPUT_CREATE:
            break;
    }
    // A signal that came after the temporary file exists but before it is
    // registered for removal would leave it behind: the signals that remove
    // it wait until then.
    sigset_t cleanupSignals, savedMask;
    cleanup_signals(&cleanupSignals);
    ::sigprocmask(SIG_BLOCK, &cleanupSignals, &savedMask);
    std::string tempName;
    int fd = createTemporary(target.dirFd, target.base, &tempName);
    if (fd < 0) {
        int error = errno;
        ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
        output_release(&target);
        if (target.kind == OUTPUT_CREATE)
            pm_error("cannot open '%s' for writing: %s", filespec, std::strerror(error));
        pm_error("cannot replace '%s': cannot create a file in '%s': %s", filespec, target.dirName.c_str(),
                 std::strerror(error));
    }
    pm_file* file = newFile(fd, true, false, filespec);
    file->dirFd = target.dirFd;
    file->tempName = tempName;
    file->finalName = target.base;
    cleanup_register(file);
    ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    mode_t mode = 0666 & ~currentUmask();
    if (target.kind == OUTPUT_REPLACE) mode = replacementMode(fd, target.st);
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
    file->behind.reset();
    if (file->standard) {
        file->open = false;
        return;
    }
    if (::close(file->fd) != 0) {
        file->fd = -1;
        pm_error("error writing %s: %s", file->name.c_str(), std::strerror(errno));
    }
    file->fd = -1;
    if (file->dirFd >= 0) {
        // Renamed and forgotten as one step, so that a signal finds the
        // temporary name registered exactly while it exists.
        sigset_t cleanupSignals, savedMask;
        cleanup_signals(&cleanupSignals);
        ::sigprocmask(SIG_BLOCK, &cleanupSignals, &savedMask);
        if (::renameat(file->dirFd, file->tempName.c_str(), file->dirFd, file->finalName.c_str()) != 0) {
            int error = errno;
            ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
            pm_error("cannot replace '%s': %s", file->name.c_str(), std::strerror(error));
        }
        cleanup_forget(file);
        ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
        ::close(file->dirFd);
        file->dirFd = -1;
    }
    deleteFile(file);
}

void stream_release_all() {
    // Every thread stops first (writing, reading ahead, compressing), so
    // that none uses a descriptor closed below; then temporary outputs:
    // their names go, and their descriptors close.
    worker_stop_all();
    for (pm_file* file : liveFiles) file->behind.reset();
    cleanup_remove_all();
    while (!liveFiles.empty()) {
        pm_file* file = liveFiles.back();
        if (!file->standard && file->fd >= 0) ::close(file->fd);
        if (file->dirFd >= 0) ::close(file->dirFd);
        deleteFile(file);
    }
    standardInput = nullptr;
    standardOutput = nullptr;
}

void pm_flush(pm_file* file) {
    if (file->writing) stream_flush(file);
}

const char* pm_filename(const pm_file* file) { return file->name.c_str(); }
