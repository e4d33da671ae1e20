// fuzz_options.cpp: fuzz target for the option step. The input is an argument
// vector (arguments separated by NUL bytes) and, in its last byte, which
// parser runs: the tool's own option step, or the library's parser with a
// table of every option kind, short names and stopping at the first
// positional argument as the bits say. After a parse that succeeded, what is
// left must be the program name and the positional arguments, in order.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.h"
#include "imagelib/core/options.h"
#include "imagelib/pnm.h"
#include "tool/command_line.h"

namespace {

// More arguments than any real command line, few enough to keep each run
// short.
constexpr std::size_t MAX_ARGUMENTS = 32;

enum : std::uint8_t {
    TOOL_OPTION_STEP = 1,
    SHORT_NAMES = 2,
    STOP_AT_POSITIONAL = 4,
};

// -help and -version (in pnm_init) and -h and -? (in the parser) print and
// exit 0, which no harness can survive; they are the one thing held back.
bool endsTheProcess(const std::string& arg) {
    if (arg.empty() || arg[0] != '-') return false;
    std::string rest = arg.substr(arg.size() > 1 && arg[1] == '-' ? 2 : 1);
    return rest == "help" || rest == "version" || rest == "h" || rest == "?";
}

void checkToolResult(const CommandLine& c) {
    if (!(c.opacity >= 0 && c.opacity <= 1)) std::abort();
    if (c.alignment != HorizontalPosition::OFFSET && c.xoff != 0) std::abort();
    if (c.valignment != VerticalPosition::OFFSET && c.yoff != 0) std::abort();
    // A margin needs a keyword on some axis to count from.
    if (c.margin != 0 && c.alignment == HorizontalPosition::OFFSET && c.valignment == VerticalPosition::OFFSET)
        std::abort();
    // Sizes are at least a pixel or above 0 %; a gap is never negative and
    // comes only with -tile.
    for (const OptionMeasure* size : {&c.width, &c.height})
        if ((size == &c.width ? c.widthGiven : c.heightGiven) && (size->percent ? size->digits <= 0 : size->whole < 1))
            std::abort();
    if (c.gap.percent ? c.gap.digits < 0 : c.gap.whole < 0) std::abort();
    if ((c.gap.percent ? c.gap.digits : c.gap.whole) != 0 && !c.tile) std::abort();
    for (const OptionMeasure* m : {&c.width, &c.height, &c.gap, &c.marginMeasure})
        if (m->percent && (m->decimals < 0 || m->decimals > 9 || m->digits > 999999999 || m->digits < -999999999))
            std::abort();
}

void parseWithLibraryTable(int* argcP, char** argv, std::uint8_t bits) {
    unsigned int flagGiven = 0, textGiven = 0, intGiven = 0, realGiven = 0, otherGiven = 0;
    const char* text = nullptr;
    int number = 0;
    float real = 0;
    int otherNumber = 0;
    OptionMeasure measure = {};
    unsigned int measureGiven = 0;
    OptionEntry table[] = {
        {'f', "flag", OPTION_FLAG, nullptr, &flagGiven, 0},
        {'t', "text", OPTION_TEXT, &text, &textGiven, 0},
        {'i', "int", OPTION_INT32, &number, &intGiven, 0},
        {'r', "real", OPTION_REAL, &real, &realGiven, 0},
        {0, "integer", OPTION_INT32, &otherNumber, &otherGiven, 1},  // a later tier: "in" still names "int"
        {'m', "measure", OPTION_MEASURE, &measure, &measureGiven, 0},
        {0, nullptr, OPTION_END, nullptr, nullptr, 0},
    };
    OptionSettings settings = {static_cast<unsigned char>((bits & SHORT_NAMES) != 0),
                               static_cast<unsigned char>((bits & STOP_AT_POSITIONAL) != 0), table};
    optParseOptions3(argcP, argv, settings, sizeof settings, 0);
    if (realGiven && !std::isfinite(real)) std::abort();
    if (textGiven && !text) std::abort();
    if (measureGiven && measure.percent && (measure.decimals > 9 || measure.digits > 999999999)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harnessSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harnessSetUp();
    TailReader tail = {data, size};
    const std::uint8_t bits = tail.byte();
    std::vector<std::string> args = {"inlayer"};
    std::string current;
    for (std::size_t i = 0; i < tail.size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (tail.size > 0) args.push_back(current);
    if (args.size() > MAX_ARGUMENTS) return 0;
    for (const std::string& a : args) {
        if (a == "--") break;
        if (endsTheProcess(a)) return 0;
    }

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::vector<char*> original = argv;
    int argc = static_cast<int>(args.size());

    bool parsed = runGuarded([&] {
        pnm_init(&argc, argv.data());
        if (bits & TOOL_OPTION_STEP) {
            CommandLine cmdline;
            parseCommandLine(&argc, argv.data(), &cmdline);
            checkToolResult(cmdline);
        } else {
            parseWithLibraryTable(&argc, argv.data(), bits);
        }
    });
    if (!parsed) return 0;
    // What is left is a subsequence of the original vector, ending in null.
    if (argc < 1 || argv[static_cast<std::size_t>(argc)] != nullptr) std::abort();
    std::size_t j = 0;
    for (int i = 0; i < argc; ++i) {
        while (j < original.size() && original[j] != argv[static_cast<std::size_t>(i)]) ++j;
        if (j == original.size()) std::abort();
        ++j;
    }
    return 0;
}
