#include "platform/BlockingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/UnhandledFailure.h"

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
        // An assertion rather than an expectation, since after a failed take `item` would still
        // hold the previous value.
        ASSERT_TRUE(queue.TryTake(item, 0ms));
        EXPECT_EQ(item, expected);
    }
    // An empty queue at the end of its wait is an ordinary false; exceptions are kept for a stop
    // and for disposal.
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
    // The token is looked at before the items: 7 is waiting and the time-out is zero, yet the call
    // throws, and the count of 1 below shows that the item was not consumed. TakeFromAny has the
    // opposite order.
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
    // Nothing is ever added and the time-out is Infinite, so the stop is the one thing that can
    // end this take.
    stop.request_stop();
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    // std::async stores what the lambda threw, and get() rethrows it on the test thread.
    EXPECT_THROW(taker.get(), OperationCanceledError);
}

TEST(BlockingQueueTest, BlockedTakeReceivesLaterItem) {
    BlockingQueue<int> queue;
    auto taker = std::async(std::launch::async, [&] { return queue.Take(); });
    // The add may come before or after the taker starts to wait. Both orders must hand over 42, so
    // the test does not try to force one.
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
    // The list order decides, not the order of the adds: `first` is empty, so index 1 is served
    // although `third` was filled earlier. The next call finds `second` empty as well and goes on
    // to index 2.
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
    // A waiting item wins over a stopped token here. The token counts once there is nothing left
    // to take, which is why the same call throws the second time.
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
    // The add goes to the queue listed last, so the taker has to be reachable from each queue in
    // its list and not just from the first.
    second.Add(9);
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taker.get(), (std::pair<std::size_t, int>{1u, 9}));
}

TEST(BlockingQueueTest, DisposeFailsEveryUseAndWakesWaiters) {
    BlockingQueue<int> queue;
    auto taker = std::async(std::launch::async, [&] { return queue.Take(); });
    // Gives the taker time to enter its wait, so that Dispose has a waiter to wake.
    EXPECT_EQ(taker.wait_for(20ms), std::future_status::timeout);
    queue.Dispose();
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(taker.get(), ObjectDisposedError);
    int item = 0;
    EXPECT_THROW(queue.Add(1), ObjectDisposedError);
    // Even with a zero time-out a disposed queue throws, so a caller can tell it from one that is
    // merely empty.
    EXPECT_THROW(queue.TryTake(item, 0ms), ObjectDisposedError);
    queue.Dispose();  // idempotent
}

TEST(BlockingQueueTest, TakeAsyncTakesWaitingItemAtOnceAndLaterItemsInOrder) {
    BlockingQueue<int> queue;
    queue.Add(1);
    auto first = queue.TakeAsync(0ms);
    // Checked before Get(), which waits for a pending take and would hide that the item was not
    // taken at once.
    ASSERT_TRUE(first.IsCompleted());
    EXPECT_EQ(first.Get(), std::optional<int>(1));

    // Two takes are now pending on an empty queue. They are served in the order they were made,
    // whatever their time-outs: 2 goes to `second` and 3 to `third`.
    auto second = queue.TakeAsync();
    auto third = queue.TakeAsync(10s);
    EXPECT_FALSE(second.IsCompleted());
    queue.Add(2);
    queue.Add(3);
    EXPECT_EQ(second.Get(), std::optional<int>(2));
    EXPECT_EQ(third.Get(), std::optional<int>(3));
    // Items handed to pending takes must not be left in the queue as well.
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(BlockingQueueTest, TakeAsyncEndsOnTimeoutCancellationAndDisposal) {
    BlockingQueue<int> queue;
    // A time-out completes the take with nullopt, whereas a stop and a disposal surface as
    // exceptions.
    EXPECT_EQ(queue.TakeAsync(0ms).Get(), std::nullopt);
    EXPECT_EQ(queue.TakeAsync(10ms).Get(), std::nullopt);

    std::stop_source stop;
    auto cancelled = queue.TakeAsync(BlockingQueue<int>::Infinite, stop.get_token());
    stop.request_stop();
    EXPECT_THROW(cancelled.Get(), OperationCanceledError);
    // With the token already stopped, the cancellation wins over the zero time-out. The
    // expectation covers the whole expression, so it holds whether TakeAsync or Get throws.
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
        // Depending on timing, a round finds its item waiting or leaves a pending take for the
        // producer to complete. Comparing with `i` catches an item lost, doubled or reordered
        // where the two paths meet.
        auto item = queue.TakeAsync(10s).Get();
        ASSERT_EQ(item, std::optional<int>(i));
    }
    producer.join();
}

