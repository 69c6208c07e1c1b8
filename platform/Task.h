// Task<T> and Task<>: eager asynchronous operations.
//
// Promises:
// - A coroutine returning Task<T> starts at once and runs on the caller's
//   thread until its first wait. Every failure, argument checks included, is
//   stored in the task and rethrown where it is awaited (co_await) or waited
//   (Get()); nothing throws at the call.
// - `co_await task` resumes on the awaiting thread's scheduler
//   (TaskScheduler::Current()). A wait started on a thread without one
//   resumes on the default scheduler (the thread pool, TaskScheduler::
//   Default()), never on the thread that completed the task: a serial
//   watcher, a timer, an event pump or a stop request never runs the
//   awaiter's code. When a coroutine ends on a pool thread, an awaiter bound
//   for the pool continues there at once, without another hop. Awaiting a
//   finished task continues at once. The scheduler must outlive the waits
//   started on it.
// - Get() blocks the calling thread until the task is done and is woken
//   directly by the completion, whatever thread completes it. Never call it
//   on the scheduler thread the task needs to finish (it would wait for
//   itself).
// - A task is awaited or waited once: the value is moved out.
// - Dropping a task neither cancels nor leaks it: a running coroutine goes on
//   and frees itself when it ends. A failure that nobody observed (awaited or
//   waited) is handed to the unhandled-failure hook when the last handle
//   goes, so a detached task's failure is never silent.
// - Completion never runs a continuation while holding a lock; completing a
//   task only hands the awaiter to its scheduler (or, at the end of a
//   coroutine on a pool thread, continues it there). A coroutine's frame
//   (and its locals) is destroyed before its awaiter resumes.
//
// Two coroutine pitfalls: a lambda that is itself a coroutine loses its
// captures at the first suspension (call a member coroutine instead, or pass
// what it needs as parameters); a reference parameter dangles once the
// caller's argument dies (take values).
#pragma once

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/Errors.h"
#include "platform/TaskScheduler.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

template <typename T = void>
class Task;

namespace Detail {

struct Unit {};

// Gives the library's own steps their awaiter (platform/internal/TaskSteps.h).
struct TaskAccess;

// What every task's shared state has whatever its value type.
class TaskStateBase {
  public:
    bool IsDone() const {
        std::lock_guard guard(_lock);
        return _done;
    }

  protected:
    TaskStateBase() = default;
    ~TaskStateBase() = default;

    mutable std::mutex _lock;
    bool _done = false;
};

// A suspended awaiter and where it asked to resume.
struct Continuation {
    std::coroutine_handle<> Handle;
    TaskScheduler* Scheduler = nullptr;  // none: the default scheduler
    bool OnCompletingThread = false;     // a library step (TaskAccess): resumes where it completes

    explicit operator bool() const noexcept { return static_cast<bool>(Handle); }
};

// Resumes the awaiter on its scheduler, or on the default one. At the end of a
// coroutine that runs on the default scheduler, an awaiter bound for it goes
// on at once on the same thread: it would only be posted to another worker,
// so the awaiter cannot tell.
inline void Resume(Continuation continuation, bool atCoroutineEnd) {
    std::coroutine_handle<> handle = continuation.Handle;
    const bool here =
        continuation.OnCompletingThread ||
        (continuation.Scheduler == nullptr && atCoroutineEnd && TaskScheduler::IsDefaultThread());
    if (here) {
        handle.resume();
    } else if (continuation.Scheduler != nullptr) {
        continuation.Scheduler->Post([handle] { handle.resume(); });
    } else {
        TaskScheduler::Default().Post([handle] { handle.resume(); });
    }
}

// The shared result of one task: written once by its producer (a coroutine,
// a completion source, the pool), read once by its consumer.
template <typename T>
class TaskState final : public TaskStateBase {
  public:
    using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

    TaskState() = default;
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    ~TaskState() {
        if (_error && !_observed) {
            ReportUnhandledFailure(_error);
        }
    }

    // Stores the outcome without completing (a coroutine completes at its final suspension).
    template <typename... Args>
    void StoreValue(Args&&... args) {
        std::lock_guard guard(_lock);
        _value.emplace(std::forward<Args>(args)...);
    }

    void StoreError(std::exception_ptr error) {
        std::lock_guard guard(_lock);
        _error = std::move(error);
    }

    // Marks the task done and hands the awaiter on (Resume), outside the lock.
    // `atCoroutineEnd`: called by the producing coroutine's final suspension.
    // Returns false if done already.
    bool Complete(bool atCoroutineEnd = false) {
        Continuation continuation;
        {
            std::lock_guard guard(_lock);
            if (_done) {
                return false;
            }
            _done = true;
            continuation = std::exchange(_continuation, Continuation{});
        }
        _doneSignal.notify_all();
        if (continuation) {
            Resume(continuation, atCoroutineEnd);
        }
        return true;
    }

    template <typename... Args>
    bool TrySetValue(Args&&... args) {
        {
            std::lock_guard guard(_lock);
            if (_done || _completing) {
                return false;
            }
            _completing = true;
            _value.emplace(std::forward<Args>(args)...);
        }
        return Complete();
    }

