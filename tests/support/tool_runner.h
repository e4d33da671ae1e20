// tool_runner.h: runs the built inlayer binary as a user would, and builds
// small test images in any format.
#ifndef INLAYER_TESTS_TOOL_RUNNER_H
#define INLAYER_TESTS_TOOL_RUNNER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct ToolResult {
    int status;        // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
    long peakKb = 0;   // largest resident set of the run, in KiB
};

// Runs inlayer with args (not counting the program name), with input on its
// standard input, in directory cwd ("" for the current one).
ToolResult runTool(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& cwd = "");

// The same, with standard output sent to stdoutPath (a device such as
// /dev/full, or a file) instead of being captured; out stays empty.
ToolResult runToolTo(const std::vector<std::string>& args, const std::string& input,
                     const std::string& stdoutPath);

// Whether the tests are built with AddressSanitizer, whose shadow memory
// alone is larger than any address-space limit a test sets: such tests skip.
bool underAddressSanitizer();

// The same, with the address space of the run limited to limitBytes
// (setrlimit RLIMIT_AS in the child), as `ulimit -v` limits it.
ToolResult runToolWithin(std::size_t limitBytes, const std::vector<std::string>& args,
                         const std::string& input = "");

// Runs inlayer with args, its address space limited to limitBytes (0: no
// limit), with data too large to hold: feedInput runs in a child process of
// its own and writes standard input to the descriptor it is given; standard
// output comes back through a pipe to consumeOutput, block by block, in this
// process. out stays empty.
ToolResult runToolPiped(const std::vector<std::string>& args, std::size_t limitBytes,
                        const std::function<void(int fd)>& feedInput,
                        const std::function<void(const char* data, std::size_t n)>& consumeOutput);

// A fresh empty directory, removed at exit.
std::string makeTempDir();

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// The names in a directory, "." and ".." left out, sorted; none when it
// cannot be read.
std::vector<std::string> listDir(const std::string& dir);

// Encodes an image. magic is 1..6 (P1..P6); samples hold one value per pixel
// for P1/P2/P4/P5 (bitmap: 0 black, 1 white, as the library reads it) and
// three for P3/P6, row by row.
std::string encodeImage(int magic, int cols, int rows, unsigned maxval, const std::vector<unsigned>& samples);

// An image as decodeImage finds it: samples in the same layout as
// encodeImage takes them.
struct DecodedImage {
    int magic = 0;
    int cols = 0;
    int rows = 0;
    unsigned maxval = 0;  // 1 for a bitmap
    std::vector<unsigned> samples;
};

// Decodes the first image of bytes, independently of the library under test
// (header comments allowed, no error reporting beyond returning false).
// Fills *rest, when given, with what follows the image.
bool decodeImage(const std::string& bytes, DecodedImage* image, std::string* rest = nullptr);

#endif
