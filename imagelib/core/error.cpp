// error.cpp: the one way a run fails: the removal of any half-written output
// file, a message line, and exit status 1; and the same removal when a signal
// ends the run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message.h"
#include "worker.h"
#include "stream.h"

namespace {

// At most a few outputs are open at once. A fixed table, holding its own copy
// of each name, keeps the signal handler free of allocation and of any object
// the interrupted code may be changing.
constexpr int MAX_PENDING_OUTPUTS = 8;
constexpr std::size_t PENDING_NAME_MAX = 256;  // a file name and its terminator
struct PendingOutput {
    volatile sig_atomic_t active;
    int dirFd;
    char name[PENDING_NAME_MAX];
    pm_file* file;
};
PendingOutput pendingOutputs[MAX_PENDING_OUTPUTS];

pm_exithandler exitHandler = nullptr;
std::string programName = "inlayer";
// Set on a worker thread whose errors the main thread reports (worker.h).
thread_local bool deferErrors = false;

// Put in front of each message while set: which image of a stream it is about.
std::string messagePrefix;

extern "C" void removeOnSignal(int sig) {
    for (PendingOutput& slot : pendingOutputs)
        if (slot.active) ::unlinkat(slot.dirFd, slot.name, 0);
    // Ended by the same signal with its default action, so that whoever
    // waits for the process sees which signal ended it.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void installSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    sigset_t signals;
    cleanup_signals(&signals);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&signals, sig) != 1) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        // A signal ignored by our parent stays ignored, and a handler that
        // someone else put there (a sanitizer's, a test framework's) stays.
        if (::sigaction(sig, nullptr, &action) != 0 || action.sa_handler != SIG_DFL ||
            (action.sa_flags & SA_SIGINFO))
            continue;
        action.sa_handler = removeOnSignal;
        action.sa_flags = 0;
        // While one signal cleans up, the others wait.
        action.sa_mask = signals;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace

void cleanup_signals(sigset_t* signals) {
    sigemptyset(signals);
    // Every signal whose default action ends the process, except SIGKILL,
    // which cannot be caught.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,
                    SIGSYS})
        sigaddset(signals, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(signals, sig);
}

void cleanup_register(pm_file* file) {
    installSignalHandlers();
    if (file->tempName.size() >= PENDING_NAME_MAX) pm_error("the temporary name '%s' is too long", file->tempName.c_str());
    for (PendingOutput& slot : pendingOutputs)
        if (!slot.active) {
            slot.dirFd = file->dirFd;
            std::memcpy(slot.name, file->tempName.c_str(), file->tempName.size() + 1);
            slot.file = file;
            // The handler may read the slot as soon as it is active.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            slot.active = 1;
            return;
        }
    pm_error("too many output files open at once");
}

void cleanup_forget(pm_file* file) {
    for (PendingOutput& slot : pendingOutputs)
        if (slot.active && slot.file == file) {
            slot.active = 0;
            slot.file = nullptr;
        }
}

void cleanup_remove_all() {
    for (PendingOutput& slot : pendingOutputs)
        if (slot.active) {
            ::unlinkat(slot.dirFd, slot.name, 0);
            slot.active = 0;
            pm_file* file = slot.file;
            slot.file = nullptr;
            if (file->fd >= 0) ::close(file->fd);
            file->fd = -1;
        }
}

void pm_setprogname(const char* name) { programName = name; }

const char* pm_progname() { return programName.c_str(); }

void pm_setmessageprefix(const char* prefix) { messagePrefix = prefix ? prefix : ""; }

void pm_setexithandler(pm_exithandler handler) { exitHandler = handler; }

void worker_defer_errors(bool on) { deferErrors = on; }

bool pm_try(void (*work)(void* context), void* context) {
    const bool deferred = deferErrors;
    deferErrors = true;
    bool done = false;
    try {
        work(context);
        done = true;
    } catch (const worker_deferred_error&) {
    } catch (const std::bad_alloc&) {
    }
    deferErrors = deferred;
    return done;
}

void pm_errorv(const char* format, va_list args) {
    std::string message = message_format(format, args);
    // A worker that defers its errors leaves the output, the message and
    // the exit to the main thread (worker.h).
    if (deferErrors) throw worker_deferred_error{message};
    // The message quotes file names and arguments as given; a line break or
    // other control character among them must not split or garble the one
    // line.
    for (char& c : message)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    // Every thread the library started stops first: none may be inside a
    // write to an output whose descriptor is about to close, or reading a
    // file while the exit tears down what it uses.
    worker_stop_all();
    // The half-written output goes before anything else: writing the message
    // can itself end the process (SIGPIPE, when standard error is a pipe
    // that nobody reads any more).
    cleanup_remove_all();
    std::string line;
    line.reserve(programName.size() + messagePrefix.size() + message.size() + 3);
    line.append(programName).append(": ").append(messagePrefix).append(message).push_back('\n');
    // One write, so that the line is never interleaved with another process's.
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    if (exitHandler) exitHandler();
    std::exit(1);
}

void pm_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    pm_errorv(format, args);
}