    bool TrySetError(std::exception_ptr error) {
        {
            std::lock_guard guard(_lock);
            if (_done || _completing) {
                return false;
            }
            _completing = true;
            _error = std::move(error);
        }
        return Complete();
    }

    // Registers what runs at completion. Returns false when the task is done
    // already: the caller then continues at once.
    bool TrySetContinuation(Continuation continuation) {
        std::lock_guard guard(_lock);
        if (_done) {
            return false;
        }
        _continuation = continuation;
        return true;
    }

    void Wait() {
        std::unique_lock lock(_lock);
        _doneSignal.wait(lock, [this] { return _done; });
    }

    // The outcome, moved out; rethrows a stored failure. Call only when done.
    Stored TakeResult() {
        std::lock_guard guard(_lock);
        _observed = true;
        if (_error) {
            std::rethrow_exception(_error);
        }
        return std::move(*_value);
    }

  private:
    std::condition_variable _doneSignal;
    bool _completing = false;
    bool _observed = false;
    std::optional<Stored> _value;
    std::exception_ptr _error;
    Continuation _continuation;
};

template <typename T>
struct TaskPromiseBase {
    std::shared_ptr<TaskState<T>> State = std::make_shared<TaskState<T>>();

    std::suspend_never initial_suspend() noexcept { return {}; }

    // Destroys the frame first, then completes, so the frame's locals are gone
    // before the awaiter resumes.
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) noexcept {
            std::shared_ptr<TaskState<T>> state = std::move(handle.promise().State);
            handle.destroy();
            state->Complete(true);
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { State->StoreError(std::current_exception()); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase<T> {
    Task<T> get_return_object();

    template <typename U = T>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { this->State->StoreValue(std::forward<U>(value)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
    Task<void> get_return_object();
    void return_void() { State->StoreValue(); }
};

}  // namespace Detail

template <typename T>
class [[nodiscard]] Task {
  public:
    using promise_type = Detail::TaskPromise<T>;
    using ValueType = T;

    Task() = default;
    explicit Task(std::shared_ptr<Detail::TaskState<T>> state) : _state(std::move(state)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            Release();
            _state = std::move(other._state);
        }
        return *this;
    }
    ~Task() { Release(); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    bool IsValid() const noexcept { return static_cast<bool>(_state); }
    bool IsCompleted() const { return _state && _state->IsDone(); }

    // Blocks until done, then returns the value or rethrows the failure.
    T Get() {
        RequireValid();
        _state->Wait();
        return Take();
    }

    // Blocks until done without observing the outcome.
    void Wait() const {
        RequireValid();
        _state->Wait();
    }

    // Lets the task run on alone; its failure, if any, goes to the unhandled-failure hook.
    void Detach() && { Release(); }

    auto operator co_await() && noexcept { return Awaiter{_state}; }
    auto operator co_await() & noexcept { return Awaiter{_state}; }

  private:
    friend struct Detail::TaskAccess;

    struct Awaiter {
        std::shared_ptr<Detail::TaskState<T>> State;
        bool OnCompletingThread = false;
        bool await_ready() const { return !State || State->IsDone(); }
        bool await_suspend(std::coroutine_handle<> handle) {
            return State->TrySetContinuation(
                Detail::Continuation{handle, TaskScheduler::Current(), OnCompletingThread});
        }
        T await_resume() {
            if (!State) {
                throw InvalidOperationError("La tâche n'est pas valide.");
            }
            if constexpr (std::is_void_v<T>) {
                State->TakeResult();
            } else {
                return State->TakeResult();
            }
        }
    };

    void Release() noexcept { _state.reset(); }

    void RequireValid() const {
        if (!_state) {
            throw InvalidOperationError("La tâche n'est pas valide.");
        }
    }

    T Take() {
        if constexpr (std::is_void_v<T>) {
            _state->TakeResult();
        } else {
            return _state->TakeResult();
        }
    }

    std::shared_ptr<Detail::TaskState<T>> _state;
};

template <typename T>
Task<T> Detail::TaskPromise<T>::get_return_object() {
    return Task<T>(this->State);
}

inline Task<void> Detail::TaskPromise<void>::get_return_object() {
    return Task<void>(State);
}

// A finished task.
inline Task<> CompletedTask() {
    auto state = std::make_shared<Detail::TaskState<void>>();
    state->TrySetValue();
    return Task<>(std::move(state));
}

template <typename T>
Task<std::decay_t<T>> FromResult(T&& value) {
    auto state = std::make_shared<Detail::TaskState<std::decay_t<T>>>();
    state->TrySetValue(std::forward<T>(value));
    return Task<std::decay_t<T>>(std::move(state));
}

template <typename T = void>
Task<T> FromException(std::exception_ptr error) {
    auto state = std::make_shared<Detail::TaskState<T>>();
    state->TrySetError(std::move(error));
    return Task<T>(std::move(state));
}

}  // namespace Varendal::Platform
