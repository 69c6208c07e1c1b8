/*
 * Translates delivery modes to and from their names and works out when bytes on a simulated serial
 * line become visible to the receiver. The model keeps two instants, when the line is free and
 * when the waiting bytes were queued, and takes the later as the start of the next byte. A sender
 * calls Queued() when output starts to wait, asks Allowance(), reports the result through Sent(),
 * and sleeps until NextSlot().
 */
#include "sim/LineDelivery.h"

#include <algorithm>
#include <cmath>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {

std::optional<LineDelivery> ParseLineDelivery(std::string_view text) {
    if (text == "uart") {
        return LineDelivery::Uart;
    }
    if (text == "byte") {
        return LineDelivery::Byte;
    }
    if (text == "chunk") {
        return LineDelivery::Chunk;
    }
    return std::nullopt;
}

std::string_view LineDeliveryName(LineDelivery delivery) {
    switch (delivery) {
        case LineDelivery::Uart:
            return "uart";
        case LineDelivery::Byte:
            return "byte";
        case LineDelivery::Chunk:
            return "chunk";
    }
    return "uart";
}

FifoDelivery::FifoDelivery(double bytesPerSecond, std::size_t trigger,
                           std::size_t timeoutCharacters)
    : _bytesPerSecond(bytesPerSecond), _trigger(trigger), _timeoutCharacters(timeoutCharacters) {
    // Written as a negation so that NaN, which compares false with everything, is refused too.
    if (!(bytesPerSecond > 0) || !std::isfinite(bytesPerSecond)) {
        throw Platform::ArgumentOutOfRangeError("bytesPerSecond",
                                                "The line rate must be positive.");
    }
    if (trigger == 0) {
        throw Platform::ArgumentOutOfRangeError("trigger", "The trigger must be at least 1.");
    }
}

FifoDelivery FifoDelivery::ForMode(LineDelivery delivery, double bytesPerSecond) {
    // A 16550 with its receive trigger at 8 and the standard 4-character time-out.
    return delivery == LineDelivery::Byte ? FifoDelivery(bytesPerSecond, 1, 0)
                                          : FifoDelivery(bytesPerSecond, 8, 4);
}

void FifoDelivery::Queued(TimePoint now) {
    _pendingSince = now;
}

TimePoint FifoDelivery::Start() const {
    return std::max(_lineFreeAt, _pendingSince);
}

Clock::duration FifoDelivery::ByteTime(std::size_t count) const {
    // Rounded up, so that at NextSlot() the bytes it waits for have surely arrived.
    return std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(count) / _bytesPerSecond));
}

// At 11520 bytes per second and trigger 8, 1.5 ms after the start 17 of 20 pending bytes have
// arrived; 16 are handed on.
std::size_t FifoDelivery::Allowance(TimePoint now, std::size_t pending) const {
    TimePoint start = Start();
    if (pending == 0 || now <= start) {
        return 0;
    }
    // The small bias absorbs rounding: a byte due at exactly `now` has arrived.
    double onWire = std::chrono::duration<double>(now - start).count() * _bytesPerSecond + 1e-6;
    std::size_t arrived = onWire >= static_cast<double>(pending)
                              ? pending
                              : static_cast<std::size_t>(std::floor(onWire));
    if (arrived >= _trigger) {
        return arrived - arrived % _trigger;
    }
    // Fewer than a trigger's worth: only the time-out after the last of them hands them on.
    if (arrived == pending && now >= start + ByteTime(pending + _timeoutCharacters)) {
        // With trigger 8 and time-out 4, three lone bytes are released 7 byte times after the
        // start.
        return arrived;
    }
    return 0;
}

void FifoDelivery::Sent(std::size_t count) {
    // Counted from the start, not from the moment of the call, so a late wake-up does not slow the
    // line.
    _lineFreeAt = Start() + ByteTime(count);
}

TimePoint FifoDelivery::NextSlot(std::size_t pending) const {
    if (pending >= _trigger) {
        return Start() + ByteTime(_trigger);
    }
    return Start() + ByteTime(pending + _timeoutCharacters);
}

}  // namespace Varendal::Rfid::Sim
