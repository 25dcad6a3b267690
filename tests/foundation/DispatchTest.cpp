#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace lirvex {
namespace {

// Runs an empty item through the queue so everything submitted before it has run.
void flush(SerialQueue& queue) { queue.sync([] {}); }

TEST(MainCallbackDispatcherTest, FallsBackToTheMainQueueThenUsesTheHost) {
    // Without a host the completion waits for the main queue to be drained.
    ASSERT_FALSE(MainCallbackDispatcher::isHostInstalled());
    int ran = 0;
    MainCallbackDispatcher::dispatch([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(ran, 1);

    int hostCalls = 0;
    MainCallbackDispatcher::install([&](MainCallbackDispatcher::Completion completion) {
        ++hostCalls;
        completion();
    });
    EXPECT_TRUE(MainCallbackDispatcher::isHostInstalled());
    MainCallbackDispatcher::dispatch([&] { ++ran; });
    EXPECT_EQ(hostCalls, 1);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(MainQueue::drain(), 0u);  // nothing went to the main queue as well
    MainCallbackDispatcher::install(nullptr);

    EXPECT_TRUE(MainQueue::isMainThread());
    std::thread([] { EXPECT_FALSE(MainQueue::isMainThread()); }).join();
}

TEST(SerialQueueTest, RunsInOrderAndDelaysByItsClock) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("lirvex.test", clock);
    std::vector<int> order;
    queue.asyncAfter(2.0, [&] { order.push_back(3); });
    queue.asyncAfter(1.0, [&] { order.push_back(2); });
    auto cancelled = queue.asyncAfter(1.5, [&] { order.push_back(99); });
    queue.async([&] { order.push_back(1); });
    cancelled.cancel();
    flush(queue);
    EXPECT_EQ(order, (std::vector<int>{1}));
    clock->advance(1.0);
    flush(queue);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    clock->advance(1.0);
    flush(queue);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueueTest, SyncRunsInPlaceOnlyWhenNothingIsAheadOfIt) {
    SerialQueue queue("lirvex.test.in-place");
    const auto caller = std::this_thread::get_id();
    // Idle: the caller's own thread runs the work, and the queue counts as current there.
    EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), caller);
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    EXPECT_FALSE(queue.isCurrent());
    // A throwing body hands the queue back.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);

    // Work submitted from inside runs after the body, on the worker.
    std::vector<int> order;
    std::thread::id asyncThread;
    queue.sync([&] {
        queue.async([&] {
            order.push_back(2);
            asyncThread = std::this_thread::get_id();
        });
        order.push_back(1);
    });
    flush(queue);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(asyncThread, caller);

    // A sync call behind running async work waits for it, whichever thread then runs it.
    std::promise<void> release;
    std::promise<void> started;
    queue.async([&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
        order.push_back(3);
    });
    started.get_future().wait();
    std::thread other([&] { queue.sync([&] { order.push_back(4); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A service's items may hold the last owner of its queue (a weak reference locked for a moment);
// the queue then ends from inside its own item, on the worker or in place, and what was already
// submitted still runs.
TEST(SerialQueueTest, AnItemMayLetGoOfItsOwnQueue) {
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "on the worker");
        auto queue = std::make_shared<SerialQueue>("lirvex.test.last-owner");
        std::promise<void> ownerGone;
        // Shared with the item: the detached worker may still be leaving it when the loop goes on.
        auto after = std::make_shared<std::promise<std::thread::id>>();
        auto lastOwner = [queue, gate = ownerGone.get_future().share()]() mutable {
            gate.wait();
            queue.reset();
        };
        std::thread caller;
        if (inPlace) {
            // A started, idle worker: it waits behind the in-place body, so the queue's end may not
            // wait for it.
            queue->async([] {});
            queue->sync([] {});
            caller = std::thread([q = queue.get(), body = std::move(lastOwner)]() mutable { q->sync(body); });
        } else {
            queue->async(std::move(lastOwner));
            queue->async([after] { after->set_value(std::this_thread::get_id()); });
        }
        queue.reset();
        ownerGone.set_value();
        if (inPlace) {
            caller.join();
        } else {
            auto ran = after->get_future();
            ASSERT_EQ(ran.wait_for(std::chrono::seconds(120)), std::future_status::ready);
            EXPECT_NE(ran.get(), std::this_thread::get_id());
        }
    }
}

class CoalescerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SerialQueue queue{"lirvex.test.coalescer", clock};
    std::atomic<int> fired{0};

    std::shared_ptr<LirvexCoalescer> make(double minDelay, double maxDelay) {
        return LirvexCoalescer::make(minDelay, maxDelay, queue, [this] { ++fired; });
    }
    void advance(double seconds) {
        clock->advance(seconds);
        flush(queue);
    }
};

TEST_F(CoalescerTest, FiresAfterQuietTimeButNoLaterThanMaxDelay) {
    auto coalescer = make(0.2, 1.0);
    coalescer->notify();
    advance(0.19);
    EXPECT_EQ(fired, 0);
    advance(0.01);
    EXPECT_EQ(fired, 1);

    // Notified every 0.1 s for 3 s: it fires once a second.
    for (int tick = 1; tick <= 30; ++tick) {
        coalescer->notify();
        advance(0.1);
    }
    EXPECT_EQ(fired, 1 + 3);
}

TEST_F(CoalescerTest, CancelImmediateAndRelease) {
    auto coalescer = make(0.2, 1.0);
    coalescer->notify();
    coalescer->cancel();
    advance(2.0);
    EXPECT_EQ(fired, 0);

    coalescer->notify();
    advance(0.1);
    coalescer->notifyImmediately();
    flush(queue);
    EXPECT_EQ(fired, 1);
    advance(2.0);
    EXPECT_EQ(fired, 1);  // the pending timer did not fire afterwards

    coalescer->notify();
    coalescer.reset();
    advance(2.0);
    EXPECT_EQ(fired, 1);
}

TEST(LirvexTest, Version) { EXPECT_EQ(Lirvex::version, "0.1.4"); }

}  // namespace
}  // namespace lirvex
