// option_parser_test.cpp: how options are written on the command line: one
// or two dashes, attached or separate values, prefixes, "--", a lone "-",
// malformed values and the common options -help, -version and -plain.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "imagelib/core/options.h"
#include "tool_runner.h"

namespace {

// The fixture: a 4x1 underlying graymap and a 2x1 overlay whose two samples
// differ from each other and from every underlying sample, so the output row
// shows where the overlay landed and with what weight.
const std::vector<unsigned> UNDER = {10, 20, 30, 40};
const std::vector<unsigned> OVER = {200, 210};

std::string grayRow(const std::vector<unsigned>& samples) {
    return encodeImage(5, static_cast<int>(samples.size()), 1, 255, samples);
}

struct Fixture {
    std::string dir, over, under;
};

const Fixture& fixture() {
    static Fixture f = [] {
        Fixture x;
        x.dir = makeTempDir();
        x.over = x.dir + "/over.pgm";
        x.under = x.dir + "/under.pgm";
        writeFile(x.over, grayRow(OVER));
        writeFile(x.under, grayRow(UNDER));
        return x;
    }();
    return f;
}

// "@O" and "@U" in a case's arguments stand for the overlay and underlying
// files.
std::vector<std::string> expand(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == "@O") out.push_back(fixture().over);
        else if (a == "@U") out.push_back(fixture().under);
        else out.push_back(a);
    }
    return out;
}

// The underlying row with the overlay pasted at column left with weight w,
// by U * (1 - w) + O * w + 0.5 truncated.
std::vector<unsigned> pasted(int left, double w = 1.0) {
    std::vector<unsigned> row = UNDER;
    for (int i = 0; i < static_cast<int>(OVER.size()); ++i) {
        int c = left + i;
        if (c < 0 || c >= static_cast<int>(row.size())) continue;
        row[c] = static_cast<unsigned>(row[c] * (1.0 - w) + OVER[i] * w + 0.5);
    }
    return row;
}

struct Accepted {
    std::vector<std::string> args;
    std::vector<unsigned> row;  // the expected output row
};

