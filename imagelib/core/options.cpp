// options.cpp: the option parser.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "imagelib/pnm.h"

namespace {

// Every message about a name the table does not know ends with this hint, so
// that a user who guessed a name learns where the names are listed.
[[noreturn]] void unknownName(const std::string& message) {
    pm_error("%s (%s -help lists the options)", message.c_str(), pm_progname());
}

// The options whose long names start with name, among those of tier at
// most tier; the last one found in *matchP, their names in *candidates
// ("-alpha or -align").
int prefixMatches(const OptionEntry* table, const std::string& name, int tier, const OptionEntry** matchP,
                  std::string* candidates) {
    int count = 0;
    for (const OptionEntry* e = table; e->kind != OPTION_END; ++e) {
        if (!e->longName || e->tier > tier || std::strncmp(e->longName, name.c_str(), name.size()) != 0) continue;
        *matchP = e;
        if (candidates) {
            *candidates += (count ? " or -" : "-");
            *candidates += e->longName;
        }
        ++count;
    }
    return count;
}

// The entry a long name names, by the tiers (options.h): among the options
// of tier 0, then of tiers 0 and 1, and so on, the first set in which the
// name is an option's whole name or a prefix of any decides. An option's
// whole name wins over prefixes in the same set, but not over a prefix that
// named an older option: a later "op" option would not take "-op" from
// -opacity. nullptr with *countP 0 (none) or more than 1 (ambiguous, the
// candidates in *candidates).
const OptionEntry* findLong(const OptionEntry* table, const std::string& name, int* countP, std::string* candidates) {
    *countP = 0;
    if (name.empty()) return nullptr;
    int highest = 0;
    for (const OptionEntry* e = table; e->kind != OPTION_END; ++e) highest = std::max(highest, e->tier);
    for (int tier = 0; tier <= highest; ++tier) {
        for (const OptionEntry* e = table; e->kind != OPTION_END; ++e) {
            if (e->tier <= tier && e->longName && name == e->longName) {
                *countP = 1;
                return e;
            }
        }
        const OptionEntry* match = nullptr;
        if (candidates) candidates->clear();
        const int count = prefixMatches(table, name, tier, &match, candidates);
        if (count == 0) continue;
        *countP = count;
        return count == 1 ? match : nullptr;
    }
    return nullptr;
}

const OptionEntry* findOption(const OptionSettings& settings, const std::string& name, const char* arg,
                              bool withValue) {
    bool named = false;  // an option's whole name
    for (const OptionEntry* e = settings.table; e->kind != OPTION_END; ++e) {
        if (settings.shortNamesAllowed && e->shortName && name.size() == 1 && name[0] == e->shortName)
            return e;
        if (e->longName && name == e->longName) named = true;
    }
    // "-h" and "-?" are what the lost type; they get the usage, unless the
    // program has an option of that very name.
    if (!withValue && !named && (name == "h" || name == "?")) pm_printusage();
    int count = 0;
    std::string candidates;
    const OptionEntry* match = findLong(settings.table, name, &count, &candidates);
    if (match) return match;
    if (count > 1) unknownName(std::string("Option '") + arg + "' is ambiguous: it could be " + candidates);
    unknownName(std::string("Unknown option '") + arg + "'");
}

enum WholeNumber { WHOLE_OK, WHOLE_MALFORMED, WHOLE_OUT_OF_RANGE };

// text as a whole decimal number with an optional sign, within the signed
// 32-bit range.
WholeNumber parseWhole(const char* text, int* valueP) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    bool digits = *p != 0;
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9') digits = false;
    if (!digits) return WHOLE_MALFORMED;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return WHOLE_OUT_OF_RANGE;
    *valueP = static_cast<int>(v);
    return WHOLE_OK;
}

void storeInt(const OptionEntry* e, const char* text) {
    if (parseWhole(text, static_cast<int*>(e->value)) != WHOLE_OK)
        pm_error("Invalid value for option '-%s': '%s' is not a whole number from %d to %d", e->longName, text,
                 INT_MIN, INT_MAX);
}

// A percentage for a real: a decimal number with an optional sign and
// fraction, then '%'. Its hundredths are read as the number with "e-2" put
// in place of the '%', so that "70%" is exactly the number "0.7" is.
bool percentAsNumber(const OptionEntry* e, const char* text, std::string* numberP) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '%') return false;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0, points = 0;
    for (; *p != '%'; ++p) {
        if (*p == '.') ++points;
        else if (*p >= '0' && *p <= '9') ++digits;
        else break;
    }
    if (p != text + length - 1 || digits == 0 || points > 1)
        pm_error("Invalid value for option '-%s': '%s' is not a percentage (a number followed by %%, such as 70%%)",
                 e->longName, text);
    *numberP = std::string(text, length - 1) + "e-2";
    return true;
}

