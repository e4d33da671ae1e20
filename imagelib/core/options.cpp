// options.cpp: the option parser.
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

// Finds the entry that name names: exactly, or else as a unique prefix.
// withValue: the argument attached a value ("-name=value").
const OptionEntry* findOption(const OptionSettings& settings, const std::string& name, const char* arg,
                              bool withValue) {
    for (const OptionEntry* e = settings.table; e->kind != OPTION_END; ++e) {
        if (settings.shortNamesAllowed && e->shortName && name.size() == 1 && name[0] == e->shortName)
            return e;
        if (e->longName && name == e->longName) return e;
    }
    // "-h" and "-?" are what the lost type; they get the usage, unless the
    // program has an option of that very name.
    if (!withValue && (name == "h" || name == "?")) pm_printusage();
    const OptionEntry* match = nullptr;
    std::string candidates;
    int count = 0;
    for (const OptionEntry* e = settings.table; e->kind != OPTION_END; ++e) {
        if (!e->longName || name.empty()) continue;
        if (std::strncmp(e->longName, name.c_str(), name.size()) == 0) {
            match = e;
            candidates += (count++ ? " or -" : "-");
            candidates += e->longName;
        }
    }
    if (count == 1) return match;
    if (count > 1) unknownName(std::string("Option '") + arg + "' is ambiguous: it could be " + candidates);
    unknownName(std::string("Unknown option '") + arg + "'");
}

void storeInt(const OptionEntry* e, const char* text) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    bool digits = *p != 0;
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9') digits = false;
    errno = 0;
    long long v = digits ? std::strtoll(text, nullptr, 10) : 0;
    if (!digits || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        pm_error("Invalid value for option '-%s': '%s' is not a whole number from %d to %d", e->longName, text,
                 INT_MIN, INT_MAX);
    *static_cast<int*>(e->value) = static_cast<int>(v);
}

void storeReal(const OptionEntry* e, const char* text) {
    char* end = nullptr;
    errno = 0;
    // Leading whitespace would be skipped by strtod; a value is only the number.
    double v = (*text && !std::strchr(" \t\n\v\f\r", *text)) ? std::strtod(text, &end) : 0;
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

void storeMeasure(const OptionEntry* e, const char* text) {
    OptionMeasure* measure = static_cast<OptionMeasure*>(e->value);
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '%') {
        int whole = 0;
        const OptionEntry asInt = {e->shortName, e->longName, OPTION_INT32, &whole, nullptr, 0};
        storeInt(&asInt, text);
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
    if (!valid || seen == 0 || p[1] != 0)
        pm_error("Invalid value for option '-%s': '%s' is not a whole number or a percentage (a number followed by "
                 "%%, such as 12.5%%)",
                 e->longName, text);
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
