#include "platform/PeriodicTimer.h"

#include <condition_variable>
#include <mutex>

#include "platform/UnhandledFailure.h"

namespace Varendal::Platform {

struct PeriodicTimer::State {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stopped = false;
    Callback Tick;
    std::thread::id TickThread;
};

PeriodicTimer::PeriodicTimer(Callback callback, std::chrono::milliseconds dueTime,
                             std::chrono::milliseconds period)
    : _state(std::make_shared<State>()) {
    _state->Tick = std::move(callback);
    // The thread holds the state, not the timer, so a Dispose from inside a tick
    // may let the timer die while the thread winds down.
    _thread = std::thread([state = _state, dueTime, period] {
        auto next = std::chrono::steady_clock::now() + dueTime;
        std::unique_lock lock(state->Lock);
        state->TickThread = std::this_thread::get_id();
        for (;;) {
            if (state->Wake.wait_until(lock, next, [&] { return state->Stopped; })) {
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
            next += period;
            auto now = std::chrono::steady_clock::now();
            if (next < now) {
                next = now;
            }
        }
        state->Tick = nullptr;
    });
}

PeriodicTimer::~PeriodicTimer() {
    Dispose();
}

void PeriodicTimer::Dispose() {
    if (!_state) {
        return;
    }
    {
        std::lock_guard lock(_state->Lock);
        _state->Stopped = true;
    }
    _state->Wake.notify_all();
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id()) {
            _thread.detach();
        } else {
            _thread.join();
        }
    }
    _state.reset();
}

}  // namespace Varendal::Platform
