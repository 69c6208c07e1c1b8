// The serial line as the drivers need it.
//
// Promises of every implementation:
// - Settings are given at creation and applied by Open(); Open() fails with a
//   clear error (std::system_error carrying the errno and a French message)
//   when the port does not exist, may not be opened or is already in use.
// - After Open() one thread of the port's own, its watcher, is the only
//   thread that reads the line and calls the handlers, so they never run at
//   the same time: DataReceived when bytes are waiting (the handler reads
//   them with Read()), ErrorReceived and PinChanged where the device reports
//   line errors and control-line changes, and Disconnected once when the line
//   is lost (hang-up, adapter unplugged), after which the watcher ends and
//   WriteAsync() fails.
// - Handlers are set before Open() and not changed afterwards.
// - Read() never blocks: it returns the bytes waiting, possibly none.
// - WriteAsync() never blocks either; it may be called from any thread. What
//   the device takes at once is written on the calling thread (the task is
//   then complete when the call returns); the rest goes to the watcher, which
//   writes it as the device makes room and completes the task once the
//   device has taken the last byte. Writes never interleave: each goes out
//   whole, in the order of the calls. The task fails with TimeoutError when
//   the device has not taken every byte within `timeout` (what is left of
//   that write is dropped), and with a std::system_error when the port is not
//   open (EBADF), is closed meanwhile (ECANCELED: Close() fails every pending
//   write at once) or the line is lost (EIO).
// - HoldDelivery(window), called from the DataReceived handler: the watcher
//   waits up to `window` before it reads again, so that what arrives
//   meanwhile comes in one DataReceived call; any WriteAsync() and
//   HoldDelivery(0), from any thread, end the wait at once.
// - PauseReading(true), from any thread: the watcher reads nothing more (the
//   bytes wait in the device, then in the line's flow) until
//   PauseReading(false), which resumes at once; writes, line errors and a
//   hang-up are still handled meanwhile (a lost line's last bytes are
//   delivered before the loss).
// - Close() (and the destructor) stops the watching thread and waits for a
//   handler in progress to return, unless called from inside a handler; it
//   never waits for the line.
//   Idempotent. No handler runs after Close() has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "platform/Task.h"

namespace Varendal::Platform {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OnePointFive, Two };

// Control-line changes; their names are the text of ToString.
enum class SerialPinChange { CtsChanged, DsrChanged, CDChanged, Ring, Break };
// Line errors; their names are the text of ToString.
enum class SerialError { TXFull, RXOver, Overrun, RXParity, Frame };

std::string ToString(SerialPinChange change);
std::string ToString(SerialError error);

struct SerialPortSettings {
    std::string PortName;
    int BaudRate = 115200;
    Parity ParityMode = Parity::None;
    int DataBits = 8;
    StopBits StopBitCount = StopBits::One;
    bool DtrEnable = true;
    bool RtsEnable = true;
};

struct SerialPortHandlers {
    std::function<void()> DataReceived;
    std::function<void(SerialPinChange)> PinChanged;
    std::function<void(SerialError)> ErrorReceived;
    std::function<void(const std::error_code&)> Disconnected;
};

class ISerialPort {
  public:
    virtual ~ISerialPort() = default;

    virtual const SerialPortSettings& Settings() const = 0;
    virtual void SetHandlers(SerialPortHandlers handlers) = 0;
    virtual void Open() = 0;
    virtual bool IsOpen() const = 0;
    // Copies up to buffer.size() waiting bytes into buffer; returns how many.
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
    virtual Task<> WriteAsync(std::span<const std::uint8_t> data,
                              std::chrono::milliseconds timeout) = 0;
    virtual void Close() = 0;
    virtual void HoldDelivery(std::chrono::milliseconds window) = 0;
    virtual void PauseReading(bool paused) = 0;
};

// Makes a port that is not open yet.
using SerialPortFactory = std::function<std::unique_ptr<ISerialPort>(const SerialPortSettings&)>;

}  // namespace Varendal::Platform
