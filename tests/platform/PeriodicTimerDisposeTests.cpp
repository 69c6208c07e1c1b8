/*
 * Checks the edges of PeriodicTimer, namely one-shot periods, due times beyond the clock's range
 * and disposal during a tick, and the same extreme time-out on BlockingQueue. Ticks are counted or
 * held through counters and promises, so the tests wait for events where they can. To show that
 * something does not happen, they let a second, fast timer tick a number of times and then look.
 */
#include "platform/PeriodicTimer.h"

#include <gtest/gtest.h>

#include "EventCounter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/BlockingQueue.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;

using Counter = Testing::EventCounter;

// Lets `ticks` ticks of a fast reference timer pass: a wait on events that
// gives a slower timer every chance to misbehave meanwhile.
void LetTicksPass(int ticks) {
    // Declared before the timer, so that the timer is destroyed first and no tick reaches a dead
    // counter.
    Counter reference;
    PeriodicTimer timer([&] { reference.Increment(); }, 0ms, 1ms);
    ASSERT_TRUE(reference.WaitFor(ticks));
}

TEST(PeriodicTimerDisposeTest, ZeroOrNegativePeriodTicksOnce) {
    for (auto period : {0ms, -5ms}) {
        Counter ticks;
        // The due time still applies: one tick comes at once, and a period of zero or less means
        // no repeat rather than a busy loop.
        PeriodicTimer timer([&] { ticks.Increment(); }, 0ms, period);
        ASSERT_TRUE(ticks.WaitFor(1));
        LetTicksPass(20);
        EXPECT_EQ(ticks.Get(), 1);
    }
}

TEST(PeriodicTimerDisposeTest, DueTimeTooLongForTheClockNeverElapses) {
    Counter ticks;
    // Added to the current time, this value does not fit a 64-bit count of nanoseconds. A deadline
    // that wrapped round would lie in the past and tick at once.
    PeriodicTimer timer([&] { ticks.Increment(); }, std::chrono::milliseconds::max(), 1ms);
    LetTicksPass(20);
    EXPECT_EQ(ticks.Get(), 0);
    timer.Dispose();
}

TEST(PeriodicTimerDisposeTest, ConcurrentDisposeCallsAllWaitForTheTickInProgress) {
    std::promise<void> inTick;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> tickFinished{false};
    std::atomic<bool> first{true};
    PeriodicTimer timer(
        [&] {
            // Only the first tick may signal, as a second set_value on the promise would throw.
            if (first.exchange(false)) {
                inTick.set_value();
                released.wait();
                tickFinished = true;
            }
        },
        0ms, 1h);
    inTick.get_future().wait();
    std::vector<std::future<bool>> disposers;
    for (int i = 0; i < 4; ++i) {
        disposers.push_back(std::async(std::launch::async, [&] {
            timer.Dispose();
            // Read right after Dispose returns, so it is true only if that call waited for the
            // held tick to finish.
            return tickFinished.load();
        }));
    }
    // None can return while the tick is still held.
    EXPECT_EQ(disposers.front().wait_for(20ms), std::future_status::timeout);
    release.set_value();
    for (auto& disposer : disposers) {
        ASSERT_EQ(disposer.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(disposer.get());
    }
}

TEST(PeriodicTimerDisposeTest, TimerDestroyedInsideItsOwnTickWindsDown) {
    // Shared with the tick, which may still be returning when the test ends.
    struct Shared {
        std::mutex Lock;
        std::unique_ptr<PeriodicTimer> Timer;
        std::promise<void> Destroyed;
    };
    auto shared = std::make_shared<Shared>();
    auto destroyed = shared->Destroyed.get_future();
    {
        // The first tick is due at once and takes the same lock, so it cannot look at Timer before
        // the assignment is done.
        std::lock_guard guard(shared->Lock);
        shared->Timer = std::make_unique<PeriodicTimer>(
            [shared] {
                // Declared outside the locked block, so the timer is destroyed after the lock is
                // released. Moving it out also breaks the cycle in which Shared owns the timer and
                // the timer's callback owns Shared.
                std::unique_ptr<PeriodicTimer> self;
                {
                    std::lock_guard guard(shared->Lock);
                    self = std::move(shared->Timer);
                }
                if (self) {
                    // The destructor runs on the thread that is executing this tick, so it must
                    // not wait for the tick to end. The promise is set afterwards, which makes a
                    // ready future mean that the destructor has returned; the callback's captures
                    // must still be alive for that.
                    self.reset();
                    shared->Destroyed.set_value();
                }
            },
            0ms, 1h);
    }
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

TEST(BlockingQueueDeadlineTest, TimeOutTooLongForTheClockStillReceivesALaterItem) {
    BlockingQueue<int> queue;
    auto taker = std::async(std::launch::async, [&] {
        int item = 0;
        // -1 stands for a time-out, so a deadline that overflowed shows up as a wrong value
        // instead of a stale item.
        return queue.TryTake(item, std::chrono::milliseconds::max()) ? item : -1;
    });
    EXPECT_EQ(taker.wait_for(20ms), std::future_status::timeout);
    queue.Add(5);
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taker.get(), 5);
}

}  // namespace
}  // namespace Varendal::Platform
