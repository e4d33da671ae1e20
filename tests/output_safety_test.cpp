// output_safety_test.cpp: an output file is replaced only by a complete
// image: a failed run leaves the old file and no temporary file behind,
// permissions follow the umask for a new file and stay for an existing one,
// a file can be its own output, and write errors are never silent.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

namespace {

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
        // Only the superuser may write a read-only file; anyone else is
        // refused, as OutputKinds shows.
        if (mode == 0444u && ::geteuid() != 0) continue;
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

// A mixed-up command line that would replace the logo (or its alpha map) by
// the marked photo is refused before anything is read or written, whatever
// name the output reaches the file by.
TEST(MixedUp, AnOutputThatIsTheOverlayOrTheAlphaMapIsRefused) {
    const std::string overlayRole = ": the output is the overlay image, which the result would replace; name another "
                                    "output file";
    const std::string alphaRole = ": the output is the alpha map, which the result would replace; name another output "
                                  "file";
    const std::string ALPHA = encodeImage(5, 2, 1, 255, {255, 0});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string message;  // after "inlayer: "
    } cases[] = {
        {"the overlay's own name", {"logo.ppm", "photo.ppm", "logo.ppm"}, "logo.ppm" + overlayRole},
        {"another spelling", {"logo.ppm", "photo.ppm", "./sub/../logo.ppm"}, "./sub/../logo.ppm" + overlayRole},
        {"a symbolic link to it", {"logo.ppm", "photo.ppm", "link.ppm"}, "link.ppm" + overlayRole},
        {"a hard link to it", {"logo.ppm", "photo.ppm", "hard.ppm"}, "hard.ppm" + overlayRole},
        {"the overlay through a link", {"link.ppm", "photo.ppm", "logo.ppm"}, "logo.ppm" + overlayRole},
        {"the alpha map", {"-alpha", "alpha.pgm", "logo.ppm", "photo.ppm", "alpha.pgm"}, "alpha.pgm" + alphaRole},
        {"the alpha map through a link", {"-alpha", "alpha.pgm", "logo.ppm", "photo.ppm", "alphalink.pgm"},
         "alphalink.pgm" + alphaRole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        writeFile(dir + "/logo.ppm", OVERLAY);
        writeFile(dir + "/photo.ppm", UNDERLYING);
        writeFile(dir + "/alpha.pgm", ALPHA);
        ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("logo.ppm", (dir + "/link.ppm").c_str()), 0);
        ASSERT_EQ(::symlink("alpha.pgm", (dir + "/alphalink.pgm").c_str()), 0);
        ASSERT_EQ(::link((dir + "/logo.ppm").c_str(), (dir + "/hard.ppm").c_str()), 0);
        const std::vector<std::string> before = listDir(dir);
        ToolResult r = runTool(c.args, "", dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "inlayer: " + c.message + "\n");
        EXPECT_EQ(readFile(dir + "/logo.ppm"), OVERLAY);
        EXPECT_EQ(readFile(dir + "/alpha.pgm"), ALPHA);
        EXPECT_EQ(listDir(dir), before);
    }
}

// An output named for an image format inlayer cannot write would get
// another format's bytes under that name: refused, with nothing written. A
// name without an image extension keeps the underlying image's container;
// the other spellings of JPEG and HEIF names write those.
TEST(MixedUp, AnOutputNamedForAFormatWeCannotWriteIsRefused) {
    const std::string advice = " images; name the output .png, .jpg, .webp, .tif, .avif, .heic, .pam or .ppm (or with "
                               "no extension, for the underlying image's format)";
    const struct {
        const char* output;
        const char* format;  // nullptr: written
        const char* magic;   // what a written output starts with
    } cases[] = {
        {"out.gif", "GIF", nullptr},         {"out.BMP", "BMP", nullptr},
        {"out.jxl", "JPEG XL", nullptr},     {"out.jp2", "JPEG 2000", nullptr},
        {"out.ico", "ICO", nullptr},         {"out.psd", "Photoshop", nullptr},
        {"out.svg", "SVG", nullptr},         {"out.tga", "TGA", nullptr},
        {"out.dng", "DNG raw", nullptr},     {"out.cr2", "Canon raw", nullptr},
        {"out.NEF", "Nikon raw", nullptr},   {"photo.gif.jxl", "JPEG XL", nullptr},
        {"out", nullptr, "P6"},              {"out.txt", nullptr, "P6"},
        {"out.gif.ppm", nullptr, "P6"},      {"gif", nullptr, "P6"},
        {"out.jfif", nullptr, "\xFF\xD8"}, {"out.JPE", nullptr, "\xFF\xD8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string dir = makeTempDir();
        writeFile(dir + "/logo.ppm", OVERLAY);
        writeFile(dir + "/photo.ppm", UNDERLYING);
        ToolResult r = runTool({"logo.ppm", "photo.ppm", c.output}, "", dir);
        if (c.format) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("inlayer: ") + c.output + ": inlayer cannot write " + c.format + advice + "\n");
            EXPECT_FALSE(fileExists(dir + "/" + c.output));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/" + c.output).rfind(c.magic, 0), 0u);
    }
}

