/*
 * Exercises coroutine tasks, the thread pool, delays and the serial scheduler with real threads.
 * Several tests suspend a coroutine on a completion source, check what must not have happened yet,
 * then complete the source and wait for the outcome. Code after a wait may run on another thread,
 * so results are read after a signal such as Get(), a counter or a promise. Failures nobody
 * observes go to a replaceable hook, which a fixture swaps for the length of one test.
 */
#include "platform/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include "EventCounter.h"
#include "platform/Delay.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/TaskCompletionSource.h"
#include "platform/ThreadPool.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;

// Captures failures handed to the unhandled-failure hook during one test.
class FailureHookFixture : public ::testing::Test {
  protected:
    // Keeps the handler that was installed before, so that TearDown can put it back. The hook may
    // be called on a pool thread, hence the lock around the list.
    void SetUp() override {
        _previous = SetUnhandledFailureHandler([this](std::exception_ptr failure) {
            std::lock_guard guard(_lock);
            _failures.push_back(ErrorMessage(failure));
            _signal.notify_all();
        });
    }
    // The installed lambda captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    void TearDown() override { SetUnhandledFailureHandler(_previous); }

    // Matches the whole message and gives up after 10 s. The list is searched before the first
    // sleep, so a failure reported before this call is found too.
    bool WaitForFailure(const std::string& message) {
        std::unique_lock lock(_lock);
        return _signal.wait_for(lock, 10s, [&] {
            return std::find(_failures.begin(), _failures.end(), message) != _failures.end();
        });
    }

    std::size_t FailureCount() {
        std::lock_guard guard(_lock);
        return _failures.size();
    }

  private:
    UnhandledFailureHandler _previous;
    // Guards _failures, and is the mutex _signal waits with.
    std::mutex _lock;
    std::condition_variable _signal;
    std::vector<std::string> _failures;
};

// The co_return is not reached, but it makes this function a coroutine. Without it the exception
// would leave the call itself instead of being stored in the task.
Task<int> ThrowsBeforeFirstWait() {
    throw std::runtime_error("early");
    co_return 1;
}

TEST(TaskTest, FailureBeforeFirstWaitIsStoredNotThrownAtCall) {
    Task<int> task = ThrowsBeforeFirstWait();  // must not throw here
    EXPECT_TRUE(task.IsCompleted());
    EXPECT_THROW(task.Get(), std::runtime_error);
}

// A failure of the inner task is rethrown by the co_await, so the addition is skipped and the
// returned task fails with the same exception.
Task<int> AddOne(Task<int> inner) {
    co_return co_await std::move(inner) + 1;
}

// The awaited task is already finished, so the body runs to its end inside the call: 41 is
// awaited, 42 is returned and no thread change takes place.
TEST(TaskTest, AwaitingAFinishedTaskContinuesAtOnceOnTheSameThread) {
    auto caller = std::this_thread::get_id();
    std::thread::id resumedOn;
    auto body = [&]() -> Task<int> {
        int value = co_await FromResult(41);
        resumedOn = std::this_thread::get_id();
        co_return value + 1;
    };
    Task<int> task = body();
    // Checked before Get(), which would otherwise wait and hide a body that had been suspended.
    ASSERT_TRUE(task.IsCompleted());
    EXPECT_EQ(task.Get(), 42);
    EXPECT_EQ(resumedOn, caller);
}

TEST(TaskTest, CompletionSourceResultAndFailureReachTheAwaiter) {
    TaskCompletionSource<int> ok;
    Task<int> chained = AddOne(ok.GetTask());
    EXPECT_FALSE(chained.IsCompleted());
    // The awaiter goes on with 1 and returns 2. It may do so on another thread, so the result is
    // fetched with the waiting Get().
    ok.SetResult(1);
    EXPECT_EQ(chained.Get(), 2);

    TaskCompletionSource<int> failing;
    Task<int> failed = AddOne(failing.GetTask());
    EXPECT_TRUE(failing.TrySetException(std::make_exception_ptr(TimeoutError())));
    // The first completion wins: a later one is refused with false, and the awaiter still sees the
    // time-out.
    EXPECT_FALSE(failing.TrySetResult(5));
    EXPECT_THROW(failed.Get(), TimeoutError);
}

struct ResumeThreads {
    std::thread::id Before;
    std::thread::id WorkThread;
    std::thread::id After;
};