void storeReal(const OptionEntry* e, const char* text) {
    char* end = nullptr;
    errno = 0;
    std::string percent;
    const char* number = percentAsNumber(e, text, &percent) ? percent.c_str() : text;
    // Leading whitespace would be skipped by strtod; a value is only the number.
    double v = (*number && !std::strchr(" \t\n\v\f\r", *number)) ? std::strtod(number, &end) : 0;
    // An infinity with ERANGE is a finite number too large for a double; one
    // without is spelled "inf" or "infinity".
    if (!end || *end || std::isnan(v) || (std::isinf(v) && errno != ERANGE))
        pm_error("Invalid value for option '-%s': '%s' is not a finite number", e->longName, text);
    // Checked before the conversion, which is undefined for a value that
    // single precision cannot hold.
    if (!(std::fabs(v) <= FLT_MAX))
        pm_error("Invalid value for option '-%s': '%s' is out of range for a single-precision number", e->longName,
                 text);
    *static_cast<float*>(e->value) = static_cast<float>(v);
}

// The most significant digits and decimals a percentage may have: its
// digits then fit 30 bits, and times a length of at most 2^31 stay far
// inside 64 bits.
constexpr std::int64_t MEASURE_DIGITS_LIMIT = 999999999;
constexpr int MEASURE_DECIMALS_LIMIT = 9;

[[noreturn]] void malformedMeasure(const OptionEntry* e, const char* text) {
    pm_error("Invalid value for option '-%s': '%s' is not a whole number of pixels or a percentage (a number "
             "followed by %%, such as 12.5%%)",
             e->longName, text);
}

void storeMeasure(const OptionEntry* e, const char* text) {
    OptionMeasure* measure = static_cast<OptionMeasure*>(e->value);
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '%') {
        // A measure is a length: its messages speak of pixels, and leave the
        // bounds of what the program accepts to the program's own checks.
        int whole = 0;
        switch (parseWhole(text, &whole)) {
        case WHOLE_OK: break;
        case WHOLE_MALFORMED: malformedMeasure(e, text);
        case WHOLE_OUT_OF_RANGE:
            pm_error("Invalid value for option '-%s': '%s' is more pixels than %d", e->longName, text, INT_MAX);
        }
        *measure = {false, whole, 0, 0};
        return;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::int64_t digits = 0;
    int decimals = 0, seen = 0;
    bool point = false, valid = true;
    for (; *p != '%'; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9') {
            valid = false;
            break;
        }
        ++seen;
        if (point) ++decimals;
        digits = digits * 10 + (*p - '0');
        if (digits > MEASURE_DIGITS_LIMIT || decimals > MEASURE_DECIMALS_LIMIT) {
            // Trailing zeros of a fraction add nothing.
            if (point && *p == '0') {
                digits /= 10;
                --decimals;
                continue;
            }
            pm_error("Invalid value for option '-%s': '%s' has more than nine significant digits or nine decimals",
                     e->longName, text);
        }
    }
    if (!valid || seen == 0 || p[1] != 0) malformedMeasure(e, text);
    *measure = {true, 0, negative ? -digits : digits, decimals};
}

}  // namespace

void optParseOptions3(int* argcP, char** argv, OptionSettings settings, std::size_t settingsSize,
                      unsigned int flags) {
    (void)settingsSize;
    (void)flags;
    for (OptionEntry* e = settings.table; e->kind != OPTION_END; ++e)
        if (e->given) *e->given = 0;
    int argc = *argcP;
    // An empty argument vector (argc 0) has no slot after the program name to
    // end with a null pointer.
    if (argc < 1) return;
    int kept = 1;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (optionsEnded || arg[0] != '-' || arg[1] == 0) {
            argv[kept++] = arg;
            if (settings.stopAtPositional) optionsEnded = true;
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        const char* body = arg[1] == '-' ? arg + 2 : arg + 1;
        const char* equals = std::strchr(body, '=');
        std::string name = equals ? std::string(body, equals) : std::string(body);
        std::string shown = equals ? std::string(static_cast<const char*>(arg), equals) : std::string(arg);
        const OptionEntry* e = findOption(settings, name, shown.c_str(), equals != nullptr);
        if (e->kind == OPTION_FLAG) {
            if (equals) pm_error("Option '-%s' takes no value", e->longName);
            if (e->given) *e->given = 1;
            continue;
        }
        const char* value = equals ? equals + 1 : nullptr;
        if (!value) {
            if (i + 1 >= argc) pm_error("Option '-%s' needs a value", e->longName);
            value = argv[++i];
        }
        switch (e->kind) {
        case OPTION_TEXT: *static_cast<const char**>(e->value) = value; break;
        case OPTION_INT32: storeInt(e, value); break;
        case OPTION_REAL: storeReal(e, value); break;
        case OPTION_MEASURE: storeMeasure(e, value); break;
        default: pm_error("Option '-%s' has an unknown kind %d in the option table", e->longName, e->kind);
        }
        if (e->given) *e->given = 1;
    }
    argv[kept] = nullptr;
    *argcP = kept;
}

const OptionEntry* optFindOption(const OptionEntry* table, const char* name, int* countP) {
    int count = 0;
    const OptionEntry* match = findLong(table, name, &count, nullptr);
    if (countP) *countP = count;
    return match;
}
