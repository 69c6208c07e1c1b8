// A counter that tests wait on: one thread counts, another waits, with a
// generous deadline, until a number is reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Varendal::Platform::Testing {

class EventCounter {
  public:
    void Increment() {
        std::lock_guard guard(_lock);
        ++_value;
        _signal.notify_all();
    }
    bool WaitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(_lock);
        return _signal.wait_for(guard, timeout, [&] { return _value >= count; });
    }
    int Get() {
        std::lock_guard guard(_lock);
        return _value;
    }

  private:
    std::mutex _lock;
    std::condition_variable _signal;
    int _value = 0;
};

}  // namespace Varendal::Platform::Testing
