// worker.h: how a thread the library starts fails. A worker never ends the
// run itself: pm_error's exit (or a harness's unwinding handler) belongs to
// the main thread, and an exception that leaves a thread's function aborts
// the process. So a worker runs each piece of its work through worker_guard,
// keeps the failure it returns beside the work, and the main thread, when it
// next looks at that work, calls worker_report: the usual one line ("out of
// memory"), exit status 1 and the half-written output removed, as when the
// main thread fails itself. Internal: not part of the public interface.
#ifndef INLAYER_IMAGELIB_WORKER_H
#define INLAYER_IMAGELIB_WORKER_H

#include <new>
#include <string>
#include <thread>

#include "imagelib/pnm.h"

enum worker_failure {
    WORKER_OK = 0,
    WORKER_OUT_OF_MEMORY,  // std::bad_alloc
    WORKER_FAILED,         // any other exception
};

// Runs work() on the calling thread; returns what ended it. Never throws.
template <typename Work>
worker_failure worker_guard(Work&& work) noexcept {
    try {
        work();
        return WORKER_OK;
    } catch (const std::bad_alloc&) {
        return WORKER_OUT_OF_MEMORY;
    } catch (...) {
        return WORKER_FAILED;
    }
}

// A worker whose work can fail the way the main thread's does (a reader
// that runs ahead of it, meeting a damaged file first) defers its errors:
// while on for the calling thread, pm_error throws worker_deferred_error
// with the line it would have printed, in place of ending the run, and
// the main thread, once it reaches the point where the worker failed, ends
// the run with that line (pm_error("%s", ...)), as it would have itself.
struct worker_deferred_error {
    std::string message;
};
void worker_defer_errors(bool on);

// Every thread the library starts is registered while it may run, with a
// function that stops it where it is and waits for it (never ending the run
// itself). A run that fails stops them all before it closes a file or
// removes its temporary output (pm_error, pm_resetstate): a writer must not
// be inside write() on a descriptor being closed, nor a reader be running
// through a file being released. A stopped worker stays registered until
// its owner frees it, and then forgets it; its owner must then not wait for
// it again. Registering may throw std::bad_alloc; the caller's thread only.
void worker_register(void (*stop)(void* self), void* self);
void worker_forget(void* self);
void worker_stop_all();

// True unless the thread is the calling one, whose wait for itself would
// never end (a worker's own failure that was not deferred): a stop function
// joins a thread only when this says so.
bool worker_joinable_from_here(const std::thread& thread);

// On the main thread: nothing for WORKER_OK; otherwise ends the run through
// pm_error, "out of memory" or "what: internal error in a worker thread".
inline void worker_report(worker_failure failure, const char* what) {
    if (failure == WORKER_OUT_OF_MEMORY) pm_error("out of memory");
    if (failure != WORKER_OK) pm_error("%s: internal error in a worker thread", what);
}

#endif