TEST(OptionParser, AcceptedCommandLines) {
    const double half = static_cast<double>(0.5f);
    const Accepted cases[] = {
        {{"@O", "@U"}, pasted(0)},
        {{"-xoff", "2", "@O", "@U"}, pasted(2)},
        {{"--xoff", "2", "@O", "@U"}, pasted(2)},
        {{"-xoff=2", "@O", "@U"}, pasted(2)},
        {{"--xoff=2", "@O", "@U"}, pasted(2)},
        // A value starting with "-" is a value when the option needs one.
        {{"-xoff", "-1", "@O", "@U"}, pasted(-1)},
        {{"--xoff", "-1", "@O", "@U"}, pasted(-1)},
        {{"-xoff=-1", "@O", "@U"}, pasted(-1)},
        {{"-xoff", "+1", "@O", "@U"}, pasted(1)},
        {{"-xoff", "-0", "@O", "@U"}, pasted(0)},
        // Unique prefixes.
        {{"-x", "3", "@O", "@U"}, pasted(3)},
        {{"-op", "0.5", "@O", "@U"}, pasted(0, half)},
        {{"--opac=0.5", "@O", "@U"}, pasted(0, half)},
        {{"-ali", "RIGHT", "@O", "@U"}, pasted(2)},
        {{"-alig", "center", "@O", "@U"}, pasted(1)},
        {{"-v", "TOP", "@O", "@U"}, pasted(0)},
        {{"-inv", "@O", "@U"}, pasted(0)},
        // A prefix that named one of the first seven options keeps naming it
        // when a later option shares it (-orientation, -fit, -frames).
        {{"-o", "0.5", "@O", "@U"}, pasted(0, half)},
        {{"--o=0.5", "@O", "@U"}, pasted(0, half)},
        {{"-i", "-x", "1", "@O", "@U"}, pasted(1)},
        {{"-or", "stored", "-x", "1", "@O", "@U"}, pasted(1)},
        // Percentages: hundredths of the full opacity.
        {{"-opacity", "50%", "@O", "@U"}, pasted(0, half)},
        {{"-o", "0%", "@O", "@U"}, pasted(0, 0.0)},
        {{"-opacity=100%", "@O", "@U"}, pasted(0)},
        // Reals in other spellings.
        {{"-opacity", ".5", "@O", "@U"}, pasted(0, half)},
        {{"-opacity", "5e-1", "@O", "@U"}, pasted(0, half)},
        {{"-opacity", "0", "@O", "@U"}, pasted(0, 0.0)},
        // Options anywhere among the positional arguments.
        {{"@O", "-xoff", "1", "@U"}, pasted(1)},
        {{"@O", "@U", "-xoff=1"}, pasted(1)},
        {{"@O", "-opacity", "0.5", "@U", "-xoff", "2"}, pasted(2, half)},
        // "--" ends the options; what follows is positional.
        {{"--", "@O", "@U"}, pasted(0)},
        {{"-xoff", "1", "--", "@O", "@U"}, pasted(1)},
        // A lone "-" is positional: standard input, or standard output.
        {{"@O", "-"}, pasted(0)},
        {{"@O", "-", "-"}, pasted(0)},
        {{"-xoff", "2", "@O", "-", "-"}, pasted(2)},
        // The last of two values wins.
        {{"-xoff", "3", "-xoff", "1", "@O", "@U"}, pasted(1)},
        {{"-align", "LEFT", "@O", "-align", "RIGHT", "@U"}, pasted(2)},
        {{"-opacity", "1", "-opacity=0.5", "@O", "@U"}, pasted(0, half)},
        // A flag takes no value: what follows it is positional.
        {{"-invert", "@O", "@U"}, pasted(0)},
        {{"-invert", "-invert", "@O", "@U"}, pasted(0)},
        // The extremes of the integer range.
        {{"-xoff", "2147483647", "@O", "@U"}, UNDER},
        {{"-xoff", "-2147483648", "@O", "@U"}, UNDER},
    };
    for (const Accepted& c : cases) {
        std::vector<std::string> args = expand(c.args);
        std::string where;
        for (const std::string& a : c.args) where += " " + a;
        ToolResult r = runTool(args, grayRow(UNDER));
        EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_EQ(r.err, "") << where;
        EXPECT_EQ(r.out, grayRow(c.row)) << where;
    }
}

struct Refused {
    std::vector<std::string> args;
    std::string message;  // after "inlayer: "
};

