/*
 * Tracks the scheduler of each thread in a thread-local pointer and runs actions so that an
 * escaping exception is reported instead of reaching the caller.
 */
#include "platform/TaskScheduler.h"

#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

namespace {
thread_local TaskScheduler* t_current = nullptr;
}

TaskScheduler* TaskScheduler::Current() noexcept {
    return t_current;
}

TaskScheduler::CurrentScope::CurrentScope(TaskScheduler* scheduler) noexcept
    : _previous(t_current) {
    t_current = scheduler;
}

TaskScheduler::CurrentScope::~CurrentScope() {
    // Puts back the saved value rather than null, so nested scopes must end in reverse order.
    t_current = _previous;
}

void TaskScheduler::RunAction(Action& action) noexcept {
    try {
        action();
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
    }
}

}  // namespace Varendal::Platform
