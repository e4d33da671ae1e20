// output_target.cpp: following an output's name to what it leads to, and the
// refusals that can be known before anything is written.
#include "output_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "stream.h"

namespace {

// As many symbolic links as the kernel follows in one path before it gives
// up with ELOOP.
constexpr int LINKS_MAX = 40;

[[noreturn]] void refuse(OutputTarget* target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void refuse(OutputTarget* target, const char* format, ...) {
    output_release(target);
    va_list args;
    va_start(args, format);
    pm_errorv(format, args);
}

// Gives up following a name: reports it when report is set, else releases
// target and returns false.
bool giveUp(OutputTarget* target, bool report, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool giveUp(OutputTarget* target, bool report, const char* format, ...) {
    output_release(target);
    if (!report) return false;
    va_list args;
    va_start(args, format);
    pm_errorv(format, args);
}

// Whether dirFd is this process's own descriptor directory (/proc/self/fd,
// or its thread's), whatever the path that led to it.
bool isOwnDescriptorDirectory(int dirFd) {
    struct statfs fs;
    if (::fstatfs(dirFd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st;
        if (::stat(own, &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) return true;
    }
    return false;
}

bool isProcFileSystem(int dirFd) {
    struct statfs fs;
    return ::fstatfs(dirFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A descriptor's number as the kernel spells it in /proc/self/fd: decimal,
// no sign, no leading zero. -1 for anything else.
int descriptorNumber(const std::string& name) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return -1;
    long long n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

// The directory a path names for messages, given the directory it is
// relative to.
std::string joinForMessage(const std::string& base, const std::string& path) {
    if (path.empty()) return base;
    if (path[0] == '/' || base == ".") return path;
    return base + "/" + path;
}

}  // namespace

void output_release(OutputTarget* target) {
    if (target->dirFd >= 0) ::close(target->dirFd);
    target->dirFd = -1;
}

bool output_resolve(const char* filespec, OutputTarget* target, bool report) {
    target->dirFd = -1;
    std::string path = filespec;
    if (path.empty()) return giveUp(target, report, "cannot open '' for writing: %s", std::strerror(ENOENT));
    int relativeTo = AT_FDCWD;  // where a relative path starts: first here, then a link's directory
    std::string relativeName = ".";
    for (int links = 0;; ++links) {
        std::size_t slash = path.rfind('/');
        std::string dirPart = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty() || base == "." || base == "..") {
            // "out/", "dir/.": a directory, or nothing a file can be.
            struct stat st;
            int error = ::fstatat(relativeTo, path.c_str(), &st, 0) == 0 ? EISDIR : errno;
            if (relativeTo != AT_FDCWD) ::close(relativeTo);
            if (error == EISDIR) return giveUp(target, report, "cannot write '%s': it is a directory", filespec);
            return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(error));
        }
        int dirFd = ::openat(relativeTo, dirPart.empty() ? "." : dirPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        if (relativeTo != AT_FDCWD) ::close(relativeTo);
        if (dirFd < 0)
            return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(error));
        target->dirFd = dirFd;
        target->base = base;
        target->dirName = joinForMessage(relativeName, dirPart.empty() ? "" : dirPart);

        if (isOwnDescriptorDirectory(dirFd)) {
            output_release(target);
            target->kind = OUTPUT_DESCRIPTOR;
            target->descriptor = descriptorNumber(base);
            if (target->descriptor < 0)
                return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(ENOENT));
            return true;
        }
        if (isProcFileSystem(dirFd)) {
            // Its links lead to open files of other processes, which only the
            // kernel can follow, and nothing new can be made there.
            if (::fstatat(dirFd, base.c_str(), &target->st, 0) != 0)
                return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            if (S_ISDIR(target->st.st_mode))
                return giveUp(target, report, "cannot write '%s': it is a directory", filespec);
            target->kind = OUTPUT_DIRECT;
            return true;
        }
        struct stat& st = target->st;
        if (::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            target->kind = OUTPUT_CREATE;
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            if (links == LINKS_MAX)
                return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(ELOOP));
            char link[PATH_MAX];
            ssize_t n = ::readlinkat(dirFd, base.c_str(), link, sizeof link);
            if (n < 0) return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            if (n == static_cast<ssize_t>(sizeof link))
                return giveUp(target, report, "cannot open '%s' for writing: %s", filespec, std::strerror(ENAMETOOLONG));
            // The link's text is relative to the directory that holds it.
            path.assign(link, static_cast<std::size_t>(n));
            relativeTo = dirFd;
            relativeName = target->dirName;
            target->dirFd = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) return giveUp(target, report, "cannot write '%s': it is a directory", filespec);
        target->kind = S_ISREG(st.st_mode) ? OUTPUT_REPLACE : OUTPUT_DIRECT;
        return true;
    }
}

void output_check(const char* filespec, OutputTarget* target) {
    switch (target->kind) {
        case OUTPUT_DESCRIPTOR: {
            int flags = ::fcntl(target->descriptor, F_GETFL);
            if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY)
                refuse(target, "cannot open '%s' for writing: %s", filespec, std::strerror(EBADF));
            return;
        }
        case OUTPUT_DIRECT:
            if (::faccessat(target->dirFd, target->base.c_str(), W_OK, AT_EACCESS) != 0)
                refuse(target, "cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            return;
        case OUTPUT_CREATE:
            if (::faccessat(target->dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
                refuse(target, "cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            return;
        case OUTPUT_REPLACE: {
            // The file is not written, but replacing it must not do what
            // writing it would not be allowed to.
            if (::faccessat(target->dirFd, target->base.c_str(), W_OK, AT_EACCESS) != 0)
                refuse(target, "cannot open '%s' for writing: %s", filespec, std::strerror(errno));
            if (::faccessat(target->dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
                refuse(target, "cannot replace '%s': cannot create a file in '%s': %s", filespec,
                       target->dirName.c_str(), std::strerror(errno));
            // In a sticky directory only the file's owner, the directory's
            // owner and the superuser may rename over a file.
            struct stat dir;
            const uid_t self = ::geteuid();
            if (::fstat(target->dirFd, &dir) == 0 && (dir.st_mode & S_ISVTX) && self != 0 &&
                target->st.st_uid != self && dir.st_uid != self)
                refuse(target, "cannot replace '%s': it belongs to another user and '%s' is a sticky directory",
                       filespec, target->dirName.c_str());
            return;
        }
    }
}
