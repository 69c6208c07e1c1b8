#include "platform/PeriodicTimer.h"

#include <algorithm>
#include <condition_variable>

#include "platform/Deadline.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct PeriodicTimer::State {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stopped = false;
    Callback Tick;
};

PeriodicTimer::PeriodicTimer(Callback callback, std::chrono::milliseconds dueTime,
                             std::chrono::milliseconds period)
    : _state(std::make_shared<State>()) {
    _state->Tick = std::move(callback);
    // The thread holds the state, not the timer, so a timer destroyed from
    // inside its own tick may die while the thread winds down.
    _thread = std::thread([state = _state, dueTime, period] {
        const bool periodic = period > std::chrono::milliseconds{0};
        auto next = DeadlineAfter(Clock::now(), dueTime);
        std::unique_lock lock(state->Lock);
        for (;;) {
            const auto stopped = [&] { return state->Stopped; };
            if (next == Clock::time_point::max()) {
                state->Wake.wait(lock, stopped);
                break;
            }
            if (state->Wake.wait_until(lock, next, stopped)) {
                break;
            }
            lock.unlock();
            try {
                state->Tick();
            } catch (...) {
                ReportUnhandledFailure(std::current_exception());
            }
            lock.lock();
            if (state->Stopped) {
                break;
            }
            if (!periodic) {
                state->Wake.wait(lock, stopped);
                break;
            }
            next = std::max(DeadlineAfter(next, period), Clock::now());
        }
        state->Tick = nullptr;
    });
    _threadId = _thread.get_id();
}

PeriodicTimer::~PeriodicTimer() {
    Dispose();
    // Still joinable only when the timer is destroyed from inside its own tick.
    if (_thread.joinable()) {
        _thread.detach();
    }
}

void PeriodicTimer::Dispose() {
    {
        std::lock_guard lock(_state->Lock);
        _state->Stopped = true;
    }
    _state->Wake.notify_all();
    if (std::this_thread::get_id() == _threadId) {
        return;  // inside a tick: the loop ends once the tick returns
    }
    // Concurrent callers wait here until the one that joins is done.
    std::call_once(_joined, [this] { _thread.join(); });
}

}  // namespace Varendal::Platform
