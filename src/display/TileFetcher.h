#pragma once
// The workers that fetch tile pixels from the engine: a small fixed pool
// shared by the tiles of one view (the platform's serial queues are threads,
// so a queue per tile would be a thread per tile). Each tile has at most one
// fetch in flight (TileSublayer::fetchQueued); a fetch loops while the
// tile was marked dirty again meanwhile.
//
// submit() from any thread; the destructor drops waiting jobs and joins the
// workers, so nothing runs once it returns.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanta {

class TileFetcher {
public:
    explicit TileFetcher(unsigned workers);
    ~TileFetcher();
    TileFetcher(const TileFetcher &) = delete;
    TileFetcher &operator=(const TileFetcher &) = delete;

    void submit(std::function<void()> job);
    // Jobs waiting or running.
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace orvanta
