// Bridges a callback world to a Task: the producer completes the source once,
// from any thread; the consumer awaits GetTask().
//
// The first completion wins; later Try* calls return false and the Set*
// calls throw InvalidOperationError. Completion hands the awaiting
// continuation to the awaiter's scheduler (the pool when it had none) after
// the source's own lock is released; it never runs it on the completing
// thread. A source dropped without completion leaves
// its task pending for ever.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "platform/Errors.h"
#include "platform/Task.h"

namespace Varendal::Platform {

template <typename T = void>
class TaskCompletionSource {
  public:
    TaskCompletionSource() : _state(std::make_shared<Detail::TaskState<T>>()) {}

    // The task completed by this source. Awaited once.
    Task<T> GetTask() const { return Task<T>(_state); }

    template <typename... Args>
    bool TrySetResult(Args&&... args) {
        return _state->TrySetValue(std::forward<Args>(args)...);
    }

    bool TrySetException(std::exception_ptr error) { return _state->TrySetError(std::move(error)); }

    bool TrySetCanceled() {
        return TrySetException(std::make_exception_ptr(OperationCanceledError()));
    }

    template <typename... Args>
    void SetResult(Args&&... args) {
        if (!TrySetResult(std::forward<Args>(args)...)) {
            throw InvalidOperationError("La tâche est déjà terminée.");
        }
    }

    void SetException(std::exception_ptr error) {
        if (!TrySetException(std::move(error))) {
            throw InvalidOperationError("La tâche est déjà terminée.");
        }
    }

    bool IsCompleted() const { return _state->IsDone(); }

  private:
    std::shared_ptr<Detail::TaskState<T>> _state;
};

}  // namespace Varendal::Platform
