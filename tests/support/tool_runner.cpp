// tool_runner.cpp: process spawning and image encoding for the tests.
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The process that made the directories removes them; a death test's child,
// which exits through the same handlers, leaves them to it.
pid_t ownerPid = 0;

std::vector<std::string>& tempDirs() {
    static std::vector<std::string> dirs;
    static bool registered = false;
    // The handler is registered after dirs has been constructed. Exit runs handlers and static
    // destructors in reverse order, so the removal still finds the vector alive.
    if (!registered) {
        registered = true;
        // The process that makes the first call counts as the owner, and a forked child inherits
        // this value along with the registered handler.
        ownerPid = ::getpid();
        std::atexit([] {
            if (::getpid() != ownerPid) return;
            for (const std::string& d : tempDirs()) std::filesystem::remove_all(d);
        });
    }
    return dirs;
}

}  // namespace

// Each call makes a new directory: mkdtemp replaces the X's in pattern in place, so pattern holds
// the real path afterwards. Recording it in tempDirs gets it removed when the process exits.
std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "inlayer-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    tempDirs().push_back(pattern);
    return pattern;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat looks at the link itself, so a symbolic link counts as existing even when its target does
// not.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Sets the child's address-space limit; 0 leaves it as it is.
void limitAddressSpace(std::size_t limitBytes) {
    // Called in the forked child, where a failure ends the process with _exit and so skips the
    // exit handlers copied from the parent.
    if (limitBytes == 0) return;
    struct rlimit limit;
    // With the hard limit lowered too, an unprivileged tool cannot raise its own limit again.
    limit.rlim_cur = limit.rlim_max = limitBytes;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(124);
}

// Runs the tool once and waits for it. Input and output go through files rather than pipes, so
// neither side can block on the other however much data there is. With stdoutPath set, the output
// stays in that file and result.out is left empty.
ToolResult runToolIn(const std::vector<std::string>& args, const std::string& input, const std::string& cwd,
                     const std::string& stdoutPath, std::size_t limitBytes = 0) {
    std::string dir = makeTempDir();
    std::string inPath = dir + "/stdin", errPath = dir + "/stderr";
    std::string outPath = stdoutPath.empty() ? dir + "/stdout" : stdoutPath;
    writeFile(inPath, input);
    std::vector<char*> argv;
    std::string program = INLAYER_BINARY;
    argv.push_back(program.data());
    // execv wants pointers to mutable characters, so argv points into these copies. They must
    // outlive it and not be changed once the pointers are taken.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open(inPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Statuses 124 to 127 come from the child's own setup: 124 for the memory limit, 125 for
        // opening the files, 126 for chdir, 127 when execv returns. The caller sees them in
        // result.status like an exit status of the tool.
        if (in < 0 || out < 0 || err < 0) ::_exit(125);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The files are already open by now, so a relative stdoutPath refers to the caller's
        // directory, while the program path is looked up after the change.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        // Set only in the child and as late as possible. The limit survives execv, and the test
        // process keeps its own.
        limitAddressSpace(limitBytes);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would give
    // the largest peak among the children waited for so far.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    ToolResult result;
    // A tool killed by a signal gets 128 plus the signal number, as in a shell: SIGSEGV, number 11
    // on Linux, gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdoutPath.empty()) result.out = readFile(outPath);
    result.err = readFile(errPath);
    result.peakKb = usage.ru_maxrss;
    return result;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& args, const std::string& input, const std::string& cwd) {
    return runToolIn(args, input, cwd, "");
}

ToolResult runToolTo(const std::vector<std::string>& args, const std::string& input,
                     const std::string& stdoutPath) {
    return runToolIn(args, input, "", stdoutPath);
}

// Decided when this file is compiled. AddressSanitizer reserves a huge range of addresses for its
// shadow memory, which does not fit under an address-space limit such as runToolWithin sets.
bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

ToolResult runToolWithin(std::size_t limitBytes, const std::vector<std::string>& args, const std::string& input) {
    return runToolIn(args, input, "", "", limitBytes);
}