TEST(OptionParser, RefusedCommandLines) {
    const std::string intRange = "is not a whole number from -2147483648 to 2147483647";
    // A name the parser does not know points to the list of names.
    const std::string hint = " (inlayer -help lists the options)";
    const Refused cases[] = {
        {{"-al", "LEFT", "@O"}, "Option '-al' is ambiguous: it could be -alpha or -align" + hint},
        {{"--al=LEFT", "@O"}, "Option '--al' is ambiguous: it could be -alpha or -align" + hint},
        {{"-a", "LEFT", "@O"}, "Option '-a' is ambiguous: it could be -alpha or -align" + hint},
        {{"-nosuch", "@O"}, "Unknown option '-nosuch'" + hint},
        {{"--nosuch=3", "@O"}, "Unknown option '--nosuch'" + hint},
        {{"-xoffset", "3", "@O"}, "Unknown option '-xoffset'" + hint},
        {{"-XOFF", "3", "@O"}, "Unknown option '-XOFF'" + hint},
        // The common options are not abbreviated.
        {{"-pl", "@O"}, "Unknown option '-pl'" + hint},
        {{"--hel", "@O"}, "Unknown option '--hel'" + hint},
        // -h and -? ask for help only alone: not with a value (-h is then
        // the prefix of -height), not longer, not as another option's
        // value, not after "--".
        {{"-h=0", "@O"}, "Invalid value for height option: 0.  It must be at least 1 pixel, or more than 0%."},
        {{"-?=1", "@O"}, "Unknown option '-?'" + hint},
        {{"@O", "-he"}, "Option '-height' needs a value"},
        {{"-H", "@O"}, "Unknown option '-H'" + hint},
        {{"-alpha", "-h", "@O", "@U"}, "cannot open '-h' for reading: No such file or directory"},
        {{"--", "-?"}, "cannot open '-?' for reading: No such file or directory"},
        // -v is the prefix of -valign and nothing else.
        {{"@O", "-v"}, "Option '-valign' needs a value"},
        {{"-invert=1", "@O"}, "Option '-invert' takes no value"},
        {{"--inv=", "@O"}, "Option '-invert' takes no value"},
        {{"@O", "-xoff"}, "Option '-xoff' needs a value"},
        {{"@O", "--alpha"}, "Option '-alpha' needs a value"},
        {{"-xoff", "abc", "@O"}, "Invalid value for option '-xoff': 'abc' " + intRange},
        {{"-yoff", "2147483648", "@O"}, "Invalid value for option '-yoff': '2147483648' " + intRange},
        {{"-yoff", "-2147483649", "@O"}, "Invalid value for option '-yoff': '-2147483649' " + intRange},
        {{"-xoff", "99999999999999999999", "@O"},
         "Invalid value for option '-xoff': '99999999999999999999' " + intRange},
        {{"-xoff", "12x", "@O"}, "Invalid value for option '-xoff': '12x' " + intRange},
        {{"-xoff", "1.5", "@O"}, "Invalid value for option '-xoff': '1.5' " + intRange},
        {{"-xoff", " 5", "@O"}, "Invalid value for option '-xoff': ' 5' " + intRange},
        {{"-xoff", "5 ", "@O"}, "Invalid value for option '-xoff': '5 ' " + intRange},
        {{"-xoff=", "@O"}, "Invalid value for option '-xoff': '' " + intRange},
        {{"-xoff", "-", "@O"}, "Invalid value for option '-xoff': '-' " + intRange},
        {{"-opacity", "NaN", "@O"}, "Invalid value for option '-opacity': 'NaN' is not a finite number"},
        {{"-opacity", "nan", "@O"}, "Invalid value for option '-opacity': 'nan' is not a finite number"},
        {{"-opacity", "inf", "@O"}, "Invalid value for option '-opacity': 'inf' is not a finite number"},
        {{"-opacity", "-inf", "@O"}, "Invalid value for option '-opacity': '-inf' is not a finite number"},
        {{"-opacity", "infinity", "@O"}, "Invalid value for option '-opacity': 'infinity' is not a finite number"},
        {{"-opacity", "1e999", "@O"},
         "Invalid value for option '-opacity': '1e999' is out of range for a single-precision number"},
        {{"-opacity", "-1e39", "@O"},
         "Invalid value for option '-opacity': '-1e39' is out of range for a single-precision number"},
        {{"-opacity", "0.5x", "@O"}, "Invalid value for option '-opacity': '0.5x' is not a finite number"},
        {{"-opacity", "half", "@O"}, "Invalid value for option '-opacity': 'half' is not a finite number"},
        {{"-opacity", " 0.5", "@O"}, "Invalid value for option '-opacity': ' 0.5' is not a finite number"},
        {{"-opacity=", "@O"}, "Invalid value for option '-opacity': '' is not a finite number"},
        {{"-opacity", "1e39", "@O"},
         "Invalid value for option '-opacity': '1e39' is out of range for a single-precision number"},
        // After "--" an option is a file name.
        {{"--", "-xoff", "@U"}, "cannot open '-xoff' for reading: No such file or directory"},
        // The first error in the command line is the one reported.
        {{"-nosuch", "-xoff", "abc", "@O"}, "Unknown option '-nosuch'" + hint},
        {{"-xoff", "abc", "-nosuch", "@O"}, "Invalid value for option '-xoff': 'abc' " + intRange},
    };
    for (const Refused& c : cases) {
        std::vector<std::string> args = expand(c.args);
        std::string where;
        for (const std::string& a : c.args) where += " " + a;
        ToolResult r = runTool(args, grayRow(UNDER));
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(r.err, "inlayer: " + c.message + "\n") << where;
        EXPECT_EQ(r.out, "") << where;
    }
}

