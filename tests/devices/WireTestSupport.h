// Helpers shared by the wire-format tests: bytes from text, splitting blocks,
// and a listener that records what the library traces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "devices/TraceSources.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/TraceListener.h"
#include "platform/TraceSource.h"

namespace Varendal::Rfid::Testing {

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The packets of a block, and the failure that ended the walk, if any.
struct SplitResult {
    std::vector<std::shared_ptr<Devices::Internal::AT188::ResponsePacket>> Packets;
    std::exception_ptr Failure;
};

inline SplitResult Split(std::span<const std::uint8_t> block) {
    SplitResult result;
    try {
        Devices::Internal::AT188::ResponsePacket::FromBytes(
            block, [&](std::shared_ptr<Devices::Internal::AT188::ResponsePacket> packet) {
                result.Packets.push_back(std::move(packet));
            });
    } catch (...) {
        result.Failure = std::current_exception();
    }
    return result;
}

// The single packet a block holds; fails the test when it holds anything else.
inline std::shared_ptr<Devices::Internal::AT188::ResponsePacket> OnePacket(std::string_view block) {
    auto bytes = Bytes(block);
    SplitResult result = Split(bytes);
    if (result.Failure || result.Packets.size() != 1) {
        throw std::logic_error("block does not hold exactly one packet");
    }
    return result.Packets.front();
}

struct RecordedTrace {
    Platform::TraceEventType Type;
    int Id;
    std::string Message;
};

// Records every event of the library's trace source while it lives, with the
// source at level All and no other listener; restores the source afterwards.
class TraceCapture {
  public:
    TraceCapture() : _listener(std::make_shared<Listener>()) {
        auto& source = Devices::TraceSources::Default();
        _previousLevel = source.Level();
        _previousListeners = source.Listeners();
        source.ClearListeners();
        source.AddListener(_listener);
        source.SetLevel(Platform::SourceLevels::All);
    }
    ~TraceCapture() {
        auto& source = Devices::TraceSources::Default();
        source.SetLevel(_previousLevel);
        source.ClearListeners();
        for (auto& listener : _previousListeners) {
            source.AddListener(listener);
        }
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<RecordedTrace> Events() const {
        std::lock_guard guard(_listener->Lock);
        return _listener->Events;
    }

    // Waits until a traced message contains `text`; false when the deadline passes first.
    bool WaitForMessageContaining(const std::string& text,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock guard(_listener->Lock);
        return _listener->Signal.wait_for(guard, deadline, [&] {
            for (const auto& event : _listener->Events) {
                if (event.Message.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

  private:
    struct Listener : Platform::TraceListener {
        void TraceEvent(const Platform::TraceEventCache&, const std::string&,
                        Platform::TraceEventType type, int id,
                        const std::string& message) override {
            {
                std::lock_guard guard(Lock);
                Events.push_back({type, id, message});
            }
            Signal.notify_all();
        }
        void Write(const std::string&) override {}
        void WriteLine(const std::string&) override {}

        mutable std::mutex Lock;
        std::condition_variable Signal;
        std::vector<RecordedTrace> Events;
    };

    std::shared_ptr<Listener> _listener;
    Platform::SourceLevels _previousLevel;
    std::vector<std::shared_ptr<Platform::TraceListener>> _previousListeners;
};

}  // namespace Varendal::Rfid::Testing
