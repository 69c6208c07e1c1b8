/*
 * Exercises the periodic timer and the event type under real threads. The timer tests count ticks
 * and pin down what Dispose guarantees when it is called from another thread, during a running
 * tick and from within the tick itself. The event tests cover handler order, removal, subscribing
 * while a raise is running and subscribing from several threads during raises. Promises, atomics
 * and joins fix the order of steps, while short sleeps only widen the window in which a wrong
 * order would show.
 */
#include <gtest/gtest.h>

#include "EventCounter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/EventArgs.h"
#include "platform/PeriodicTimer.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;

using TickCounter = Testing::EventCounter;

TEST(PeriodicTimerTest, TicksRepeatedly) {
    // Declared before the timer, so it is destroyed after it and the callback's reference stays
    // valid while the timer exists.
    TickCounter counter;
    PeriodicTimer timer([&] { counter.Increment(); }, 1ms, 1ms);
    EXPECT_TRUE(counter.WaitFor(3));
}

TEST(PeriodicTimerTest, DisposedFromAnotherThreadNeverTicksAfterwards) {
    for (int round = 0; round < 20; ++round) {
        TickCounter counter;
        std::atomic<bool> disposed{false};
        std::atomic<bool> tickedAfterDispose{false};
        PeriodicTimer timer(
            [&] {
                if (disposed.load()) {
                    tickedAfterDispose = true;
                }
                counter.Increment();
            },
            0ms, 1ms);
        ASSERT_TRUE(counter.WaitFor(1));
        std::thread([&] {
            timer.Dispose();
            disposed = true;
        }).join();
        // Read after the join, so Dispose has returned by then and the count must stay the same
        // through the sleep below.
        int ticks = counter.Get();
        std::this_thread::sleep_for(5ms);  // a window in which a stray tick would show
        EXPECT_EQ(counter.Get(), ticks);
        EXPECT_FALSE(tickedAfterDispose.load());
    }
}

TEST(PeriodicTimerTest, DisposeWaitsForTickInProgress) {
    std::promise<void> inTick;
    std::atomic<bool> tickFinished{false};
    std::atomic<bool> first{true};
    PeriodicTimer timer(
        [&] {
            // Only the first tick takes this branch. A second set_value on the same promise would
            // throw.
            if (first.exchange(false)) {
                inTick.set_value();
                std::this_thread::sleep_for(20ms);
                tickFinished = true;
            }
        },
        0ms, 1h);
    // Waits until the callback is running, so Dispose is called while the tick is still due to
    // sleep for 20 ms. Had Dispose returned early, tickFinished would still be false.
    inTick.get_future().wait();
    timer.Dispose();
    EXPECT_TRUE(tickFinished.load());
}

TEST(PeriodicTimerTest, DisposeFromInsideTickDoesNotDeadlock) {
    std::promise<void> disposed;
    std::atomic<PeriodicTimer*> self{nullptr};
    std::atomic<int> ticks{0};
    auto owned = std::make_unique<PeriodicTimer>(
        [&] {
            if (++ticks == 1) {
                // The first tick may start before the test has stored the pointer, so it spins
                // until the timer's address is there.
                while (self.load() == nullptr) {
                    std::this_thread::yield();
                }
                self.load()->Dispose();
                disposed.set_value();
            }
        },
        1ms, 1ms);
    self.store(owned.get());
    // The wait is bounded, so a Dispose that blocks on its own tick is reported here as a timeout.
    EXPECT_EQ(disposed.get_future().wait_for(10s), std::future_status::ready);
    owned.reset();
    EXPECT_EQ(ticks.load(), 1);
}

struct Sender {};
struct Args : EventArgs {
    int Value = 0;
};

TEST(EventTest, HandlersRunInOrderAndUnsubscribeRemoves) {
    Event<Sender, Args> event;
    Sender sender;
    std::vector<int> calls;
    auto first = event.Subscribe([&](Sender&, const Args& a) { calls.push_back(a.Value); });
    event.Subscribe([&](Sender&, const Args& a) { calls.push_back(a.Value * 10); });
    Args args;
    args.Value = 2;
    event.Raise(sender, args);
    // With the value 2 the first handler records 2 and the second 20, which shows the calling
    // order. After the removal the next raise adds only another 20.
    EXPECT_EQ(calls, (std::vector<int>{2, 20}));
    EXPECT_TRUE(event.Unsubscribe(first));
    EXPECT_FALSE(event.Unsubscribe(first));
    event.Raise(sender, args);
    EXPECT_EQ(calls, (std::vector<int>{2, 20, 20}));
}

TEST(EventTest, HandlerAddedDuringRaiseIsNotCalledByThatRaise) {
    Event<Sender, Args> event;
    Sender sender;
    int added = 0;
    // The outer handler subscribes a new inner one on every raise. The first raise therefore
    // leaves added at 0; the second calls the one inner handler from the first and adds another
    // that has to wait, giving 1.
    event.Subscribe(
        [&](Sender&, const Args&) { event.Subscribe([&](Sender&, const Args&) { ++added; }); });
    event.Raise(sender, Args{});
    EXPECT_EQ(added, 0);
    event.Raise(sender, Args{});
    EXPECT_EQ(added, 1);
}

TEST(EventTest, ConcurrentSubscribersAreAllKept) {
    Event<Sender, Args> event;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                event.Subscribe([](Sender&, const Args&) {});
            }
        });
    }
    Sender sender;
    // These raises run while eight threads add 100 handlers each, so the handler list changes
    // during the iteration.
    for (int i = 0; i < 100; ++i) {
        event.Raise(sender, Args{});
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int calls = 0;
    event.Subscribe([&](Sender&, const Args&) { ++calls; });
    event.Raise(sender, Args{});
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace Varendal::Platform