// Runs on the calling thread up to the co_await, so Before shows where it was started and After
// where the wait resumed.
Task<ResumeThreads> HopThroughPool() {
    ResumeThreads threads;
    threads.Before = std::this_thread::get_id();
    threads.WorkThread = co_await Platform::Run([] {
        std::this_thread::sleep_for(1ms);  // make the work finish after the await started
        return std::this_thread::get_id();
    });
    threads.After = std::this_thread::get_id();
    co_return threads;
}

TEST(TaskTest, WaitOnSerialSchedulerResumesThereWhileWorkCompletesOnPool) {
    SerialTaskScheduler scheduler;
    std::promise<Task<ResumeThreads>> started;
    // The coroutine has to be started inside an action, because the wait returns to the scheduler
    // that is current when it begins. The promise carries the task out to the test thread.
    scheduler.Post([&] { started.set_value(HopThroughPool()); });
    Task<ResumeThreads> task = started.get_future().get();
    ResumeThreads threads = task.Get();
    EXPECT_EQ(threads.Before, scheduler.ThreadId());
    EXPECT_NE(threads.WorkThread, scheduler.ThreadId());
    EXPECT_EQ(threads.After, scheduler.ThreadId());
}

// Counts when destroyed: shows that a coroutine's frame was freed.
struct FrameProbe {
    Testing::EventCounter* Destroyed;
    ~FrameProbe() { Destroyed->Increment(); }
};

// The pointers refer to locals of the caller, which must therefore wait for the destroyed counter
// before it returns.
Task<> WaitsThenFinishes(Task<> inner, Testing::EventCounter* destroyed, std::atomic<bool>* ran) {
    // As a local, the probe is destroyed after the last statement has run. Once the counter moves,
    // ran is already set.
    FrameProbe probe{destroyed};
    co_await std::move(inner);
    ran->store(true);
}

TEST(TaskTest, DroppedRunningTaskFinishesAndFreesItself) {
    Testing::EventCounter destroyed;
    std::atomic<bool> ran{false};
    TaskCompletionSource<> source;
    {
        Task<> task = WaitsThenFinishes(source.GetTask(), &destroyed, &ran);
        EXPECT_FALSE(task.IsCompleted());
    }  // dropped while suspended
    // Dropping the task must not destroy the suspended coroutine, so its probe is still alive.
    EXPECT_EQ(destroyed.Get(), 0);
    source.SetResult();
    EXPECT_TRUE(destroyed.WaitFor(1));  // it resumes on the pool
    EXPECT_TRUE(ran.load());
}

Task<> FailsLater(Task<> inner) {
    co_await std::move(inner);
    throw std::runtime_error("detached failure");
}

TEST_F(FailureHookFixture, DetachedTaskFailureReachesTheHook) {
    TaskCompletionSource<> source;
    // After Detach() no task object is left to call Get() on, so the hook is the one place where
    // the failure can show up.
    FailsLater(source.GetTask()).Detach();
    EXPECT_EQ(FailureCount(), 0u);
    // Joining proves that the source was set, not that the coroutine has resumed; the next line
    // waits for that.
    std::thread([&] { source.SetResult(); }).join();
    EXPECT_TRUE(WaitForFailure("detached failure"));
}

TEST_F(FailureHookFixture, ObservedFailureIsNotReported) {
    {
        Task<int> task = ThrowsBeforeFirstWait();
        EXPECT_THROW(task.Get(), std::runtime_error);
    }
    // Read after the block, so that a report made by the task's destructor would be counted too.
    EXPECT_EQ(FailureCount(), 0u);
}

TEST(TaskTest, RunCarriesResultAndFailure) {
    EXPECT_EQ(Platform::Run([] { return 7; }).Get(), 7);
    // The explicit int gives the lambda a value type although its body just throws.
    EXPECT_THROW(Platform::Run([]() -> int { throw FormatError("bad"); }).Get(), FormatError);
}

TEST(ThreadPoolTest, GrowsWhenAllWorkersAreBlocked) {
    // More blocking work items than the pool had threads: all must run at once.
    constexpr int count = 32;
    std::promise<void> release;
    // Each work item copies the shared future, and one set_value() releases them all.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<Task<>> tasks;
    for (int i = 0; i < count; ++i) {
        tasks.push_back(Platform::Run([&, released] {
            ++started;
            released.wait();
        }));
    }
    // If the pool did not grow, the count would stay below 32 and the loop would end after 10 s
    // instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Not an ASSERT: the blocked workers must still be released and their tasks collected if the
    // count is short.
    EXPECT_EQ(started.load(), count);
    release.set_value();
    for (auto& task : tasks) {
        task.Get();
    }
}