// A run stopped by a signal while it writes leaves the old output and no
// temporary file: the underlying image arrives through a pipe that stays open,
// so the run is caught between opening its output and finishing it.
TEST(Interrupted, SignalLeavesNoStrayFile) {
    // Every signal whose default action ends the process (a sample of the
    // real-time ones), each of which must end it still, by the same signal.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                    SIGPROF, SIGPWR, SIGRTMIN, SIGRTMAX}) {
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
            struct rlimit noCore = {0, 0};  // SIGQUIT, SIGXFSZ and SIGXCPU dump core
            ::setrlimit(RLIMIT_CORE, &noCore);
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
    // Several output buffers: the failed write is found while the image is
    // still being written, not only when the output is closed.
    std::vector<unsigned> more(1200 * 1000 * 3);
    for (std::size_t i = 0; i < more.size(); ++i) more[i] = static_cast<unsigned>(i % 241);
    writeFile(dir + "/huge.ppm", encodeImage(6, 1200, 1000, 255, more));
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool viaStdout;
        const char* named;
    } cases[] = {
        {"file argument, small image", {"over.ppm", "under.ppm", "/dev/full"}, false, "/dev/full"},
        {"file argument, large image", {"over.ppm", "big.ppm", "/dev/full"}, false, "/dev/full"},
        {"file argument, image of several buffers", {"over.ppm", "huge.ppm", "/dev/full"}, false, "/dev/full"},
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
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"big.ppm", "huge.ppm", "over.ppm", "under.ppm"}));
    }
}


// ---------------------------------------------------------------------------
// Every kind of output name, run once to success and once to a failure that
// comes after the output is opened (the underlying image ends early), with
// what must hold after each. Kinds that need another user run as nobody, which
// needs the superuser; without it they are skipped.

