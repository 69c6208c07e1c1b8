// Collects the messages traced on the library's source during a test, at level All,
// and restores the source when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/TraceSources.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Testing {

// Puts its own listener in place of those on the library's default trace source for as long as a
// recorder lives, and lets tests read the recorded events or wait for them. Tracing threads append
// to a state that the listener and the recorder share under one mutex, then wake the waiters; the
// queries look at that same list. Create the recorder before the code whose traces matter, and let
// nested recorders go in reverse order, since each puts back the level and listeners it found.
struct TracedEvent {
    Platform::TraceEventType Type;
    int Id;
    std::string Source;
    std::string Message;
};

class TraceRecorder {
  public:
    TraceRecorder()
        : _state(std::make_shared<State>()), _listener(std::make_shared<Listener>(_state)) {
        auto& source = Devices::TraceSources::Default();
        // Level and listeners are saved before the source is changed: the destructor has only
        // these copies to restore from.
        _previousLevel = source.Level();
        _previousListeners = source.Listeners();
        source.ClearListeners();
        source.AddListener(_listener);
        source.SetLevel(Platform::SourceLevels::All);
    }
    ~TraceRecorder() {
        auto& source = Devices::TraceSources::Default();
        source.SetLevel(_previousLevel);
        // Drops the recorder's listener and whatever else was added meanwhile; the saved ones are
        // then added back in their saved order.
        source.ClearListeners();
        for (auto& listener : _previousListeners) {
            source.AddListener(listener);
        }
    }
    // A copy's destructor would restore the source a second time.
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Returns a copy, so callers can go through it without the lock while tracing goes on.
    std::vector<TracedEvent> Events() const {
        std::lock_guard guard(_state->Lock);
        return _state->Events;
    }
    // Messages of one type, in order.
    std::vector<std::string> Messages(Platform::TraceEventType type) const {
        std::vector<std::string> messages;
        for (const auto& e : Events()) {
            if (e.Type == type) {
                messages.push_back(e.Message);
            }
        }
        return messages;
    }
    // Messages starting with the prefix, in order.
    std::vector<std::string> MessagesStartingWith(const std::string& prefix) const {
        std::vector<std::string> messages;
        for (const auto& e : Events()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; an empty prefix matches every message.
            if (e.Message.rfind(prefix, 0) == 0) {
                messages.push_back(e.Message);
            }
        }
        return messages;
    }
    bool WaitFor(const std::function<bool(const std::vector<TracedEvent>&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(_state->Lock);
        // The condition is tested before the first wait, so events already recorded count. It runs
        // with the lock held and must not call Events() or another method here that locks, or it
        // would deadlock.
        return _state->Signal.wait_for(lock, timeout, [&] { return condition(_state->Events); });
    }
    bool WaitForCount(const std::string& prefix, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return WaitFor(
            [&](const std::vector<TracedEvent>& events) {
                std::size_t n = 0;
                for (const auto& e : events) {
                    n += e.Message.rfind(prefix, 0) == 0 ? 1 : 0;
                }
                return n >= count;
            },
            timeout);
    }
    // Waits until a traced message contains `text`; false when the deadline passes first.
    bool WaitForMessageContaining(const std::string& text, std::chrono::milliseconds timeout =
                                                               std::chrono::seconds(10)) const {
        return WaitFor(
            [&](const std::vector<TracedEvent>& events) {
                for (const auto& e : events) {
                    if (e.Message.find(text) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    // Later waits then count from zero instead of being met by earlier events.
    void Clear() {
        std::lock_guard guard(_state->Lock);
        _state->Events.clear();
    }

  private:
    // Shared with the listener, which a thread may still be calling after the recorder goes.
    struct State {
        std::mutex Lock;
        std::condition_variable Signal;
        std::vector<TracedEvent> Events;
    };

    class Listener : public Platform::TraceListener {
      public:
        explicit Listener(std::shared_ptr<State> state) : _state(std::move(state)) {}
        void TraceEvent(const Platform::TraceEventCache&, const std::string& source,
                        Platform::TraceEventType type, int id,
                        const std::string& message) override {
            {
                std::lock_guard guard(_state->Lock);
                // The lock is released before the notification, so a woken waiter does not find it
                // still held here.
                _state->Events.push_back({type, id, source, message});
            }
            _state->Signal.notify_all();
        }
        void Write(const std::string&) override {}
        void WriteLine(const std::string&) override {}

      private:
        std::shared_ptr<State> _state;
    };

    // Must stay declared before _listener, whose initializer uses it: members are built in
    // declaration order.
    std::shared_ptr<State> _state;
    std::shared_ptr<Listener> _listener;
    Platform::SourceLevels _previousLevel;
    std::vector<std::shared_ptr<Platform::TraceListener>> _previousListeners;
};

}  // namespace Varendal::Rfid::Testing
