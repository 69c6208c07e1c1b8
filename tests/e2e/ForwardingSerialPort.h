// The system's serial port behind a wrapper that hands every call on: a test
// derives from it and overrides the calls it watches, calling the base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>

#include "platform/SerialPort.h"

namespace Varendal::Rfid::Testing {

// Holds a real serial port and implements the port interface by passing each call on with the same
// arguments and returning what the port returns. It adds no state of its own, so an override that
// calls the base version can watch the traffic without altering it, while one that leaves the base
// call out keeps that operation from the real port.
class ForwardingSerialPort : public Platform::ISerialPort {
  public:
    explicit ForwardingSerialPort(const Platform::SerialPortSettings& settings) : _port(settings) {}

    const Platform::SerialPortSettings& Settings() const override { return _port.Settings(); }
    // The inner port receives the handlers themselves, so deliveries do not pass through this
    // class; a derived port must wrap them before calling this.
    void SetHandlers(Platform::SerialPortHandlers handlers) override {
        _port.SetHandlers(std::move(handlers));
    }
    void Open() override { _port.Open(); }
    bool IsOpen() const override { return _port.IsOpen(); }
    std::size_t Read(std::span<std::uint8_t> buffer) override { return _port.Read(buffer); }
    Platform::Task<> WriteAsync(std::span<const std::uint8_t> data,
                                std::chrono::milliseconds timeout) override {
        return _port.WriteAsync(data, timeout);
    }
    void Close() override { _port.Close(); }
    void HoldDelivery(std::chrono::milliseconds window) override { _port.HoldDelivery(window); }
    void HelpReceive(const std::function<bool()>& over,
                     std::chrono::steady_clock::time_point deadline) override {
        _port.HelpReceive(over, deadline);
    }
    void LendReading(std::chrono::milliseconds window) override { _port.LendReading(window); }
    bool ReceiveHeld(const std::stop_token& token) override { return _port.ReceiveHeld(token); }

  private:
    Platform::SerialPort _port;
};

}  // namespace Varendal::Rfid::Testing
