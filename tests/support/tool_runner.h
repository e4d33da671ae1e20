// tool_runner.h: runs the built inlayer binary as a user would, and builds
// small test images in any format.
#ifndef INLAYER_TESTS_TOOL_RUNNER_H
#define INLAYER_TESTS_TOOL_RUNNER_H

#include <string>
#include <vector>

struct ToolResult {
    int status;        // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs inlayer with args (not counting the program name), with input on its
// standard input, in directory cwd ("" for the current one).
ToolResult runTool(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& cwd = "");

// A fresh empty directory, removed at exit.
std::string makeTempDir();

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Encodes an image. magic is 1..6 (P1..P6); samples hold one value per pixel
// for P1/P2/P4/P5 (bitmap: 0 black, 1 white, as the library reads it) and
// three for P3/P6, row by row.
std::string encodeImage(int magic, int cols, int rows, unsigned maxval, const std::vector<unsigned>& samples);

#endif
