#include "WorkQueue.h"

#include <mutex>
#include <unistd.h>

namespace orvanta {

WorkQueue *WorkQueue::instance() {
    static std::mutex classLock;
    static WorkQueue *instance = nullptr;
    std::lock_guard lock(classLock);
    if (!instance) instance = new WorkQueue;
    return instance;
}

std::shared_ptr<dispatch::Queue> WorkQueue::sharedQueue() {
    // Every caller gets the same global queue, so filling the field from two
    // threads at once stores the same value; the atomic load/store keeps that
    // free of a data race.
    auto q = std::atomic_load(&dQueue_);
    if (!q) {
        q = dispatch::globalQueue(dispatch::Priority::Default);
        std::atomic_store(&dQueue_, q);
    }
    return q;
}

std::uint64_t WorkQueue::optimalNumberOfTasks() {
    std::uint64_t n = pCount.load(std::memory_order_relaxed);
    if (n == 0) {
        long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        n = cpus > 0 ? static_cast<std::uint64_t>(cpus) : 1;
        pCount.store(n, std::memory_order_relaxed);
    }
    return n;
}

} // namespace orvanta
