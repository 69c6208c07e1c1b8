// Where posted actions and resumed waits run.
//
// TaskScheduler::Current() is a thread-local: the scheduler whose thread is
// running, or none on a thread without one (pool, timer, reader and pump
// threads). A wait on a Task resumes on the awaiting thread's scheduler, or on
// the default scheduler (the thread pool) when that thread had none; it never
// resumes on the library thread that completed the awaited work.
//
// Post() may be called from any thread, never blocks and never runs the
// action before returning. A failure escaping an action is handed to the
// unhandled-failure hook; the scheduler runs on.
#pragma once

#include <functional>

namespace Varendal::Platform {

class TaskScheduler {
  public:
    using Action = std::function<void()>;

    virtual ~TaskScheduler() = default;

    virtual void Post(Action action) = 0;

    // The scheduler of the calling thread, or nullptr.
    static TaskScheduler* Current() noexcept;

    // Where waits started without a scheduler resume: the default thread pool
    // (ThreadPool::Default()), which lives until static destruction.
    static TaskScheduler& Default();

    // True on a worker thread of the default scheduler.
    static bool IsDefaultThread() noexcept;

  protected:
    // Marks the calling thread as this scheduler's for the scope's lifetime.
    class CurrentScope {
      public:
        explicit CurrentScope(TaskScheduler* scheduler) noexcept;
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

      private:
        TaskScheduler* _previous;
    };

    // Runs one action, routing an escaping failure to the unhandled-failure hook.
    static void RunAction(Action& action) noexcept;
};

}  // namespace Varendal::Platform
