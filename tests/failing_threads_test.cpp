// failing_threads_test.cpp: a run that fails while its threads are at work
// (the output's writer inside write(), the PNG reader's thread running
// ahead, the PNG writer's compressors) ends as any failing run does: one
// line, exit status 1, no output file and no temporary one; the same image
// whole runs through the same threads to its end. Built under
// ThreadSanitizer (the tsan preset), these runs show whether a failing run
// closes or removes its output while a thread still uses it, or any thread
// races another.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "png_io.h"
#include "tool_runner.h"

namespace {

// Large enough that the image data is read ahead on a thread of its own
// (4 MiB of rows or more) and that the output's first buffers (1 MiB each)
// are full, and on their way through the writing thread, long before the
// fault.
constexpr int WIDTH = 2000;
constexpr int HEIGHT = 1000;
constexpr int FAULT_ROW = 701;  // counted from 1, as the messages count

// Scanlines of noise (filter type None), so that any output of them is
// about as large as the rows themselves.
std::string noiseScanlines(int rows) {
    std::mt19937 random(7);
    std::string out;
    out.reserve(static_cast<std::size_t>(rows) * (3 * WIDTH + 1));
    for (int r = 0; r < rows; ++r) {
        out += '\0';
        for (int i = 0; i < 3 * WIDTH; ++i) out += static_cast<char>(random() & 0xff);
    }
    return out;
}

std::string pngOf(const std::string& zlibStream) {
    return PNG_SIGNATURE_BYTES + pngIhdr(WIDTH, HEIGHT, 8, 2) + pngChunk("IDAT", zlibStream) + PNG_IEND;
}

// The scanlines of every row, the row FAULT_ROW's filter type past 4.
std::string badFilterType() {
    std::string raw = noiseScanlines(HEIGHT);
    raw[static_cast<std::size_t>(FAULT_ROW - 1) * (3 * WIDTH + 1)] = 5;
    return pngOf(zlibOf(raw, 1));
}

// The rows before FAULT_ROW flushed to a byte boundary, then a block of the
// reserved type 3. zlib reads past the flush's empty block to its header
// with the last of those rows, so that row names the fault.
std::string invalidBlockType() {
    const std::string raw = noiseScanlines(FAULT_ROW - 1);
    z_stream z{};
    deflateInit(&z, 1);
    std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    out += '\x07';  // the last block, of type 3
    return pngOf(out);
}

// The whole file cut off at two thirds of its image data.
std::string truncatedData() {
    const std::string whole = pngOf(zlibOf(noiseScanlines(HEIGHT), 1));
    return whole.substr(0, whole.size() * 2 / 3);
}

// The same image whole: the run succeeds with every thread at work.
std::string intact() { return pngOf(zlibOf(noiseScanlines(HEIGHT), 1)); }

struct FailingInput {
    const char* name;
    std::string (*make)();
    std::string message;  // a regular expression; "" for a run that succeeds
};

TEST(ThreadedRun, FailingOnesStopTheirThreadsBeforeRemovingTheOutput) {
    const std::string over = encodeImage(6, 2, 1, 255, {10, 20, 30, 40, 50, 60});
    const std::string rows = " of " + std::to_string(HEIGHT);
    const FailingInput inputs[] = {
        {"bad filter type", badFilterType, "bad adaptive filter value in row " + std::to_string(FAULT_ROW) + rows},
        {"invalid block type", invalidBlockType, "IDAT: invalid block type in row " + std::to_string(FAULT_ROW - 1) + rows},
        {"truncated", truncatedData, "premature end of file in row [0-9]+" + rows},
        {"intact", intact, ""},
    };
    for (const FailingInput& input : inputs) {
        const std::string dir = makeTempDir();
        writeFile(dir + "/over.ppm", over);
        writeFile(dir + "/under.png", input.make());
        const std::vector<std::string> before = listDir(dir);
        // A PAM output: the writing thread; a PNG output: the compressors
        // as well.
        for (const char* output : {"out.pam", "out.png"}) {
            SCOPED_TRACE(std::string(input.name) + " into " + output);
            const ToolResult r = runTool({"over.ppm", "under.png", output}, "", dir);
            if (input.message.empty()) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                std::vector<std::string> after = before;
                after.push_back(output);
                std::sort(after.begin(), after.end());
                EXPECT_EQ(listDir(dir), after);
                ::unlink((dir + "/" + output).c_str());
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(std::regex_match(r.err, std::regex("inlayer: under\\.png: " + input.message + "\n")))
                << r.err;
            EXPECT_EQ(listDir(dir), before);
        }
    }
}

}  // namespace
