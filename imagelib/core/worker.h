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

// On the main thread: nothing for WORKER_OK; otherwise ends the run through
// pm_error, "out of memory" or "what: internal error in a worker thread".
inline void worker_report(worker_failure failure, const char* what) {
    if (failure == WORKER_OUT_OF_MEMORY) pm_error("out of memory");
    if (failure != WORKER_OK) pm_error("%s: internal error in a worker thread", what);
}

#endif
