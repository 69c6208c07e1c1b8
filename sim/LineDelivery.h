// How the simulated line hands its bytes to the pseudo-terminal, and so to
// the client's read() calls.
//
// - Uart: as a 16550-class UART receiver would: the FIFO raises its interrupt
//   when 8 bytes have arrived, or when bytes wait and no further byte has come
//   for 4 character times; the client's driver then gets what the FIFO holds.
// - Byte: each byte on its own, as it arrives.
// - Chunk: chunks of about 5 ms of line time (LinePacer), fewer and larger
//   deliveries than any real adapter makes.
//
// FifoDelivery models the first two on made-up time: pure arithmetic on the
// instants it is given, like LinePacer; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sim/Clock.h"

namespace Varendal::Rfid::Sim {

enum class LineDelivery { Uart, Byte, Chunk };

// "uart", "byte", "chunk"; nullopt for anything else.
std::optional<LineDelivery> ParseLineDelivery(std::string_view text);
std::string_view LineDeliveryName(LineDelivery delivery);

class FifoDelivery {
  public:
    // Bytes travel at `bytesPerSecond`; they are handed on once `trigger` of
    // them have arrived, or once `timeoutCharacters` character times have
    // passed after the last one with fewer waiting. Fails with
    // ArgumentOutOfRangeError unless bytesPerSecond > 0 and trigger >= 1.
    FifoDelivery(double bytesPerSecond, std::size_t trigger, std::size_t timeoutCharacters);
    static FifoDelivery ForMode(LineDelivery delivery, double bytesPerSecond);

    // Output became waiting at `now` after none was: its first byte starts on
    // the wire then, or when the line finishes the bytes before it.
    void Queued(TimePoint now);
    // How many of the `pending` bytes reach the client at `now`.
    std::size_t Allowance(TimePoint now, std::size_t pending) const;
    // Records that `count` bytes of the pending ones were handed on.
    void Sent(std::size_t count);
    // When Allowance() may next be positive while `pending` bytes wait; may lie in the past.
    TimePoint NextSlot(std::size_t pending) const;
    // Bytes handed on in one write (the FIFO's depth at its trigger).
    std::size_t Piece() const { return _trigger; }

  private:
    TimePoint Start() const;
    Clock::duration ByteTime(std::size_t count) const;

    double _bytesPerSecond;
    std::size_t _trigger;
    std::size_t _timeoutCharacters;
    TimePoint _lineFreeAt{};    // the last byte handed on finished on the wire then
    TimePoint _pendingSince{};  // the waiting bytes were queued then
};

}  // namespace Varendal::Rfid::Sim
