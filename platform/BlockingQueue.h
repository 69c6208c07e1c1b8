// A thread-safe first-in first-out queue with blocking takes.
//
// Promises:
// - Add never blocks. Items of one queue come out in the order they were added.
// - A queue is unbounded unless given a capacity: an Add that finds it full
//   drops the oldest item to make room and says so.
// - TryTake waits up to a time-out (zero: take what is there and return at
//   once; Infinite: no limit). A stop token that is already stopped, or that
//   stops during the wait, fails the call with OperationCanceledError and
//   takes nothing.
// - TakeFromAny first looks at the queues in list order without waiting, so
//   the earliest listed queue that holds an item is served, even when the
//   token is already stopped; only when all are empty does it wait.
// - TakeAsync waits without blocking a thread: an item added later is handed
//   straight to the oldest asynchronous waiter, ahead of blocking takes, and
//   its continuation resumes on the awaiting thread's scheduler (the pool
//   when it had none), never on the adding thread. The time-out and the stop token end the wait as
//   for TryTake; the task then yields no item or fails as cancelled.
// - ReserveNext takes a place in that same line of asynchronous waiters before
//   the item is on its way; it waits only when asked to (Reservation).
// - After Dispose every call fails with ObjectDisposedError, and takes that
//   are waiting at that moment wake up with it.
// Every member may be called from any thread. Waiters are woken without any
// queue lock held.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/Futex.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"
#include "platform/TimerQueue.h"

namespace Varendal::Platform {

namespace Detail {

// One waiting take; registered with every queue it waits on. A wait with a
// deadline sleeps on the condition variable; a wait without limit sleeps on
// the flag itself (a private futex, platform/Futex.h): no spinning before it
// sleeps, and a notification makes no system call while the taker is awake.
struct QueueWaiter {
    explicit QueueWaiter(bool bounded) : Bounded(bounded) {}

    // Signalled's values for a wait without limit.
    static constexpr std::uint32_t Idle = 0;
    static constexpr std::uint32_t Notified = 1;
    static constexpr std::uint32_t Sleeping = 2;

    const bool Bounded;
    std::mutex Lock;
    std::condition_variable Signal;
    std::atomic<std::uint32_t> Signalled{Idle};

    void Reset() {
        if (Bounded) {
            std::lock_guard guard(Lock);
            Signalled.store(Idle);
        } else {
            Signalled.store(Idle);
        }
    }

    void Notify() {
        if (Bounded) {
            {
                std::lock_guard guard(Lock);
                Signalled.store(Notified);
            }
            Signal.notify_all();
        } else if (Signalled.exchange(Notified) == Sleeping) {
            FutexWakeAll(Signalled);
        }
    }

    // Returns once notified since the last Reset (at once when already).
    // Only the waiting thread sets Sleeping, so a failed exchange means notified.
    void WaitUnbounded() {
        std::uint32_t expected = Idle;
        if (!Signalled.compare_exchange_strong(expected, Sleeping)) {
            return;
        }
        while (Signalled.load() == Sleeping) {
            FutexWait(Signalled, Sleeping);
        }
    }
};

// One asynchronous take. Whoever flips Claimed first (an Add, the time-out, the
// stop token, Dispose) completes it; the others leave it alone.
template <typename T>
struct AsyncQueueWaiter {
    std::atomic<bool> Claimed{false};
    TaskCompletionSource<std::optional<T>> Completion;
    std::optional<TimerQueue::Handle> Timer;  // set before the waiter is registered
    std::optional<std::stop_callback<std::function<void()>>> OnStop;

    bool Claim() { return !Claimed.exchange(true); }
    void CancelTimer() {
        if (Timer) {
            TimerQueue::Shared().Cancel(*Timer);
        }
    }
};

}  // namespace Detail

template <typename T>
class BlockingQueue {
  public:
    static constexpr std::chrono::milliseconds Infinite{-1};
    static constexpr std::size_t Unbounded = static_cast<std::size_t>(-1);

