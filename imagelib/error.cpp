// error.cpp: the one way a run fails: a message line, the removal of any
// half-written output file, and exit status 1.
#include <initializer_list>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream.h"

namespace {

// At most a few outputs are open at once; a fixed table keeps the signal
// handler free of allocation.
constexpr int MAX_PENDING_OUTPUTS = 8;
pm_file* pendingOutputs[MAX_PENDING_OUTPUTS];

pm_exithandler exitHandler = nullptr;
std::string programName = "inlayer";
// Put in front of each message while set: which image of a stream it is about.
std::string messagePrefix;

extern "C" void removeOnSignal(int sig) {
    for (pm_file* file : pendingOutputs)
        if (file) ::unlink(file->tempPath.c_str());
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void installSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            continue;  // a signal ignored by our parent stays ignored
        action.sa_handler = removeOnSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace

void cleanup_register(pm_file* file) {
    installSignalHandlers();
    for (pm_file*& slot : pendingOutputs)
        if (!slot) {
            slot = file;
            return;
        }
    pm_error("too many output files open at once");
}

void cleanup_forget(pm_file* file) {
    for (pm_file*& slot : pendingOutputs)
        if (slot == file) slot = nullptr;
}

void cleanup_remove_all() {
    for (pm_file*& slot : pendingOutputs)
        if (slot) {
            ::unlink(slot->tempPath.c_str());
            if (slot->fd >= 0) ::close(slot->fd);
            slot->fd = -1;
            slot = nullptr;
        }
}

void pm_setprogname(const char* name) { programName = name; }

const char* pm_progname() { return programName.c_str(); }

void pm_setmessageprefix(const char* prefix) { messagePrefix = prefix ? prefix : ""; }

void pm_setexithandler(pm_exithandler handler) { exitHandler = handler; }

void pm_error(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The message quotes file names and arguments as given; a line break or
    // other control character among them must not split or garble the one
    // line.
    for (char* p = message; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = '?';
    std::string line = programName + ": " + messagePrefix + message + "\n";
    // One write, so that the line is never interleaved with another process's.
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    cleanup_remove_all();
    if (exitHandler) exitHandler();
    std::exit(1);
}
