// The serial port of a POSIX system, pseudo-terminals included.
//
// Promises (beyond those of ISerialPort):
// - Open() applies the settings with termios directly: the given rate, data
//   bits, parity and stop bits, raw mode, no flow control, reads that never
//   wait. DTR and RTS follow the settings; a device without modem lines (a
//   pseudo-terminal) is not an error. The port is taken exclusively: TIOCEXCL
//   and a non-blocking flock(), which also holds against root. Input waiting
//   from before the open (what an earlier client left unread) is discarded.
// - Open() fails with SerialPortError (a std::system_error with the errno):
//   "Le port série « X » n'existe pas." (ENOENT), a permission message that
//   names the dialout group (EACCES, EPERM), "Le port série « X » est déjà
//   utilisé." (EBUSY, EWOULDBLOCK), "« X » n'est pas un port série." (ENOTTY)
//   and a general message for anything else. Settings the system cannot apply
//   fail with ArgumentOutOfRangeError, a second Open() with
//   InvalidOperationError; a failed Open() leaves the port closed.
// - One watcher thread per open port sleeps in poll() on the port and on two
//   event descriptors (stop, wake), and on a timer while a taker reads the
//   holds (ReceiveHeld); it polls on a time-out only while the reading is
//   lent (LendReading). It reads
//   what arrives into the port's own buffer and then calls DataReceived, once
//   per batch; Read() hands out that buffer and never touches the device, so a
//   handler that reads later, or on another thread, never makes the watcher
//   spin. While 64 KiB are waiting unread the watcher stops reading (the
//   device's own buffer then fills); Read() resumes it.
// - Line errors (Frame, Overrun, RXParity, RXOver) and Break come from the
//   device's error counters (TIOCGICOUNT), compared each time the watcher
//   wakes; CtsChanged, DsrChanged, CDChanged and Ring come from the same
//   counters, so a control-line change is reported with the next wake (the
//   next bytes or line event), not on its own. TXFull is never reported.
//   A device without counters (a pseudo-terminal) reports none of these;
//   that is not an error.
// - A hang-up (POLLHUP/POLLERR, a read of 0 bytes, EIO) is reported once
//   through Disconnected, after the bytes still readable were delivered, and
//   the watcher ends; queued writes and later ones fail with SerialPortError
//   (EIO). Read() still hands out what was buffered. IsOpen() stays true
//   until Close().
// - WriteAsync() writes under the port's write lock as much as the device
//   takes without waiting; the rest is queued and the watcher, woken through
//   the wake descriptor, adds POLLOUT to its poll() while anything is
//   queued. A write that finds others queued goes behind them. Time-outs come
//   from the shared TimerQueue. A write given up (time-out) may leave the
//   first part of its bytes on the line.
// - HoldDelivery(window): after the handler returns, the watcher sleeps in
//   poll() on its stop and wake descriptors only, for up to `window` (at
//   most a day); the device keeps what arrives meanwhile, and the next
//   DataReceived hands it all on at once. A write (the wake descriptor is
//   signalled), HoldDelivery(0), a queued write or Close() ends the hold.
// - HelpReceive(): the caller takes the reader's role (the watcher's reading,
//   DataReceived, and the line-error and control-line reports) for as long
//   as it helps; the watcher then polls without POLLIN, for writes, a
//   hang-up and stop only, and polls for input again when the last helper
//   leaves. Several helpers take turns: one polls and reads, the others wait
//   for the role, and each handler call wakes them to look at their own
//   waits. A helper leaves at once on Close() (stop descriptor), on a
//   hang-up (left to the watcher, which delivers what is left and reports
//   the loss) and at its deadline. LendReading(window) keeps the watcher
//   aside after the last helper has left, until the window runs out (its
//   poll() then has that time-out) or LendReading(0).
// - ReceiveHeld(): the caller sleeps in poll() on the stop descriptor and a
//   descriptor of its own (signalled when the hold ends or its token stops)
//   until the hold runs out, then takes the reader's role for one read
//   without poll() and the handler calls it brings, like a helper. The
//   watcher, whose own hold sleep finds the hold taken over, polls without
//   POLLIN meanwhile, and on a timer (timerfd) set for the end of the grace
//   after the hold that runs, which the taker moves on as it reads; a write
//   ends the hold and so brings it back, and a taker that leaves without a
//   hold to sleep out wakes it.
// - Close() fails the queued writes (ECANCELED) and, when writes are queued
//   or the device has not sent all it took (TIOCOUTQ), discards that output
//   (TCOFLUSH), so closing never waits for a stalled line. A pseudo-terminal
//   reports no output of its own, so there only queued writes cause it.
// - Close() may be called from any thread, a handler included (it waits for
//   the watcher and every helper to leave, except the caller itself: the
//   handler's own call does not wait for itself; the port may even be destroyed inside
//   its handler). It clears exclusivity (TIOCNXCL) before closing, so a
//   device node that outlives this client is not left locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "platform/ISerialPort.h"

namespace Varendal::Platform {

class SerialPort final : public ISerialPort {
  public:
    explicit SerialPort(SerialPortSettings settings);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const SerialPortSettings& Settings() const override { return _settings; }
    void SetHandlers(SerialPortHandlers handlers) override;
    void Open() override;
    bool IsOpen() const override;
    std::size_t Read(std::span<std::uint8_t> buffer) override;
    Task<> WriteAsync(std::span<const std::uint8_t> data,
                      std::chrono::milliseconds timeout) override;
    void Close() override;
    void HoldDelivery(std::chrono::milliseconds window) override;
    void HelpReceive(const std::function<bool()>& over,
                     std::chrono::steady_clock::time_point deadline) override;
    void LendReading(std::chrono::milliseconds window) override;
    bool ReceiveHeld(const std::stop_token& token) override;

  private:
    // Everything the watcher thread touches; it holds its own reference, so a
    // port closed or destroyed from inside a handler stays safe.
    struct Line;

    SerialPortSettings _settings;
    SerialPortHandlers _handlers;
    mutable std::mutex _lifecycleMutex;
    std::shared_ptr<Line> _line;
    std::thread _watcher;
};

// The default SerialPortFactory: a SerialPort for the settings, not yet open.
std::unique_ptr<ISerialPort> MakeSerialPort(const SerialPortSettings& settings);

}  // namespace Varendal::Platform