namespace kinds {

const std::string OLD = "the previous contents\n";
const std::string LOG_LINE = "previous log line\n";

enum Setup {
    PLAIN_FILE,        // out.ppm, mode 0640
    NEW_NAME,          // nothing yet
    LINK_TO_FILE,      // link.ppm -> target.ppm, mode 0604
    DANGLING_LINK,     // dangling.ppm -> made.ppm, which does not exist
    STDOUT_APPENDING,  // standard output log.out, opened for appending
    STDOUT_SHARED,     // standard output log.out, then written again by the caller
    STDOUT_DELETED,    // stdout-link -> /proc/self/fd/1; standard output a file already removed
    STDOUT_PIPE,       // standard output a pipe
    STDOUT_IN_READ_ONLY_DIR,  // standard output ro/out.ppm, of mode 0666 in ro of mode 0555
    STDIN_READ_ONLY,   // standard input /dev/null, open for reading only
    DEVICE_FULL,       // /dev/full
    NAMED_PIPE,        // fifo, a FIFO with a reader
    READ_ONLY_FILE,    // out.ppm of mode 0444, in a directory anyone may write
    READ_ONLY_DIR,     // ro/out.ppm of mode 0666, ro of mode 0555
    STICKY_DIR,        // st/out.ppm of mode 0666, st of mode 1777; both the superuser's
    SETUID_FILE,       // out.ppm of mode 6755, owned by nobody:nogroup
    GROUP_FILE,        // out.ppm of mode 0664, group nogroup, owner the superuser
    FOREIGN_GROUP,     // out.ppm of mode 0662, the superuser's and group's
};

enum Runner { SELF, NOBODY };

enum Outcome {
    WRITTEN_TO_FILE,  // the result replaces or creates `watched`
    WRITTEN_TO_STREAM,  // the result goes where standard output or the FIFO leads
    REFUSED,          // refused before any input is read, with `message`
    WRITE_FAILS,      // fails writing, with `message`
};

struct OutputKind {
    const char* name;
    Setup setup;
    Runner runner;
    const char* output;   // the output argument
    Outcome outcome;
    const char* watched;  // the file that must hold the result, or keep its contents
    mode_t modeAfter;     // its mode after success (0: not checked)
    const char* message;  // REFUSED, WRITE_FAILS: the whole message line
};

const OutputKind OUTPUT_KINDS[] = {
    {"plain file", PLAIN_FILE, SELF, "out.ppm", WRITTEN_TO_FILE, "out.ppm", 0640, nullptr},
    {"new name", NEW_NAME, SELF, "new.ppm", WRITTEN_TO_FILE, "new.ppm", 0644, nullptr},
    {"symbolic link to a file", LINK_TO_FILE, SELF, "link.ppm", WRITTEN_TO_FILE, "target.ppm", 0604, nullptr},
    {"dangling symbolic link", DANGLING_LINK, SELF, "dangling.ppm", WRITTEN_TO_FILE, "made.ppm", 0644, nullptr},
    {"/dev/stdout, a file opened for appending", STDOUT_APPENDING, SELF, "/dev/stdout", WRITTEN_TO_STREAM,
     "log.out", 0, nullptr},
    {"/dev/fd/1, a file written on afterwards", STDOUT_SHARED, SELF, "/dev/fd/1", WRITTEN_TO_STREAM, "log.out", 0,
     nullptr},
    // Through a link of its own rather than /dev/stdout: a build that
    // replaces the link would otherwise replace the machine's /dev/stdout.
    {"link to /proc/self/fd/1, a deleted file", STDOUT_DELETED, SELF, "stdout-link", WRITTEN_TO_STREAM, nullptr, 0,
     nullptr},
    {"/proc/self/fd/1, a pipe", STDOUT_PIPE, SELF, "/proc/self/fd/1", WRITTEN_TO_STREAM, nullptr, 0, nullptr},
    {"/dev/stdout, a file in a directory the user may not write", STDOUT_IN_READ_ONLY_DIR, NOBODY, "/dev/stdout",
     WRITTEN_TO_STREAM, nullptr, 0, nullptr},
    {"/dev/stdin, open for reading only", STDIN_READ_ONLY, SELF, "/dev/stdin", REFUSED, nullptr, 0,
     "inlayer: cannot open '/dev/stdin' for writing: Bad file descriptor\n"},
    {"/dev/full", DEVICE_FULL, SELF, "/dev/full", WRITE_FAILS, nullptr, 0,
     "inlayer: error writing /dev/full: No space left on device\n"},
    {"FIFO", NAMED_PIPE, SELF, "fifo", WRITTEN_TO_STREAM, nullptr, 0, nullptr},
    {"read-only file", READ_ONLY_FILE, NOBODY, "out.ppm", REFUSED, "out.ppm", 0,
     "inlayer: cannot open 'out.ppm' for writing: Permission denied\n"},
    {"read-only directory", READ_ONLY_DIR, NOBODY, "ro/out.ppm", REFUSED, "ro/out.ppm", 0,
     "inlayer: cannot replace 'ro/out.ppm': cannot create a file in 'ro': Permission denied\n"},
    {"new name in a read-only directory", READ_ONLY_DIR, NOBODY, "ro/new.ppm", REFUSED, nullptr, 0,
     "inlayer: cannot open 'ro/new.ppm' for writing: Permission denied\n"},
    {"sticky directory, another user's file", STICKY_DIR, NOBODY, "st/out.ppm", REFUSED, "st/out.ppm", 0,
     "inlayer: cannot replace 'st/out.ppm': it belongs to another user and 'st' is a sticky directory\n"},
    {"sticky directory, new name", STICKY_DIR, NOBODY, "st/new.ppm", WRITTEN_TO_FILE, "st/new.ppm", 0644, nullptr},
    {"setuid file of another user", SETUID_FILE, SELF, "out.ppm", WRITTEN_TO_FILE, "out.ppm", 0755, nullptr},
    {"file of a group the user is in", GROUP_FILE, NOBODY, "out.ppm", WRITTEN_TO_FILE, "out.ppm", 0664, nullptr},
    {"file of a group the user is not in", FOREIGN_GROUP, NOBODY, "out.ppm", WRITTEN_TO_FILE, "out.ppm", 0622,
     nullptr},
};

struct Ids {
    uid_t uid;
    gid_t gid;
};

// nobody and nogroup, when this process may run a child as them and they can
// run the binary; otherwise the reason why not.
bool nobodyIds(Ids* ids, std::string* why) {
    if (::geteuid() != 0) {
        *why = "needs the superuser, to run as nobody";
        return false;
    }
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) {
        *why = "no user nobody";
        return false;
    }
    ids->uid = pw->pw_uid;
    ids->gid = pw->pw_gid;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(ids->gid) != 0 || ::setuid(ids->uid) != 0) ::_exit(2);
        ::_exit(::access(INLAYER_BINARY, X_OK) == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "nobody cannot run " + std::string(INLAYER_BINARY);
        return false;
    }
    return true;
}

