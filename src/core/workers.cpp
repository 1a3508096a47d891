#include "core/workers.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct WorkerCount {
    std::mutex mutex;
    std::condition_variable changed;
    int alive = 0;
};

WorkerCount& workers() {
    static auto* count = new WorkerCount;  // never destroyed: threads may end during exit
    return *count;
}

void finished() {
    WorkerCount& c = workers();
    std::lock_guard lock(c.mutex);
    --c.alive;
    c.changed.notify_all();
}

}  // namespace

void start_worker(std::function<void()> work) {
    WorkerCount& count = workers();
    {
        std::lock_guard lock(count.mutex);
        ++count.alive;
    }
    try {
        std::thread([work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what it holds goes before the count says it has ended
            finished();
        }).detach();
    } catch (...) {
        finished();
        throw;
    }
}

bool wait_for_workers(std::chrono::milliseconds limit) {
    WorkerCount& count = workers();
    std::unique_lock lock(count.mutex);
    return count.changed.wait_for(lock, limit, [&] { return count.alive == 0; });
}
