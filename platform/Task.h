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
// - A library wait may offer a wait helper (SetWaitHelper): a thread without
//   scheduler (not a pool worker) that blocks in Get() or Wait() on that task,
//   or on a task that awaits it through library steps only
//   (ResumeOnCompletingThread, at any depth), first lets the helper do on its
//   own thread what the wait needs (the serial driver's answer wait reads the
//   line itself), then blocks as usual. Only those library steps run on a
//   helping thread; every other awaiter resumes by the rule above. co_await,
//   a Get() on a scheduler's thread and tasks nobody blocks on never call a
//   helper; they tell it that no help is coming, as a blocking wait does once
//   its help is over.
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

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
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
// Set while a thread helps a wait: a helper never starts another.
inline thread_local bool HelpingWait = false;
}  // namespace Detail

// Work a blocked waiter may do in place of whoever would complete its wait.
// Help() returns once `over()` is true, or as soon as it can no longer help
// (it must then not have taken anything the wait needs). NoHelpComing() says
// that nobody will help (any more): the thread that blocks cannot or could
// not, the task is awaited by a coroutine, detached or dropped unfinished.
// It may be called more than once, also after Help(), and from any thread.
// The task's state keeps its helper: a helper must not own that task.
class WaitHelper {
  public:
    virtual ~WaitHelper() = default;
    virtual void Help(const std::function<bool()>& over) const = 0;
    virtual void NoHelpComing() const {}

    // Whether a Get() on this thread would help: a thread without scheduler
    // that is not a pool worker and not helping already.
    static bool CanHelpOnThisThread() noexcept {
        return !Detail::HelpingWait && TaskScheduler::Current() == nullptr &&
               !TaskScheduler::IsDefaultThread();
    }
};

namespace Detail {

struct Unit {};

// Marks the promises of Task coroutines.
struct TaskPromiseTag {};

// What every task's shared state has whatever its value type: whether it is
// done, the wait helper its producer offers, and the task its coroutine
// awaits right now (so that a blocked waiter finds the innermost helper).
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
  public:
    bool IsDone() const {
        std::lock_guard guard(_lock);
        return _done;
    }

    void SetWaitHelper(std::shared_ptr<const WaitHelper> helper) {
        std::lock_guard guard(_lock);
        _helper = std::move(helper);
        _helped.store(true);
    }

    // Whether a helper was offered here or below (set as the awaits link up,
    // so a helper is offered before its task is awaited); tasks without one
    // cost no walk.
    bool MayHaveHelper() const noexcept { return _helped.load(std::memory_order_acquire); }

    // `onCompletingThread`: the awaiter goes on where the awaited task completes.
    // Only awaits of tasks that may have a helper are linked.
    template <typename State>
    void SetAwaited(const std::shared_ptr<State>& awaited, bool onCompletingThread) {
        if (!awaited->MayHaveHelper()) {
            return;
        }
        {
            std::lock_guard guard(_lock);
            _awaited = awaited;
            _awaitedOnCompletingThread = onCompletingThread;
        }
        _helped.store(true, std::memory_order_release);
    }

    // The helper of the innermost pending wait below this one, and that wait's
    // state; none when a task on the way is done or offers nothing. With
    // `sameThreadOnly`, only through awaiters that go on where the wait
    // completes: those whose completion then reaches this task at once.
    static std::pair<std::shared_ptr<const WaitHelper>, std::shared_ptr<TaskStateBase>> FindHelper(
        std::shared_ptr<TaskStateBase> state, bool sameThreadOnly) {
        if (!state || !state->MayHaveHelper()) {
            return {};
        }
        // Bounded, so that a chain that changes under the walk cannot keep it going.
        for (int depth = 0; state && depth < 64; ++depth) {
            std::shared_ptr<const WaitHelper> helper;
            std::weak_ptr<TaskStateBase> awaited;
            {
                std::lock_guard guard(state->_lock);
                if (state->_done) {
                    return {};
                }
                helper = state->_helper;
                if (!sameThreadOnly || state->_awaitedOnCompletingThread) {
                    awaited = state->_awaited;
                }
            }
            if (helper) {
                return {std::move(helper), std::move(state)};
            }
            state = awaited.lock();
        }
        return {};
    }

  protected:
    TaskStateBase() = default;
    ~TaskStateBase() = default;

    mutable std::mutex _lock;
    bool _done = false;

  private:
    std::shared_ptr<const WaitHelper> _helper;
    std::weak_ptr<TaskStateBase> _awaited;
    bool _awaitedOnCompletingThread = false;
    std::atomic<bool> _helped{false};
};

