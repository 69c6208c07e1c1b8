#include "platform/TimerQueue.h"

#include <pthread.h>

#include "platform/Deadline.h"
#include "platform/TaskScheduler.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

TimerQueue::TimerQueue() : _thread([this] { Loop(); }) {}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
        _wake.notify_all();
    }
    _thread.join();
}

TimerQueue::Handle TimerQueue::Schedule(std::chrono::milliseconds delay, Callback callback) {
    std::lock_guard guard(_lock);
    Handle handle{DeadlineAfter(Clock::now(), delay), _nextId++};
    _entries.emplace(handle, std::move(callback));
    if (handle.Due < _sleepingUntil) {
        _wake.notify_all();  // under the lock: the queue may be destroyed right after
    }
    return handle;
}

bool TimerQueue::Cancel(const Handle& handle) {
    Callback removed;
    {
        std::lock_guard guard(_lock);
        auto it = _entries.find(handle);
        if (it == _entries.end()) {
            return false;
        }
        removed = std::move(it->second);
        _entries.erase(it);
        // The thread may still wake for this deadline; it then finds nothing due.
    }
    return true;  // `removed` is destroyed here, outside the lock
}

TimerQueue& TimerQueue::Shared() {
    // Callbacks complete tasks, whose awaiters resume on the default pool: built
    // first, the pool is destroyed after this queue.
    static TaskScheduler& pool = TaskScheduler::Default();
    (void)pool;
    static TimerQueue queue;
    return queue;
}

void TimerQueue::Loop() {
    pthread_setname_np(pthread_self(), "tagprobe-timers");
    std::unique_lock lock(_lock);
    while (!_stopping) {
        if (_entries.empty()) {
            _sleepingUntil = Clock::time_point::max();
            _wake.wait(lock);
            continue;
        }
        auto first = _entries.begin();
        const Clock::time_point due = first->first.Due;  // the node may go while we wait
        if (Clock::now() < due) {
            _sleepingUntil = due;
            _wake.wait_until(lock, due);
            continue;
        }
        _sleepingUntil = Clock::time_point::min();  // running: any new entry is seen next turn
        Callback callback = std::move(first->second);
        _entries.erase(first);
        lock.unlock();
        try {
            callback();
        } catch (...) {
            ReportUnhandledFailure(std::current_exception());
        }
        callback = nullptr;
        lock.lock();
    }
}

}  // namespace Varendal::Platform
