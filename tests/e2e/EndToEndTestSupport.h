// What the end-to-end tests of the AT188 driver share: a fixture with the
// simulated reader on a pseudo-terminal and the driver for it, a log of the
// driver's events by name to wait on, and a port that tells of each delivery.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../devices/FacadeTestSupport.h"
#include "../devices/TraceRecorder.h"
#include "ForwardingSerialPort.h"
#include "devices/internal/at188/AT188Reader.h"
#include "platform/ISerialPort.h"
#include "sim/LineDelivery.h"
#include "sim/Simulator.h"

namespace Varendal::Rfid::Testing {

// The driver's events by name, in the order they were added. Add from any
// thread (the driver's pump); each wait ends at kDeadline at the latest and
// says whether what it waited for came.
class EventNames {
  public:
    void Add(std::string name) {
        {
            std::lock_guard lock(_mutex);
            _names.push_back(std::move(name));
        }
        _changed.notify_all();
    }
    std::vector<std::string> Names() const {
        std::lock_guard lock(_mutex);
        return _names;
    }
    std::size_t Count() const {
        std::lock_guard lock(_mutex);
        return _names.size();
    }
    void Clear() {
        std::lock_guard lock(_mutex);
        _names.clear();
    }
    // Until an event named `name` has come.
    bool WaitFor(const std::string& name) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline, [&] {
            return std::find(_names.begin(), _names.end(), name) != _names.end();
        });
    }
    // Until `count` events have come.
    bool WaitForCount(std::size_t count) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline, [&] { return _names.size() >= count; });
    }
    // Until the latest event is named `name`.
    bool WaitForLast(const std::string& name) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline,
                                 [&] { return !_names.empty() && _names.back() == name; });
    }

  private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<std::string> _names;
};

// The system's serial port, calling `Observations::Received()` on the thread
// that delivers, before each delivery reaches the driver. The observations are
// shared, so they outlive the port.
template <typename Observations>
class ReceiveObservingPort : public ForwardingSerialPort {
  public:
    ReceiveObservingPort(const Platform::SerialPortSettings& settings,
                         std::shared_ptr<Observations> observations)
        : ForwardingSerialPort(settings), _observations(std::move(observations)) {}

    void SetHandlers(Platform::SerialPortHandlers handlers) override {
        handlers.DataReceived = [observations = _observations,
                                 received = std::move(handlers.DataReceived)] {
            observations->Received();
            received();
        };
        ForwardingSerialPort::SetHandlers(std::move(handlers));
    }

  protected:
    const std::shared_ptr<Observations> _observations;
};

// Makes the driver's ports as `Port(settings, observations)`, every one
// sharing `observations`.
template <typename Port, typename Observations>
Platform::SerialPortFactory PortsSharing(std::shared_ptr<Observations> observations) {
    return [observations = std::move(observations)](const Platform::SerialPortSettings& settings)
               -> std::unique_ptr<Platform::ISerialPort> {
        return std::make_unique<Port>(settings, observations);
    };
}

// A test with the simulated reader on a pseudo-terminal and the AT188 driver
// for it, the library's traces recorded throughout. Called on the test's
// thread; TearDown disposes the driver, then stops the simulated reader.
template <typename Base = ::testing::Test>
class SimulatedReaderTest : public Base {
  protected:
    // Starts the simulated reader and creates the driver, its port made by
    // `makePort` (the system's serial port when empty); not yet connected.
    void StartReader(Sim::SimulatorOptions options, Platform::SerialPortFactory makePort = {}) {
        _sim = std::make_unique<Sim::Simulator>(std::move(options));
        _sim->Start();
        _reader = Devices::Internal::AT188::AT188Reader::Create(std::move(makePort));
    }
    // Connects the driver to the simulated reader and waits for it; throws what
    // the connect fails with.
    void Connect() { _reader->ConnectAsync(_sim->PortName()).Get(); }

    void TearDown() override {
        if (_reader) {
            _reader->Dispose();
        }
        if (_sim) {
            _sim->Stop();
        }
    }

    TraceRecorder _trace;
    std::unique_ptr<Sim::Simulator> _sim;
    std::shared_ptr<Devices::Internal::AT188::AT188Reader> _reader;
};

// The simulator's delivery modes, for tests that run under each, named after them.
inline auto EveryDelivery() {
    return ::testing::Values(Sim::LineDelivery::Uart, Sim::LineDelivery::Byte,
                             Sim::LineDelivery::Chunk);
}
inline std::string DeliveryName(const ::testing::TestParamInfo<Sim::LineDelivery>& info) {
    return std::string(Sim::LineDeliveryName(info.param));
}

}  // namespace Varendal::Rfid::Testing
