// A serial port whose bytes a test delivers chunk by chunk, and that records
// what the driver writes. Deliver() calls the driver's handler on the calling
// thread, as the real port does on its watcher thread: the test thread is
// this port's watcher. Holds are recorded (the test decides when bytes come);
// while the driver pauses the reading, Deliver() only queues the bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ISerialPort.h"
#include "platform/Task.h"

namespace Varendal::Rfid::Testing {

class ScriptedSerialPort final : public Platform::ISerialPort {
  public:
    // Called with each written packet; a test may answer through Deliver().
    using Responder = std::function<void(ScriptedSerialPort& port, const std::string& written)>;

    explicit ScriptedSerialPort(Platform::SerialPortSettings settings)
        : _settings(std::move(settings)) {}

    const Platform::SerialPortSettings& Settings() const override { return _settings; }
    void SetHandlers(Platform::SerialPortHandlers handlers) override { _handlers = handlers; }
    void Open() override {
        std::lock_guard guard(_lock);
        if (FailOpen) {
            throw std::system_error(ENOENT, std::generic_category(), "no such port");
        }
        _open = true;
    }
    bool IsOpen() const override {
        std::lock_guard guard(_lock);
        return _open;
    }
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        std::lock_guard guard(_lock);
        std::size_t count = std::min(buffer.size(), _pending.size());
        for (std::size_t i = 0; i < count; ++i) {
            buffer[i] = _pending.front();
            _pending.pop_front();
        }
        return count;
    }
    Platform::Task<> WriteAsync(std::span<const std::uint8_t> data,
                                std::chrono::milliseconds) override {
        Responder responder;
        std::string text(data.begin(), data.end());
        {
            std::lock_guard guard(_lock);
            if (!_open) {
                return Platform::FromException(std::make_exception_ptr(
                    std::system_error(EBADF, std::generic_category(), "port closed")));
            }
            _written.push_back(text);
            responder = _responder;
        }
        _signal.notify_all();
        if (responder) {
            responder(*this, text);
        }
        return Platform::CompletedTask();
    }
    void Close() override {
        std::lock_guard guard(_lock);
        _open = false;
    }
    void HoldDelivery(std::chrono::milliseconds window) override {
        std::lock_guard guard(_lock);
        _lastHold = window;
    }
    void PauseReading(bool paused) override {
        {
            std::lock_guard guard(_lock);
            _paused = paused;
        }
        _signal.notify_all();
    }

    // Test side. Returns false when the driver paused the reading: the bytes
    // then wait until a Deliver() after the reading resumed.
    bool Deliver(std::string_view chunk) {
        {
            std::lock_guard guard(_lock);
            _pending.insert(_pending.end(), chunk.begin(), chunk.end());
            if (_paused) {
                return false;
            }
        }
        if (_handlers.DataReceived) {
            _handlers.DataReceived();
        }
        return true;
    }
    bool Paused() const {
        std::lock_guard guard(_lock);
        return _paused;
    }
    bool WaitUntilResumed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(_lock);
        return _signal.wait_for(lock, timeout, [&] { return !_paused; });
    }
    // The window of the last hold the driver asked for; zero once one was ended.
    std::chrono::milliseconds LastHold() const {
        std::lock_guard guard(_lock);
        return _lastHold;
    }
    void HangUp() {
        if (_handlers.Disconnected) {
            _handlers.Disconnected(std::make_error_code(std::errc::io_error));
        }
    }
    void SetResponder(Responder responder) {
        std::lock_guard guard(_lock);
        _responder = std::move(responder);
    }
    std::vector<std::string> Written() const {
        std::lock_guard guard(_lock);
        return _written;
    }
    bool WaitForWrites(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(_lock);
        return _signal.wait_for(lock, timeout, [&] { return _written.size() >= count; });
    }

    // Set this before the driver opens the port.
    bool FailOpen = false;

  private:
    Platform::SerialPortSettings _settings;
    Platform::SerialPortHandlers _handlers;
    mutable std::mutex _lock;
    std::condition_variable _signal;
    std::deque<std::uint8_t> _pending;
    std::vector<std::string> _written;
    Responder _responder;
    bool _open = false;
    bool _paused = false;
    std::chrono::milliseconds _lastHold{0};
};

}  // namespace Varendal::Rfid::Testing
