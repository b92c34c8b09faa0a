/*
 * A fixed pool of at least one thread drains one FIFO deque under lock_. submit appends a job and
 * wakes one worker, and each worker runs the front job with the lock released. The destructor sets
 * stopping_, drops queued jobs and joins, so only jobs already running finish.
 */
#include "TileFetcher.h"

#include <algorithm>

namespace orvanta {

TileFetcher::TileFetcher(unsigned workers) {
    for (unsigned i = 0; i < std::max(1u, workers); ++i)
        workers_.emplace_back([this] { run(); });
}

TileFetcher::~TileFetcher() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (auto &t : workers_)
        t.join();
}

void TileFetcher::submit(std::function<void()> job) {
    {
        std::lock_guard lock(lock_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::size_t TileFetcher::pending() const {
    std::lock_guard lock(lock_);
    return jobs_.size() + running_;
}

void TileFetcher::run() {
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Checked before the queue, so no queued job starts once stopping_ is set.
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        lock.lock();
        --running_;
    }
}

} // namespace orvanta
