// The GUI thread's scheduler: where posted actions and resumed waits run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "app/QtTaskScheduler.h"
#include "platform/Task.h"
#include "platform/ThreadPool.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::Testing {
namespace {

using UI::QtTaskScheduler;

// Records unhandled failures while it lives.
class FailureRecorder {
  public:
    // Installing the handler returns the one it replaces, which is kept for the destructor.
    // Members are initialised in the order of their declaration, so _previous has to stay last:
    // the lock and the list then exist before a failure can reach the new handler.
    FailureRecorder()
        : _previous(Platform::SetUnhandledFailureHandler([this](const std::exception_ptr& failure) {
              std::lock_guard guard(_lock);
              _messages.push_back(Platform::ErrorMessage(failure));
          })) {}
    ~FailureRecorder() { Platform::SetUnhandledFailureHandler(std::move(_previous)); }

    // Returns a copy made under the lock, so the caller can compare it while further failures are
    // being recorded.
    std::vector<std::string> Messages() const {
        std::lock_guard guard(_lock);
        return _messages;
    }

  private:
    mutable std::mutex _lock;
    std::vector<std::string> _messages;
    Platform::UnhandledFailureHandler _previous;
};

TEST(QtTaskScheduler, RunsActionsFromEveryThreadOnTheGuiThreadInPostingOrder) {
    QtTaskScheduler scheduler;
    ASSERT_EQ(Platform::TaskScheduler::Current(), &scheduler);
    const auto guiThread = std::this_thread::get_id();
    constexpr int threads = 4, perThread = 500;
    // One list for each posting thread, because order is promised only within a thread; the
    // actions of different threads may interleave freely.
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> offThread{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    posters.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                scheduler.Post([&, t, i] {
                    if (std::this_thread::get_id() != guiThread) {
                        ++offThread;
                    }
                    seen[t].push_back(i);  // GUI thread only
                    ++ran;
                });
            }
        });
    }
    for (auto& poster : posters) {
        // The GUI thread is blocked while it joins, so the 2000 actions (4 times 500) pile up and
        // run once WaitUntil turns the event loop.
        poster.join();
    }
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == threads * perThread; }));
    EXPECT_EQ(offThread.load(), 0);
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }
    }
}

// The caller's variable must outlive the task, since it is written only after the wait has
// resumed.
Platform::Task<> ResumeAfterPoolWork(std::thread::id* resumedOn) {
    co_await Platform::Run([] {
        // A wait that surely completes on a pool thread.
        return std::this_thread::get_id();
    });
    *resumedOn = std::this_thread::get_id();
}

TEST(QtTaskScheduler, AWaitStartedOnTheGuiThreadResumesThere) {
    QtTaskScheduler scheduler;
    std::thread::id resumedOn;
    Platform::Task<> task = ResumeAfterPoolWork(&resumedOn);
    // Turning the event loop here is what lets the coroutine resume; blocking this thread instead
    // would hold it up forever.
    ASSERT_TRUE(WaitUntil([&] { return task.IsCompleted(); }));
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(QtTaskScheduler, AFailingActionIsReportedAndLaterActionsStillRun) {
    // Declared before the scheduler and so destroyed after it, which keeps the recorder in place
    // for the scheduler's whole life.
    FailureRecorder failures;
    QtTaskScheduler scheduler;
    bool later = false;
    scheduler.Post([] { throw std::runtime_error("action en échec"); });
    scheduler.Post([&] { later = true; });
    ASSERT_TRUE(WaitUntil([&] { return later; }));
    EXPECT_EQ(failures.Messages(), std::vector<std::string>{"action en échec"});
}

TEST(QtTaskScheduler, ActionsLeftOrPostedAfterDestructionNeverRun) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        QtTaskScheduler scheduler;
        // The event loop does not turn inside this block, so the action is still pending when the
        // scheduler is destroyed.
        scheduler.Post([ran] { ++*ran; });
    }
    EXPECT_EQ(Platform::TaskScheduler::Current(), nullptr);
    // Gives an event left in the queue its chance to run, without which the zero below would prove
    // nothing.
    QTest::qWait(0);
    EXPECT_EQ(ran->load(), 0);
    EXPECT_EQ(ran.use_count(), 1);  // the dropped action's captures are released
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
