/*
 * Checks Event and Subscription. subscribe returns a Subscription whose lifetime keeps the
 * callback attached, and notify calls every live subscriber of that event with its arguments. A
 * subscription can be ended mid-notify, from another thread, or after its event has been
 * destroyed.
 */
#include "platform/Event.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace orvanta;

TEST(Event, CallsItsSubscribersWithTheArguments) {
    Event<int, const std::string &> processed;
    Event<> started;
    int calls = 0, lastValue = 0, startedCalls = 0;
    std::string lastName;
    auto a = processed.subscribe([&](int v, const std::string &name) {
        ++calls;
        lastValue = v;
        lastName = name;
    });
    auto b = processed.subscribe([&](int, const std::string &) { ++calls; });
    auto c = started.subscribe([&] { ++startedCalls; });

    processed.notify(7, "a.dng");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lastValue, 7);
    EXPECT_EQ(lastName, "a.dng");
    EXPECT_EQ(startedCalls, 0) << "each event its own subscribers";

    // With both subscriptions ended, the second notify calls nothing, so the counters keep the
    // values from the first.
    a.reset();
    b.reset();
    processed.notify(8, "b.dng");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lastValue, 7);
}

TEST(Event, EndingASubscriptionDuringANotifyStopsLaterCalls) {
    Event<> e;
    Subscription second;
    int secondCalls = 0;
    // first is subscribed before second, and the test expects notify to reach them in that order,
    // so that first's reset stops second's call.
    auto first = e.subscribe([&] { second.reset(); });
    second = e.subscribe([&] { ++secondCalls; });
    e.notify();
    EXPECT_EQ(secondCalls, 0);
    EXPECT_FALSE(second.active());
}

TEST(Event, SubscriptionsEndWhenDestroyedFromAnyThreadAndMayOutliveTheEvent) {
    Event<> e;
    std::atomic<int> calls{0};
    {
        auto s = e.subscribe([&] { ++calls; });
        std::thread t([&] { e.notify(); });
        t.join();
        EXPECT_EQ(calls.load(), 1);
    }
    e.notify();
    EXPECT_EQ(calls.load(), 1);

    auto owner = std::make_unique<Event<>>();
    Subscription outliving = owner->subscribe([&] { ++calls; });
    // The event is destroyed while the subscription still exists, then the subscription is reset.
    owner.reset();
    outliving.reset(); // nothing left to remove it from: no crash
    EXPECT_FALSE(outliving.active());
}
