// batch_report.h: what a batch says on standard error: whole lines (each
// photo's failure, the closing count) and, on a terminal, one progress
// line that the other lines never break into.
#ifndef INLAYER_TOOL_BATCH_REPORT_H
#define INLAYER_TOOL_BATCH_REPORT_H

#include <chrono>
#include <cstddef>
#include <string>

struct BatchReport {
    bool progress = false;  // the progress line is drawn
    bool drawn = false;     // it is on the screen now
    std::size_t done = 0;   // photos finished, written or failed
    std::size_t total = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
};

// The most often the progress line is drawn: ten times a second.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

// Starts the report of a batch of total photos; the progress line is drawn
// when progress is true.
void reportStart(BatchReport* report, bool progress, std::size_t total);

// Writes "inlayer: TEXT" as one line, the progress line cleared first.
// text ends without a line break.
void reportLine(BatchReport* report, const std::string& text);

// Draws the progress line ("inlayer: 37/200 photos, 4.1/s, 0:40 left") when
// it is on and at least PROGRESS_INTERVAL has passed since its last drawing.
void reportProgress(BatchReport* report);

// Clears the progress line for good.
void reportEnd(BatchReport* report);

// The progress line's text for done of total photos after seconds.
std::string progressText(std::size_t done, std::size_t total, double seconds);

// Writes "inlayer: " and the formatted message as one line to standard
// error, for what is said before a batch's report starts.
void reportMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