    // What AddRange calls found to wake, woken by Run() (or on destruction)
    // once the caller holds no queue lock: each blocking waiter once however
    // many queues it met, and each asynchronous taker with its item.
    class Wakeups {
      public:
        Wakeups() = default;
        Wakeups(const Wakeups&) = delete;
        Wakeups& operator=(const Wakeups&) = delete;
        ~Wakeups() { Run(); }

        void Run() {
            auto receivers = std::move(_receivers);
            _receivers.clear();
            for (auto& [receiver, item] : receivers) {
                receiver->CancelTimer();
                receiver->Completion.TrySetResult(std::optional<T>(std::move(item)));
            }
            // Usually one waiter (the event pump): kept inline, so a block filed costs no
            // allocation.
            auto first = std::move(_firstWaiters);
            const std::size_t firstCount = std::exchange(_firstCount, 0);
            auto more = std::move(_moreWaiters);
            _moreWaiters.clear();
            for (std::size_t i = 0; i < firstCount; ++i) {
                first[i]->Notify();
            }
            for (auto& waiter : more) {
                waiter->Notify();
            }
        }

      private:
        friend class BlockingQueue;

        void Keep(const std::shared_ptr<Detail::QueueWaiter>& waiter) {
            const auto firstEnd = _firstWaiters.begin() + static_cast<std::ptrdiff_t>(_firstCount);
            if (std::find(_firstWaiters.begin(), firstEnd, waiter) != firstEnd ||
                std::find(_moreWaiters.begin(), _moreWaiters.end(), waiter) != _moreWaiters.end()) {
                return;
            }
            if (_firstCount < _firstWaiters.size()) {
                _firstWaiters[_firstCount++] = waiter;
            } else {
                _moreWaiters.push_back(waiter);
            }
        }

        std::vector<std::pair<std::shared_ptr<Detail::AsyncQueueWaiter<T>>, T>> _receivers;
        std::array<std::shared_ptr<Detail::QueueWaiter>, 2> _firstWaiters;
        std::size_t _firstCount = 0;
        std::vector<std::shared_ptr<Detail::QueueWaiter>> _moreWaiters;
    };

    // A take that stays registered with several queues for its whole life,
    // for one thread that takes from them again and again (an event pump):
    // each TakeAll takes every item of every queue, queue by queue in list
    // order (as TakeAllFromAny), and waits while all are empty, without
    // registering anew; it looks at the queues only when something was added
    // since it last looked. A stop of the token during a wait fails it with
    // OperationCanceledError; a disposed queue with ObjectDisposedError.
    // One thread at a time calls TakeAll; the queues outlive the take.
    class StandingTake {
      public:
        StandingTake(std::span<BlockingQueue* const> queues, std::stop_token token)
            : _queues(queues.begin(), queues.end()),
              _waiter(std::make_shared<Detail::QueueWaiter>(false)),
              _token(std::move(token)),
              _onStop(_token, [waiter = _waiter] { waiter->Notify(); }) {
            if (_queues.empty()) {
                throw ArgumentNullError("queues");
            }
            for (BlockingQueue* queue : _queues) {
                std::lock_guard guard(queue->_lock);
                queue->_waiters.push_back(_waiter);
            }
        }
        ~StandingTake() { Unregister(_queues, _waiter); }
        StandingTake(const StandingTake&) = delete;
        StandingTake& operator=(const StandingTake&) = delete;

        void TakeAll(std::vector<T>& items) {
            T unused{};
            for (;;) {
                // Every add after this exchange notifies; one before it was seen then.
                const bool added = _waiter->Signalled.exchange(Detail::QueueWaiter::Idle) !=
                                   Detail::QueueWaiter::Idle;
                if (added || std::exchange(_firstLook, false)) {
                    if (Poll(_queues, unused, nullptr, &items)) {
                        return;
                    }
                }
                if (_token.stop_requested()) {
                    throw OperationCanceledError();
                }
                _waiter->WaitUnbounded();
            }
        }

