// png_readahead.cpp: the image data inflated on a thread of its own (see
// png_readahead.h).
#include "png_readahead.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "imagelib/core/worker.h"
#include "png_unfilter.h"

namespace {

// The ring's bytes, at least: enough for the thread to run a few hundred
// kilobytes of compressed data ahead, so that neither side waits on the
// other at every row; and at least this many slots, whatever the width.
constexpr std::size_t RING_BYTES = 1u << 20;
constexpr std::size_t RING_SLOTS_MIN = 4;

}  // namespace

struct PngReadAhead {
    PngIdat* idat = nullptr;
    PngSource* src = nullptr;
    std::size_t scanlineBytes = 0;
    int rows = 0;
    std::size_t slotBytes = 0;        // a scanline and the unfilter's slack
    std::size_t slots = 0;
    std::vector<unsigned char> ring;  // slots of slotBytes each
    std::mutex mutex;
    // Each side sleeps on its own condition and is woken only when it
    // sleeps: the thread when half the ring is free again, the caller when
    // its scanline is filled or the thread has failed. A wake per scanline
    // cost more than a tenth of the time of a large image.
    std::condition_variable slotsFree;
    std::condition_variable scanlineFilled;
    bool threadWaits = false;
    bool callerWaits = false;
    int read = 0;         // scanlines the thread has filled (the last only once the data is finished)
    int taken = 0;        // scanlines handed to the caller
    bool held = false;    // the caller still uses the last one handed over
    bool stopping = false;
    // The thread's failure, at scanline failedAt.
    worker_failure failure = WORKER_OK;
    std::string message;  // pm_error's line, when it was pm_error
    int failedAt = -1;
    std::thread thread;
};

namespace {

unsigned char* slotOf(PngReadAhead* a, int scanline) {
    return a->ring.data() + static_cast<std::size_t>(scanline) % a->slots * a->slotBytes;
}

// Slots in use: those filled and not handed over, and the one the caller
// holds; i is the next scanline to fill.
std::size_t slotsInUse(const PngReadAhead* a, int i) {
    return static_cast<std::size_t>(i - a->taken) + (a->held ? 1 : 0);
}

// Waits for a free slot for scanline i; when the ring is full, until half
// of it is free. False once told to stop.
bool waitForSlot(PngReadAhead* a, int i) {
    std::unique_lock<std::mutex> lock(a->mutex);
    if (a->stopping) return false;
    if (slotsInUse(a, i) < a->slots) return true;
    a->threadWaits = true;
    a->slotsFree.wait(lock, [&] { return a->stopping || slotsInUse(a, i) <= a->slots / 2; });
    a->threadWaits = false;
    return !a->stopping;
}

void readAll(PngReadAhead* a) {
    worker_defer_errors(true);
    a->src->place = PNG_IN_ROW;
    int i = 0;
    worker_failure failure = WORKER_OK;
    std::string message;
    for (; i < a->rows; ++i) {
        if (!waitForSlot(a, i)) return;
        try {
            a->src->row = i;
            pngidat_read(a->idat, slotOf(a, i), a->scanlineBytes);
            // The image data ends with the last row, as on the caller's
            // thread: a fault there belongs to the last row.
            if (i + 1 == a->rows) pngidat_finish(a->idat);
        } catch (const worker_deferred_error& error) {
            failure = WORKER_FAILED;
            message = error.message;
        } catch (const std::bad_alloc&) {
            failure = WORKER_OUT_OF_MEMORY;
        } catch (...) {
            failure = WORKER_FAILED;
        }
        std::lock_guard<std::mutex> lock(a->mutex);
        if (failure != WORKER_OK) {
            a->failure = failure;
            a->message = message;
            a->failedAt = i;
        } else {
            a->read = i + 1;
        }
        if (a->callerWaits) a->scanlineFilled.notify_one();
        if (failure != WORKER_OK) return;
    }
}

// Stops the thread where it is, once the scanline it reads is read, and
// waits for it (worker.h).
void stopReading(void* self) {
    PngReadAhead* a = static_cast<PngReadAhead*>(self);
    {
        std::lock_guard<std::mutex> lock(a->mutex);
        a->stopping = true;
    }
    a->slotsFree.notify_one();
    if (worker_joinable_from_here(a->thread)) a->thread.join();
}

// Ends the run with the thread's failure, as the caller's thread would have
// failed: pm_error's own line, or worker_report's.
[[noreturn]] void reportFailure(worker_failure failure, const std::string& message, const char* name) {
    if (!message.empty()) pm_error("%s", message.c_str());
    worker_report(failure, name);
    pm_error("%s: internal error in a worker thread", name);  // not reached: a failure was kept
}

}  // namespace

PngReadAhead* pngreadahead_start(PngIdat* idat, PngSource* src, std::size_t scanlineBytes, int rows) {
    std::unique_ptr<PngReadAhead> a(new PngReadAhead);
    a->idat = idat;
    a->src = src;
    a->scanlineBytes = scanlineBytes;
    a->rows = rows;
    // The unfilter's whole-pixel loads run a few bytes past a scanline's
    // end: into slack of the slot's own, never into the next slot, which the
    // thread may be filling.
    a->slotBytes = scanlineBytes + PNG_UNFILTER_SLACK;
    a->slots = RING_BYTES / a->slotBytes;
    if (a->slots < RING_SLOTS_MIN) a->slots = RING_SLOTS_MIN;
    if (a->slots > static_cast<std::size_t>(rows)) a->slots = static_cast<std::size_t>(rows);
    a->ring.resize(a->slots * a->slotBytes);
    // Registered before it starts, so that a failing run always finds it.
    worker_register(stopReading, a.get());
    try {
        a->thread = std::thread(readAll, a.get());
    } catch (const std::system_error&) {
        worker_forget(a.get());
        return nullptr;
    }
    return a.release();
}

const unsigned char* pngreadahead_next(PngReadAhead* a) {
    std::unique_lock<std::mutex> lock(a->mutex);
    const int i = a->taken;
    // The slot handed over last is free again.
    a->held = false;
    if (a->threadWaits && slotsInUse(a, a->read) <= a->slots / 2) a->slotsFree.notify_one();
    if (a->read <= i && a->failedAt != i) {
        a->callerWaits = true;
        a->scanlineFilled.wait(lock, [&] { return a->read > i || a->failedAt == i; });
        a->callerWaits = false;
    }
    if (a->read <= i) {
        const worker_failure failure = a->failure;
        const std::string message = a->message;
        lock.unlock();
        // The thread has stopped at its failure: it ends before the run.
        if (a->thread.joinable()) a->thread.join();
        reportFailure(failure, message, a->src->file->name.c_str());
    }
    ++a->taken;
    a->held = true;
    return slotOf(a, i);
}

void pngreadahead_end(PngReadAhead* a) {
    stopReading(a);
    // The thread has ended: what it left is final.
    const worker_failure failure = a->failure;
    const std::string message = a->message;
    const std::string name = a->src->file->name;
    pngreadahead_free(a);
    if (failure != WORKER_OK) reportFailure(failure, message, name.c_str());
}

void pngreadahead_free(PngReadAhead* a) {
    if (!a) return;
    stopReading(a);
    worker_forget(a);
    a->src->row = -1;
    delete a;
}
