/*
 * Exercises the dispatch layer. Serial queues run one task at a time in submission order and run a
 * nested sync on their own thread at once, while groups wait for every task entered into them even
 * when pool workers block or nest waits of their own. The pool helpers apply and applyRowBands
 * cover each index or row once. The main queue runs its tasks only when the main thread drains it,
 * calls the installed wakeup hook when work arrives from another thread, and after delays a
 * submission onto it. Each test waits on its own group before its locals go out of scope.
 */
#include "platform/Dispatch.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace orvanta;
using namespace std::chrono_literals;

// Four threads each queue 500 tasks. running counts tasks inside the body, so a value other than 0
// on entry means two tasks overlapped. Order across submitters is not fixed, so the check only
// expects each submitter's i to come out as 0, 1, 2 and so on.
TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
    auto q = dispatch::createSerialQueue("test.serial");
    constexpr int kThreads = 4, kPerThread = 500;
    // A plain vector without a lock is enough, because the serial queue runs one task at a time.
    std::vector<std::pair<int, int>> seen; // written only by the queue
    std::atomic<int> running{0}, overlaps{0};
    dispatch::Group done;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                q->async(done, [&, t, i] {
                    if (running.fetch_add(1) != 0) overlaps++;
                    seen.emplace_back(t, i);
                    running.fetch_sub(1);
                });
        });
    for (auto &s : submitters)
        s.join();
    // Joining the submitters first means every task has been entered into done before wait, so
    // wait cannot return while submissions are still arriving.
    done.wait();
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : seen)
        EXPECT_EQ(i, next[t]++) << "tasks of one submitter ran out of order";
}

TEST(SerialQueue, SyncWaitsAndRunsInlineOnItsOwnThread) {
    auto q = dispatch::createSerialQueue("test.sync");
    std::vector<int> order;
    // The 20 ms sleep makes the ordering meaningful: a sync that did not wait behind this task
    // would push 2 before 1.
    q->async([&] {
        std::this_thread::sleep_for(20ms);
        order.push_back(1);
    });
    q->sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    bool inner = false;
    q->sync([&] {
        // Inside sync, isCurrent must be true, which is the case where the nested sync has to run
        // inline.
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { inner = true; }); // would deadlock if not run at once
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(q->isCurrent());
}

TEST(Group, WaitReturnsOnlyAfterEveryTaskUnderContention) {
    auto pool = dispatch::globalQueue();
    // Twenty rounds of 200 tasks, with a yield on every seventh (i = 0, 7, 14, ...) to vary
    // timing; a wait that returned early would show as a count below 200.
    for (int round = 0; round < 20; ++round) {
        dispatch::Group g;
        std::atomic<int> count{0};
        constexpr int kTasks = 200;
        for (int i = 0; i < kTasks; ++i)
            pool->async(g, [&count, i] {
                if (i % 7 == 0) std::this_thread::yield();
                count.fetch_add(1);
            });
        g.wait();
        ASSERT_EQ(count.load(), kTasks);
    }
}

TEST(Group, NestedWaitsInsidePoolWorkersDoNotDeadlock) {
    // Every pool thread waits for work it queued behind itself, as an engine
    // running its source from inside a tile pass does.
    auto pool = dispatch::globalQueue();
    // Three outer tasks per pool thread let every worker end up blocked in inner.wait. waitFor
    // with 30 s turns a deadlock into a failure instead of a hang.
    const int outer = static_cast<int>(dispatch::poolWidth()) * 3;
    std::atomic<int> innerRuns{0};
    dispatch::Group all;
    for (int o = 0; o < outer; ++o)
        pool->async(all, [&] {
            dispatch::Group inner;
            for (int i = 0; i < 8; ++i)
                pool->async(inner, [&] { innerRuns++; });
            inner.wait();
        });
    ASSERT_TRUE(all.waitFor(30s)) << "nested group waits deadlocked the pool";
    EXPECT_EQ(innerRuns.load(), outer * 8);
}

TEST(Group, BlockedWorkersDoNotStarveThePool) {
    // Workers blocked on something other than their own group (here a serial
    // queue) lend their place, so later work still runs.
    auto pool = dispatch::globalQueue();
    auto gate = dispatch::createSerialQueue("test.gate");
    std::atomic<bool> open{false};
    // The gate task spins until open, so every sync on gate blocks, and one such task is queued
    // per pool thread to fill the pool before later is queued.
    gate->async([&] {
        while (!open)
            std::this_thread::sleep_for(1ms);
    });
    dispatch::Group blocked;
    for (unsigned i = 0; i < dispatch::poolWidth(); ++i)
        pool->async(blocked, [&] { gate->sync([] {}); });
    dispatch::Group later;
    std::atomic<bool> ran{false};
    pool->async(later, [&] { ran = true; });
    EXPECT_TRUE(later.waitFor(10s));
    EXPECT_TRUE(ran);
    // open is set only after later has been checked; waiting on blocked afterwards ensures no task
    // still uses these locals when they go out of scope.
    open = true;
    EXPECT_TRUE(blocked.waitFor(10s));
}

TEST(Group, NotifyAndTimeout) {
    dispatch::Group g;
    // enter without leave keeps the group busy, so waitFor times out after 10 ms. The notify
    // registered while busy must not fire until leave.
    g.enter();
    EXPECT_FALSE(g.waitFor(10ms));
    auto q = dispatch::createSerialQueue("test.notify");
    std::atomic<bool> notified{false};
    g.notify(q, [&] { notified = true; });
    EXPECT_FALSE(notified);
    g.leave();
    EXPECT_TRUE(g.waitFor(1s));
    // The empty sync on q queues behind the notify task, which also runs on q, so notified is read
    // only after that task has finished.
    q->sync([] {});
    EXPECT_TRUE(notified);
}

TEST(Dispatch, ExceptionsInTasksAreContained) {
    dispatch::Group g;
    std::atomic<int> after{0};
    // Both tasks share one group. wait still returns and the second task runs, so a throwing task
    // neither stops the pool nor leaves the group entered.
    dispatch::globalQueue()->async(g, [] { throw std::runtime_error("boom"); });
    dispatch::globalQueue()->async(g, [&] { after++; });
    g.wait();
    EXPECT_EQ(after.load(), 1);
}

TEST(Dispatch, ApplyCoversEveryIndexOnce) {
    // Atomics because apply may run indices on several threads at once; each slot must end at
    // exactly 1.
    std::vector<std::atomic<int>> hits(1000);
    dispatch::apply(hits.size(), [&](std::size_t i) { hits[i]++; });
    for (auto &h : hits)
        EXPECT_EQ(h.load(), 1);
}

// Every row once, in bands of at most the band's height; a small picture on
// the calling thread in one call.
TEST(Dispatch, RowBandsCoverEveryRowOnce) {
    // Rows run from first inclusive to last exclusive. Worked counts: 0 to 1000 in bands of 64
    // gives (1000+63)/64 = 16 calls; 5 to 1003 is 998 rows, giving (998+255)/256 = 4. The last
    // case has no rows and so expects no call.
    struct Case {
        int first, last, band;
        std::size_t perRow;
        bool oneCall;
    } cases[] = {{0, 1000, 64, 6000, false},
                 {5, 1003, 256, 3000, false},
                 {0, 100, 16, 100, true},
                 {7, 7, 16, 1 << 20, true}};
    for (const auto &c : cases) {
        // Sized last+1, so row last itself is checked and must stay untouched.
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.last) + 1);
        std::atomic<int> calls{0};
        std::atomic<bool> tooTall{false}, elsewhere{false};
        const auto caller = std::this_thread::get_id();
        dispatch::applyRowBands(c.first, c.last, c.band, c.perRow, [&](int a, int b) {
            ++calls;
            if (!c.oneCall && b - a > c.band) tooTall = true;
            if (c.oneCall && std::this_thread::get_id() != caller) elsewhere = true;
            for (int y = a; y < b; ++y)
                ++seen[static_cast<std::size_t>(y)];
        });
        for (int y = 0; y <= c.last; ++y)
            ASSERT_EQ(seen[static_cast<std::size_t>(y)], y >= c.first && y < c.last ? 1 : 0) << "row " << y;
        EXPECT_FALSE(tooTall);
        EXPECT_FALSE(elsewhere);
        if (c.oneCall)
            EXPECT_EQ(calls, c.last > c.first ? 1 : 0);
        else
            EXPECT_EQ(calls, (c.last - c.first + c.band - 1) / c.band);
    }
}