// Places taken before their items are on the way get the next items in the
// order they were taken, ahead of takes that came later; what waited before
// any place was taken is nobody's and goes.
TEST(BlockingQueueReservationTest, PlacesGetTheNextItemsInTheOrderTheyWereTaken) {
    BlockingQueue<int> queue;
    queue.Add(1);
    queue.Add(2);
    auto first = queue.ReserveNext();
    EXPECT_EQ(first.Discarded(), 2u);
    EXPECT_EQ(queue.Count(), 0u);
    auto second = queue.ReserveNext();
    EXPECT_EQ(second.Discarded(), 0u);
    auto later = queue.TakeAsync(10s);
    queue.Add(3);
    std::array<int, 2> more{4, 5};
    {
        BlockingQueue<int>::Wakeups wakeups;
        queue.AddRange(more, wakeups);
    }
    // Each item came before anyone waited on its place: no wait at all.
    EXPECT_EQ(second.TakeAsync(0ms).Get(), std::optional<int>(4));
    EXPECT_EQ(first.TakeAsync(10s).Get(), std::optional<int>(3));
    EXPECT_EQ(later.Get(), std::optional<int>(5));
}

// However a place ends, it never takes an item meant for a later one, and a
// place ended by a stop or a disposal that nobody waited on is not reported
// as an unhandled failure.
TEST(BlockingQueueReservationTest, APlaceThatEndsWithoutItsItemLeavesLaterItemsAlone) {
    std::atomic<int> unhandled{0};
    auto previous = SetUnhandledFailureHandler([&](std::exception_ptr) { ++unhandled; });
    {
        BlockingQueue<int> queue;
        EXPECT_EQ(queue.ReserveNext().TakeAsync(0ms).Get(), std::nullopt);
        EXPECT_EQ(queue.ReserveNext().TakeAsync(10ms).Get(), std::nullopt);
        { auto givenUp = queue.ReserveNext(); }  // its request failed before waiting
        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_THROW(queue.ReserveNext(stopped.get_token()).TakeAsync(10s).Get(),
                     OperationCanceledError);
        { auto stoppedUnwatched = queue.ReserveNext(stopped.get_token()); }
        std::stop_source stop;
        auto waiting = queue.ReserveNext(stop.get_token());
        auto cancelled = waiting.TakeAsync(BlockingQueue<int>::Infinite);
        stop.request_stop();
        EXPECT_THROW(cancelled.Get(), OperationCanceledError);
        EXPECT_THROW(waiting.TakeAsync(10s).Get(), InvalidOperationError);
        EXPECT_THROW(queue.ReserveNext().TakeAsync(-2ms).Get(), ArgumentOutOfRangeError);

        // None of them took it: the item waits for whoever comes next.
        queue.Add(6);
        EXPECT_EQ(queue.Count(), 1u);

        auto pending = queue.ReserveNext();
        EXPECT_EQ(pending.Discarded(), 1u);
        auto disposedUnwatched = queue.ReserveNext();
        queue.Dispose();
        EXPECT_THROW(pending.TakeAsync(10s).Get(), ObjectDisposedError);
        EXPECT_THROW(queue.ReserveNext(), ObjectDisposedError);
    }
    SetUnhandledFailureHandler(previous);
    EXPECT_EQ(unhandled.load(), 0);
}

