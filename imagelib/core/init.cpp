// init.cpp: pnm_init, the program name and the options every program
// shares, the limit on an image held whole among them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream.h"

namespace {

// pnm_init reads programInfo when it meets -help or -version, so pm_setprograminfo has to be
// called before it; a null pointer here prints as an empty usage or version.
const ProgramInfo* programInfo = nullptr;
bool plainForced = false;
std::size_t heldLimit = IMAGE_HELD_LIMIT_DEFAULT;
// Held as a pointer, not a copy: the text must stay alive for as long as image_checkheld may run.
const char* heldRaiseHint = nullptr;

// The smallest limit that may be set: a few rows of any image.
constexpr std::size_t HELD_LIMIT_MIN = std::size_t{1} << 20;

// Bytes in MiB, rounded up, so that a size just over the limit never reads
// as equal to it.
std::size_t mebibytes(std::size_t bytes) { return bytes / (1u << 20) + (bytes % (1u << 20) != 0); }

// Writes text to standard output and exits 0, or fails if it cannot.
[[noreturn]] void printAndExit(const std::string& text) {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        // write may take fewer bytes than asked, as on a pipe, so the loop carries on from the
        // first byte not yet written.
        ssize_t done = ::write(1, p, n);
        if (done < 0) pm_error("error writing standard output");
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    std::exit(0);
}

// "-name" or "--name".
bool isCommonOption(const char* arg, const char* name) {
    if (arg[0] != '-') return false;
    // The whole name has to match: "-help" and "--help" both leave "help", while "-he" and
    // "-plain=1" do not match and stay in argv.
    const char* rest = arg[1] == '-' ? arg + 2 : arg + 1;
    return std::strcmp(rest, name) == 0;
}

}  // namespace

void pm_setprograminfo(const ProgramInfo* info) { programInfo = info; }

void pm_printusage() { printAndExit(programInfo && programInfo->usage ? programInfo->usage : ""); }

bool pm_plainforced() { return plainForced; }

void image_setheldlimit(std::size_t bytes, const char* raiseHint) {
    heldLimit = bytes < HELD_LIMIT_MIN ? HELD_LIMIT_MIN : bytes;
    heldRaiseHint = raiseHint;
}

std::size_t image_heldlimit() { return heldLimit; }

void image_checkheld(const char* name, const char* what, long long cols, long long rows, std::size_t bytes,
                     bool fits) {
    // When fits is false, bytes is neither compared nor printed: the image counts as over the
    // limit whatever bytes holds.
    if (fits && bytes <= heldLimit) return;
    const std::string hint = heldRaiseHint ? std::string(" (") + heldRaiseHint + ")" : std::string();
    if (fits)
        pm_error("%s: the %s of %lld x %lld pixels would be held whole in %zu MiB, more than the limit of %zu MiB%s",
                 name, what, cols, rows, mebibytes(bytes), mebibytes(heldLimit), hint.c_str());
    pm_error("%s: the %s of %lld x %lld pixels would be held whole in more than the limit of %zu MiB%s", name, what,
             cols, rows, mebibytes(heldLimit), hint.c_str());
}

void held_check(const pm_file* file, const char* what, long long cols, long long rows, std::size_t bytes, bool fits) {
    image_checkheld(file->name.c_str(), what, cols, rows, bytes, fits);
}

// Puts the statics back to their starting values, so a program run again in the same process has
// to call pm_setprograminfo and image_setheldlimit anew.
void pm_resetstate() {
    stream_release_all();
    plainForced = false;
    heldLimit = IMAGE_HELD_LIMIT_DEFAULT;
    heldRaiseHint = nullptr;
    programInfo = nullptr;
    pm_setprogname("inlayer");
}

void pnm_init(int* argcP, char** argv) {
    if (*argcP > 0 && argv[0] && argv[0][0]) {
        const char* slash = std::strrchr(argv[0], '/');
        pm_setprogname(slash ? slash + 1 : argv[0]);
    }
    int kept = 1;
    bool optionsEnded = false;
    for (int i = 1; i < *argcP; ++i) {
        const char* arg = argv[i];
        // The "--" itself is kept in argv, so that an option parser running afterwards also sees
        // where the options end.
        if (!optionsEnded && std::strcmp(arg, "--") == 0) optionsEnded = true;
        if (!optionsEnded) {
            if (isCommonOption(arg, "help")) pm_printusage();
            if (isCommonOption(arg, "version")) {
                printAndExit(std::string(pm_progname()) + " " +
                             (programInfo && programInfo->version ? programInfo->version : "") + "\n");
            }
            if (isCommonOption(arg, "plain")) {
                plainForced = true;
                continue;
            }
        }
        // kept never exceeds i, so compacting in place overwrites no argument still to be read:
        // {"p", "-plain", "a"} becomes {"p", "a"} with a count of 2.
        argv[kept++] = argv[i];
    }
    // With a count of 0, kept is still 1 and argv[1] would lie past the terminating null, hence
    // the test.
    if (*argcP > 0) argv[kept] = nullptr;
    if (*argcP > 0) *argcP = kept;
}
