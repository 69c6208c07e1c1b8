// The system's serial port behind a wrapper that hands every call on: a test
// derives from it and overrides the calls it watches, calling the base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/SerialPort.h"

namespace Varendal::Rfid::Testing {

class ForwardingSerialPort : public Platform::ISerialPort {
  public:
    explicit ForwardingSerialPort(const Platform::SerialPortSettings& settings) : _port(settings) {}

    const Platform::SerialPortSettings& Settings() const override { return _port.Settings(); }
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
    void PauseReading(bool paused) override { _port.PauseReading(paused); }

  private:
    Platform::SerialPort _port;
};

}  // namespace Varendal::Rfid::Testing
