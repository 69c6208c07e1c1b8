// A scheduler with one thread of its own that runs posted actions one at a
// time, in posting order.
//
// Lifetime: Dispose() (and the destructor) refuses every later post, lets the
// thread run the actions posted before it began, then joins it; it returns
// however busily other threads keep posting. A refused post returns at once
// without running the action, which is destroyed on the posting thread; a
// wait that would have resumed here is then never resumed (the scheduler
// must outlive the waits started on it). Dispose() must not be called from
// the scheduler's own thread (it would wait for itself); doing so throws
// InvalidOperationError.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/TaskScheduler.h"

namespace Varendal::Platform {

class SerialTaskScheduler final : public TaskScheduler {
  public:
    explicit SerialTaskScheduler(std::string name = "SerialTaskScheduler");
    ~SerialTaskScheduler() override;
    SerialTaskScheduler(const SerialTaskScheduler&) = delete;
    SerialTaskScheduler& operator=(const SerialTaskScheduler&) = delete;

    void Post(Action action) override;
    void Dispose();

    // True on the scheduler's own thread.
    bool IsCurrentThread() const noexcept;
    std::thread::id ThreadId() const noexcept { return _threadId; }

  private:
    void Loop();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Action> _actions;
    bool _stopping = false;  // disposal has begun: posts are refused
    std::thread _thread;
    std::thread::id _threadId;
};

}  // namespace Varendal::Platform
