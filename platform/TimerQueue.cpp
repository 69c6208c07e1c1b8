#include "platform/TimerQueue.h"

#include <pthread.h>

#include "platform/Deadline.h"
#include "platform/TaskScheduler.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

namespace {

// Spare nodes kept: more than the time-outs usually pending at once.
constexpr std::size_t MaxSpareNodes = 32;

}  // namespace

TimerQueue::TimerQueue() {
    _spareNodes.reserve(MaxSpareNodes);
    _thread = std::thread([this] { Loop(); });
}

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
    if (_spareNodes.empty()) {
        _entries.emplace(handle, std::move(callback));
    } else {
        auto node = std::move(_spareNodes.back());
        _spareNodes.pop_back();
        node.key() = handle;
        node.mapped() = std::move(callback);
        _entries.insert(std::move(node));
    }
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
        auto node = _entries.extract(it);
        removed = std::move(node.mapped());
        KeepSpare(std::move(node));
        // The thread may still wake for this deadline; it then finds nothing due.
    }
    return true;  // `removed` is destroyed here, outside the lock
}

void TimerQueue::KeepSpare(std::map<Handle, Callback>::node_type node) {
    if (_spareNodes.size() < MaxSpareNodes) {
        node.mapped() = nullptr;  // already moved out: frees nothing under the lock
        _spareNodes.push_back(std::move(node));
    }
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
        auto node = _entries.extract(first);
        Callback callback = std::move(node.mapped());
        KeepSpare(std::move(node));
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