TEST(DelayTest, CompletesAndCancels) {
    Delay(1ms).Get();

    std::stop_source stop;
    // An hour is far beyond the test's run time, so the stop request is what ends this delay.
    Task<> long_delay = Delay(1h, stop.get_token());
    EXPECT_FALSE(long_delay.IsCompleted());
    stop.request_stop();
    EXPECT_THROW(long_delay.Get(), OperationCanceledError);

    // Here the token is already stopped when the delay is created.
    EXPECT_THROW(Delay(1h, stop.get_token()).Get(), OperationCanceledError);
}

TEST(SerialTaskSchedulerTest, RunsActionsInOrderOnItsThreadWithCurrentSet) {
    SerialTaskScheduler scheduler;
    std::vector<int> order;
    std::promise<void> done;
    // A plain bool and vector suffice: the actions run one after another on one thread, and the
    // promise orders them before the reads below.
    bool sawCurrent = true;
    for (int i = 0; i < 100; ++i) {
        scheduler.Post([&, i] {
            sawCurrent = sawCurrent && TaskScheduler::Current() == &scheduler;
            order.push_back(i);
            // With actions run in order, the last one signals that the 99 before it are done.
            if (i == 99) {
                done.set_value();
            }
        });
    }
    done.get_future().wait();
    EXPECT_TRUE(sawCurrent);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_EQ(TaskScheduler::Current(), nullptr);
}

TEST(SerialTaskSchedulerTest, DisposeRunsWhatIsQueuedThenStops) {
    std::atomic<int> ran{0};
    auto scheduler = std::make_unique<SerialTaskScheduler>();
    for (int i = 0; i < 10; ++i) {
        scheduler->Post([&] {
            ++ran;
            std::this_thread::sleep_for(1ms);
        });
    }
    // The sleeps make it likely that actions are still queued at this point; Dispose must run all
    // ten before it returns.
    scheduler->Dispose();
    EXPECT_EQ(ran.load(), 10);
    scheduler->Post([&] { ++ran; });  // after the end: dropped
    scheduler.reset();
    EXPECT_EQ(ran.load(), 10);
}

// Another thread that never stops posting cannot keep Dispose from returning:
// posts are refused once disposal has begun, and a refused action is
// destroyed at once without running.
TEST(SerialTaskSchedulerTest, DisposeReturnsWhileAnotherThreadKeepsPosting) {
    auto scheduler = std::make_unique<SerialTaskScheduler>();
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    // The poster keeps up to 64 actions queued, so the queue never runs dry
    // while it posts, and what Dispose has to drain stays small.
    std::counting_semaphore<64> room(64);
    Testing::EventCounter posting;
    std::thread poster([&] {
        while (!stop.load()) {
            // The wait is timed because refused actions do not release their permit. After Dispose
            // begins the permits can run out, and the poster must still notice stop.
            if (!room.try_acquire_for(1ms)) {
                continue;
            }
            scheduler->Post([&] {
                ++ran;
                std::this_thread::sleep_for(50us);  // slower than posting
                room.release();
            });
            if (posting.Get() == 0) {
                posting.Increment();
            }
        }
    });
    ASSERT_TRUE(posting.WaitFor(1));
    // Runs on its own thread so that the wait can be limited to 10 s. With at most 64 queued
    // actions of 50 us or more, draining takes a few milliseconds at best.
    std::future<void> disposed = std::async(std::launch::async, [&] { scheduler->Dispose(); });
    EXPECT_EQ(disposed.wait_for(10s), std::future_status::ready);
    // Set even if the wait timed out, so that the poster can be joined and Dispose gets a chance
    // to finish.
    stop.store(true);
    poster.join();
    disposed.get();

    const int after = ran.load();
    // The shared pointer's count reveals whether the scheduler kept the action: 2 while a copy
    // lives, 1 once it is destroyed.
    auto capture = std::make_shared<int>(0);
    scheduler->Post([&, capture] { ++ran; });
    EXPECT_EQ(capture.use_count(), 1);  // the refused action is already gone
    scheduler.reset();
    EXPECT_EQ(ran.load(), after);
}

TEST_F(FailureHookFixture, FailingActionIsReportedAndSchedulerRunsOn) {
    SerialTaskScheduler scheduler;
    std::promise<void> after;
    // The exception must end this action alone; the one posted next proves that the thread still
    // runs.
    scheduler.Post([] { throw std::runtime_error("action failed"); });
    scheduler.Post([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(WaitForFailure("action failed"));
}

}  // namespace
}  // namespace Varendal::Platform
