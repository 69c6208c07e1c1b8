// One shared thread that runs short callbacks at given times.
//
// Promises:
// - Schedule() and Cancel() may be called from any thread and never block on
//   a running callback. Callbacks run one at a time on the queue's thread, in
//   deadline order, without any lock held; they must be short (complete a
//   task, post an action) and must not throw (a failure goes to the
//   unhandled-failure hook).
// - Cancel() returns true when it removed a callback that had not started;
//   the callback is then destroyed on the cancelling thread.
// - The thread wakes only for the earliest deadline: scheduling a later one
//   than it already sleeps for does not wake it, so a stream of time-outs that
//   are mostly cancelled costs no thread wake each.
// - The shared instance lives until static destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Varendal::Platform {

class TimerQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void()>;

    // Identifies one scheduled callback.
    struct Handle {
        Clock::time_point Due;
        std::uint64_t Id = 0;
        bool operator<(const Handle& other) const {
            return Due < other.Due || (Due == other.Due && Id < other.Id);
        }
    };

    TimerQueue();
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    Handle Schedule(std::chrono::milliseconds delay, Callback callback);
    bool Cancel(const Handle& handle);

    static TimerQueue& Shared();

  private:
    void Loop();
    // Under _lock; `node` holds no callback any more.
    void KeepSpare(std::map<Handle, Callback>::node_type node);

    std::mutex _lock;
    std::condition_variable _wake;
    std::map<Handle, Callback> _entries;
    // Nodes of entries that ended, reused by Schedule: a time-out that is set
    // and cancelled per request then costs no allocation for its entry.
    std::vector<std::map<Handle, Callback>::node_type> _spareNodes;
    std::uint64_t _nextId = 1;
    Clock::time_point _sleepingUntil = Clock::time_point::max();
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace Varendal::Platform
