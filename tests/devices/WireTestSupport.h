// Helpers shared by the wire-format tests: bytes from text, splitting blocks,
// and a listener that records what the library traces.
#pragma once

#include "TraceRecorder.h"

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

// Records every event of the library's trace source while it lives.
using TraceCapture = TraceRecorder;
using RecordedTrace = TracedEvent;

}  // namespace Varendal::Rfid::Testing
