// Paces output to the byte rate of a serial line.
//
// It keeps the moment at which the line would have finished sending every
// byte handed to it so far, and lets the sender stay at most `lead` ahead of
// the line: after an idle spell a whole `lead` worth of bytes may go at once,
// afterwards chunks of about half of it, each when the line has drained
// enough. Pure arithmetic on the times it is given; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

#include "sim/Clock.h"

namespace Varendal::Rfid::Sim {

class LinePacer {
  public:
    // Fails with ArgumentOutOfRangeError unless bytesPerSecond > 0 and lead > 0.
    explicit LinePacer(double bytesPerSecond,
                       std::chrono::microseconds lead = std::chrono::milliseconds(10));

    // How many bytes may be written at `now`; at least one whenever NextSlot() <= now.
    std::size_t Allowance(TimePoint now) const;
    // Records that `count` bytes were written at `now`.
    void Sent(std::size_t count, TimePoint now);
    // The earliest moment at which the next chunk should be written; may lie in the past.
    TimePoint NextSlot() const;

  private:
    Clock::duration ByteTime(double count) const;

    double _bytesPerSecond;
    Clock::duration _lead;
    TimePoint _lineFreeAt{};
};

}  // namespace Varendal::Rfid::Sim