        // As TakeAll, without waiting: takes what is there, possibly nothing.
        void TakeWaiting(std::vector<T>& items) {
            T unused{};
            const bool added =
                _waiter->Signalled.exchange(Detail::QueueWaiter::Idle) != Detail::QueueWaiter::Idle;
            if (added || std::exchange(_firstLook, false)) {
                Poll(_queues, unused, nullptr, &items);
            }
        }

      private:
        std::vector<BlockingQueue*> _queues;
        std::shared_ptr<Detail::QueueWaiter> _waiter;
        std::stop_token _token;
        std::stop_callback<std::function<void()>> _onStop;
        bool _firstLook = true;
    };

    // A place in line for the next item added, taken before that item can be
    // on its way (a request takes one before it is written, so that its answer
    // cannot come before it). A place is in the line of asynchronous takes:
    // items added go to the places and TakeAsync waiters in the order they
    // joined, ahead of blocking takes. Items that were waiting when the place
    // was taken are not its own and were taken away then (see ReserveNext).
    // One thread at a time uses a reservation; it may outlive its queue.
    // Destroying it gives the place up: an item it got and nobody took goes
    // with it.
    class Reservation {
      public:
        Reservation(Reservation&&) noexcept = default;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { GiveUp(); }

        // How many waiting items were taken away when the place was taken.
        std::size_t Discarded() const noexcept { return _discarded; }

        // Waits up to `timeout` from now (zero: not at all; Infinite: no
        // limit) for the place's item, without blocking a thread: the task
        // yields the item (at once when it came already), or nothing when the
        // time-out elapsed first; it fails with OperationCanceledError when the
        // token given to ReserveNext stopped first, ObjectDisposedError when
        // the queue was disposed first. Called at most once.
        Task<std::optional<T>> TakeAsync(std::chrono::milliseconds timeout) {
            if (timeout < std::chrono::milliseconds{0} && timeout != Infinite) {
                return FromException<std::optional<T>>(std::make_exception_ptr(
                    ArgumentOutOfRangeError("timeout", "Le délai ne peut pas être négatif.")));
            }
            if (!_waiter || std::exchange(_taken, true)) {
                return FromException<std::optional<T>>(std::make_exception_ptr(
                    InvalidOperationError("La place réservée a déjà été prise.")));
            }
            if (timeout == std::chrono::milliseconds{0}) {
                if (_waiter->Claim()) {
                    _waiter->Completion.TrySetResult(std::optional<T>());
                }
            } else if (timeout != Infinite && !_waiter->Claimed.load()) {
                // Kept here, not in the waiter: only this thread touches it.
                _timer = TimerQueue::Shared().Schedule(
                    timeout, [weak = std::weak_ptr<Detail::AsyncQueueWaiter<T>>(_waiter)] {
                        if (auto w = weak.lock(); w && w->Claim()) {
                            w->Completion.TrySetResult(std::optional<T>());
                        }
                    });
            }
            return _waiter->Completion.GetTask();
        }

      private:
        friend class BlockingQueue;

        explicit Reservation(std::shared_ptr<Detail::AsyncQueueWaiter<T>> waiter)
            : _waiter(std::move(waiter)) {}

        void GiveUp() noexcept {
            if (!_waiter) {
                return;  // moved from
            }
            if (_timer) {
                TimerQueue::Shared().Cancel(*_timer);
            }
            if (_waiter->Claim()) {
                _waiter->Completion.TrySetResult(std::optional<T>());
                return;
            }
            if (!_taken) {
                // Settled by an item, a stop or Dispose, whose thread may be
                // completing it still (nothing awaits it, so that is short):
                // observe the outcome, so that a failure nobody asked for is
                // not reported as unhandled.
                Task<std::optional<T>> outcome = _waiter->Completion.GetTask();
                try {
                    outcome.Get();
                } catch (...) {
                    // a stop or a disposal that ended a place nobody waits on
                }
            }
        }

