// Where a wait resumes when the awaiting thread has no scheduler: on the
// thread pool, never on the thread that completed the task (a timer, a stop
// request, a thread adding to a queue), so that a continuation that blocks
// holds up nothing but itself.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "EventCounter.h"
#include "platform/BlockingQueue.h"
#include "platform/Delay.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"
#include "platform/ThreadPool.h"
#include "platform/TimerQueue.h"
#include "platform/internal/TaskSteps.h"

namespace Varendal::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::EventCounter;

// Where a continuation ran.
struct ResumedOn {
    std::thread::id Thread;
    bool OnDefaultScheduler = false;
};

Task<ResumedOn> AwaitAndRecord(Task<> inner) {
    co_await std::move(inner);
    co_return ResumedOn{std::this_thread::get_id(), TaskScheduler::IsDefaultThread()};
}

// Runs `complete` on a thread of its own; returns that thread's id.
std::thread::id OnPlainThread(const std::function<void()>& complete) {
    std::thread completer(complete);
    std::thread::id id = completer.get_id();
    completer.join();
    return id;
}

TEST(TaskResumptionTest, AWaitWithoutSchedulerResumesOnThePoolNeverOnTheCompletingThread) {
    struct Case {
        const char* Name;
        // Starts the wait through `start` and completes it; returns the completing thread.
        std::function<std::thread::id(Task<ResumedOn>& resumed)> Run;
    };
    const Case cases[] = {
        {"a completion source set on another thread",
         [](Task<ResumedOn>& resumed) {
             TaskCompletionSource<> source;
             resumed = AwaitAndRecord(source.GetTask());
             return OnPlainThread([&] { source.SetResult(); });
         }},
        {"an item added to a queue by another thread",
         [](Task<ResumedOn>& resumed) {
             BlockingQueue<int> queue;
             auto take = [](BlockingQueue<int>* q) -> Task<> {
                 auto item = co_await q->TakeAsync();
                 (void)item;
             };
             resumed = AwaitAndRecord(take(&queue));
             std::thread::id id = OnPlainThread([&] { queue.Add(1); });
             resumed.Wait();  // the queue must outlive the take
             return id;
         }},
        {"a stop request on another thread",
         [](Task<ResumedOn>& resumed) {
             BlockingQueue<int> queue;
             std::stop_source stop;
             auto take = [](BlockingQueue<int>* q, std::stop_token token) -> Task<> {
                 try {
                     auto item = co_await q->TakeAsync(BlockingQueue<int>::Infinite, token);
                     (void)item;
                 } catch (const OperationCanceledError&) {
                 }
             };
             resumed = AwaitAndRecord(take(&queue, stop.get_token()));
             std::thread::id id = OnPlainThread([&] { stop.request_stop(); });
             resumed.Wait();
             return id;
         }},
        {"the timer thread",
         [](Task<ResumedOn>& resumed) {
             std::promise<std::thread::id> timerThread;
             TimerQueue::Shared().Schedule(
                 0ms, [&] { timerThread.set_value(std::this_thread::get_id()); });
             std::thread::id id = timerThread.get_future().get();
             resumed = AwaitAndRecord(Delay(1ms));
             return id;
         }},
    };
    for (const Case& c : cases) {
        Task<ResumedOn> resumed;
        std::thread::id completing = c.Run(resumed);
        ResumedOn where = resumed.Get();
        EXPECT_NE(where.Thread, completing) << c.Name;
        EXPECT_NE(where.Thread, std::this_thread::get_id()) << c.Name;
        EXPECT_TRUE(where.OnDefaultScheduler) << c.Name;
    }
}

