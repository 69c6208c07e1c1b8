// The serial port of a POSIX system, pseudo-terminals included.
//
// One rule: each open port's watcher thread is the only thread that ever
// reads the device and runs the handlers (and through them the receive path).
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
// - The watcher is the only thread that reads the device: it sleeps in
//   poll() on the port and on a wake descriptor, with the hold's end as its
//   time-out while a hold runs (it then asks for no input). It reads what
//   arrives into the port's own buffer and then calls DataReceived, once per
//   batch; Read() hands out that buffer and never touches the device. While
//   64 KiB are waiting unread the watcher stops reading (the device's own
//   buffer then fills); Read() resumes it. A hold that runs its course is
//   followed by a read without poll().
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
// - Close() fails the queued writes (ECANCELED) and, when writes are queued
//   or the device has not sent all it took (TIOCOUTQ), discards that output
//   (TCOFLUSH), so closing never waits for a stalled line. A pseudo-terminal
//   reports no output of its own, so there only queued writes cause it.
// - Close() may be called from any thread, a handler included (it waits for
//   the watcher to end, except from the watcher's own handler, which does not
//   wait for itself; the port may even be destroyed inside its handler). It clears exclusivity
//   (TIOCNXCL) before closing, so a device node that outlives this client is not left locked.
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
    void PauseReading(bool paused) override;

  private:
    // Everything the watcher thread touches; it holds its own reference, so a
    // port closed or destroyed from inside a handler stays safe.
    struct Line;
    std::shared_ptr<Line> CurrentLine() const;

    SerialPortSettings _settings;
    SerialPortHandlers _handlers;
    mutable std::mutex _lifecycleMutex;
    std::shared_ptr<Line> _line;
    std::thread _watcher;
};

// The default SerialPortFactory: a SerialPort for the settings, not yet open.
std::unique_ptr<ISerialPort> MakeSerialPort(const SerialPortSettings& settings);

}  // namespace Varendal::Platform
