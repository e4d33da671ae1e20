// output_safety_test.cpp: an output file is replaced only by a complete
// image: a failed run leaves the old file and no temporary file behind,
// permissions follow the umask for a new file and stay for an existing one,
// a file can be its own output, and write errors are never silent.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask for the runs of one scope; children inherit it.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved); }
    mode_t saved;
};

const std::string OVERLAY = encodeImage(6, 2, 1, 255, {10, 20, 30, 40, 50, 60});
const std::string UNDERLYING = encodeImage(6, 3, 2, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19});
const std::string RESULT =
    encodeImage(6, 3, 2, 255, {10, 20, 30, 40, 50, 60, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19});

bool isOneMessageLine(const std::string& err) {
    return err.rfind("inlayer: ", 0) == 0 && err.size() > 9 && err.back() == '\n' &&
           std::count(err.begin(), err.end(), '\n') == 1;
}

struct FailureCase {
    const char* name;
    std::string overlay;
    std::string underlying;  // "" for a missing file
};

std::vector<FailureCase> failureCases() {
    return {
        // These fail after the output is opened.
        {"underlying image truncated", OVERLAY, UNDERLYING.substr(0, UNDERLYING.size() - 4)},
        {"underlying image ends after its header", OVERLAY, "P6 3 2 255\n"},
        {"sample above the maxval in the last row", OVERLAY, encodeImage(2, 2, 2, 9, {1, 2, 3, 10})},
        {"underlying image with a bad magic number", OVERLAY, "P9 3 2 255\n"},
        {"underlying image empty", OVERLAY, std::string(" ")},
        // These fail before.
        {"overlay truncated", OVERLAY.substr(0, OVERLAY.size() - 1), UNDERLYING},
        {"underlying image missing", OVERLAY, ""},
    };
}

void setUpFailure(const std::string& dir, const FailureCase& c) {
    writeFile(dir + "/over.ppm", c.overlay);
    if (!c.underlying.empty()) writeFile(dir + "/under.ppm", c.underlying);
}

TEST(FailedRun, LeavesAnExistingOutputUntouchedAndNoStrayFile) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        setUpFailure(dir, c);
        const std::string old = "the previous contents\n";
        writeFile(dir + "/out.ppm", old);
        ::chmod((dir + "/out.ppm").c_str(), 0640);
        const std::vector<std::string> before = listDir(dir);
        ToolResult r = runTool({"over.ppm", "under.ppm", "out.ppm"}, "", dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(isOneMessageLine(r.err)) << r.err;
        EXPECT_EQ(readFile(dir + "/out.ppm"), old);
        EXPECT_EQ(modeOf(dir + "/out.ppm"), 0640u);
        EXPECT_EQ(listDir(dir), before);
    }
}

TEST(FailedRun, CreatesNoNewOutputFile) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        setUpFailure(dir, c);
        const std::vector<std::string> before = listDir(dir);
        ToolResult r = runTool({"over.ppm", "under.ppm", "new.ppm"}, "", dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(isOneMessageLine(r.err)) << r.err;
        EXPECT_EQ(listDir(dir), before);
    }
}

TEST(Permissions, NewFileFollowsTheUmask) {
    for (mode_t mask : {022u, 077u, 002u, 0u, 0277u}) {
        SCOPED_TRACE(mask);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over.ppm", OVERLAY);
        writeFile(dir + "/under.ppm", UNDERLYING);
        ToolResult r;
        {
            ScopedUmask scoped(mask);
            r = runTool({"over.ppm", "under.ppm", "out.ppm"}, "", dir);
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/out.ppm"), RESULT);
        EXPECT_EQ(modeOf(dir + "/out.ppm"), 0666u & ~mask);
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"out.ppm", "over.ppm", "under.ppm"}));
    }
}

TEST(Permissions, ExistingFileKeepsItsMode) {
    for (mode_t mode : {0600u, 0640u, 0604u, 0664u, 0755u, 0444u}) {
        SCOPED_TRACE(mode);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over.ppm", OVERLAY);
        writeFile(dir + "/under.ppm", UNDERLYING);
        writeFile(dir + "/out.ppm", "old");
        ::chmod((dir + "/out.ppm").c_str(), mode);
        ToolResult r;
        {
            ScopedUmask scoped(077);
            r = runTool({"over.ppm", "under.ppm", "out.ppm"}, "", dir);
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/out.ppm"), RESULT);
        EXPECT_EQ(modeOf(dir + "/out.ppm"), mode);
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"out.ppm", "over.ppm", "under.ppm"}));
    }
}

