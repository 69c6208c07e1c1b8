// The serial line as the drivers need it.
//
// Promises of every implementation:
// - Settings are given at creation and applied by Open(); Open() fails with a
//   clear error (std::system_error carrying the errno and a French message)
//   when the port does not exist, may not be opened or is already in use.
// - After Open() the port watches the line on a thread of its own and calls
//   the handlers there (or on a thread that receives in its place:
//   HelpReceive, ReceiveHeld), one call at a time: DataReceived when bytes are
//   waiting (the handler reads them with Read()), ErrorReceived and
//   PinChanged where the device reports line errors and control-line
//   changes, and Disconnected once when the line is lost (hang-up, adapter
//   unplugged), after which the watching thread ends and WriteAsync() fails.
// - Handlers are set before Open() and not changed afterwards.
// - Read() never blocks: it returns the bytes waiting, possibly none.
// - WriteAsync() never blocks either; it may be called from any thread. What
//   the device takes at once is written on the calling thread (the task is
//   then complete when the call returns); the rest goes to the watching
//   thread, which writes it as the device makes room and completes the task
//   once the device has taken the last byte. Writes never interleave: each
//   goes out whole, in the order of the calls. The task fails with
//   TimeoutError when the device has not taken every byte within `timeout`
//   (what is left of that write is dropped), and with a std::system_error
//   when the port is not open (EBADF), is closed meanwhile (ECANCELED: Close()
//   fails every pending write at once) or the line is lost (EIO).
// - HoldDelivery(window), called from the DataReceived handler, lets the
//   watching thread (or the thread that takes the hold over: ReceiveHeld)
//   gather what arrives during the next `window` into one DataReceived call
//   instead of one per arrival; any WriteAsync() and HoldDelivery(0) end the
//   hold at once. A port that cannot hold ignores it.
// - HelpReceive(over, deadline) lends the watching thread's reading to a
//   thread that waits for an answer: until `over()` is true or `deadline`
//   passes, the calling thread waits for bytes itself and calls the handlers
//   on its own thread, still one call at a time with the watching thread's.
//   It returns at once (having read nothing) when the port is closed or
//   closing, when the line is lost (the watching thread reports the loss),
//   when called from inside a handler, and on a port that cannot lend its
//   reading.
// - ReceiveHeld(token) lets the thread that takes what the handlers hand on
//   (the driver's event pump) sleep out and read the holds in the watching
//   thread's place: while a hold runs, the caller sleeps until it runs out,
//   then reads what arrived and calls the handlers on its own thread, still
//   one call at a time with the other threads', and returns true when it
//   delivered bytes. A hold the handler asks for there is left to the
//   caller's next call. Meanwhile the watching thread stays aside; it takes
//   the reading back at once on any write, HoldDelivery(0), Close() and a
//   hang-up (which it reports), and when a hold has run out for a short
//   grace (50 ms) without the caller coming back to read it, so a caller held
//   up elsewhere never leaves the line unread for long. It returns false at
//   once (having read nothing) when no hold runs, when the port is closed or
//   closing, the line is lost, another thread is in ReceiveHeld, when called
//   from inside a handler, and on a port that cannot hold; false as well,
//   soon, when the hold ends meanwhile or `token` stops.
// - LendReading(window) says that helpers are on their way: for up to
//   `window`, the watching thread leaves the reading to them even while none
//   is there (what arrives meanwhile waits in the device). Unlike a hold,
//   writes do not end it; LendReading(0) does, at once. The caller ends it
//   whenever a wait that nobody helps may need the watching thread.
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
#include <stop_token>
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
    virtual void HoldDelivery(std::chrono::milliseconds window) { (void)window; }
    virtual void HelpReceive(const std::function<bool()>& over,
                             std::chrono::steady_clock::time_point deadline) {
        (void)over;
        (void)deadline;
    }
    virtual void LendReading(std::chrono::milliseconds window) { (void)window; }
    virtual bool ReceiveHeld(const std::stop_token& token) {
        (void)token;
        return false;
    }
};

// Makes a port that is not open yet.
using SerialPortFactory = std::function<std::unique_ptr<ISerialPort>(const SerialPortSettings&)>;

}  // namespace Varendal::Platform