// Eight requesters take a place and write their request as one step, as a
// port keeps writes in order; a device answers each in the order written.
// Every requester gets its own answer, whichever thread files it first.
TEST(BlockingQueueReservationTest, ConcurrentRequestersEachGetTheirOwnAnswer) {
    BlockingQueue<int> answers;
    BlockingQueue<int> wire;
    std::mutex writeLock;
    std::thread device([&] {
        for (;;) {
            const int request = wire.Take();
            if (request < 0) {
                return;
            }
            answers.Add(request);
        }
    });
    constexpr int kThreads = 8;
    constexpr int kRequests = 250;
    std::vector<std::future<int>> requesters;
    for (int t = 0; t < kThreads; ++t) {
        requesters.push_back(std::async(std::launch::async, [&, t] {
            int mismatches = 0;
            for (int i = 0; i < kRequests; ++i) {
                const int request = t * kRequests + i;
                std::optional<BlockingQueue<int>::Reservation> place;
                {
                    std::lock_guard guard(writeLock);
                    place.emplace(answers.ReserveNext());
                    wire.Add(request);
                }
                mismatches += place->TakeAsync(10s).Get() == std::optional<int>(request) ? 0 : 1;
            }
            return mismatches;
        }));
    }
    for (auto& requester : requesters) {
        EXPECT_EQ(requester.get(), 0);
    }
    wire.Add(-1);
    device.join();
    EXPECT_EQ(answers.Count(), 0u);
}

TEST(BlockingQueueTest, AddRangeFilesInOrderAndWakesOnlyOnRun) {
    BlockingQueue<int> queue(3);
    auto waiting = queue.TakeAsync(10s);
    std::array<int, 5> items{1, 2, 3, 4, 5};
    {
        // Collects the wake-ups that AddRange would otherwise cause, so that the caller chooses
        // when takers are completed.
        BlockingQueue<int>::Wakeups wakeups;
        // The asynchronous taker gets the first item; 2..5 overfill the capacity by one.
        EXPECT_EQ(queue.AddRange(items, wakeups), 1u);
        // Item 1 already belongs to this take, but its completion is held back until Run().
        EXPECT_FALSE(waiting.IsCompleted());
        wakeups.Run();
        EXPECT_TRUE(waiting.IsCompleted());
    }
    EXPECT_EQ(waiting.Get(), std::optional<int>(1));
    // With a capacity of 3, item 1 goes to the taker and 2, 3, 4, 5 are filed. The oldest, 2, is
    // dropped to make room, which is the 1 that AddRange returned, and 3, 4, 5 stay.
    for (int expected : {3, 4, 5}) {
        EXPECT_EQ(queue.TryTakeNow(), std::optional<int>(expected));
    }
    EXPECT_EQ(queue.TryTakeNow(), std::nullopt);
}

TEST(BlockingQueueTest, TakeAllFromAnyTakesEverythingInListOrderOrWaits) {
    BlockingQueue<int> a, b, c;
    std::array<BlockingQueue<int>*, 3> queues{&a, &b, &c};
    b.Add(1);
    b.Add(2);
    c.Add(3);
    a.Add(4);
    std::vector<int> items;
    // Queue by queue in list order, and oldest first within each: 4 from `a` although it was added
    // last, then 1 and 2 from `b`, then 3 from `c`.
    BlockingQueue<int>::TakeAllFromAny(queues, items);
    EXPECT_EQ(items, (std::vector<int>{4, 1, 2, 3}));

    // Filed into two queues with one wake-up. The taker may have looked in
    // between (it is not known to be asleep yet); nothing is lost either way.
    auto taken = std::async(std::launch::async, [&] {
        std::vector<int> later;
        BlockingQueue<int>::TakeAllFromAny(queues, later);
        return later;
    });
    std::array<int, 2> forC{5, 6};
    std::array<int, 1> forA{7};
    {
        // Run() is not called here, so a sleeping taker depends on the wake-up being delivered
        // when `wakeups` leaves its scope.
        BlockingQueue<int>::Wakeups wakeups;
        c.AddRange(forC, wakeups);
        a.AddRange(forA, wakeups);
    }
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    const auto later = taken.get();
    ASSERT_FALSE(later.empty());
    if (later.size() == 3) {
        EXPECT_EQ(later, (std::vector<int>{7, 5, 6}));  // queue a is listed first
    }
    std::vector<int> rest;
    // A taker that looked between the two AddRange calls has only 5 and 6, and 7 is still waiting.
    // The size check matters: with all three items taken, this call would find empty queues and
    // wait without end.
    if (later.size() < 3) {
        BlockingQueue<int>::TakeAllFromAny(queues, rest);
    }
    std::vector<int> all = later;
    all.insert(all.end(), rest.begin(), rest.end());
    // A split take gives 5, 6, 7 and a single one 7, 5, 6; sorting lets one comparison cover both.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{5, 6, 7}));

    std::stop_source stop;
    auto cancelled = std::async(std::launch::async, [&] {
        std::vector<int> none;
        BlockingQueue<int>::TakeAllFromAny(queues, none, stop.get_token());
    });
    // The queues are empty by now, so the take has to throw whether the stop comes before its wait
    // or during it.
    stop.request_stop();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), OperationCanceledError);
}