// The underlying image is read while its replacement is written beside it.
TEST(InPlace, UnderlyingImageIsItsOwnOutput) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/logo.ppm", OVERLAY);
    writeFile(dir + "/photo.ppm", UNDERLYING);
    ::chmod((dir + "/photo.ppm").c_str(), 0604);
    ToolResult r = runTool({"logo.ppm", "photo.ppm", "photo.ppm"}, "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir + "/photo.ppm"), RESULT);
    EXPECT_EQ(modeOf(dir + "/photo.ppm"), 0604u);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"logo.ppm", "photo.ppm"}));

    // By absolute path, and a second time on the result.
    r = runTool({dir + "/logo.ppm", dir + "/photo.ppm", dir + "/photo.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/photo.ppm"), RESULT);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"logo.ppm", "photo.ppm"}));
}

// Names up to the file-name limit work, although the temporary file's name
// is longer than the output's.
TEST(InPlace, LongOutputNames) {
    for (std::size_t length : {1u, 200u, 247u, 248u, 255u}) {
        SCOPED_TRACE(length);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over.ppm", OVERLAY);
        writeFile(dir + "/under.ppm", UNDERLYING);
        const std::string name = std::string(length - 1, 'n') + "x";
        ToolResult r = runTool({"over.ppm", "under.ppm", name}, "", dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/" + name), RESULT);
        // Replacing it works the same way.
        r = runTool({dir + "/over.ppm", dir + "/" + name, dir + "/" + name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/" + name), RESULT);
        std::vector<std::string> expected = {name, "over.ppm", "under.ppm"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listDir(dir), expected);
    }
}

// Writing through a symbolic link replaces the file it names and keeps the
// link.
TEST(InPlace, OutputThroughASymbolicLink) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over.ppm", OVERLAY);
    writeFile(dir + "/under.ppm", UNDERLYING);
    writeFile(dir + "/target.ppm", "old");
    ASSERT_EQ(::symlink("target.ppm", (dir + "/link.ppm").c_str()), 0);
    ToolResult r = runTool({"over.ppm", "under.ppm", "link.ppm"}, "", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/link.ppm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(dir + "/target.ppm"), RESULT);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"link.ppm", "over.ppm", "target.ppm", "under.ppm"}));
}

// A run stopped by a signal while it writes leaves the old output and no
// temporary file: the underlying image arrives through a pipe that stays open,
// so the run is caught between opening its output and finishing it.
TEST(Interrupted, SignalLeavesNoStrayFile) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over.ppm", OVERLAY);
        writeFile(dir + "/out.ppm", "old");
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(pipeFds[0], 0);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::execl(INLAYER_BINARY, INLAYER_BINARY, "over.ppm", "-", "out.ppm", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[0]);
        // The header and the first row; the second never comes.
        const std::string part = UNDERLYING.substr(0, UNDERLYING.size() - 9);
        ASSERT_EQ(::write(pipeFds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
        // Wait until the temporary output exists (at most ten seconds).
        for (int i = 0; i < 1000 && listDir(dir).size() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(listDir(dir).size(), 3u) << "no temporary output appeared";
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pipeFds[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(readFile(dir + "/out.ppm"), "old");
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"out.ppm", "over.ppm"}));
    }
}

// A full device: the error shows in the exit status and in one message line,
// whether it strikes at the final flush or in the middle of the image.
TEST(WriteError, FullDeviceFailsLoudly) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/over.ppm", OVERLAY);
    writeFile(dir + "/under.ppm", UNDERLYING);
    // Larger than any write buffer, so that writes fail before the close.
    std::vector<unsigned> samples(700 * 700 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>(i % 251);
    writeFile(dir + "/big.ppm", encodeImage(6, 700, 700, 255, samples));
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool viaStdout;
        const char* named;
    } cases[] = {
        {"file argument, small image", {"over.ppm", "under.ppm", "/dev/full"}, false, "/dev/full"},
        {"file argument, large image", {"over.ppm", "big.ppm", "/dev/full"}, false, "/dev/full"},
        {"standard output, small image", {"over.ppm", "under.ppm"}, true, "standard output"},
        {"standard output, large image", {"over.ppm", "big.ppm", "-"}, true, "standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "-" || a.rfind("/dev/", 0) == 0 ? a : dir + "/" + a);
        ToolResult r = c.viaStdout ? runToolTo(args, "", "/dev/full") : runTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(isOneMessageLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"big.ppm", "over.ppm", "under.ppm"}));
    }
}

}  // namespace
