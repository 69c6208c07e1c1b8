#include "platform/TimerQueue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "EventCounter.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::EventCounter;

// Entries that ended (cancelled or run) lend their storage to later ones:
// those must still run their own callback, in deadline order, and a
// cancelled one never.
TEST(TimerQueueTest, EntriesAfterManyEndedOnesRunTheirOwnCallbacksInDeadlineOrder) {
    TimerQueue queue;
    for (int round = 0; round < 3; ++round) {
        std::vector<TimerQueue::Handle> ended;
        for (int i = 0; i < 100; ++i) {
            ended.push_back(queue.Schedule(1h, [] { FAIL() << "a cancelled callback ran"; }));
        }
        for (const auto& handle : ended) {
            EXPECT_TRUE(queue.Cancel(handle));
        }
        std::mutex lock;
        std::vector<int> ran;
        EventCounter done;
        auto record = [&](int id) {
            return [&, id] {
                {
                    std::lock_guard guard(lock);
                    ran.push_back(id);
                }
                done.Increment();
            };
        };
        // Scheduled out of deadline order, with margins no stall of this thread bridges.
        queue.Schedule(200ms, record(3));
        const auto cancelled = queue.Schedule(1h, record(99));
        queue.Schedule(1ms, record(1));
        queue.Schedule(100ms, record(2));
        EXPECT_TRUE(queue.Cancel(cancelled));
        EXPECT_FALSE(queue.Cancel(cancelled));
        ASSERT_TRUE(done.WaitFor(3));
        const auto last = queue.Schedule(0ms, record(4));
        ASSERT_TRUE(done.WaitFor(4));
        EXPECT_FALSE(queue.Cancel(last)) << "an entry that ran cannot be cancelled";
        std::lock_guard guard(lock);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4})) << "round " << round;
    }
}

}  // namespace
}  // namespace Varendal::Platform
