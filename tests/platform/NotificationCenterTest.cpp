/*
 * Tests the name-and-sender routing of NotificationCenter. Observers register under a name, with
 * an optional sender filter, and are removed by the token that addObserver returns. Each check
 * runs right after post returns, so the tests rely on delivery finishing inside post. They also
 * cover removal in the middle of a post, ObserverRegistration removing its token when it leaves
 * scope, and posting from another thread.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>
#include <thread>

using namespace orvanta;

TEST(NotificationCenter, DeliversByNameAndSender) {
    NotificationCenter center;
    int senderA = 0, senderB = 0;
    int any = 0, onlyA = 0, other = 0;
    const void *lastObject = nullptr;
    // A nullptr sender matches posts from every sender. lastObject keeps the object of the latest
    // delivery, so after both posts it is &senderB.
    auto t1 = center.addObserver("Orvanta_NewProcessedImage", nullptr, [&](const Notification &n) {
        any++;
        lastObject = n.object;
    });
    auto t2 =
        center.addObserver("Orvanta_NewProcessedImage", &senderA, [&](const Notification &) { onlyA++; });
    // This observer is registered under a different name, so neither post may reach it.
    center.addObserver("Orvanta_EngineDidStart", nullptr, [&](const Notification &) { other++; });

    center.post("Orvanta_NewProcessedImage", &senderA);
    center.post("Orvanta_NewProcessedImage", &senderB);
    EXPECT_EQ(any, 2);
    EXPECT_EQ(onlyA, 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(lastObject, &senderB);

    center.removeObserver(t1);
    center.removeObserver(t2);
    // After both tokens are removed, a post from senderA moves neither counter.
    center.post("Orvanta_NewProcessedImage", &senderA);
    EXPECT_EQ(any, 2);
    EXPECT_EQ(onlyA, 1);
}

TEST(NotificationCenter, RemovalDuringAPostStopsLaterCalls) {
    NotificationCenter center;
    NotificationCenter::Token second = 0;
    int secondCalls = 0;
    // The lambda captures second by reference, so it sees the token assigned on the next line. The
    // test relies on this observer running before the second one.
    center.addObserver("n", nullptr, [&](const Notification &) { center.removeObserver(second); });
    second = center.addObserver("n", nullptr, [&](const Notification &) { secondCalls++; });
    center.post("n", nullptr);
    // A removal made during a post also stops the remaining calls of that same post.
    EXPECT_EQ(secondCalls, 0);
}

TEST(NotificationCenter, RegistrationRemovesItselfAndPostsFromAnyThread) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    {
        // The registration owns the token and removes the observer at the closing brace.
        ObserverRegistration reg(center,
                                 center.addObserver("n", nullptr, [&](const Notification &) { calls++; }));
        std::thread t([&] { center.post("n", nullptr); });
        t.join();
        EXPECT_EQ(calls.load(), 1);
    }
    // The registration's scope has ended, so this post reaches no observer.
    center.post("n", nullptr);
    EXPECT_EQ(calls.load(), 1);
}