// Before a blocking wait on `root`: lets this thread do the work of the waits
// below it, as long as their helpers find some and their completion reaches
// `root` on this thread (library steps only); tells the helper when it cannot.
inline void HelpWhileBlocked(const TaskStateBase& rootState) {
    if (!rootState.MayHaveHelper()) {
        return;
    }
    // The walk needs shared ownership; only tasks that may have a helper pay for it.
    const auto root = std::const_pointer_cast<TaskStateBase>(rootState.shared_from_this());
    const bool canHelp = WaitHelper::CanHelpOnThisThread();
    std::shared_ptr<const WaitHelper> previous;
    for (;;) {
        auto found = TaskStateBase::FindHelper(root, true);
        if (!found.first) {
            break;
        }
        if (!canHelp || found.first == previous) {
            break;
        }
        struct Helping {
            Helping() { HelpingWait = true; }
            ~Helping() { HelpingWait = false; }
            Helping(const Helping&) = delete;
            Helping& operator=(const Helping&) = delete;
        } helping;
        const TaskStateBase& helped = *found.second;
        found.first->Help([&helped] { return helped.IsDone(); });
        previous = std::move(found.first);
    }
    if (auto found = TaskStateBase::FindHelper(root, false); found.first) {
        found.first->NoHelpComing();  // this thread now sleeps
    }
}

// Nobody will block on `root` and help: its innermost helper is told.
inline void NoHelpComing(const TaskStateBase& rootState) {
    if (!rootState.MayHaveHelper()) {
        return;
    }
    const auto root = std::const_pointer_cast<TaskStateBase>(rootState.shared_from_this());
    if (auto found = TaskStateBase::FindHelper(root, false); found.first) {
        found.first->NoHelpComing();
    }
}

// A suspended awaiter and where it asked to resume.
struct Continuation {
    std::coroutine_handle<> Handle;
    TaskScheduler* Scheduler = nullptr;  // none: the default scheduler
    bool OnCompletingThread = false;     // a library step: resumes where the task completes

    explicit operator bool() const noexcept { return static_cast<bool>(Handle); }
};

// Resumes the awaiter on its scheduler, or on the default one. At the end of a
// coroutine that runs on the default scheduler, an awaiter bound for it goes
// on at once on the same thread: it would only be posted to another worker.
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
struct TaskPromiseBase : TaskPromiseTag {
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

    // Blocks until done, then returns the value or rethrows the failure. On a
    // thread without scheduler, a wait helper below this task runs here first.
    T Get() {
        RequireValid();
        Detail::HelpWhileBlocked(*_state);
        _state->Wait();
        return Take();
    }

    // Blocks until done without observing the outcome, helping as Get() does.
    void Wait() const {
        RequireValid();
        Detail::HelpWhileBlocked(*_state);
        _state->Wait();
    }

    // For the library's own waits: offers `helper` to a thread that will
    // block on this task, or on one that awaits it (see WaitHelper). Offered
    // before the task is awaited.
    void SetWaitHelper(std::shared_ptr<const WaitHelper> helper) {
        RequireValid();
        _state->SetWaitHelper(std::move(helper));
    }

    // Lets the task run on alone; its failure, if any, goes to the unhandled-failure hook.
    void Detach() && { Release(); }

    auto operator co_await() && noexcept { return Awaiter{_state}; }
    auto operator co_await() & noexcept { return Awaiter{_state}; }

    // For the library's own steps between two waits, never for a caller's
    // code: `co_await std::move(task).ResumeOnCompletingThread()` goes on at
    // once on the thread that completes the task (a serial watcher, the timer
    // thread, a stop request, a caller helping its wait), saving a hop. What runs up to the next
    // wait or the coroutine's end must be short, take no lock a caller may hold and never block;
    // whoever awaits that coroutine still resumes by the rule.
    auto ResumeOnCompletingThread() && noexcept { return Awaiter{_state, true}; }

  private:
    struct Awaiter {
        std::shared_ptr<Detail::TaskState<T>> State;
        bool OnCompletingThread = false;
        bool await_ready() const { return !State || State->IsDone(); }
        template <typename Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle) {
            if constexpr (std::is_base_of_v<Detail::TaskPromiseTag, Promise>) {
                // Linked before the continuation is set: once it is, the awaiting
                // frame may resume and end on another thread.
                handle.promise().State->SetAwaited(State, OnCompletingThread);
            }
            if (!OnCompletingThread) {
                // A coroutine waits here, not a blocked thread.
                Detail::NoHelpComing(*State);
            }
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

    // Lets go of the state; a wait still running below it gets no help from here.
    void Release() noexcept {
        if (auto state = std::move(_state); state && state->MayHaveHelper()) {
            try {
                Detail::NoHelpComing(*state);
            } catch (...) {
                // a helper's own failure; the task itself is unaffected
            }
        }
    }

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