// The parser's verdict on an option name, seen from outside: the option it
// names, by the message of a missing or an unwanted value (which names the
// option in full), or "" when it names none of them.
std::string optionNamedBy(const std::string& written) {
    ToolResult needsValue = runTool({fixture().over, written});
    const std::string prefix = "inlayer: Option '-", needs = "' needs a value\n", takesNone = "' takes no value\n";
    auto named = [&](const std::string& err, const std::string& tail) -> std::string {
        if (err.rfind(prefix, 0) != 0 || err.size() < prefix.size() + tail.size() ||
            err.compare(err.size() - tail.size(), tail.size(), tail) != 0)
            return "";
        return err.substr(prefix.size(), err.size() - prefix.size() - tail.size());
    };
    std::string name = named(needsValue.err, needs);
    if (!name.empty()) return name;
    return named(runTool({fixture().over, written + "=1"}).err, takesNone);
}

// Every prefix of the seven options inlayer first had means what it meant
// when they were all there were, whatever options came later: a prefix as
// long as the shortest that told the option apart among the seven names it,
// a shorter one is ambiguous among the seven alone.
TEST(OptionParser, EveryPrefixOfTheFirstSevenKeepsItsMeaning) {
    const struct {
        const char* name;
        std::size_t shortest;  // among the seven
    } seven[] = {{"invert", 1}, {"xoff", 1}, {"yoff", 1}, {"opacity", 1}, {"alpha", 3}, {"align", 3}, {"valign", 1}};
    const std::string hint = " (inlayer -help lists the options)";
    for (const auto& option : seven) {
        const std::string name = option.name;
        for (std::size_t length = 1; length <= name.size(); ++length) {
            for (const char* dashes : {"-", "--"}) {
                const std::string written = dashes + name.substr(0, length);
                if (length >= option.shortest) {
                    EXPECT_EQ(optionNamedBy(written), name) << written;
                    continue;
                }
                ToolResult r = runTool({fixture().over, written});
                EXPECT_EQ(r.err, "inlayer: Option '" + written + "' is ambiguous: it could be -alpha or -align" + hint +
                                     "\n")
                    << written;
            }
        }
    }
}

// -help writes each option as "-o[pacity]": the part outside the brackets
// names the option, and one letter less does not.
TEST(OptionParser, HelpShowsTheShortestFormOfEachOption) {
    const std::string usage = runTool({"-help"}).out;
    std::istringstream lines(usage);
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        const std::size_t open = line.find('['), close = line.find(']');
        const std::size_t space = line.find(' ', 3);
        if (open == std::string::npos || open > space) continue;
        // "-x" as written there, and "-x[off]" without the brackets.
        const std::string shortest = line.substr(2, open - 2);
        const std::string name = shortest.substr(1) + line.substr(open + 1, close - open - 1);
        ++shown;
        EXPECT_EQ(optionNamedBy(shortest), name) << line;
        if (shortest.size() > 2) {
            EXPECT_NE(optionNamedBy(shortest.substr(0, shortest.size() - 1)), name) << line;
        }
    }
    EXPECT_GE(shown, 19);
}

