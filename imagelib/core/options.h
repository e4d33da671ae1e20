// options.h: the option parser. A program describes its options in a table;
// optParseOptions3 finds them anywhere in the argument vector, stores their
// values, and leaves the program name and the positional arguments in order.
//
// Syntax: "-name" or "--name"; a value follows as "-name=value" or as the
// next argument (taken even when it starts with "-"); a prefix of a name
// will do, looked up by the options' tiers (OptionEntry.tier); "--" ends the
// options; a lone "-" is a positional argument.
// "-h" and "-?" (or "--h", "--?") print the usage as -help does
// (pm_printusage), unless the table names an option "h" or "?".
// Errors (each ends the run through pm_error): an unknown or ambiguous name
// (the message ends by pointing to -help), a missing value, a value given to
// a flag, an integer that is not a whole decimal number within the signed
// 32-bit range, a real that is not a finite number or a percentage ("70%",
// read as 0.7 is) or is out of the single-precision range; a measure that is
// neither such an integer nor a percentage, or more pixels than an int holds.
#ifndef INLAYER_IMAGELIB_OPTIONS_H
#define INLAYER_IMAGELIB_OPTIONS_H

#include <cstddef>
#include <cstdint>

enum OptionKind : int {
    OPTION_END = 0,    // ends the table
    OPTION_FLAG = 1,   // no value
    OPTION_TEXT = 2,   // const char*, pointing into the argument vector
    OPTION_INT32 = 3,  // int
    OPTION_REAL = 7,   // float: a number, or a percentage ("70%" is 0.7)
    OPTION_MEASURE = 8,  // OptionMeasure: an integer as OPTION_INT32 takes it, or a percentage
};

// An OPTION_MEASURE value: a whole number of pixels, spelled as OPTION_INT32
// takes it, or a percentage: a decimal number with an optional sign, an
// optional fraction and '%' after it ("12.5%", "-2%"), of at most nine
// significant digits and nine decimals, held exactly as digits over
// 10^decimals so that what it comes to can be rounded exactly.
struct OptionMeasure {
    bool percent;
    int whole;              // !percent: the number
    std::int64_t digits;    // percent: the number times 10^decimals, sign included
    int decimals;           // percent: 0 to 9
};

struct OptionEntry {
    char shortName;        // one-letter name, or 0 for none
    const char* longName;
    int kind;              // an OptionKind
    void* value;           // where the value goes; nullptr for a flag
    unsigned int* given;   // set to 1 when given, 0 when not; may be nullptr
    // The option's abbreviation tier: 0 for the options a program first had,
    // one more for each later batch. A prefix that named exactly one option
    // before a batch was added keeps naming it, so that a command line that
    // once worked keeps its meaning: the parser looks for the prefix among
    // the options of tier 0, then of tiers 0 and 1, and so on; the first of
    // these sets that holds a match decides: an option's whole name, else
    // the one option the prefix fits, else the prefix is ambiguous. So a
    // later option's whole name cannot take a prefix from an older option
    // either: give a new option a name that no older one starts with.
    int tier;
};

struct OptionSettings {
    unsigned char shortNamesAllowed;   // nonzero: "-x" may name shortName x
    unsigned char stopAtPositional;    // nonzero: the first positional ends the options
    OptionEntry* table;
};

void optParseOptions3(int* argcP, char** argv, OptionSettings settings, std::size_t settingsSize,
                      unsigned int flags);

// The option that name ("xoff", "o", without dashes) names in table, by the
// rules above, or nullptr when it names none or is ambiguous; *countP (may be
// nullptr) gets how many options it could be: 0, 1 or more.
const OptionEntry* optFindOption(const OptionEntry* table, const char* name, int* countP);

#endif
