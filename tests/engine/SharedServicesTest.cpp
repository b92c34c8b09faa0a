/*
 * Checks the process-wide services the engines share. WorkQueue and IntermediateProductCache must
 * each hand back one instance even when eight threads ask at once. The queue runs one task per
 * processor on the default global queue. The product cache keeps at most two items and releases
 * evicted ones. The startup message turns on at 8 GiB of memory. The cacheLock of a TiledEngine is
 * a readers-writer lock whose try calls never block. The raceFrom helper holds its threads on a
 * flag so that their calls overlap.
 */
#include "engine/IntermediateProductCache.h"
#include "engine/TiledEngine.h"
#include "engine/WorkQueue.h"
#include "platform/Log.h"

#include <atomic>
#include <gtest/gtest.h>
#include <shared_mutex>
#include <thread>
#include <vector>

using namespace orvanta;
using namespace std::chrono_literals;

namespace {
// A minimal Object carrying an id, so that a product read back from the cache can be told apart
// after a static_pointer_cast.
struct Product : Object {
    explicit Product(int i) : id(i) {}
    std::string className() const override { return "Product"; }
    int id;
};

// Calls f from several threads released at the same moment.
template <class F> void raceFrom(int threads, F f) {
    // Each thread spins on this flag until all threads exist, which makes the calls to f overlap.
    // The threads capture go and f by reference, which is valid because every thread is joined
    // before raceFrom returns.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            f();
        });
    go = true;
    for (auto &t : ts)
        t.join();
}
} // namespace

TEST(WorkQueue, SingletonIsOneInstanceFromRacingThreads) {
    std::vector<WorkQueue *> seen(8);
    std::atomic<int> slot{0};
    // slot++ is atomic, so each of the eight threads writes its own index from 0 to 7 and no two
    // writes to seen collide.
    raceFrom(8, [&] { seen[slot++] = WorkQueue::instance(); });
    for (auto *p : seen)
        EXPECT_EQ(p, seen[0]);

    std::vector<IntermediateProductCache *> caches(8);
    // Reset so that the second race fills caches from index 0 again.
    slot = 0;
    raceFrom(8, [&] { caches[slot++] = IntermediateProductCache::sharedIntermediateProductCache(); });
    for (auto *p : caches)
        EXPECT_EQ(p, caches[0]);
}