        std::shared_ptr<Detail::AsyncQueueWaiter<T>> _waiter;
        std::optional<TimerQueue::Handle> _timer;
        std::size_t _discarded = 0;
        bool _taken = false;
    };

    explicit BlockingQueue(std::size_t capacity = Unbounded) : _capacity(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    ~BlockingQueue() { Dispose(); }

    // Returns how many items were dropped to make room (0 or 1).
    std::size_t Add(T item) {
        // Usually one taker waits (the event pump): keep it out of the heap.
        std::shared_ptr<Detail::QueueWaiter> firstWaiter;
        std::vector<std::shared_ptr<Detail::QueueWaiter>> otherWaiters;
        std::shared_ptr<Detail::AsyncQueueWaiter<T>> receiver;
        std::optional<T> dropped;  // released outside the lock
        {
            std::lock_guard guard(_lock);
            ThrowIfDisposed();
            while (!_asyncWaiters.empty() && !receiver) {
                auto candidate = std::move(_asyncWaiters.front());
                _asyncWaiters.pop_front();
                if (candidate->Claim()) {
                    receiver = std::move(candidate);
                }
            }
            if (!receiver) {
                if (_items.size() >= _capacity && !_items.empty()) {
                    dropped.emplace(std::move(_items.front()));
                    _items.pop_front();
                }
                _items.push_back(std::move(item));
                if (!_waiters.empty()) {
                    firstWaiter = _waiters.front();
                    otherWaiters.assign(_waiters.begin() + 1, _waiters.end());
                }
            }
        }
        if (receiver) {
            receiver->CancelTimer();
            receiver->Completion.TrySetResult(std::optional<T>(std::move(item)));
            return 0;
        }
        if (firstWaiter) {
            firstWaiter->Notify();
        }
        for (auto& waiter : otherWaiters) {
            waiter->Notify();
        }
        return dropped ? 1 : 0;
    }

    // Adds the items in their order under one lock, as Add would one by one;
    // the takers to wake are left in `wakeups`. Returns how many items were
    // dropped to make room.
    std::size_t AddRange(std::span<T> items, Wakeups& wakeups) {
        std::size_t droppedCount = 0;
        std::vector<T> dropped;  // released outside the lock
        {
            std::lock_guard guard(_lock);
            ThrowIfDisposed();
            bool queued = false;
            for (T& item : items) {
                std::shared_ptr<Detail::AsyncQueueWaiter<T>> receiver;
                while (!_asyncWaiters.empty() && !receiver) {
                    auto candidate = std::move(_asyncWaiters.front());
                    _asyncWaiters.pop_front();
                    if (candidate->Claim()) {
                        receiver = std::move(candidate);
                    }
                }
                if (receiver) {
                    wakeups._receivers.emplace_back(std::move(receiver), std::move(item));
                    continue;
                }
                if (_items.size() >= _capacity && !_items.empty()) {
                    dropped.push_back(std::move(_items.front()));
                    _items.pop_front();
                    ++droppedCount;
                }
                _items.push_back(std::move(item));
                queued = true;
            }
            if (queued) {
                for (const auto& waiter : _waiters) {
                    wakeups.Keep(waiter);
                }
            }
        }
        return droppedCount;
    }

    // Takes the oldest item, waiting without blocking a thread. The task yields
    // the item, or nothing when the time-out elapsed first; it fails with
    // OperationCanceledError when the token stops first (or was stopped at the
    // call), ObjectDisposedError when the queue is disposed.
    Task<std::optional<T>> TakeAsync(std::chrono::milliseconds timeout = Infinite,
                                     std::stop_token token = {}) {
        if (timeout < std::chrono::milliseconds{0} && timeout != Infinite) {
            return FromException<std::optional<T>>(std::make_exception_ptr(
                ArgumentOutOfRangeError("timeout", "Le délai ne peut pas être négatif.")));
        }
        if (token.stop_requested()) {
            return FromException<std::optional<T>>(
                std::make_exception_ptr(OperationCanceledError()));
        }
        {
            std::lock_guard guard(_lock);
            if (_disposed) {
                return FromException<std::optional<T>>(
                    std::make_exception_ptr(ObjectDisposedError("BlockingQueue")));
            }
            if (!_items.empty()) {
                std::optional<T> item(std::move(_items.front()));
                _items.pop_front();
                return FromResult(std::move(item));
            }
            if (timeout == std::chrono::milliseconds{0}) {
                return FromResult(std::optional<T>());
            }
        }
        auto waiter = std::make_shared<Detail::AsyncQueueWaiter<T>>();
        std::weak_ptr<Detail::AsyncQueueWaiter<T>> weak = waiter;
        Task<std::optional<T>> task = waiter->Completion.GetTask();
        if (timeout != Infinite) {
            waiter->Timer = TimerQueue::Shared().Schedule(timeout, [weak] {
                if (auto w = weak.lock(); w && w->Claim()) {
                    w->Completion.TrySetResult(std::optional<T>());
                }
            });
        }
        {
            std::lock_guard guard(_lock);
            if (_disposed || !_items.empty()) {
                // Something changed while the timer was set: settle here.
                waiter->Claim();
                waiter->CancelTimer();
                if (_disposed) {
                    return FromException<std::optional<T>>(
                        std::make_exception_ptr(ObjectDisposedError("BlockingQueue")));
                }
                std::optional<T> item(std::move(_items.front()));
                _items.pop_front();
                return FromResult(std::move(item));
            }
            // Waiters given up on are dropped here, so they never pile up.
            while (!_asyncWaiters.empty() && _asyncWaiters.front()->Claimed.load()) {
                _asyncWaiters.pop_front();
            }
            _asyncWaiters.push_back(waiter);
        }
        if (token.stop_possible()) {
            waiter->OnStop.emplace(token, std::function<void()>([weak] {
                                       if (auto w = weak.lock(); w && w->Claim()) {
                                           w->CancelTimer();
                                           w->Completion.TrySetCanceled();
                                       }
                                   }));
        }
        return task;
    }

    // Takes a place in line for the next item added (see Reservation). The
    // items waiting at that moment were added while no place was taken, so
    // they belong to no one who waits: they are taken away in the same step
    // and counted in Discarded(). A stop of `token`, before or after, ends the
    // place as cancelled. Fails with ObjectDisposedError after Dispose.
    Reservation ReserveNext(std::stop_token token = {}) {
        auto waiter = std::make_shared<Detail::AsyncQueueWaiter<T>>();
        Reservation reservation(waiter);
        std::deque<T> discarded;  // released outside the lock
        {
            std::lock_guard guard(_lock);
            ThrowIfDisposed();
            discarded.swap(_items);
            while (!_asyncWaiters.empty() && _asyncWaiters.front()->Claimed.load()) {
                _asyncWaiters.pop_front();
            }
            _asyncWaiters.push_back(waiter);
        }
        reservation._discarded = discarded.size();
        if (token.stop_possible()) {
            std::weak_ptr<Detail::AsyncQueueWaiter<T>> weak = waiter;
            waiter->OnStop.emplace(token, std::function<void()>([weak] {
                                       if (auto w = weak.lock(); w && w->Claim()) {
                                           w->Completion.TrySetCanceled();
                                       }
                                   }));
        }
        return reservation;
    }

    // Takes the oldest item into `item`. Returns false when the time-out elapsed first.
    // A negative time-out other than Infinite is refused with ArgumentOutOfRangeError.
    bool TryTake(T& item, std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                 std::stop_token token = {}) {
        if (timeout < std::chrono::milliseconds{0} && timeout != Infinite) {
            throw ArgumentOutOfRangeError("timeout", "Le délai ne peut pas être négatif.");
        }
        if (token.stop_requested()) {
            ThrowIfDisposedLocked();
            throw OperationCanceledError();
        }
        BlockingQueue* self = this;
        return TakeImpl(std::span<BlockingQueue* const>(&self, 1), item, timeout, token)
            .has_value();
    }

    // Takes the oldest item or waits without limit; fails with OperationCanceledError on stop.
    T Take(std::stop_token token = {}) {
        T item{};
        if (!TryTake(item, Infinite, token)) {
            throw OperationCanceledError();
        }
        return item;
    }

    // Takes from the first queue in list order that holds an item, waiting without limit.
    // Returns the index of the queue served. An empty list is refused.
    static std::size_t TakeFromAny(std::span<BlockingQueue* const> queues, T& item,
                                   std::stop_token token = {}) {
        if (queues.empty()) {
            throw ArgumentNullError("queues");
        }
        auto index = TakeImpl(queues, item, Infinite, token);
        return *index;
    }

    // Takes every item of every queue that holds some, queue by queue in list
    // order (what repeated TakeFromAny calls would give while nothing is
    // added), appending them to `items`; waits without limit while all are
    // empty. An empty list is refused.
    static void TakeAllFromAny(std::span<BlockingQueue* const> queues, std::vector<T>& items,
                               std::stop_token token = {}) {
        if (queues.empty()) {
            throw ArgumentNullError("queues");
        }
        T unused{};
        TakeImpl(queues, unused, Infinite, token, &items);
    }

    // Takes without waiting; the result is empty when the queue is empty.
    std::optional<T> TryTakeNow() {
        std::lock_guard guard(_lock);
        ThrowIfDisposed();
        if (_items.empty()) {
            return std::nullopt;
        }
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    // Takes away the items for which `match` holds, appending them to
    // `removed` in queue order; the others stay where they are, in their
    // order, and no waiting take notices. `match` runs under the queue's lock:
    // it must not use the queue. Returns how many were taken away.
    template <typename Match>
    std::size_t RemoveIf(Match match, std::vector<T>& removed) {
        std::lock_guard guard(_lock);
        ThrowIfDisposed();
        const std::size_t before = removed.size();
        auto kept = _items.begin();
        for (auto it = _items.begin(); it != _items.end(); ++it) {
            if (match(std::as_const(*it))) {
                removed.push_back(std::move(*it));
            } else {
                if (kept != it) {
                    *kept = std::move(*it);
                }
                ++kept;
            }
        }
        _items.erase(kept, _items.end());
        return removed.size() - before;
    }

    std::size_t Count() const {
        std::lock_guard guard(_lock);
        ThrowIfDisposed();
        return _items.size();
    }

    bool IsDisposed() const {
        std::lock_guard guard(_lock);
        return _disposed;
    }

    // Idempotent. Waiting takes wake up with ObjectDisposedError; items still queued are released.
    void Dispose() {
        std::vector<std::shared_ptr<Detail::QueueWaiter>> waiters;
        std::deque<std::shared_ptr<Detail::AsyncQueueWaiter<T>>> asyncWaiters;
        std::deque<T> items;
        {
            std::lock_guard guard(_lock);
            if (_disposed) {
                return;
            }
            _disposed = true;
            waiters.swap(_waiters);
            asyncWaiters.swap(_asyncWaiters);
            items.swap(_items);
        }
        for (auto& waiter : waiters) {
            waiter->Notify();
        }
        for (auto& waiter : asyncWaiters) {
            if (waiter->Claim()) {
                waiter->CancelTimer();
                waiter->Completion.TrySetException(
                    std::make_exception_ptr(ObjectDisposedError("BlockingQueue")));
            }
        }
    }

  private:
    void ThrowIfDisposed() const {
        if (_disposed) {
            throw ObjectDisposedError("BlockingQueue");
        }
    }

    void ThrowIfDisposedLocked() const {
        std::lock_guard guard(_lock);
        ThrowIfDisposed();
    }

    // Takes from the first non-empty queue; registers `waiter` with all of them
    // when it finds none. Returns the index served.
    // With `all`, every item of every queue goes there instead, and the result
    // is 0 when any was taken.
    static std::optional<std::size_t> Poll(std::span<BlockingQueue* const> queues, T& item,
                                           const std::shared_ptr<Detail::QueueWaiter>& waiter,
                                           std::vector<T>* all = nullptr) {
        bool taken = false;
        for (std::size_t i = 0; i < queues.size(); ++i) {
            BlockingQueue& queue = *queues[i];
            std::lock_guard guard(queue._lock);
            queue.ThrowIfDisposed();
            if (!queue._items.empty() && all) {
                std::move(queue._items.begin(), queue._items.end(), std::back_inserter(*all));
                queue._items.clear();
                taken = true;
                continue;
            }
            if (!queue._items.empty()) {
                item = std::move(queue._items.front());
                queue._items.pop_front();
                return i;
            }
            if (taken) {
                continue;
            }
            if (waiter && std::find(queue._waiters.begin(), queue._waiters.end(), waiter) ==
                              queue._waiters.end()) {
                queue._waiters.push_back(waiter);
            }
        }
        return taken ? std::optional<std::size_t>(0) : std::nullopt;
    }

    static void Unregister(std::span<BlockingQueue* const> queues,
                           const std::shared_ptr<Detail::QueueWaiter>& waiter) {
        for (BlockingQueue* queue : queues) {
            std::lock_guard guard(queue->_lock);
            auto& list = queue->_waiters;
            list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
        }
    }

    static std::optional<std::size_t> TakeImpl(std::span<BlockingQueue* const> queues, T& item,
                                               std::chrono::milliseconds timeout,
                                               const std::stop_token& token,
                                               std::vector<T>* all = nullptr) {
        if (auto index = Poll(queues, item, nullptr, all)) {
            return index;
        }
        if (timeout == std::chrono::milliseconds{0}) {
            return std::nullopt;
        }
        if (token.stop_requested()) {
            throw OperationCanceledError();
        }
        // A time-out too long for the clock (milliseconds::max(), say) would
        // overflow the deadline; it is a wait without limit.
        const auto now = std::chrono::steady_clock::now();
        const bool bounded = timeout != Infinite &&
                             timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::time_point::max() - now);
        const auto deadline =
            bounded ? now + timeout : std::chrono::steady_clock::time_point::max();
        auto waiter = std::make_shared<Detail::QueueWaiter>(bounded);
        struct Registration {
            std::span<BlockingQueue* const> Queues;
            std::shared_ptr<Detail::QueueWaiter> Waiter;
            ~Registration() { Unregister(Queues, Waiter); }
        } registration{queues, waiter};
        std::stop_callback onStop(token, [&waiter] { waiter->Notify(); });
        for (;;) {
            waiter->Reset();
            if (auto index = Poll(queues, item, waiter, all)) {
                return index;
            }
            if (token.stop_requested()) {
                throw OperationCanceledError();
            }
            if (bounded) {
                std::unique_lock lock(waiter->Lock);
                auto ready = [&] {
                    return waiter->Signalled.load() != 0 || token.stop_requested();
                };
                if (!waiter->Signal.wait_until(lock, deadline, ready)) {
                    lock.unlock();
                    // One last look: an item may have arrived right at the deadline.
                    return Poll(queues, item, nullptr, all);
                }
            } else {
                // The stop callback notifies too, so the flag covers both.
                waiter->WaitUnbounded();
            }
        }
    }

    const std::size_t _capacity;
    mutable std::mutex _lock;
    std::deque<T> _items;
    std::vector<std::shared_ptr<Detail::QueueWaiter>> _waiters;
    std::deque<std::shared_ptr<Detail::AsyncQueueWaiter<T>>> _asyncWaiters;
    bool _disposed = false;
};

}  // namespace Varendal::Platform
