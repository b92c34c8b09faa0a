#pragma once
// What the render-pipeline tests share: a delegate that records the
// pipeline's callbacks, a gate to hold the render thread, a textured source,
// and a pipeline held inside a cycle.

#include "MemoryImageSource.h"
#include "engine/ThreadedImageEngine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

namespace orvanta::test {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// Counts the callbacks; a test may hold the render thread in DidFinish.
class Recorder : public ThreadedImageEngineDelegate {
public:
    void engineDidStart(ThreadedImageEngine *) override { bump(starts); }
    void engineHasNewMetadata(ThreadedImageEngine *) override { bump(metas); }
    void engineDidFinish(ThreadedImageEngine *) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(m);
            hook = std::move(onFinish);
            onFinish = nullptr;
        }
        if (hook) hook();
        bump(finishes);
    }
    // Waits until DidFinish has been called n times in all.
    bool waitForFinishes(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 60s, [&] { return finishes >= n; });
    }
    struct Counts {
        int starts, metas, finishes;
    };
    Counts counts() {
        std::lock_guard lock(m);
        return {starts, metas, finishes};
    }
    void armFinishHook(std::function<void()> f) {
        std::lock_guard lock(m);
        onFinish = std::move(f);
    }

private:
    void bump(int &n) {
        {
            std::lock_guard lock(m);
            ++n;
        }
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int starts = 0, metas = 0, finishes = 0;
    std::function<void()> onFinish;
};

// A lone waiter for the test thread to release the render thread.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    void pass() {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// Waits for the expected callbacks, then long enough that a stray extra one
// would have shown up.
Recorder::Counts settle(Recorder &r, int finishes) {
    EXPECT_TRUE(r.waitForFinishes(finishes));
    std::this_thread::sleep_for(50ms);
    return r.counts();
}

std::shared_ptr<test::MemoryImageSource> texturedWrapper(int w, int h) {
    auto raw = std::make_shared<test::MemoryImageSource>(w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float a = 0.1f + 0.3f * ((x * 7 + y * 13) % 17) / 17.0f;
            raw->set(raw->master, x, y, a, 0.2f, 0.25f);
            raw->set(raw->alternate, x, y, 0.2f, a, 0.25f);
        }
    return raw;
}

// A pipeline rendered once whose render thread then waits inside the
// DidFinish of a radius change's cycle, until the gate is released.
struct HeldInACycle {
    std::shared_ptr<ThreadedImageEngine> pipeline;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    Dictionary settings;
    Gate gate;
    explicit HeldInACycle(int w, int h, const Dictionary &change)
        : pipeline(ThreadedImageEngine::create(texturedWrapper(w, h), false)) {
        pipeline->setDelegate(rec);
        pipeline->invalidateImageStage(std::nullopt, settings, kWholeImage);
        EXPECT_TRUE(rec->waitForFinishes(1));
        std::this_thread::sleep_for(20ms);
        rec->armFinishHook([this] { gate.pass(); });
        settings.merge(change);
        pipeline->invalidateImageStage(Keys{"Orvanta_Filter_inputRadius"}, settings, kWholeImage);
        gate.waitEntered();
    }
};

} // namespace orvanta::test
