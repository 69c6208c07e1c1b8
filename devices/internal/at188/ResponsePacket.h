// A packet the AT188 reader sent: an answer to a request or an event.
//
// Promises:
// - FromBytes() is the only way to make one. It splits a received block
//   holding whole packets back to back and hands each packet to the caller's
//   handler (or appends it to the caller's list), in order, before it looks
//   at the next one. A block that breaks
//   the framing fails at the packet concerned: the packets before it have
//   already been handed over, the failure is thrown, and the rest of the block
//   is dropped. Failures: InvalidOperationError when a packet does not start
//   with the prefix byte, IndexOutOfRangeError when the block ends inside a
//   header or before a carriage return, FormatError when an error field is not
//   hexadecimal. FromBytes keeps no state and may run on several blocks at once.
// - Command(), ErrorCode() and Data() are fixed at construction. ErrorCode()
//   is 0 to 65535, always 0 for a TagReadEvent, which has no error field.
//   Data() stays valid as long as the packet.
// - A packet holds its payload inside when it has up to InlineDataSize bytes
//   (a longer one has its own buffer).
// - EnqueueTime() is stamped once by ResponsePacketQueue when the packet is
//   filed, before it becomes visible to takers; only the queue sets it.
// - TraceText() is the line the receive path writes for each packet:
//   RESPONSE <== [<command>] (Error=<at least 4 upper-case hex>, Data=<ASCII>).
// - Shared between threads as std::shared_ptr<ResponsePacket>.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/internal/at188/Command.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

class ResponsePacketQueue;

class ResponsePacket {
    // Only this class can name the key, so only FromBytes can construct,
    // while std::make_shared still reaches the constructor.
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using PacketHandler = std::function<void(std::shared_ptr<ResponsePacket>)>;

    // Payloads up to this size live in the packet itself; a tag read's does.
    static constexpr std::size_t InlineDataSize = 64;

    // The payload is `head` followed by `tail`.
    ResponsePacket(ConstructionKey, AT188::Command command, std::int32_t errorCode,
                   std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
    ~ResponsePacket();
    ResponsePacket(const ResponsePacket&) = delete;
    ResponsePacket& operator=(const ResponsePacket&) = delete;

    // Splits `bytes` into packets and calls `onPacket` with each, in block
    // order. A failure thrown by `onPacket` ends the walk and propagates.
    static void FromBytes(std::span<const std::uint8_t> bytes, const PacketHandler& onPacket);
    // The same split, appending each packet to `packets` in block order: on
    // a failure, the packets before the faulty one are there.
    static void FromBytes(std::span<const std::uint8_t> bytes,
                          std::vector<std::shared_ptr<ResponsePacket>>& packets);

    AT188::Command Command() const noexcept { return _command; }
    std::int32_t ErrorCode() const noexcept { return _errorCode; }
    std::span<const std::uint8_t> Data() const noexcept {
        return {_size <= InlineDataSize ? _inlineData.data() : _longData, _size};
    }
    TimePoint EnqueueTime() const noexcept {
        return TimePoint(TimePoint::duration(_enqueueTime.load(std::memory_order_relaxed)));
    }

    std::string TraceText() const;

  private:
    friend class ResponsePacketQueue;

    void SetEnqueueTime(TimePoint time) noexcept {
        _enqueueTime.store(time.time_since_epoch().count(), std::memory_order_relaxed);
    }

    const std::int32_t _errorCode;
    const AT188::Command _command;
    std::size_t _size = 0;
    std::array<std::uint8_t, InlineDataSize> _inlineData;
    // Atomic so that a packet filed twice (a caller's mistake) is still no data race.
    std::atomic<TimePoint::rep> _enqueueTime{0};
    // Owned, and set, only for a payload past InlineDataSize.
    std::uint8_t* _longData;
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