TEST(Dispatch, PrioritiesAllRun) {
    dispatch::Group g;
    std::atomic<int> n{0};
    for (auto p : {dispatch::Priority::High, dispatch::Priority::Default, dispatch::Priority::Background})
        dispatch::globalQueue(p)->async(g, [&] { n++; });
    g.wait();
    EXPECT_EQ(n.load(), 3);
}

TEST(MainQueue, RunsOnTheMainThreadWhenDrained) {
    // Asserted first because only the main thread drains the main queue. The single async from
    // another thread must wake the hook once and stay pending until drainMainQueue, which returns
    // the number of tasks it ran.
    ASSERT_TRUE(dispatch::isMainThread()) << "gtest runs tests on the main thread";
    std::atomic<int> wakeups{0};
    dispatch::setMainQueueWakeup([&] { wakeups++; });
    std::atomic<bool> ranOnMain{false};
    std::thread other([&] {
        EXPECT_FALSE(dispatch::isMainThread());
        dispatch::mainQueue()->async([&] { ranOnMain = dispatch::isMainThread(); });
    });
    other.join();
    EXPECT_EQ(wakeups.load(), 1);
    EXPECT_FALSE(ranOnMain);
    EXPECT_EQ(dispatch::drainMainQueue(), 1u);
    EXPECT_TRUE(ranOnMain);
    // Clearing the hook stops later main-queue work from calling a lambda whose captured wakeups
    // no longer exists.
    dispatch::setMainQueueWakeup(nullptr);

    // A worker's sync to the main queue completes while the main thread runs it.
    std::atomic<bool> synced{false};
    std::thread worker([&] {
        dispatch::mainQueue()->sync([] {});
        synced = true;
    });
    // Only the main thread runs main-queue tasks, so the worker's sync completes only while
    // runMainQueueUntil keeps draining, until synced holds or 10 s pass.
    EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return synced.load(); }, 10s));
    worker.join();
}

TEST(Dispatch, AfterDelaysSubmission) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> fired{false};
    dispatch::after(30ms, dispatch::mainQueue(), [&] { fired = true; });
    // This drain runs right after scheduling and finds nothing due, so fired stays false; the
    // elapsed time, measured from before scheduling, must reach at least 30 ms.
    dispatch::drainMainQueue();
    EXPECT_FALSE(fired);
    EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return fired.load(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}