// A continuation that blocks must not hold up the timer thread that completed
// its wait: every other time-out of the process runs on that thread.
TEST(TaskResumptionTest, AContinuationThatBlocksDoesNotStallOtherTimeOuts) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    EventCounter blocking;
    auto blocks = [](std::shared_future<void> until, EventCounter* started) -> Task<> {
        co_await Delay(1ms);
        started->Increment();
        until.wait();
    };
    Task<> blocked = blocks(released, &blocking);
    ASSERT_TRUE(blocking.WaitFor(1));

    EventCounter fired;
    TimerQueue::Shared().Schedule(1ms, [&] { fired.Increment(); });
    EXPECT_TRUE(fired.WaitFor(1));
    release.set_value();
    blocked.Get();
}

// The end of a coroutine on the pool continues its awaiter there at once:
// a chain of coroutines costs one hop, not one per level.
TEST(TaskResumptionTest, AChainOfCoroutinesResumesOnOnePoolThread) {
    TaskCompletionSource<> source;
    auto inner = [](Task<> awaited) -> Task<std::thread::id> {
        co_await std::move(awaited);
        co_return std::this_thread::get_id();
    };
    auto outer = [](Task<std::thread::id> awaited) -> Task<ResumedOn> {
        std::thread::id innerThread = co_await std::move(awaited);
        ResumedOn where{std::this_thread::get_id(), TaskScheduler::IsDefaultThread()};
        if (where.Thread != innerThread) {
            where.OnDefaultScheduler = false;
        }
        co_return where;
    };
    Task<ResumedOn> chain = outer(inner(source.GetTask()));
    OnPlainThread([&] { source.SetResult(); });
    EXPECT_TRUE(chain.Get().OnDefaultScheduler);
}

// A wait started on a scheduler comes back to it, also when the awaited
// coroutine ends on the pool.
TEST(TaskResumptionTest, AWaitOnASchedulerResumesThereWhenTheAwaitedCoroutineEndsOnThePool) {
    SerialTaskScheduler scheduler;
    TaskCompletionSource<> source;
    auto inner = [](Task<> awaited) -> Task<> { co_await std::move(awaited); };
    std::promise<Task<ResumedOn>> started;
    scheduler.Post([&] { started.set_value(AwaitAndRecord(inner(source.GetTask()))); });
    Task<ResumedOn> resumed = started.get_future().get();
    OnPlainThread([&] { source.SetResult(); });
    ResumedOn where = resumed.Get();
    EXPECT_EQ(where.Thread, scheduler.ThreadId());
    EXPECT_FALSE(where.OnDefaultScheduler);
}

// A library step marked to go on where its task completes does so; the code
// that awaits that step still resumes on the pool.
TEST(TaskResumptionTest, ALibraryStepGoesOnOnTheCompletingThreadAndItsAwaiterOnThePool) {
    TaskCompletionSource<> source;
    auto step = [](Task<> awaited) -> Task<std::thread::id> {
        co_await ResumeOnCompletingThread(std::move(awaited));
        co_return std::this_thread::get_id();
    };
    auto caller = [](Task<std::thread::id> awaited) -> Task<std::pair<std::thread::id, ResumedOn>> {
        std::thread::id stepThread = co_await std::move(awaited);
        co_return std::pair{
            stepThread, ResumedOn{std::this_thread::get_id(), TaskScheduler::IsDefaultThread()}};
    };
    Task<std::pair<std::thread::id, ResumedOn>> task = caller(step(source.GetTask()));
    std::thread::id completing = OnPlainThread([&] { source.SetResult(); });
    auto [stepThread, callerResumed] = task.Get();
    EXPECT_EQ(stepThread, completing);
    EXPECT_NE(callerResumed.Thread, completing);
    EXPECT_TRUE(callerResumed.OnDefaultScheduler);
}

// Get() is woken by the completion itself, on whatever thread completes it.
TEST(TaskResumptionTest, GetIsWokenByACompletionOnAnotherThread) {
    TaskCompletionSource<int> source;
    Task<int> task = source.GetTask();
    std::thread completer([&] { source.SetResult(7); });
    EXPECT_EQ(task.Get(), 7);
    completer.join();
}

}  // namespace
}  // namespace Varendal::Platform
