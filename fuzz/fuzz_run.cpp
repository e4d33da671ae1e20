// fuzz_run.cpp: fuzz target for a whole run. The input is split into an
// overlay, an optional alpha map and an underlying image; the options come
// from its last bytes. After every run the output directory is checked: a
// failed run leaves no temporary file and an existing output unchanged, and a
// successful one leaves an image of the underlying image's size.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "imagelib/image.h"
#include "tool/program.h"

namespace {

// What an output file holds before a run that is to replace it.
const char PREVIOUS_OUTPUT[] = "P5\n1 1\n255\n*";

struct ArrayDeleter {
    void operator()(void* array) const { pnm_freearray(array, 0); }
};

// Option bits, taken from the end of the input.
struct RunSettings {
    std::uint8_t flags;
    std::uint8_t keywords;
    std::uint8_t opacity;
    std::int32_t xoff;
    std::int32_t yoff;
    std::uint32_t overlayLength;
    std::uint32_t alphaLength;
    std::uint8_t sizing;  // a SIZING_* value
    const char* outputName;
};

enum : std::uint8_t {
    WITH_ALPHA = 1,
    WITH_INVERT = 2,
    WITH_PLAIN = 4,
    WITH_ALIGN = 8,
    WITH_VALIGN = 16,
    WITH_OPACITY = 32,
    OUTPUT_EXISTS = 64,
    NARROW_OFFSETS = 128,  // offsets are small: they land on the image
};

// Bits of the keyword byte above the two keyword indexes.
enum : std::uint8_t {
    // The overlay and then the underlying image both come from standard
    // input, one after the other in one stream.
    BOTH_FROM_STANDARD_INPUT = 16,
    OUTPUT_TO_STANDARD_OUTPUT = 32,
    WITH_TILE = 64,
    // A margin: the horizontal offset's value when -align is given, else the
    // vertical one's (and without -valign either, the run is refused).
    WITH_MARGIN = 128,
};

// The top two bits of the alpha map's length choose a resize of the
// overlay, by a value the opacity byte gives (the tiled run is refused
// without -tile); the other fourteen are the length.
constexpr int SIZING_SHIFT = 14;
enum : std::uint8_t {
    SIZING_NONE = 0,
    SIZING_WIDTH_PERCENT = 1,     // -width (1 + opacity % 150)%
    SIZING_HEIGHT_PIXELS = 2,     // -height (1 + opacity % 64)
    SIZING_WIDTH_AND_GAP = 3,     // -width (1 + opacity % 64), -gap (opacity % 5)%, -margin 3%
};

// The top two bits of the overlay's length choose the output file's name,
// and so its container; the other fourteen are the length.
constexpr int OUTPUT_NAME_SHIFT = 14;
const char* const OUTPUT_NAMES[4] = {"result.pnm", "result.pam", "result.png", "result.jpg"};

// Points a standard descriptor at a file for one run, and back after it.
struct Redirection {
    int target = -1;
    int saved = -1;
    void to(int fd, const std::string& path, int flags) {
        int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        if (opened < 0) std::abort();
        target = fd;
        saved = ::dup(fd);
        ::dup2(opened, fd);
        ::close(opened);
    }
    ~Redirection() {
        if (target < 0) return;
        if (saved >= 0) {
            ::dup2(saved, target);
            ::close(saved);
        } else {
            ::close(target);
        }
    }
};

std::vector<std::string> directoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) std::abort();
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

