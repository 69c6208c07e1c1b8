// An unbounded, thread-safe first-in first-out queue with blocking takes.
//
// Promises:
// - Add never blocks. Items of one queue come out in the order they were added.
// - TryTake waits up to a time-out (zero: take what is there and return at
//   once; Infinite: no limit). A stop token that is already stopped, or that
//   stops during the wait, fails the call with OperationCanceledError and
//   takes nothing.
// - TakeFromAny first looks at the queues in list order without waiting, so
//   the earliest listed queue that holds an item is served, even when the
//   token is already stopped; only when all are empty does it wait.
// - After Dispose every call fails with ObjectDisposedError, and takes that
//   are waiting at that moment wake up with it.
// Every member may be called from any thread. Waiters are woken without any
// queue lock held.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/Errors.h"

namespace Varendal::Platform {

namespace Detail {

// One waiting take; registered with every queue it waits on.
struct QueueWaiter {
    std::mutex Lock;
    std::condition_variable_any Signal;
    bool Signalled = false;

    void Notify() {
        {
            std::lock_guard guard(Lock);
            Signalled = true;
        }
        Signal.notify_all();
    }
};

}  // namespace Detail

template <typename T>
class BlockingQueue {
  public:
    static constexpr std::chrono::milliseconds Infinite{-1};

    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    ~BlockingQueue() { Dispose(); }

    void Add(T item) {
        std::vector<std::shared_ptr<Detail::QueueWaiter>> waiters;
        {
            std::lock_guard guard(_lock);
            ThrowIfDisposed();
            _items.push_back(std::move(item));
            waiters = _waiters;
        }
        for (auto& waiter : waiters) {
            waiter->Notify();
        }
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
        std::deque<T> items;
        {
            std::lock_guard guard(_lock);
            if (_disposed) {
                return;
            }
            _disposed = true;
            waiters.swap(_waiters);
            items.swap(_items);
        }
        for (auto& waiter : waiters) {
            waiter->Notify();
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
    static std::optional<std::size_t> Poll(std::span<BlockingQueue* const> queues, T& item,
                                           const std::shared_ptr<Detail::QueueWaiter>& waiter) {
        for (std::size_t i = 0; i < queues.size(); ++i) {
            BlockingQueue& queue = *queues[i];
            std::lock_guard guard(queue._lock);
            queue.ThrowIfDisposed();
            if (!queue._items.empty()) {
                item = std::move(queue._items.front());
                queue._items.pop_front();
                return i;
            }
            if (waiter && std::find(queue._waiters.begin(), queue._waiters.end(), waiter) ==
                              queue._waiters.end()) {
                queue._waiters.push_back(waiter);
            }
        }
        return std::nullopt;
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
                                               const std::stop_token& token) {
        if (auto index = Poll(queues, item, nullptr)) {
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
        auto waiter = std::make_shared<Detail::QueueWaiter>();
        struct Registration {
            std::span<BlockingQueue* const> Queues;
            std::shared_ptr<Detail::QueueWaiter> Waiter;
            ~Registration() { Unregister(Queues, Waiter); }
        } registration{queues, waiter};
        std::stop_callback onStop(token, [&waiter] { waiter->Notify(); });
        for (;;) {
            {
                std::lock_guard guard(waiter->Lock);
                waiter->Signalled = false;
            }
            if (auto index = Poll(queues, item, waiter)) {
                return index;
            }
            if (token.stop_requested()) {
                throw OperationCanceledError();
            }
            std::unique_lock lock(waiter->Lock);
            auto ready = [&] { return waiter->Signalled || token.stop_requested(); };
            if (bounded) {
                if (!waiter->Signal.wait_until(lock, deadline, ready)) {
                    lock.unlock();
                    // One last look: an item may have arrived right at the deadline.
                    return Poll(queues, item, nullptr);
                }
            } else {
                waiter->Signal.wait(lock, ready);
            }
        }
    }

    mutable std::mutex _lock;
    std::deque<T> _items;
    std::vector<std::shared_ptr<Detail::QueueWaiter>> _waiters;
    bool _disposed = false;
};

}  // namespace Varendal::Platform
