#include "platform/Delay.h"

#include <functional>
#include <memory>
#include <optional>

#include "platform/TaskCompletionSource.h"
#include "platform/TimerQueue.h"

namespace Varendal::Platform {

namespace {

struct DelayOperation {
    TaskCompletionSource<> Completion;
    std::optional<std::stop_callback<std::function<void()>>> OnStop;
};

}  // namespace

Task<> Delay(std::chrono::milliseconds duration, const std::stop_token& token) {
    if (token.stop_requested()) {
        return FromException(std::make_exception_ptr(OperationCanceledError()));
    }
    auto operation = std::make_shared<DelayOperation>();
    Task<> task = operation->Completion.GetTask();
    auto& timers = TimerQueue::Shared();
    // The timer entry owns the operation; cancelling removes the entry and with it the
    // stop callback (a callback may destroy itself on its own thread).
    TimerQueue::Handle handle =
        timers.Schedule(duration, [operation] { operation->Completion.TrySetResult(); });
    if (token.stop_possible()) {
        std::weak_ptr<DelayOperation> weak = operation;
        operation->OnStop.emplace(token, std::function<void()>([weak, handle, &timers] {
                                      if (auto op = weak.lock()) {
                                          op->Completion.TrySetCanceled();
                                          timers.Cancel(handle);
                                      }
                                  }));
    }
    return task;
}

}  // namespace Varendal::Platform