// Streams input and output through pipes, so that neither has to be held whole. A separate feeder
// process writes while this one reads; a single process doing both could block on one full pipe
// while the tool blocks on the other. consumeOutput runs here, but feedInput runs in the feeder,
// so changes it makes to variables are not seen by the caller. result.out stays empty.
ToolResult runToolPiped(const std::vector<std::string>& args, std::size_t limitBytes,
                        const std::function<void(int fd)>& feedInput,
                        const std::function<void(const char* data, std::size_t n)>& consumeOutput) {
    const std::string errPath = makeTempDir() + "/stderr";
    std::vector<char*> argv;
    std::string program = INLAYER_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    int toTool[2], fromTool[2];
    if (::pipe(toTool) != 0 || ::pipe(fromTool) != 0) throw std::runtime_error("pipe failed");
    pid_t feeder = ::fork();
    if (feeder < 0) throw std::runtime_error("fork failed");
    if (feeder == 0) {
        ::close(toTool[0]);
        ::close(fromTool[0]);
        ::close(fromTool[1]);
        feedInput(toTool[1]);
        ::close(toTool[1]);
        ::_exit(0);
    }
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0) ::_exit(125);
        ::dup2(toTool[0], 0);
        ::dup2(fromTool[1], 1);
        ::dup2(err, 2);
        // The tool must not keep a copy of toTool[1], or its standard input would never reach end
        // of file.
        for (int fd : {toTool[0], toTool[1], fromTool[0], fromTool[1], err}) ::close(fd);
        limitAddressSpace(limitBytes);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(toTool[0]);
    ::close(toTool[1]);
    ::close(fromTool[1]);
    std::vector<char> block(1 << 16);
    // The read returns 0 once the last write end of fromTool is closed, which is why this process
    // closed its own copy first. Blocks arrive in whatever sizes the pipe delivers, up to 65536
    // bytes, without regard to image rows.
    for (;;) {
        ssize_t got = ::read(fromTool[0], block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        consumeOutput(block.data(), static_cast<std::size_t>(got));
    }
    ::close(fromTool[0]);
    // The output has ended by now, so waiting for the tool cannot leave it stuck on a full pipe.
    int status = 0, feederStatus = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    ::waitpid(feeder, &feederStatus, 0);
    ToolResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = readFile(errPath);
    result.peakKb = usage.ru_maxrss;
    return result;
}

// samples holds cols * rows values, or three times as many for magic 3 and 6. For a bitmap, sample
// 0 is black and anything else white, the reverse of the file's bits, and maxval is ignored.
std::string encodeImage(int magic, int cols, int rows, unsigned maxval, const std::vector<unsigned>& samples) {
    bool bitmap = magic == 1 || magic == 4;
    bool raw = magic >= 4;
    std::ostringstream header;
    header << 'P' << magic << '\n' << cols << ' ' << rows << '\n';
    if (!bitmap) header << maxval << '\n';
    std::string s = header.str();
    int channels = (magic == 3 || magic == 6) ? 3 : 1;
    std::size_t perRow = static_cast<std::size_t>(cols) * channels;
    for (int r = 0; r < rows; ++r) {
        const unsigned* row = samples.data() + perRow * r;
        if (bitmap && raw) {
            // Rows are padded to whole bytes, leftmost pixel in the highest bit. With 10 columns a
            // row takes (10 + 7) / 8 = 2 bytes, and a black pixel in column 9 sets 0x80 >> 1 =
            // 0x40 in the second.
            std::string bytes((cols + 7) / 8, '\0');
            for (int c = 0; c < cols; ++c)
                if (row[c] == 0) bytes[c / 8] = static_cast<char>(bytes[c / 8] | (0x80 >> (c % 8)));
            s += bytes;
        } else if (bitmap) {
            for (int c = 0; c < cols; ++c) s += row[c] == 0 ? "1 " : "0 ";
            s += "\n";
        } else if (raw) {
            for (std::size_t i = 0; i < perRow; ++i) {
                // Above 255 a sample takes two bytes, high byte first: 1000 becomes 0x03 0xE8.
                if (maxval > 255) s += static_cast<char>(row[i] >> 8);
                s += static_cast<char>(row[i] & 0xff);
            }
        } else {
            for (std::size_t i = 0; i < perRow; ++i) s += std::to_string(row[i]) + " ";
            s += "\n";
        }
    }
    return s;
}

