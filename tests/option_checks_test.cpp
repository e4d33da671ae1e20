// option_checks_test.cpp: the checks on the placement and opacity options,
// their messages, and which one wins when several apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// Runs the built tool on command lines whose options conflict, are malformed or are just valid,
// and compares exit status and error text with what is expected. The refusal texts shared by the
// tables are these strings, and they are compared whole, so a changed double space or full stop
// fails a test. They leave out the leading program name and the closing newline, which each test
// adds when it compares.
const std::string BOTH_X = "You can't specify both xoff and align options";
const std::string BOTH_Y = "You can't specify both yoff and valign options";
const std::string MARGIN_ALONE = "You can't specify margin without an align or valign option";
const std::string NEGATIVE = "The opacity may not be negative.";
// Also the opening of a longer message: the cases for 2, 70 and 100 append a hint on percentages
// to it, while 101, 2.5 and 150% expect it alone.
const std::string ABOVE_ONE =
    "The opacity may not be greater than 1.  1 means totally opaque and 0 means totally transparent.";

// The keyword goes in unchanged, neither trimmed nor put in upper case, so "LEFT " must come back
// with its trailing space and an empty keyword as a bare pair of quotes.
std::string badAlign(const std::string& keyword) {
    return "Invalid value for align option: '" + keyword + "'.  Only LEFT, RIGHT, and CENTER are valid.";
}

// One case passes "%s%n" here: the tool has to print a keyword as data, never use it as a format.
std::string badValign(const std::string& keyword) {
    return "Invalid value for valign option: '" + keyword + "'.  Only TOP, BOTTOM, and MIDDLE are valid.";
}

// A 1x1 overlay on a 1x1 underlying image: every placement is valid.
struct Files {
    std::string over, under;
};

// The two files are made on the first call and shared by every later one. That works because the
// runs only read them; a test that named one as its output would change the input of the others.
const Files& files() {
    static Files f = [] {
        Files x;
        std::string dir = makeTempDir();
        x.over = dir + "/over.pgm";
        x.under = dir + "/under.pgm";
        // The sample values do not matter to these tests, which look at status and messages, not
        // at the resulting pixels.
        writeFile(x.over, encodeImage(2, 1, 1, 9, {7}));
        writeFile(x.under, encodeImage(2, 1, 1, 9, {3}));
        return x;
    }();
    return f;
}

// Labels a failed expectation with its command line. Nothing is quoted, so an empty argument shows
// only as an extra space.
std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += " " + a;
    return s;
}

// In the first test the options stand alone and the loop adds the files; in the last one they hold
// the positional arguments too and are run as they are.
struct Refused {
    std::vector<std::string> options;
    std::string message;  // after "inlayer: "
};

