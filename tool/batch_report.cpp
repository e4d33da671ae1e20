// batch_report.cpp: a batch's lines and its progress line on standard error,
// each written whole in one write, so that nothing else cuts into them.
#include "batch_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "imagelib/pnm.h"

namespace {

// Writes all of text to standard error; a failure to is nothing to report
// anywhere else.
void writeAll(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(2, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Carriage return, then erase to the end of the line.
const char CLEAR_LINE[] = "\r\033[K";

void draw(BatchReport* report) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - report->start).count();
    writeAll(CLEAR_LINE + progressText(report->done, report->total, seconds));
    report->drawn = true;
    report->lastDraw = std::chrono::steady_clock::now();
}

std::string clockText(double seconds) {
    const long long whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

}  // namespace

std::string progressText(std::size_t done, std::size_t total, double seconds) {
    std::string text =
        std::string(pm_progname()) + ": " + std::to_string(done) + "/" + std::to_string(total) + " photos";
    // A rate and what is left only once there is something to go by.
    if (done > 0 && seconds > 0) {
        const double rate = static_cast<double>(done) / seconds;
        char figures[64];
        std::snprintf(figures, sizeof figures, ", %.1f/s", rate);
        text += figures;
        if (done < total) text += ", " + clockText(static_cast<double>(total - done) / rate) + " left";
    }
    return text;
}

void reportStart(BatchReport* report, bool progress, std::size_t total) {
    report->progress = progress;
    report->drawn = false;
    report->done = 0;
    report->total = total;
    report->start = std::chrono::steady_clock::now();
    if (progress) draw(report);
}

void reportLine(BatchReport* report, const std::string& text) {
    std::string line = std::string(pm_progname()) + ": " + text + "\n";
    if (report->drawn) line = CLEAR_LINE + line;
    report->drawn = false;
    writeAll(line);
}

void reportProgress(BatchReport* report) {
    if (!report->progress) return;
    if (std::chrono::steady_clock::now() - report->lastDraw < PROGRESS_INTERVAL) return;
    draw(report);
}

void reportEnd(BatchReport* report) {
    if (report->drawn) writeAll(CLEAR_LINE);
    report->drawn = false;
    report->progress = false;
}

void reportMessage(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writeAll(std::string(pm_progname()) + ": " + text + "\n");
}
