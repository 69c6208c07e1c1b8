// Where posted actions and resumed waits run.
//
// TaskScheduler::Current() is a thread-local: the scheduler whose thread is
// running, or none on a thread without one (pool, timer, reader and pump
// threads). A wait on a Task resumes on the awaiting thread's scheduler, or
// inline where the awaited work completed when that thread had none.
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