// The event pump's take: registered once, it takes what was there before it
// was made, then sleeps until an add to any of its queues, across many rounds,
// and leaves the queues clean when it goes.
TEST(BlockingQueueTest, AStandingTakeTakesEverythingInListOrderRoundAfterRound) {
    BlockingQueue<int> a, b;
    std::array<BlockingQueue<int>*, 2> queues{&a, &b};
    b.Add(1);
    a.Add(2);
    std::stop_source stop;
    std::vector<int> all;
    {
        // Made after the two adds, so its first TakeAll must find items that no wake-up announced.
        // The block ends its registration while the queues live on.
        BlockingQueue<int>::StandingTake take(queues, stop.get_token());
        std::vector<int> items;
        take.TakeAll(items);
        EXPECT_EQ(items, (std::vector<int>{2, 1}));

        // Each round the taker is woken by the other thread's add and takes
        // everything there; a round may find more than one item.
        constexpr int Rounds = 2000;
        auto taken = std::async(std::launch::async, [&] {
            std::vector<int> got;
            // TakeAll appends to `got`, and the loop counts on that. The producer adds exactly
            // Rounds items, so the loop ends with the last one.
            while (got.size() < Rounds) {
                take.TakeAll(got);
            }
            return got;
        });
        for (int i = 0; i < Rounds; ++i) {
            (i % 2 == 0 ? a : b).Add(i);
        }
        ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
        all = taken.get();
        std::vector<int> expected(Rounds);
        for (int i = 0; i < Rounds; ++i) {
            expected[static_cast<std::size_t>(i)] = i;
        }
        // A batch lists all of `a` before `b`: items 0 to 3 found together arrive as 0, 2, 1, 3.
        // Only completeness is compared, not order.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, expected);

        // A stop during the wait ends it.
        auto cancelled = std::async(std::launch::async, [&] {
            std::vector<int> none;
            take.TakeAll(none);
        });
        stop.request_stop();
        ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
        EXPECT_THROW(cancelled.get(), OperationCanceledError);
    }
    // Gone: an add wakes nobody and the item waits for the next taker.
    a.Add(9);
    int item = 0;
    ASSERT_TRUE(a.TryTake(item, 0ms));
    EXPECT_EQ(item, 9);
}

// What the taking thread itself added is taken without waiting, and an empty
// look returns at once; a blocking take afterwards still sees later adds.
TEST(BlockingQueueTest, AStandingTakeTakesWhatIsWaitingWithoutWaiting) {
    BlockingQueue<int> a, b;
    std::array<BlockingQueue<int>*, 2> queues{&a, &b};
    // The empty token can never be stopped, so a TakeAll on this take ends with an item or a
    // disposal.
    BlockingQueue<int>::StandingTake take(queues, {});
    std::vector<int> items;
    take.TakeWaiting(items);
    EXPECT_TRUE(items.empty());
    b.Add(1);
    a.Add(2);
    take.TakeWaiting(items);
    EXPECT_EQ(items, (std::vector<int>{2, 1}));
    // Cleared so that an empty vector below can only mean that nothing was taken again.
    items.clear();
    take.TakeWaiting(items);
    EXPECT_TRUE(items.empty());
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<int> got;
        take.TakeAll(got);
        return got;
    });
    b.Add(3);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), (std::vector<int>{3}));
}

TEST(BlockingQueueTest, AStandingTakeWaitingOnADisposedQueueFails) {
    BlockingQueue<int> a, b;
    std::array<BlockingQueue<int>*, 2> queues{&a, &b};
    BlockingQueue<int>::StandingTake take(queues, {});
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<int> none;
        take.TakeAll(none);
    });
    // One disposed queue is enough to fail the whole take, although `a` is still usable. The
    // result is the same if the disposal comes before the taker starts to wait.
    b.Dispose();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), ObjectDisposedError);
}

}  // namespace
}  // namespace Varendal::Platform
