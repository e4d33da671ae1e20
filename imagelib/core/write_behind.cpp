// write_behind.cpp: an output's full buffers written by a thread of its own,
// so that the program goes on filling the next buffer while the kernel
// copies the last one: on a large image the writes are a third of the run.
//
// One buffer is in the thread's hands at a time, and buffers are written in
// the order they were handed over, so the output is the same bytes in the
// same order as writing them in place gives. A write error is kept and
// reported, as the same message, by the next call on the main thread. A
// signal raised by a write (SIGPIPE, SIGXFSZ) ends the process from this
// thread as it would from the main one, through the same handler; any other
// failure of the thread is kept and reported like a write error (worker.h).

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "stream.h"
#include "worker.h"

struct write_behind {
    std::mutex lock;
    std::condition_variable changed;
    const unsigned char* pending = nullptr;  // the buffer being written, or null
    std::size_t pendingBytes = 0;
    bool stop = false;  // the thread ends at once, whatever it still holds
    int error = 0;  // errno of the write that failed; nothing more is written
    worker_failure failure = WORKER_OK;  // the thread failed otherwise; nothing more is written
    std::unique_ptr<unsigned char[]> spare;
    std::thread thread;
};

namespace {

void writerLoop(write_behind* w, int fd) {
    std::unique_lock<std::mutex> held(w->lock);
    for (;;) {
        w->changed.wait(held, [w] { return w->pending || w->stop; });
        // Told to stop: the run is failing, or everything was written
        // before. A buffer left unwritten is a failure, should anything
        // still wait for it.
        if (w->stop) {
            if (w->pending) {
                w->pending = nullptr;
                w->failure = WORKER_FAILED;
                w->changed.notify_all();
            }
            return;
        }
        const unsigned char* data = w->pending;
        const std::size_t n = w->pendingBytes;
        const bool failed = w->error != 0 || w->failure != WORKER_OK;
        held.unlock();
        int error = 0;
        const worker_failure failure =
            failed ? WORKER_OK : worker_guard([&] { error = stream_writeall(fd, data, n); });
        held.lock();
        if (error != 0) w->error = error;
        if (failure != WORKER_OK) w->failure = failure;
        w->pending = nullptr;
        w->changed.notify_all();
    }
}

// Waits until the thread holds no buffer; then reports a failed write.
void waitIdle(pm_file* file) {
    write_behind* w = file->behind.get();
    std::unique_lock<std::mutex> held(w->lock);
    w->changed.wait(held, [w] { return !w->pending || w->stop; });
    // A stopped thread writes nothing more.
    if (w->stop && w->failure == WORKER_OK) w->failure = WORKER_FAILED;
    if (w->failure != WORKER_OK) {
        const worker_failure failure = w->failure;
        held.unlock();
        worker_report(failure, file->name.c_str());
    }
    if (w->error != 0) {
        const int error = w->error;
        held.unlock();
        pm_error("error writing %s: %s", file->name.c_str(), std::strerror(error));
    }
}

// Stops the thread once the write it is in, if any, returns, and waits for
// it (worker.h).
void stopWriter(void* self) {
    write_behind* w = static_cast<write_behind*>(self);
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->stop = true;
    }
    w->changed.notify_all();
    if (worker_joinable_from_here(w->thread)) w->thread.join();
}

}  // namespace

void write_behind_deleter::operator()(write_behind* w) const {
    stopWriter(w);
    worker_forget(w);
    delete w;
}

void stream_handoff(pm_file* file) {
    if (file->pos == 0) return;
    if (!file->behind && !file->writeInPlace) {
        std::unique_ptr<write_behind, write_behind_deleter> w(new write_behind);
        w->spare.reset(new unsigned char[STREAM_BUFFER_SIZE]);
        // Registered before it starts, so that a failing run always finds it.
        worker_register(stopWriter, w.get());
        try {
            w->thread = std::thread(writerLoop, w.get(), file->fd);
            file->behind = std::move(w);
        } catch (const std::system_error&) {
            // No thread to be had (a limit on processes, say): the writes
            // are made here, as they would be without one.
            file->writeInPlace = true;
        }
    }
    if (!file->behind) {
        stream_flush(file);
        return;
    }
    waitIdle(file);
    write_behind* w = file->behind.get();
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->pending = file->buffer.get();
        w->pendingBytes = file->pos;
    }
    w->changed.notify_all();
    file->buffer.swap(w->spare);
    file->pos = 0;
}

void stream_drain(pm_file* file) {
    if (file->behind) waitIdle(file);
}