// Each case runs with valid overlay and underlying files, so only the
// options can fail.
TEST(OptionChecks, RefusedWithTheFirstFailingCheck) {
    // Together the cases fix one order of checks: xoff with align, yoff with valign, the align
    // keyword, the valign keyword, the margin, then the opacity. For example, an opacity of 2 with
    // a margin of 1 reports the margin; adding -align LEFT satisfies that check, and only then is
    // the opacity reported.
    const Refused cases[] = {
        {{"-xoff", "1", "-align", "LEFT"}, BOTH_X},
        {{"-align", "RIGHT", "-xoff", "0"}, BOTH_X},
        {{"-yoff", "1", "-valign", "TOP"}, BOTH_Y},
        {{"-valign", "BOTTOM", "-yoff", "-3"}, BOTH_Y},
        // Both conflicts: the horizontal one first.
        {{"-yoff", "1", "-valign", "TOP", "-xoff", "1", "-align", "LEFT"}, BOTH_X},
        // A conflict comes before a bad keyword, on either axis.
        {{"-xoff", "1", "-align", "BAD"}, BOTH_X},
        {{"-yoff", "1", "-valign", "BAD"}, BOTH_Y},
        {{"-align", "BAD", "-yoff", "1", "-valign", "TOP"}, BOTH_Y},
        // Bad keywords: each message quotes the keyword as given.
        {{"-align", "TOP"}, badAlign("TOP")},
        {{"-align", "cEnTrE"}, badAlign("cEnTrE")},
        {{"-align", ""}, badAlign("")},
        {{"-align", "LEFT "}, badAlign("LEFT ")},
        {{"-valign", "LEFT"}, badValign("LEFT")},
        {{"-valign", "Mid"}, badValign("Mid")},
        {{"-valign", "%s%n"}, badValign("%s%n")},
        // Both bad: only the align message.
        {{"-valign", "V", "-align", "H"}, badAlign("H")},
        // Keyword checks come before the opacity check.
        {{"-opacity", "2", "-valign", "V"}, badValign("V")},
        {{"-opacity", "-1", "-align", "H"}, badAlign("H")},
        // A margin needs a keyword to count from; offsets are not one.
        {{"-margin", "5"}, MARGIN_ALONE},
        {{"-margin", "0"}, MARGIN_ALONE},
        {{"-margin", "-3", "-xoff", "1"}, MARGIN_ALONE},
        {{"-xoff", "1", "-yoff", "2", "-margin", "1", "-tile"}, MARGIN_ALONE},
        {{"-marg=2147483647", "-tile"}, MARGIN_ALONE},
        // The placement checks before it, the opacity check after it.
        {{"-margin", "1", "-align", "BAD"}, badAlign("BAD")},
        {{"-margin", "1", "-valign", "TOP", "-yoff", "1"}, BOTH_Y},
        {{"-opacity", "2", "-margin", "1"}, MARGIN_ALONE},
        {{"-opacity", "2", "-margin", "1", "-align", "LEFT"}, ABOVE_ONE + "  Give 0 to 1, or 0% to 100%: 2% is 0.02."},
        // Opacity bounds.
        {{"-opacity", "-0.01"}, NEGATIVE},
        {{"-opacity", "-1e-30"}, NEGATIVE},
        {{"-opacity", "1.01"}, ABOVE_ONE},
        {{"-opacity", "1.000001"}, ABOVE_ONE},
        {{"-opacity", "3e38"}, ABOVE_ONE},
        // A whole number that was meant as a percentage: the message says how
        // to write one; other numbers above 1 get the message alone.
        {{"-opacity", "70"}, ABOVE_ONE + "  Give 0 to 1, or 0% to 100%: 70% is 0.7."},
        {{"-opacity", "100"}, ABOVE_ONE + "  Give 0 to 1, or 0% to 100%: 100% is 1."},
        {{"-opacity", "101"}, ABOVE_ONE},
        {{"-opacity", "2.5"}, ABOVE_ONE},
        {{"-opacity", "150%"}, ABOVE_ONE},
        {{"-opacity", "-5%"}, NEGATIVE},
        {{"-opacity", "7x%"}, "Invalid value for option '-opacity': '7x%' is not a percentage (a number followed by %, "
                              "such as 70%)"},
        {{"-opacity", "1e1%"}, "Invalid value for option '-opacity': '1e1%' is not a percentage (a number followed by "
                               "%, such as 70%)"},
        {{"-opacity", "%"}, "Invalid value for option '-opacity': '%' is not a percentage (a number followed by %, "
                            "such as 70%)"},
    };
    for (const Refused& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(files().over);
        args.push_back(files().under);
        ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 1) << describe(c.options);
        EXPECT_EQ(r.err, "inlayer: " + c.message + "\n") << describe(c.options);
        // No output file is named, so an image written before the refusal would show up here.
        EXPECT_EQ(r.out, "") << describe(c.options);
    }
}

