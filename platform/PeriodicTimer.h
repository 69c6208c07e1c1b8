// A timer that calls a callback after a due time and then every period.
//
// Promises:
// - The callback runs on the timer's own thread, one tick at a time; a tick
//   that overruns delays the next one instead of overlapping it.
// - A failure escaping the callback is handed to the unhandled-failure hook
//   (UnhandledFailure.h) and the timer keeps ticking.
// - Dispose (and the destructor) stops further ticks and waits for a tick in
//   progress to return, so once Dispose returns the callback never runs
//   again. Called from inside the callback, it does not wait for itself.
//   Several threads may call Dispose at once; each returns once the timer's
//   thread has ended.
// - A period of zero or less makes a one-shot timer: one tick after the due
//   time. A due time of zero or less ticks at once. Durations too long for
//   the clock never elapse.
// - Time is the steady clock. Code whose behaviour hangs on the ticks lets
//   tests call the tick's work directly instead of waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Varendal::Platform {

class PeriodicTimer {
  public:
    using Callback = std::function<void()>;

    PeriodicTimer(Callback callback, std::chrono::milliseconds dueTime,
                  std::chrono::milliseconds period);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Idempotent; safe from any thread, the timer's own tick included.
    void Dispose();

  private:
    struct State;
    std::shared_ptr<State> _state;
    std::thread _thread;
    std::thread::id _threadId;
    std::once_flag _joined;
};

}  // namespace Varendal::Platform