namespace {

// Reads the next header number, skipping whitespace and comments.
bool headerNumber(const std::string& s, std::size_t* pos, unsigned long* value) {
    // Loops because a comment can be followed by more whitespace and further comments.
    for (;;) {
        while (*pos < s.size() && std::isspace(static_cast<unsigned char>(s[*pos]))) ++*pos;
        if (*pos < s.size() && s[*pos] == '#') {
            while (*pos < s.size() && s[*pos] != '\n') ++*pos;
            continue;
        }
        break;
    }
    if (*pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[*pos]))) return false;
    *value = 0;
    while (*pos < s.size() && std::isdigit(static_cast<unsigned char>(s[*pos]))) {
        *value = *value * 10 + static_cast<unsigned long>(s[*pos] - '0');
        // Checked after each digit, so a long run of digits is refused before the value can wrap
        // in a 64-bit unsigned long.
        if (*value > 0xffffffffUL) return false;
        ++*pos;
    }
    // pos is left on the first character after the digits. The whitespace there is not consumed,
    // because in a raw image the raster starts right after it.
    return true;
}

}  // namespace

// The inverse of encodeImage, working on the first image in bytes. *image and *rest are written
// only on success; rest gets the bytes after the image, so a caller can decode a series by passing
// it back in.
bool decodeImage(const std::string& bytes, DecodedImage* image, std::string* rest) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6') return false;
    DecodedImage d;
    d.magic = bytes[1] - '0';
    std::size_t pos = 2;
    // Bitmaps have no maxval in their header and keep this 1, which matches their samples of 0 and
    // 1.
    unsigned long cols, rows, maxval = 1;
    if (!headerNumber(bytes, &pos, &cols) || !headerNumber(bytes, &pos, &rows)) return false;
    bool bitmap = d.magic == 1 || d.magic == 4;
    bool raw = d.magic >= 4;
    if (!bitmap && !headerNumber(bytes, &pos, &maxval)) return false;
    d.cols = static_cast<int>(cols);
    d.rows = static_cast<int>(rows);
    d.maxval = static_cast<unsigned>(maxval);
    int channels = (d.magic == 3 || d.magic == 6) ? 3 : 1;
    std::size_t perRow = cols * static_cast<std::size_t>(channels);
    if (raw) {
        if (pos >= bytes.size() && cols * rows > 0) return false;
        ++pos;  // the one whitespace character before the raster
        for (unsigned long r = 0; r < rows; ++r) {
            if (bitmap) {
                std::size_t rowBytes = (cols + 7) / 8;
                // Checking the whole row first lets the loop below index without further tests.
                // Padding bits are ignored.
                if (pos + rowBytes > bytes.size()) return false;
                for (unsigned long c = 0; c < cols; ++c) {
                    unsigned char byte = static_cast<unsigned char>(bytes[pos + c / 8]);
                    // A set bit is black and becomes sample 0. Column 9 is read from the second
                    // byte, shifted right by 7 - 1 = 6.
                    d.samples.push_back(((byte >> (7 - c % 8)) & 1) ? 0 : 1);
                }
                pos += rowBytes;
            } else {
                std::size_t width = maxval > 255 ? 2 : 1;
                if (pos + perRow * width > bytes.size()) return false;
                for (std::size_t i = 0; i < perRow; ++i) {
                    unsigned v = static_cast<unsigned char>(bytes[pos]);
                    if (width == 2) v = v << 8 | static_cast<unsigned char>(bytes[pos + 1]);
                    d.samples.push_back(v);
                    pos += width;
                }
            }
        }
    } else {
        for (std::size_t i = 0; i < perRow * rows; ++i) {
            // Plain bitmap digits need no space between them, so they are taken one character at a
            // time; headerNumber would read "101" as a single number.
            if (bitmap) {
                while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
                if (pos >= bytes.size() || (bytes[pos] != '0' && bytes[pos] != '1')) return false;
                d.samples.push_back(bytes[pos] == '0' ? 1 : 0);
                ++pos;
            } else {
                unsigned long v;
                if (!headerNumber(bytes, &pos, &v)) return false;
                d.samples.push_back(static_cast<unsigned>(v));
            }
        }
        // A plain raster ends with its line break.
        if (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
    }
    if (rest) *rest = bytes.substr(pos);
    *image = d;
    return true;
}

// Returns an empty list when the directory cannot be opened. Names are sorted because readdir
// gives them in no particular order, and hidden files are included.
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