TEST(OptionChecks, AcceptedCombinations) {
    // These sit at the edges of the checks. An opacity of -0 equals 0 and is not negative, an
    // offset may join a keyword of the other axis, one keyword on either axis is enough for a
    // margin, and keywords match in any letter case.
    const std::vector<std::string> cases[] = {
        {"-opacity", "0"},
        {"-opacity", "1"},
        {"-opacity", "-0"},
        {"-opacity", "0.0"},
        {"-opacity", "1.0"},
        {"-xoff", "0", "-valign", "MIDDLE"},
        {"-yoff", "0", "-align", "RIGHT"},
        {"-xoff", "-5", "-yoff", "-5"},
        {"-align", "center"},
        {"-align", "Center"},
        {"-align", "CENTER"},
        {"-align", "cEnTeR"},
        {"-align", "left", "-valign", "bottom"},
        {"-align", "Right", "-valign", "Top"},
        {"-valign", "middle"},
        {"-invert"},
        {"-invert", "-opacity", "0.5"},
        {"-margin", "5", "-align", "LEFT"},
        {"-margin", "-5", "-valign", "BOTTOM"},
        {"-margin", "2147483647", "-align", "RIGHT", "-valign", "BOTTOM"},
        {"-margin", "-2147483648", "-valign", "TOP"},
        {"-margin", "3", "-align", "CENTER"},
        {"-margin", "3", "-xoff", "2", "-valign", "MIDDLE"},
        {"-tile"},
        {"--tile", "-xoff", "-2147483648"},
        {"-ti", "-m", "1", "-ali=RIGHT"},
    };
    for (const std::vector<std::string>& options : cases) {
        std::vector<std::string> args = options;
        args.push_back(files().over);
        args.push_back(files().under);
        ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 0) << describe(options) << "\n" << r.err;
        // An empty error text also rules out a warning on a run that succeeds.
        EXPECT_EQ(r.err, "") << describe(options);
    }
}

// Option names may be shortened, as in -ali, but keywords may not: "C" and "CENT" are refused
// although they begin CENTER, and so is the longer "CENTERED".
TEST(OptionChecks, CenterMisspelledIsRefusedQuotingTheKeyword) {
    for (const char* keyword : {"CENT", "CENTRE", "centre", "CENTERED", "C"}) {
        ToolResult r = runTool({"-align", keyword, files().over, files().under});
        EXPECT_EQ(r.status, 1) << keyword;
        EXPECT_EQ(r.err, "inlayer: " + badAlign(keyword) + "\n") << keyword;
    }
}

// Options are checked before the positional arguments are looked at and
// before any file is opened.
TEST(OptionChecks, OptionErrorsComeBeforeArgumentAndFileErrors) {
    // The directory is new, so the file cannot exist, and a tool that opened files first would
    // report that instead.
    const std::string missing = makeTempDir() + "/missing.pgm";
    // The positional arguments are wrong in each case: none, too few, too many or a missing file.
    // Errors in parsing, such as "abc" for an offset or a margin one above the largest 32-bit
    // integer, have to win over them just as the later checks do.
    const Refused cases[] = {
        {{"-opacity", "1.01"}, ABOVE_ONE},
        {{"-opacity", "-0.01", "a", "b", "c", "d"}, NEGATIVE},
        {{"-align", "CENT", missing}, badAlign("CENT")},
        {{"-xoff", "1", "-align", "LEFT", missing, missing, missing}, BOTH_X},
        {{"-xoff", "abc"}, "Invalid value for option '-xoff': 'abc' is not a whole number from -2147483648 to "
                           "2147483647"},
        {{"-margin", "7", missing}, MARGIN_ALONE},
        {{"-margin", "2147483648", "-align", "LEFT"},
         "Invalid value for option '-margin': '2147483648' is more pixels than 2147483647"},
        {{"-tile=1", "-align", "LEFT"}, "Option '-tile' takes no value"},
        {{"-nosuch", "a", "b", "c", "d"}, "Unknown option '-nosuch' (inlayer -help lists the options)"},
    };
    for (const Refused& c : cases) {
        ToolResult r = runTool(c.options);
        EXPECT_EQ(r.status, 1) << describe(c.options);
        EXPECT_EQ(r.err, "inlayer: " + c.message + "\n") << describe(c.options);
    }
}

}  // namespace
