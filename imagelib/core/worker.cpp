// worker.cpp: the threads the library has started, stopped and joined
// together when a run fails (see worker.h).
#include <mutex>
#include <vector>

#include "worker.h"

namespace {

struct RunningWorker {
    void (*stop)(void*);
    void* self;
};

// Held while the list changes and while the workers are stopped, so that a
// failure on one thread never stops a worker another is registering. A stop
// function never registers, forgets or fails, so it never waits on this.
std::mutex listLock;
std::vector<RunningWorker> running;

}  // namespace

void worker_register(void (*stop)(void* self), void* self) {
    std::lock_guard<std::mutex> held(listLock);
    running.push_back({stop, self});
}

void worker_forget(void* self) {
    std::lock_guard<std::mutex> held(listLock);
    for (std::size_t i = 0; i < running.size(); ++i)
        if (running[i].self == self) {
            running[i] = running.back();
            running.pop_back();
            return;
        }
}

void worker_stop_all() {
    std::lock_guard<std::mutex> held(listLock);
    for (const RunningWorker& w : running) w.stop(w.self);
}

bool worker_joinable_from_here(const std::thread& thread) {
    return thread.joinable() && thread.get_id() != std::this_thread::get_id();
}
