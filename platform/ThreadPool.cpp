/*
 * Runs posted actions on threads started on demand, up to a fixed cap. Post queues an action under
 * the lock and either starts a worker or wakes one; workers take actions from the front and run
 * them unlocked. A thread-local pointer tells each worker which pool it belongs to.
 */
#include "platform/ThreadPool.h"

#include <pthread.h>

#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

namespace {
thread_local const ThreadPool* t_workerOf = nullptr;
}

ThreadPool::ThreadPool(std::size_t maxThreads) : _maxThreads(maxThreads == 0 ? 1 : maxThreads) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _wake.notify_all();
    for (auto& thread : _threads) {
        thread.join();
    }
}

void ThreadPool::Post(Action action) {
    bool notify = false;
    {
        std::lock_guard guard(_lock);
        _actions.push_back(std::move(action));
        // A woken worker counts as idle until it retakes the lock, so the queue length is
        // compared, not just tested for idle workers: with two idle and three actions queued, a
        // thread is added. It needs no wake-up, as it checks the queue before sleeping.
        if (_actions.size() > _idle && _threads.size() < _maxThreads) {
            _threads.emplace_back([this] { Worker(); });
            pthread_setname_np(_threads.back().native_handle(), "tagprobe-pool");
        } else {
            notify = true;
        }
    }
    if (notify) {
        _wake.notify_one();
    }
}

std::size_t ThreadPool::ThreadCount() const {
    std::lock_guard guard(_lock);
    return _threads.size();
}

ThreadPool& ThreadPool::Default() {
    static ThreadPool pool;
    return pool;
}

bool ThreadPool::IsWorkerThread() const noexcept {
    return t_workerOf == this;
}

TaskScheduler& TaskScheduler::Default() {
    return ThreadPool::Default();
}

bool TaskScheduler::IsDefaultThread() noexcept {
    // The null test comes first so that asking from a non-worker thread does not create the
    // default pool.
    return t_workerOf != nullptr && t_workerOf == &ThreadPool::Default();
}

void ThreadPool::Worker() {
    t_workerOf = this;
    std::unique_lock lock(_lock);
    for (;;) {
        ++_idle;
        _wake.wait(lock, [this] { return _stopping || !_actions.empty(); });
        --_idle;
        // Reached with an empty queue only when stopping, so queued actions are run before the
        // worker leaves.
        if (_actions.empty()) {
            return;
        }
        Action action = std::move(_actions.front());
        _actions.pop_front();
        lock.unlock();
        try {
            action();
        } catch (...) {
            ReportUnhandledFailure(std::current_exception());
        }
        // Destroys the captures while unlocked; a destructor among them that posts would otherwise
        // deadlock on this lock.
        action = nullptr;
        lock.lock();
    }
}

}  // namespace Varendal::Platform
