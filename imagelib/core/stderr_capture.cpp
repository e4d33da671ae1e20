// stderr_capture.cpp: standard error pointed at an unnamed temporary file
// for the span of a library call, and back. A file, not a pipe: a library
// that prints more than a pipe holds would block on it with nobody reading.
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// What is kept of the text printed: the first lines say what failed.
constexpr std::size_t CAPTURE_KEPT = 4096;

}  // namespace

void stderr_capturebegin(StderrCapture* capture) {
    *capture = StderrCapture{};
    std::fflush(stderr);
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/inlayer-stderr-XXXXXX";
    const int spool = ::mkostemp(path.data(), O_CLOEXEC);
    if (spool < 0) return;
    ::unlink(path.c_str());
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(spool, STDERR_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(spool);
        return;
    }
    capture->saved = saved;
    capture->spool = spool;
}

std::string stderr_captureend(StderrCapture* capture) {
    std::string text;
    if (capture->spool < 0) return text;
    std::fflush(stderr);
    while (::dup2(capture->saved, STDERR_FILENO) < 0 && errno == EINTR) {
    }
    ::close(capture->saved);
    char buffer[CAPTURE_KEPT];
    std::size_t have = 0;
    while (have < sizeof buffer) {
        const ssize_t n = ::pread(capture->spool, buffer + have, sizeof buffer - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(capture->spool);
    *capture = StderrCapture{};
    // Lines joined, blank ones and trailing spaces dropped.
    std::string line;
    for (std::size_t i = 0; i <= have; ++i) {
        const char c = i < have ? buffer[i] : '\n';
        if (c == '\n' || c == '\r') {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
            line.clear();
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            line += c;
        }
    }
    return text;
}