TEST(WorkQueue, TaskCountIsTheProcessorCountAndTheQueueIsShared) {
    auto *engine = WorkQueue::instance();
    // hardware_concurrency may return 0 when the count is unknown, so at least 1 task is expected.
    EXPECT_EQ(engine->optimalNumberOfTasks(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(engine->optimalNumberOfTasks(), engine->optimalNumberOfTasks());
    EXPECT_EQ(engine->sharedQueue(), dispatch::globalQueue(dispatch::Priority::Default));
    dispatch::Group g;
    std::atomic<std::uint64_t> ran{0};
    // One task per reported processor, all in one group, so g.wait() returns only after every task
    // has run.
    for (std::uint64_t i = 0; i < engine->optimalNumberOfTasks(); ++i)
        engine->sharedQueue()->async(g, [&] { ran++; });
    g.wait();
    EXPECT_EQ(ran.load(), engine->optimalNumberOfTasks());
}

TEST(IntermediateProductCache, StoresRemovesAndEvictsBeyondTwo) {
    auto *cache = IntermediateProductCache::sharedIntermediateProductCache();
    // The cache is shared by the whole process, so entries left by other tests are cleared first.
    cache->removeAllObjects();
    cache->cacheItem(std::make_shared<Product>(1), "0x1MedianTiledEngine");
    cache->cacheItem(std::make_shared<Product>(2), "0x2MedianTiledEngine");
    ASSERT_TRUE(cache->retrieveItem("0x1MedianTiledEngine"));
    EXPECT_EQ(std::static_pointer_cast<Product>(cache->retrieveItem("0x2MedianTiledEngine"))->id, 2);

    // A missing object removes the key.
    cache->cacheItem(nullptr, "0x2MedianTiledEngine");
    // Caching nullptr under an existing key leaves nothing to retrieve for that key.
    EXPECT_FALSE(cache->retrieveItem("0x2MedianTiledEngine"));

    // A third product evicts one of the earlier ones: at most two are kept.
    cache->cacheItem(std::make_shared<Product>(2), "0x2MedianTiledEngine");
    // A weak_ptr watches product 1 without keeping it alive, so its release can be checked at the
    // end.
    std::weak_ptr<Object> watch = cache->retrieveItem("0x1MedianTiledEngine");
    // Three keys are now in use (1, 2 and 3), and the cache must drop to two of them.
    cache->cacheItem(std::make_shared<Product>(3), "0x3MedianTiledEngine");
    int kept = 0;
    for (const char *k : {"0x1MedianTiledEngine", "0x2MedianTiledEngine", "0x3MedianTiledEngine"})
        kept += cache->retrieveItem(k) != nullptr;
    EXPECT_EQ(kept, 2);
    EXPECT_TRUE(cache->retrieveItem("0x3MedianTiledEngine")) << "the newest product is kept";

    cache->removeAllObjects();
    EXPECT_FALSE(cache->retrieveItem("0x3MedianTiledEngine"));
    // Product 1 was either evicted when product 3 came in or removed by removeAllObjects. In both
    // cases no strong reference may remain.
    EXPECT_TRUE(watch.expired()) << "evicted and removed products are released";
}

TEST(IntermediateProductCache, StartupMessages) {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    // When the first argument is true, the message says disabled whatever the memory size.
    EXPECT_EQ(IntermediateProductCache::startupMessage(true, 64 * gib), "Cache disabled in preferences");
    EXPECT_EQ(IntermediateProductCache::startupMessage(false, 8 * gib),
              "Cache enabled - Physical memory 8192.00MB");
    // One byte under 8 GiB still prints as 8192.00MB at two decimals, but the cache stays
    // disabled. So 8 GiB itself is the lowest size that enables it.
    EXPECT_EQ(IntermediateProductCache::startupMessage(false, 8 * gib - 1),
              "Cache disabled - Physical memory 8192.00MB");
    EXPECT_EQ(IntermediateProductCache::startupMessage(false, 4 * gib),
              "Cache disabled - Physical memory 4096.00MB");
}

// The zoom cache's readers-writer lock: the display's tile requests try it
// and must never block while a render holds it.
TEST(ReadWriteLock, TryWriteDoesNotBlockWhileAReaderHolds) {
    // The 8 × 8 engine exists only to provide its cacheLock.
    TiledEngine engine(Size{8, 8}, std::nullopt, false);
    std::shared_mutex &lock = engine.cacheLock();
    std::atomic<bool> readerIn{false}, release{false};
    std::thread reader([&] {
        std::shared_lock held(lock);
        readerIn = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    // The writer must not start until the reader really holds the shared lock.
    while (!readerIn)
        std::this_thread::yield();

    // got starts out true, so only a try_lock that returns false can leave it false.
    std::atomic<bool> answered{false}, got{true};
    std::thread writer([&] {
        got = lock.try_lock();
        if (got) lock.unlock();
        answered = true;
    });
    writer.join(); // returns at once: a blocking try would hang here
    EXPECT_TRUE(answered);
    EXPECT_FALSE(got);
    EXPECT_TRUE(lock.try_lock_shared()) << "readers share the lock";
    lock.unlock_shared();
    release = true;
    reader.join();

    // With the reader gone, the test thread takes the lock exclusively, and a shared try from
    // another thread must then fail.
    EXPECT_TRUE(lock.try_lock());
    std::thread other([&] {
        const bool read = lock.try_lock_shared();
        if (read) lock.unlock_shared();
        EXPECT_FALSE(read);
    });
    other.join();
    lock.unlock();
}

TEST(ReadWriteLock, WritersExcludeReaders) {
    TiledEngine engine(Size{8, 8}, std::nullopt, false);
    std::shared_mutex &lock = engine.cacheLock();
    // shared is a plain int and a writer adds 2 under the exclusive lock. A reader that sees an
    // odd value therefore saw a write halfway done.
    int shared = 0;
    std::atomic<int> torn{0};
    raceFrom(4, [&] {
        for (int i = 0; i < 2000; ++i) {
            if (i % 4 == 0) {
                std::unique_lock write(lock);
                shared++;
                shared++;
            } else {
                std::shared_lock read(lock);
                if (shared % 2) torn++;
            }
        }
    });
    EXPECT_EQ(torn.load(), 0);
    // Each thread writes when i % 4 == 0, which is 500 times out of 2000. So 4 threads × 500
    // writes × 2 = 4000.
    EXPECT_EQ(shared, 4 * 500 * 2);
}
