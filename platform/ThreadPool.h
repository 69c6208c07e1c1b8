// An elastic pool of worker threads, and Run(fn) to start work on it.
//
// Promises:
// - Post() never blocks. When every worker is busy (running or blocked in a
//   wait), the pool starts another thread, so blocking waits on the pool
//   cannot starve it; it never shrinks below what a burst needed.
// - The default pool is the default scheduler (TaskScheduler::Default()):
//   waits started on a thread without scheduler resume on it. Its workers set
//   no TaskScheduler::Current(), so a wait started there resumes on the pool
//   again.
// - A failure escaping a posted action goes to the unhandled-failure hook.
// - Destruction runs what is queued, then joins every worker. The default
//   pool lives until static destruction; work must not block for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/Task.h"
#include "platform/TaskScheduler.h"

namespace Varendal::Platform {

class ThreadPool final : public TaskScheduler {
  public:
    explicit ThreadPool(std::size_t maxThreads = 1024);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void Post(Action action) override;
    std::size_t ThreadCount() const;

    // True on one of this pool's workers.
    bool IsWorkerThread() const noexcept;

    static ThreadPool& Default();

  private:
    void Worker();

    mutable std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Action> _actions;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    std::size_t _maxThreads;
    bool _stopping = false;
};

// Runs fn() on the default pool; the task completes with its result or failure.
template <typename F>
auto Run(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<Detail::TaskState<R>>();
    ThreadPool::Default().Post([state, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                state->TrySetValue();
            } else {
                state->TrySetValue(fn());
            }
        } catch (...) {
            state->TrySetError(std::current_exception());
        }
    });
    return Task<R>(std::move(state));
}

}  // namespace Varendal::Platform