struct Child {
    std::vector<std::string> args;
    std::string cwd;
    int stdoutFd = -1;       // -1: /dev/null
    int stderrFd = -1;       // -1: captured in errPath
    std::string errPath;
    const Ids* as = nullptr;  // run as this user and group
    long fileSizeLimit = -1;
    long processLimit = -1;  // RLIMIT_NPROC, which counts threads too
};

// Starts inlayer as c says, standard input /dev/null. A run that hangs ends
// by SIGALRM after 20 s.
pid_t start(const Child& c) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int err = c.stderrFd >= 0 ? c.stderrFd : ::open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = c.stdoutFd >= 0 ? c.stdoutFd : ::open("/dev/null", O_WRONLY);
    int in = ::open("/dev/null", O_RDONLY);
    if (err < 0 || out < 0 || in < 0) ::_exit(125);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    for (int fd = 3; fd < 64; ++fd) ::close(fd);
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (c.fileSizeLimit >= 0) {
        struct rlimit size = {static_cast<rlim_t>(c.fileSizeLimit), static_cast<rlim_t>(c.fileSizeLimit)};
        ::setrlimit(RLIMIT_FSIZE, &size);
    }
    if (c.processLimit >= 0) {
        struct rlimit count = {static_cast<rlim_t>(c.processLimit), static_cast<rlim_t>(c.processLimit)};
        ::setrlimit(RLIMIT_NPROC, &count);
    }
    if (c.as && (::setgroups(0, nullptr) != 0 || ::setgid(c.as->gid) != 0 || ::setuid(c.as->uid) != 0))
        ::_exit(125);
    if (!c.cwd.empty() && ::chdir(c.cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    std::string program = INLAYER_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = c.args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::alarm(20);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// The exit status, or 128 + the signal that ended it.
int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct FileState {
    bool exists = false;
    std::string contents;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

FileState stateOf(const std::string& path) {
    FileState s;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.contents = readFile(path);
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    return s;
}

void writeWithMode(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
    writeFile(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Builds the case's directory: the inputs and what the output leads to.
void setUp(const OutputKind& k, const std::string& dir, const Ids& nobody) {
    const uid_t self = ::geteuid();
    const gid_t selfGroup = ::getegid();
    // Anyone may read the inputs; the directory is writable by the runner.
    ::chmod(dir.c_str(), k.runner == NOBODY ? 0777 : 0755);
    switch (k.setup) {
        case PLAIN_FILE: writeWithMode(dir + "/out.ppm", OLD, 0640, self, selfGroup); break;
        case NEW_NAME: break;
        case LINK_TO_FILE:
            writeWithMode(dir + "/target.ppm", OLD, 0604, self, selfGroup);
            ASSERT_EQ(::symlink("target.ppm", (dir + "/link.ppm").c_str()), 0);
            break;
        case DANGLING_LINK: ASSERT_EQ(::symlink("made.ppm", (dir + "/dangling.ppm").c_str()), 0); break;
        case STDOUT_APPENDING:
        case STDOUT_SHARED: writeFile(dir + "/log.out", LOG_LINE); break;
        case STDOUT_DELETED:
            ASSERT_EQ(::symlink("/proc/self/fd/1", (dir + "/stdout-link").c_str()), 0);
            break;
        case STDOUT_PIPE:
        case DEVICE_FULL: break;
        case NAMED_PIPE: ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0); break;
        case READ_ONLY_FILE: writeWithMode(dir + "/out.ppm", OLD, 0444, nobody.uid, nobody.gid); break;
        case STDIN_READ_ONLY: break;
        case READ_ONLY_DIR:
        case STDOUT_IN_READ_ONLY_DIR:
            ASSERT_EQ(::mkdir((dir + "/ro").c_str(), 0755), 0);
            writeWithMode(dir + "/ro/out.ppm", OLD, 0666, self, selfGroup);
            ASSERT_EQ(::chmod((dir + "/ro").c_str(), 0555), 0);
            break;
        case STICKY_DIR:
            ASSERT_EQ(::mkdir((dir + "/st").c_str(), 0755), 0);
            writeWithMode(dir + "/st/out.ppm", OLD, 0666, self, selfGroup);
            ASSERT_EQ(::chmod((dir + "/st").c_str(), 01777), 0);
            break;
        case SETUID_FILE: writeWithMode(dir + "/out.ppm", OLD, 06755, nobody.uid, nobody.gid); break;
        case GROUP_FILE: writeWithMode(dir + "/out.ppm", OLD, 0664, self, nobody.gid); break;
        case FOREIGN_GROUP: writeWithMode(dir + "/out.ppm", OLD, 0662, self, selfGroup); break;
    }
}

// Every entry under dir, with the entries of its subdirectories.
std::vector<std::string> listTree(const std::string& dir) {
    std::vector<std::string> all;
    for (const std::string& name : listDir(dir)) {
        all.push_back(name);
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string& inner : listDir(dir + "/" + name)) all.push_back(name + "/" + inner);
    }
    return all;
}

bool isSymlinkTo(const std::string& path, const std::string& target) {
    char buffer[256];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target;
}

// Runs one case to success (failing false) or to a failure after the output
// is opened, and checks what must hold.
void runKind(const OutputKind& k, bool failing, const Ids& nobody) {
    const std::string dir = makeTempDir();
    setUp(k, dir, nobody);
    if (::testing::Test::HasFatalFailure()) return;
    // A refusal must come before any input is read: there the failing run
    // breaks the overlay, which is read first.
    const bool brokenOverlay = failing && k.outcome == REFUSED;
    writeFile(dir + "/over.ppm", brokenOverlay ? OVERLAY.substr(0, OVERLAY.size() - 1) : OVERLAY);
    writeFile(dir + "/under.ppm",
              failing && !brokenOverlay ? UNDERLYING.substr(0, UNDERLYING.size() - 4) : UNDERLYING);
    const std::string watched = k.watched ? dir + "/" + k.watched : "";
    const FileState before = k.watched ? stateOf(watched) : FileState();
    const std::vector<std::string> entriesBefore = listTree(dir);
    struct stat devStdout;
    ASSERT_EQ(::lstat("/dev/stdout", &devStdout), 0);

    Child c;
    c.args = {"over.ppm", "under.ppm", k.output};
    c.cwd = dir;
    c.errPath = makeTempDir() + "/stderr";
    if (k.runner == NOBODY) c.as = &nobody;
    int streamFd = -1;  // where the parent finds what went to standard output
    int fifoFd = -1;
    int pipeFds[2] = {-1, -1};
    switch (k.setup) {
        case STDOUT_APPENDING:
            streamFd = ::open((dir + "/log.out").c_str(), O_WRONLY | O_APPEND);
            c.stdoutFd = streamFd;
            break;
        case STDOUT_SHARED:
            // Like "{ inlayer ... /dev/fd/1; echo TRAILER; } > log.out", with
            // the log line written first through the same descriptor.
            streamFd = ::open((dir + "/log.out").c_str(), O_WRONLY | O_TRUNC);
            ASSERT_EQ(::write(streamFd, LOG_LINE.data(), LOG_LINE.size()), static_cast<ssize_t>(LOG_LINE.size()));
            c.stdoutFd = streamFd;
            break;
        case STDOUT_DELETED:
            streamFd = ::open((dir + "/gone.out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_EQ(::unlink((dir + "/gone.out").c_str()), 0);
            c.stdoutFd = streamFd;
            break;
        case STDOUT_PIPE:
            ASSERT_EQ(::pipe(pipeFds), 0);
            c.stdoutFd = pipeFds[1];
            break;
        case STDOUT_IN_READ_ONLY_DIR:
            // As "inlayer ... /dev/stdout > ro/out.ppm" from a shell.
            streamFd = ::open((dir + "/ro/out.ppm").c_str(), O_WRONLY | O_TRUNC);
            c.stdoutFd = streamFd;
            break;
        case NAMED_PIPE:
            // Read and write, so that opening it never waits and the run's
            // writes (far below the pipe's capacity) never block.
            fifoFd = ::open((dir + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(fifoFd, 0);
            break;
        default: break;
    }
    ASSERT_TRUE(streamFd >= 0 || (k.setup != STDOUT_APPENDING && k.setup != STDOUT_SHARED &&
                                  k.setup != STDOUT_DELETED && k.setup != STDOUT_IN_READ_ONLY_DIR));
    pid_t pid = start(c);
    std::string streamed;
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) streamed.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
    }
    const int status = finish(pid);
    const std::string err = readFile(c.errPath);
    if (fifoFd >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fifoFd, buffer, sizeof buffer)) > 0) streamed.append(buffer, static_cast<std::size_t>(n));
        ::close(fifoFd);
    }
    if (k.setup == STDOUT_SHARED || k.setup == STDOUT_APPENDING) {
        ASSERT_EQ(::write(streamFd, "TRAILER\n", 8), 8);
    }
    if (k.setup == STDOUT_DELETED) {
        char buffer[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(streamFd, buffer, sizeof buffer, at)) > 0) {
            streamed.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    if (streamFd >= 0) ::close(streamFd);

    // Whatever happened, no temporary file is left, no link is replaced, and
    // the machine's own /dev/stdout is still the link it was.
    struct stat devStdoutAfter;
    ASSERT_EQ(::lstat("/dev/stdout", &devStdoutAfter), 0);
    EXPECT_EQ(devStdoutAfter.st_ino, devStdout.st_ino);
    EXPECT_TRUE(S_ISLNK(devStdoutAfter.st_mode));
    if (k.setup == LINK_TO_FILE) {
        EXPECT_TRUE(isSymlinkTo(dir + "/link.ppm", "target.ppm"));
    }
    if (k.setup == DANGLING_LINK) {
        EXPECT_TRUE(isSymlinkTo(dir + "/dangling.ppm", "made.ppm"));
    }
    if (k.setup == STDOUT_DELETED) {
        EXPECT_TRUE(isSymlinkTo(dir + "/stdout-link", "/proc/self/fd/1"));
    }
    if (k.setup == NAMED_PIPE) {
        struct stat st;
        EXPECT_TRUE(::lstat((dir + "/fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
    std::vector<std::string> entriesExpected = entriesBefore;
    const bool creates = k.outcome == WRITTEN_TO_FILE && !before.exists && !failing;
    if (creates) {
        entriesExpected.push_back(k.watched);
        std::sort(entriesExpected.begin(), entriesExpected.end());
    }
    EXPECT_EQ(listTree(dir), entriesExpected);

    switch (k.outcome) {
        case REFUSED:
            // The same refusal whether the inputs are good or not: it comes
            // before they are read.
            EXPECT_EQ(status, 1);
            EXPECT_EQ(err, k.message);
            if (k.watched) {
                EXPECT_EQ(stateOf(watched).contents, before.contents);
                EXPECT_EQ(stateOf(watched).mode, before.mode);
            }
            return;
        case WRITE_FAILS:
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(isOneMessageLine(err)) << err;
            if (!failing) {
                EXPECT_EQ(err, k.message);
            }
            return;
        case WRITTEN_TO_FILE:
        case WRITTEN_TO_STREAM: break;
    }
    if (failing) {
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(isOneMessageLine(err)) << err;
        EXPECT_NE(err.find("under.ppm: premature end of file"), std::string::npos) << err;
    } else {
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err, "");
    }
    if (k.outcome == WRITTEN_TO_FILE) {
        const FileState after = stateOf(watched);
        if (failing) {
            // As it was in every respect, or still absent.
            EXPECT_EQ(after.exists, before.exists);
            EXPECT_EQ(after.contents, before.contents);
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
            return;
        }
        EXPECT_EQ(after.contents, RESULT);
        EXPECT_EQ(after.mode, k.modeAfter) << std::oct << after.mode;
        const uid_t runnerUid = k.runner == NOBODY ? nobody.uid : ::geteuid();
        const gid_t runnerGid = k.runner == NOBODY ? nobody.gid : ::getegid();
        if (before.exists && k.runner == SELF) {
            // The superuser keeps the owner and the group.
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
        } else {
            // A user's replacement is the user's; the group stays where the
            // user belongs to it (GROUP_FILE) and is the user's own otherwise.
            EXPECT_EQ(after.uid, runnerUid);
            EXPECT_EQ(after.gid, runnerGid);
        }
        return;
    }
    // Written to a stream: nothing lost before or after it.
    switch (k.setup) {
        case STDOUT_APPENDING:
        case STDOUT_SHARED: {
            const std::string log = readFile(dir + "/log.out");
            if (failing) {
                EXPECT_EQ(log.substr(0, LOG_LINE.size()), LOG_LINE);
                EXPECT_EQ(log.substr(log.size() - 8), "TRAILER\n");
            } else {
                EXPECT_EQ(log, LOG_LINE + RESULT + "TRAILER\n");
            }
            break;
        }
        case STDOUT_IN_READ_ONLY_DIR:
            if (!failing) {
                EXPECT_EQ(readFile(dir + "/ro/out.ppm"), RESULT);
            }
            break;
        default:
            if (!failing) {
                EXPECT_EQ(streamed, RESULT);
            }
            break;
    }
}

}  // namespace kinds

TEST(OutputKinds, SuccessAndFailureLeaveWhatTheyShould) {
    kinds::Ids nobody = {65534, 65534};
    std::string whyNot;
    const bool canRunAsNobody = kinds::nobodyIds(&nobody, &whyNot);
    ScopedUmask scoped(022);
    int skipped = 0;
    for (const kinds::OutputKind& k : kinds::OUTPUT_KINDS) {
        const bool needsSuperuser = k.runner == kinds::NOBODY || k.setup == kinds::SETUID_FILE;
        if (needsSuperuser && !canRunAsNobody) {
            ++skipped;
            continue;
        }
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (failing ? ", failing run" : ", successful run"));
            kinds::runKind(k, failing, nobody);
        }
    }
    if (skipped > 0) GTEST_SKIP() << skipped << " kinds not run: " << whyNot;
}

// Signals that the run brings on itself: its message written into a pipe
// that nobody reads any more (SIGPIPE), an output beyond the file size limit
// (SIGXFSZ). Each ends it as it would any program, and the temporary file
// goes first.
TEST(Interrupted, SignalOfTheRunItselfLeavesNoStrayFile) {
    std::vector<unsigned> samples(200 * 100 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>(i % 253);
    const std::string large = encodeImage(6, 200, 100, 255, samples);
    // Larger than an output buffer: the write that passes the limit is one
    // of the writing thread's.
    std::vector<unsigned> more(1000 * 1000 * 3);
    for (std::size_t i = 0; i < more.size(); ++i) more[i] = static_cast<unsigned>(i % 239);
    const std::string huge = encodeImage(6, 1000, 1000, 255, more);
    const struct {
        const char* name;
        std::string underlying;
        bool stderrIsClosedPipe;
        long fileSizeLimit;
        int signal;
    } cases[] = {
        {"message into a closed pipe", UNDERLYING.substr(0, UNDERLYING.size() - 4), true, -1, SIGPIPE},
        {"output beyond the file size limit", large, false, 4096, SIGXFSZ},
        {"output of several buffers beyond the file size limit", huge, false, 2 << 20, SIGXFSZ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        writeFile(dir + "/over.ppm", OVERLAY);
        writeFile(dir + "/under.ppm", c.underlying);
        ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
        writeFile(dir + "/d/out.ppm", "old");
        kinds::Child child;
        child.args = {"over.ppm", "under.ppm", "d/out.ppm"};
        child.cwd = dir;
        child.errPath = makeTempDir() + "/stderr";
        child.fileSizeLimit = c.fileSizeLimit;
        int pipeFds[2] = {-1, -1};
        if (c.stderrIsClosedPipe) {
            ASSERT_EQ(::pipe(pipeFds), 0);
            ::close(pipeFds[0]);
            child.stderrFd = pipeFds[1];
        }
        pid_t pid = kinds::start(child);
        if (pipeFds[1] >= 0) ::close(pipeFds[1]);
        EXPECT_EQ(kinds::finish(pid), 128 + c.signal);
        EXPECT_EQ(readFile(dir + "/d/out.ppm"), "old");
        EXPECT_EQ(listDir(dir + "/d"), std::vector<std::string>{"out.ppm"});
    }
}

// The output's writes are made by a thread of their own; where no thread
// can be started (a user at the limit of their processes), they are made in
// place, to the same bytes. Only the superuser can run as another user, whose
// limit then counts; under the sanitizers, whose leak check starts a thread
// at exit, the run cannot succeed at all.
TEST(WriteBehind, WithoutAThreadTheOutputIsTheSame) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit";
#endif
#endif
    kinds::Ids nobody = {65534, 65534};
    std::string whyNot;
    if (!kinds::nobodyIds(&nobody, &whyNot)) GTEST_SKIP() << whyNot;
    std::vector<unsigned> samples(1000 * 1000 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>(i % 233);
    const std::string dir = makeTempDir();
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    writeFile(dir + "/over.ppm", OVERLAY);
    writeFile(dir + "/under.ppm", encodeImage(6, 1000, 1000, 255, samples));
    ASSERT_EQ(::chmod((dir + "/over.ppm").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir + "/under.ppm").c_str(), 0644), 0);
    const ToolResult expected = runTool({dir + "/over.ppm", dir + "/under.ppm"});
    ASSERT_EQ(expected.status, 0);
    kinds::Child child;
    child.args = {"over.ppm", "under.ppm", "out.ppm"};
    child.cwd = dir;
    child.errPath = dir + "/stderr";
    child.as = &nobody;
    child.processLimit = 1;
    EXPECT_EQ(kinds::finish(kinds::start(child)), 0) << readFile(dir + "/stderr");
    EXPECT_EQ(readFile(dir + "/stderr"), "");
    EXPECT_TRUE(readFile(dir + "/out.ppm") == expected.out);
}

// A name too long to quote whole is shortened in its middle; the cause at
// the end of the message stays.
TEST(Messages, LongPathKeepsItsCause) {
    std::string path;
    while (path.size() < 1258) path += "/a-directory-that-is-not-there";
    path += "/name.ppm";
    ASSERT_GT(path.size(), 1258u);
    const std::string dir = makeTempDir();
    writeFile(dir + "/over.ppm", OVERLAY);
    writeFile(dir + "/under.ppm", UNDERLYING);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string start;
        std::string cause;
    } cases[] = {
        {"output", {"over.ppm", "under.ppm", path}, "inlayer: cannot open '/a-directory-that-is-not-there/",
         "-there/name.ppm' for writing: No such file or directory\n"},
        {"input", {"over.ppm", path}, "inlayer: cannot open '/a-directory-that-is-not-there/",
         "-there/name.ppm' for reading: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = runTool(c.args, "", dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(isOneMessageLine(r.err)) << r.err;
        EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
        ASSERT_GE(r.err.size(), c.cause.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.cause.size()), c.cause) << r.err;
        EXPECT_NE(r.err.find("-there/.../a-directory"), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 400u) << r.err;
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"over.ppm", "under.ppm"}));
    }
}

}  // namespace
