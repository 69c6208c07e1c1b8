#include "platform/BlockingQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueueTest, ItemsComeOutInOrder) {
    BlockingQueue<int> queue;
    queue.Add(1);
    queue.Add(2);
    queue.Add(3);
    int item = 0;
    for (int expected : {1, 2, 3}) {
        ASSERT_TRUE(queue.TryTake(item, 0ms));
        EXPECT_EQ(item, expected);
    }
    EXPECT_FALSE(queue.TryTake(item, 0ms));
}

TEST(BlockingQueueTest, ZeroTimeoutReturnsAtOnceWhenEmpty) {
    BlockingQueue<int> queue;
    int item = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.TryTake(item, 0ms));
    // Far below any wait the queue could have made; not a timing figure, a "did not block".
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(BlockingQueueTest, TimeoutElapsesWithoutItem) {
    BlockingQueue<int> queue;
    int item = 0;
    EXPECT_FALSE(queue.TryTake(item, 20ms));
}

TEST(BlockingQueueTest, AlreadyStoppedTokenFailsTryTakeEvenWithItem) {
    BlockingQueue<int> queue;
    queue.Add(7);
    std::stop_source stop;
    stop.request_stop();
    int item = 0;
    EXPECT_THROW(queue.TryTake(item, 0ms, stop.get_token()), OperationCanceledError);
    EXPECT_EQ(queue.Count(), 1u);
}

TEST(BlockingQueueTest, CancellationEndsBlockedTakeAtOnce) {
    BlockingQueue<int> queue;
    std::stop_source stop;
    auto taker = std::async(std::launch::async, [&] {
        int item = 0;
        return queue.TryTake(item, BlockingQueue<int>::Infinite, stop.get_token());
    });
    // The take is blocked: it cannot finish before the stop.
    EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(taker.get(), OperationCanceledError);
}

TEST(BlockingQueueTest, BlockedTakeReceivesLaterItem) {
    BlockingQueue<int> queue;
    auto taker = std::async(std::launch::async, [&] { return queue.Take(); });
    queue.Add(42);
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taker.get(), 42);
}

TEST(BlockingQueueTest, TakeFromAnyServesEarliestListedQueue) {
    BlockingQueue<int> first, second, third;
    third.Add(3);
    second.Add(2);
    std::array<BlockingQueue<int>*, 3> queues{&first, &second, &third};
    int item = 0;
    EXPECT_EQ(BlockingQueue<int>::TakeFromAny(queues, item), 1u);
    EXPECT_EQ(item, 2);
    EXPECT_EQ(BlockingQueue<int>::TakeFromAny(queues, item), 2u);
    EXPECT_EQ(item, 3);
}

TEST(BlockingQueueTest, TakeFromAnyReturnsWaitingItemWithStoppedToken) {
    BlockingQueue<int> first, second;
    second.Add(5);
    std::stop_source stop;
    stop.request_stop();
    std::array<BlockingQueue<int>*, 2> queues{&first, &second};
    int item = 0;
    EXPECT_EQ(BlockingQueue<int>::TakeFromAny(queues, item, stop.get_token()), 1u);
    EXPECT_EQ(item, 5);
    EXPECT_THROW(BlockingQueue<int>::TakeFromAny(queues, item, stop.get_token()),
                 OperationCanceledError);
}

TEST(BlockingQueueTest, TakeFromAnyWakesForAnyQueue) {
    BlockingQueue<int> first, second;
    std::array<BlockingQueue<int>*, 2> queues{&first, &second};
    auto taker = std::async(std::launch::async, [&] {
        int item = 0;
        auto index = BlockingQueue<int>::TakeFromAny(queues, item);
        return std::pair{index, item};
    });
    second.Add(9);
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taker.get(), (std::pair<std::size_t, int>{1u, 9}));
}

TEST(BlockingQueueTest, DisposeFailsEveryUseAndWakesWaiters) {
    BlockingQueue<int> queue;
    auto taker = std::async(std::launch::async, [&] { return queue.Take(); });
    EXPECT_EQ(taker.wait_for(20ms), std::future_status::timeout);
    queue.Dispose();
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(taker.get(), ObjectDisposedError);
    int item = 0;
    EXPECT_THROW(queue.Add(1), ObjectDisposedError);
    EXPECT_THROW(queue.TryTake(item, 0ms), ObjectDisposedError);
    queue.Dispose();  // idempotent
}

TEST(BlockingQueueTest, TakeAsyncTakesWaitingItemAtOnceAndLaterItemsInOrder) {
    BlockingQueue<int> queue;
    queue.Add(1);
    auto first = queue.TakeAsync(0ms);
    ASSERT_TRUE(first.IsCompleted());
    EXPECT_EQ(first.Get(), std::optional<int>(1));

    auto second = queue.TakeAsync();
    auto third = queue.TakeAsync(10s);
    EXPECT_FALSE(second.IsCompleted());
    queue.Add(2);
    queue.Add(3);
    EXPECT_EQ(second.Get(), std::optional<int>(2));
    EXPECT_EQ(third.Get(), std::optional<int>(3));
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(BlockingQueueTest, TakeAsyncEndsOnTimeoutCancellationAndDisposal) {
    BlockingQueue<int> queue;
    EXPECT_EQ(queue.TakeAsync(0ms).Get(), std::nullopt);
    EXPECT_EQ(queue.TakeAsync(10ms).Get(), std::nullopt);

    std::stop_source stop;
    auto cancelled = queue.TakeAsync(BlockingQueue<int>::Infinite, stop.get_token());
    stop.request_stop();
    EXPECT_THROW(cancelled.Get(), OperationCanceledError);
    EXPECT_THROW(queue.TakeAsync(0ms, stop.get_token()).Get(), OperationCanceledError);

    // A waiter that gave up never swallows a later item.
    queue.Add(4);
    int item = 0;
    EXPECT_TRUE(queue.TryTake(item, 0ms));
    EXPECT_EQ(item, 4);

    auto pending = queue.TakeAsync();
    queue.Dispose();
    EXPECT_THROW(pending.Get(), ObjectDisposedError);
    EXPECT_THROW(queue.TakeAsync().Get(), ObjectDisposedError);
}

TEST(BlockingQueueTest, TakeAsyncRacesWithAddsFromAnotherThread) {
    BlockingQueue<int> queue;
    constexpr int count = 2000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            queue.Add(i);
        }
    });
    for (int i = 0; i < count; ++i) {
        auto item = queue.TakeAsync(10s).Get();
        ASSERT_EQ(item, std::optional<int>(i));
    }
    producer.join();
}

}  // namespace
}  // namespace Varendal::Platform
