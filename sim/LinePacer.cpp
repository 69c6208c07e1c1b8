/*
 * Limits how far written output may run ahead of a serial line, using one remembered instant: when
 * the line has sent everything so far. Allowance() turns the remaining lead into bytes, and Sent()
 * must then report what really went, with the same instant.
 */
#include "sim/LinePacer.h"

#include <algorithm>
#include <cmath>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {

LinePacer::LinePacer(double bytesPerSecond, std::chrono::microseconds lead)
    : _bytesPerSecond(bytesPerSecond), _lead(lead) {
    if (!(bytesPerSecond > 0)) {
        throw Platform::ArgumentOutOfRangeError("bytesPerSecond",
                                                "The line rate must be positive.");
    }
    if (lead <= std::chrono::microseconds::zero()) {
        throw Platform::ArgumentOutOfRangeError("lead", "The lead must be positive.");
    }
}

Clock::duration LinePacer::ByteTime(double count) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(count / _bytesPerSecond));
}

std::size_t LinePacer::Allowance(TimePoint now) const {
    TimePoint busyUntil = std::max(_lineFreeAt, now);
    std::chrono::duration<double> room = now + _lead - busyUntil;
    // At 11520 bytes per second and a 10 ms lead, an idle line allows 115 bytes; at the next slot,
    // about 5 ms later, 57.
    double bytes = std::floor(room.count() * _bytesPerSecond);
    // Never starve: a line slower than one byte per lead still gets one byte per slot.
    if (bytes < 1 && NextSlot() <= now) {
        return 1;
    }
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

void LinePacer::Sent(std::size_t count, TimePoint now) {
    // Idle time earns no credit.
    _lineFreeAt = std::max(_lineFreeAt, now) + ByteTime(static_cast<double>(count));
}

TimePoint LinePacer::NextSlot() const {
    return _lineFreeAt - _lead / 2;
}

}  // namespace Varendal::Rfid::Sim
