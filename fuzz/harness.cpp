// harness.cpp: the shared set-up of the fuzz targets.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "imagelib/pnm.h"

namespace {

// Empty until the directory exists, which is how harnessSetUp recognises a repeated call.
std::string scratch;

// The exception unwinds through pm_error's caller to the catch in runGuarded.
[[noreturn]] void throwOnError() { throw HarnessExit{}; }

void removeScratch() {
    // With an error_code, remove_all reports file system errors without throwing; an exception
    // leaving an atexit handler would terminate the process.
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

void harnessSetUp() {
    if (!scratch.empty()) return;
    pm_setexithandler(throwOnError);
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/inlayer-fuzz-XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch = pattern;
    std::atexit(removeScratch);
}

const std::string& scratchDir() { return scratch; }

void writeScratchFile(const std::string& path, const void* data, std::size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    const char* p = static_cast<const char*>(data);
    // A write may take fewer bytes than asked: after 10 of 30, p advances 10 and n becomes 20.
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    ::close(fd);
}

void harnessReset() { pm_resetstate(); }
