// Report windows waited out by the port's watcher while the event pump raises
// what it delivered, against the simulated reader over a pseudo-terminal,
// under each way a line hands bytes on. The port is wrapped to see which
// threads run the receive path and which windows the driver asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndTestSupport.h"
#include "devices/internal/at188/AT188Reader.h"
#include "platform/SerialPort.h"
#include "sim/Simulator.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

using namespace std::chrono_literals;
using Testing::kDeadline;

// What the wrapped port saw, for the test thread to wait on.
class PortObservations {
  public:
    void Received() {
        std::lock_guard lock(_mutex);
        if (_pumpBlocked && std::this_thread::get_id() != _pump) {
            ++_receivedWhilePumpBlocked;
        }
        _changed.notify_all();
    }
    void Held(std::chrono::milliseconds window) {
        std::lock_guard lock(_mutex);
        _holds += window > 0ms ? 1 : 0;
        _longHolds += window >= 1h ? 1 : 0;
        _changed.notify_all();
    }
    // From then on, deliveries on threads other than `pump` are counted.
    void PumpBlocked(std::thread::id pump) {
        std::lock_guard lock(_mutex);
        _pump = pump;
        _pumpBlocked = true;
        _changed.notify_all();
    }
    bool WaitForPumpBlocked() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline, [&] { return _pumpBlocked; });
    }
    bool WaitForReceivedWhilePumpBlocked(int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline,
                                 [&] { return _receivedWhilePumpBlocked >= count; });
    }
    bool WaitForHolds(int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline, [&] { return _holds >= count; });
    }
    // Until the driver has asked for an hour's window.
    bool WaitForLongHold() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline, [&] { return _longHolds > 0; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::thread::id _pump;
    bool _pumpBlocked = false;
    int _receivedWhilePumpBlocked = 0;
    int _holds = 0;
    int _longHolds = 0;
};

// The system's serial port, observed.
class ObservedPort final : public Testing::ReceiveObservingPort<PortObservations> {
  public:
    using ReceiveObservingPort::ReceiveObservingPort;

    void HoldDelivery(std::chrono::milliseconds window) override {
        _observations->Held(window);
        ReceiveObservingPort::HoldDelivery(window);
    }
};

// The driver's events by name, in order.
class Events : public Testing::EventNames {
  public:
    void Attach(IReader& reader) {
        reader.StartedInventory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("StartedInventory"); });
        reader.TagRead().Subscribe(
            [this](IReader&, const TagReadEventArgs& e) { Add(e.TagData().TagCode()); });
        reader.Stopped().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("Stopped"); });
    }
};

class ReportWindowTest
    : public Testing::SimulatedReaderTest<::testing::TestWithParam<Sim::LineDelivery>> {
  protected:
    void Start() {
        Sim::SimulatorOptions options;
        options.Delivery = GetParam();
        options.Tags = Sim::GeneratedTags(7);
        options.TagReadsPerSecond = 3000;  // more than the line carries: a line-rate inventory
        StartReader(std::move(options), Testing::PortsSharing<ObservedPort>(_observations));
    }
    void Connect() {
        _events.Attach(*_reader);
        SimulatedReaderTest::Connect();
    }

    // Every event in the order the reader sent it, none missing.
    void ExpectEveryReportInOrder() {
        const auto codes = _sim->TagCodes();
        const auto names = _events.Names();
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names.front(), "StartedInventory");
        EXPECT_EQ(names.back(), "Stopped");
        EXPECT_EQ(names.size() - 2, _sim->TagReadsSent());
        EXPECT_EQ(_sim->DroppedBytes(), 0u);
        for (std::size_t i = 1; i + 1 < names.size(); ++i) {
            ASSERT_EQ(names[i], codes[(i - 1) % codes.size()]) << i;
        }
    }

    std::shared_ptr<PortObservations> _observations = std::make_shared<PortObservations>();
    Events _events;
};

// A subscriber blocks the pump: the watcher reads the line meanwhile (so the
// device's buffer never fills), a request is still answered, and once the
// subscriber returns every report arrives in order.
TEST_P(ReportWindowTest, ASubscriberBlockingThePumpLeavesTheLineToTheWatcher) {
    Start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    _reader->TagRead().Subscribe(
        [this, released, calls = 0](IReader&, const TagReadEventArgs&) mutable {
            if (++calls == 50) {
                _observations->PumpBlocked(std::this_thread::get_id());
                released.wait();
            }
        });
    Connect();
    _reader->StartInventoryAsync().Get();
    ASSERT_TRUE(_observations->WaitForPumpBlocked());
    const bool read = _observations->WaitForReceivedWhilePumpBlocked(5);
    const bool answered = read && _reader->GetFirmwareVersionAsync().Get() == "2.07b ";
    release.set_value();
    ASSERT_TRUE(read) << "the line was left unread while the pump was blocked";
    EXPECT_TRUE(answered);
    const std::size_t before = _events.Count();
    ASSERT_TRUE(_events.WaitForCount(before + 100));
    _reader->StopAsync().Get();
    ASSERT_TRUE(_events.WaitForLast("Stopped"));
    ExpectEveryReportInOrder();
}

// The watcher waits out an hour's window: a request is answered at once and
// ends the window, the pump raises what came with the answer, and Dispose
// ends the next hour at once.
TEST_P(ReportWindowTest, WhileTheWatcherWaitsOutAnHoursWindowRequestsAndDisposeEndItAtOnce) {
    Start();
    Connect();
    _reader->StartInventoryAsync().Get();
    ASSERT_TRUE(_observations->WaitForHolds(3));
    _reader->SetReportWindow(1h);
    ASSERT_TRUE(_observations->WaitForLongHold());
    for (int i = 0; i < 3; ++i) {
        const std::size_t before = _events.Count();
        EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 75) << i;
        ASSERT_TRUE(_events.WaitForCount(before + 1)) << i;
    }
    auto disposing = std::async(std::launch::async, [this] { _reader->Dispose(); });
    EXPECT_EQ(disposing.wait_for(kDeadline), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ReportWindowTest, Testing::EveryDelivery(),
                         Testing::DeliveryName);

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