// The tiers decide for options yet to come as they do for today's: a table
// as inlayer's might grow, with a third tier sharing prefixes with both
// others.
TEST(OptionParser, LaterTiersNeverTakeAnOlderPrefix) {
    OptionEntry table[] = {
        {0, "invert", OPTION_FLAG, nullptr, nullptr, 0},   {0, "xoff", OPTION_INT32, nullptr, nullptr, 0},
        {0, "opacity", OPTION_REAL, nullptr, nullptr, 0},  {0, "alpha", OPTION_TEXT, nullptr, nullptr, 0},
        {0, "align", OPTION_TEXT, nullptr, nullptr, 0},    {0, "frames", OPTION_FLAG, nullptr, nullptr, 1},
        {0, "tile", OPTION_FLAG, nullptr, nullptr, 1},     {0, "orientation", OPTION_TEXT, nullptr, nullptr, 1},
        {0, "outdir", OPTION_TEXT, nullptr, nullptr, 2},   {0, "outline", OPTION_FLAG, nullptr, nullptr, 2},
        {0, "icc", OPTION_TEXT, nullptr, nullptr, 2},      {0, "text", OPTION_TEXT, nullptr, nullptr, 2},
        {0, "font", OPTION_TEXT, nullptr, nullptr, 2},     {0, "alphabet", OPTION_FLAG, nullptr, nullptr, 2},
        // A careless later name that is a prefix of an older one: "-op"
        // stays -opacity; "-tiles" is its own, nothing older starts so.
        {0, "op", OPTION_FLAG, nullptr, nullptr, 3},       {0, "tiles", OPTION_FLAG, nullptr, nullptr, 3},
        // A batch's options, one tier on: "-fo" stays -font, "-for" is
        // -format; the letters nothing older starts with are theirs alone.
        {0, "suffix", OPTION_TEXT, nullptr, nullptr, 3},   {0, "format", OPTION_TEXT, nullptr, nullptr, 3},
        {0, "jobs", OPTION_INT32, nullptr, nullptr, 3},    {0, "noprogress", OPTION_FLAG, nullptr, nullptr, 3},
        {0, nullptr, OPTION_END, nullptr, nullptr, 0},
    };
    const struct {
        const char* written;
        const char* named;  // nullptr: none
        int count;
    } cases[] = {
        {"o", "opacity", 1},   {"or", "orientation", 1}, {"ou", nullptr, 2},      {"out", nullptr, 2},
        {"outd", "outdir", 1}, {"outl", "outline", 1},   {"i", "invert", 1},      {"ic", "icc", 1},
        {"t", "tile", 1},      {"te", "text", 1},        {"f", "frames", 1},      {"fo", "font", 1},
        {"x", "xoff", 1},      {"a", nullptr, 2},        {"alp", "alpha", 1},     {"alpha", "alpha", 1},
        {"alphab", "alphabet", 1}, {"alphabet", "alphabet", 1}, {"q", nullptr, 0}, {"", nullptr, 0},
        {"op", "opacity", 1},  {"tile", "tile", 1},      {"tiles", "tiles", 1},   {"til", "tile", 1},
        {"s", "suffix", 1},    {"fo", "font", 1},        {"for", "format", 1},    {"j", "jobs", 1},
        {"n", "noprogress", 1}, {"f", "frames", 1},
    };
    for (const auto& c : cases) {
        int count = -1;
        const OptionEntry* e = optFindOption(table, c.written, &count);
        EXPECT_EQ(e ? std::string(e->longName) : "(none)", c.named ? c.named : "(none)") << c.written;
        EXPECT_EQ(count, c.count) << c.written;
    }
}