std::string fileContents(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// The underlying image's size, or false if its header does not read. When
// the overlay comes first in the same file, it is read past first.
bool headerSize(const std::string& path, bool afterOverlay, int* colsP, int* rowsP) {
    return runGuarded([&] {
        pm_file* in = pm_openr(path.c_str());
        image_header header;
        if (afterOverlay) {
            pnm_pixel** pixels;
            pnm_sample** alpha;
            image_readwhole(in, &header, &pixels, &alpha);
            pnm_freearray(pixels, header.rows);
            pnm_freearray(alpha, header.rows);
        }
        image_readinit(in, &header);
        *colsP = header.cols;
        *rowsP = header.rows;
        pm_close(in);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    TailReader tail = {data, size};
    RunSettings s;
    s.flags = tail.byte();
    s.keywords = tail.byte();
    s.opacity = tail.byte();
    s.xoff = static_cast<std::int32_t>(tail.u32());
    s.yoff = static_cast<std::int32_t>(tail.u32());
    const std::uint32_t overlayField = tail.u16();
    s.outputName = OUTPUT_NAMES[overlayField >> OUTPUT_NAME_SHIFT];
    s.overlayLength = overlayField & ((1u << OUTPUT_NAME_SHIFT) - 1);
    const std::uint32_t alphaField = tail.u16();
    s.sizing = static_cast<std::uint8_t>(alphaField >> SIZING_SHIFT);
    s.alphaLength = alphaField & ((1u << SIZING_SHIFT) - 1);
    if (s.flags & NARROW_OFFSETS) {
        s.xoff = static_cast<std::int8_t>(s.xoff);
        s.yoff = static_cast<std::int8_t>(s.yoff);
    }

    // The images, front to back.
    std::size_t rest = tail.size;
    const std::uint8_t* p = data;
    std::size_t overlayLength = s.overlayLength < rest ? s.overlayLength : rest;
    rest -= overlayLength;
    std::size_t alphaLength = 0;
    if (s.flags & WITH_ALPHA) {
        alphaLength = s.alphaLength < rest ? s.alphaLength : rest;
        rest -= alphaLength;
    }
    const std::string dir = scratchDir();
    const std::string outDir = dir + "/out";
    ::mkdir(outDir.c_str(), 0700);
    const std::string overlayPath = dir + "/overlay", alphaPath = dir + "/alpha", underPath = dir + "/under";
    const std::string outName = s.outputName;
    const std::string outPath = outDir + "/" + outName;
    writeScratchFile(overlayPath, p, overlayLength);
    if (s.flags & WITH_ALPHA) writeScratchFile(alphaPath, p + overlayLength, alphaLength);
    writeScratchFile(underPath, p + overlayLength + alphaLength, rest);
    const bool fromStandardInput = (s.keywords & BOTH_FROM_STANDARD_INPUT) != 0;
    const bool toStandardOutput = (s.keywords & OUTPUT_TO_STANDARD_OUTPUT) != 0;
    const std::string stdinPath = dir + "/stdin", stdoutPath = dir + "/stdout";
    if (fromStandardInput) {
        std::string both(reinterpret_cast<const char*>(p), overlayLength);
        both.append(reinterpret_cast<const char*>(p + overlayLength + alphaLength), rest);
        writeScratchFile(stdinPath, both.data(), both.size());
    }
    // Either name may hold an earlier run's output.
    for (const char* name : OUTPUT_NAMES) ::unlink((outDir + "/" + name).c_str());
    if (s.flags & OUTPUT_EXISTS) writeScratchFile(outPath, PREVIOUS_OUTPUT, sizeof PREVIOUS_OUTPUT - 1);

    // The argument vector, options first, as a user would type it.
    static const char* const horizontal[4] = {"LEFT", "center", "Right", "middle"};
    static const char* const vertical[4] = {"TOP", "middle", "Bottom", "left"};
    // What a run may hold whole: the default gigibyte lets a few bytes ask
    // for work of minutes (an overlay of 3 x 2 resampled to a gigabyte), far
    // past the fuzzer's budget of 2 GB and 10 s a run under the sanitizers;
    // the refusals past the limit are the paths to explore.
    std::vector<std::string> args = {"inlayer", "-ramlimit=64"};
    if (s.flags & WITH_PLAIN) args.push_back("-plain");
    if (s.flags & WITH_INVERT) args.push_back("--invert");
    if (s.flags & WITH_ALPHA) args.push_back("-alpha=" + alphaPath);
    if (s.flags & WITH_ALIGN)
        args.push_back(std::string("-align=") + horizontal[s.keywords & 3]);
    else
        args.push_back("-xoff=" + std::to_string(s.xoff));
    if (s.flags & WITH_VALIGN)
        args.push_back(std::string("-valign=") + vertical[(s.keywords >> 2) & 3]);
    else
        args.push_back("-yoff=" + std::to_string(s.yoff));
    if (s.keywords & WITH_TILE) args.push_back("-tile");
    if (s.keywords & WITH_MARGIN)
        args.push_back("-margin=" + std::to_string((s.flags & WITH_ALIGN) ? s.xoff : s.yoff));
    if (s.flags & WITH_OPACITY) {
        // 0 to 1 in steps of 1/250, and above 250 a little more than 1.
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", s.opacity / 250.0);
        args.push_back(std::string("-opacity=") + text);
    }
    switch (s.sizing) {
    case SIZING_WIDTH_PERCENT: args.push_back("-width=" + std::to_string(1 + s.opacity % 150) + "%"); break;
    case SIZING_HEIGHT_PIXELS: args.push_back("-height=" + std::to_string(1 + s.opacity % 64)); break;
    case SIZING_WIDTH_AND_GAP:
        args.push_back("-width=" + std::to_string(1 + s.opacity % 64));
        args.push_back("-gap=" + std::to_string(s.opacity % 5) + "%");
        args.push_back("-margin=3%");
        break;
    default: break;
    }
    args.push_back(fromStandardInput ? "-" : overlayPath);
    args.push_back(fromStandardInput ? "-" : underPath);
    args.push_back(toStandardOutput ? "-" : outPath);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    bool completed;
    {
        Redirection in, out;
        if (fromStandardInput) in.to(0, stdinPath, O_RDONLY);
        if (toStandardOutput) out.to(1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC);
        completed = runGuarded([&] { runInlayer(static_cast<int>(args.size()), argv.data()); });
    }

    // The output directory holds the output alone, or nothing, never a
    // temporary file.
    std::vector<std::string> left = directoryEntries(outDir);
    for (const std::string& name : left)
        if (name != outName) {
            std::fprintf(stderr, "stray file left in the output directory: %s\n", name.c_str());
            std::abort();
        }
    if (!completed && !toStandardOutput) {
        const bool existed = (s.flags & OUTPUT_EXISTS) != 0;
        if (existed != !left.empty()) {
            std::fprintf(stderr, "a failed run created or removed the output\n");
            std::abort();
        }
        if (existed && fileContents(outPath) != PREVIOUS_OUTPUT) {
            std::fprintf(stderr, "a failed run changed the existing output\n");
            std::abort();
        }
        return 0;
    }
    if (!completed) return 0;
    // A successful run wrote a whole image of the underlying image's size.
    int underCols, underRows;
    if (!headerSize(fromStandardInput ? stdinPath : underPath, fromStandardInput, &underCols, &underRows))
        std::abort();
    bool readBack = runGuarded([&] {
        pm_file* in = pm_openr((toStandardOutput ? stdoutPath : outPath).c_str());
        image_header header;
        pnm_pixel** pixels;
        pnm_sample** alpha;
        image_readwhole(in, &header, &pixels, &alpha);
        std::unique_ptr<pnm_pixel*, ArrayDeleter> image(pixels);
        std::unique_ptr<pnm_sample*, ArrayDeleter> alphaImage(alpha);
        pm_close(in);
        if (header.cols != underCols || header.rows != underRows) {
            std::fprintf(stderr, "the output is %d x %d, the underlying image %d x %d\n", header.cols, header.rows,
                         underCols, underRows);
            std::abort();
        }
    });
    if (!readBack) {
        std::fprintf(stderr, "a successful run wrote an image that does not read back\n");
        std::abort();
    }
    return 0;
}