TEST(OptionParser, HelpPrintsUsageListingEveryOptionAndExitsZero) {
    // The common options come before the tool's own, so a bad option or a
    // missing argument next to -help does not matter. -h and -? (what the
    // lost type) are the parser's, and come before the file arguments.
    const std::vector<std::string> commandLines[] = {
        {"-help"}, {"--help"}, {"-nosuch", "-help"}, {"-help", "a", "b", "c", "d"},
        {"-h"}, {"--h"}, {"-?"}, {"--?"}, {"-xoff", "1", "-h", "a", "b", "c", "d"}, {"a", "b", "-?"}};
    const std::string usage = runTool({"-help"}).out;
    for (const std::vector<std::string>& args : commandLines) {
        ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(r.out, usage) << args[0];
        EXPECT_EQ(r.out.rfind("Usage: inlayer", 0), 0u) << r.out;
        // "-x[off]" shows the shortest form; without the brackets, the name.
        std::string names = r.out;
        names.erase(std::remove_if(names.begin(), names.end(), [](char c) { return c == '[' || c == ']'; }),
                    names.end());
        for (const char* option : {"-xoff", "-yoff", "-align", "-valign", "-opacity", "-alpha", "-invert", "-plain",
                                   "-help", "-version"})
            EXPECT_NE(names.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

TEST(OptionParser, VersionPrintsNameAndVersion) {
    for (const char* option : {"-version", "--version"}) {
        ToolResult r = runTool({option, "-nosuch"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, std::string("inlayer ") + INLAYER_VERSION + "\n");
    }
}

TEST(OptionParser, PlainWritesThePlainFormat) {
    for (const char* option : {"-plain", "--plain"}) {
        ToolResult r = runTool({fixture().over, option, "-xoff", "1"}, grayRow(UNDER));
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string magic;
        int cols = 0, rows = 0;
        unsigned maxval = 0;
        in >> magic >> cols >> rows >> maxval;
        EXPECT_EQ(magic, "P2");
        EXPECT_EQ(cols, 4);
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(maxval, 255u);
        std::vector<unsigned> samples;
        for (unsigned v; in >> v;) samples.push_back(v);
        EXPECT_EQ(samples, pasted(1));
    }
    // After "--", "-plain" is a file name.
    ToolResult r = runTool({"--", "-plain"});
    EXPECT_EQ(r.err, "inlayer: cannot open '-plain' for reading: No such file or directory\n");
}

// The parser writes every given-indicator, 0 for an absent option, stores a
// value only for an option that was given, and leaves the program name and
// the positional arguments in their order.
TEST(OptionParser, WritesEveryIndicatorButOnlyGivenValues) {
    int xoff = -7, yoff = -8;
    float opacity = 0.25f;
    const char* text = "untouched";
    unsigned int flag = 9, xoffGiven = 9, yoffGiven = 9, opacityGiven = 9, textGiven = 9;
    OptionEntry table[] = {
        {0, "flag", OPTION_FLAG, nullptr, &flag, 0},
        {0, "xoff", OPTION_INT32, &xoff, &xoffGiven, 0},
        {0, "yoff", OPTION_INT32, &yoff, &yoffGiven, 0},
        {0, "opacity", OPTION_REAL, &opacity, &opacityGiven, 0},
        {0, "text", OPTION_TEXT, &text, &textGiven, 0},
        {0, nullptr, OPTION_END, nullptr, nullptr, 0},
    };
    std::vector<std::string> words = {"prog", "a", "-yoff", "5", "b", "--", "-c"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    optParseOptions3(&argc, argv.data(), {0, 0, table}, sizeof(OptionSettings), 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(xoffGiven, 0u);
    EXPECT_EQ(yoffGiven, 1u);
    EXPECT_EQ(opacityGiven, 0u);
    EXPECT_EQ(textGiven, 0u);
    EXPECT_EQ(xoff, -7);
    EXPECT_EQ(yoff, 5);
    EXPECT_EQ(opacity, 0.25f);
    EXPECT_STREQ(text, "untouched");
    ASSERT_EQ(argc, 4);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "a");
    EXPECT_STREQ(argv[2], "b");
    EXPECT_STREQ(argv[3], "-c");
    EXPECT_EQ(argv[4], nullptr);
}

// A process may be started with no arguments at all, not even a program
// name; the parser must not write past the end of that vector.
TEST(OptionParser, EmptyArgumentVectorIsLeftAlone) {
    int xoff = 0;
    unsigned int xoffGiven = 9;
    OptionEntry table[] = {
        {0, "xoff", OPTION_INT32, &xoff, &xoffGiven, 0},
        {0, nullptr, OPTION_END, nullptr, nullptr, 0},
    };
    char sentinel[] = "beyond";
    char* argv[] = {nullptr, sentinel};
    int argc = 0;
    optParseOptions3(&argc, argv, {0, 0, table}, sizeof(OptionSettings), 0);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_EQ(argv[1], sentinel);
    EXPECT_EQ(xoffGiven, 0u);
}

}  // namespace
