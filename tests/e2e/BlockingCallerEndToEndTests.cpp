// Callers that block in Get(), or poll their tasks, on threads without
// scheduler: the port's watcher alone runs the receive path and the caller is
// woken by the completion, against the simulated reader over a
// pseudo-terminal. The port is wrapped to see on which threads the receive
// path runs and when a request is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../devices/FacadeTestSupport.h"
#include "EndToEndTestSupport.h"
#include "devices/internal/at188/AT188Reader.h"
#include "platform/Errors.h"
#include "platform/SerialPort.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/TaskScheduler.h"
#include "sim/Simulator.h"

namespace Varendal::Rfid::Testing {
namespace {

using namespace std::chrono_literals;
using Devices::TagReadEventArgs;
using Devices::Internal::IReader;
using Devices::Internal::AT188::AT188Reader;

// What the wrapped port saw: the threads that ran DataReceived, and the
// requests written.
class PortObservations {
  public:
    void Received() {
        std::lock_guard lock(_mutex);
        _receivers.insert(std::this_thread::get_id());
    }
    void Writing() {
        std::lock_guard lock(_mutex);
        ++_writes;
        _changed.notify_all();
    }
    bool WaitForWrites(int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kDeadline, [&] { return _writes >= count; });
    }
    bool ReceivedOn(std::thread::id thread) {
        std::lock_guard lock(_mutex);
        return _receivers.count(thread) > 0;
    }
    std::size_t Receivers() {
        std::lock_guard lock(_mutex);
        return _receivers.size();
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::set<std::thread::id> _receivers;
    int _writes = 0;
};

// The system's serial port, observed.
class ObservedPort final : public ReceiveObservingPort<PortObservations> {
  public:
    using ReceiveObservingPort::ReceiveObservingPort;

    // Counted once the port has the bytes: what a test does next cannot come first.
    Platform::Task<> WriteAsync(std::span<const std::uint8_t> data,
                                std::chrono::milliseconds timeout) override {
        Platform::Task<> writing = ReceiveObservingPort::WriteAsync(data, timeout);
        _observations->Writing();
        return writing;
    }
};

// Tag reads and the stop, in order.
class Reports : public EventNames {
  public:
    void Attach(IReader& reader) {
        reader.TagRead().Subscribe(
            [this](IReader&, const TagReadEventArgs& e) { Add(e.TagData().TagCode()); });
        reader.Stopped().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("Stopped"); });
    }
};

class BlockingCallerEndToEndTest : public SimulatedReaderTest<> {
  protected:
    void StartSimulator(Sim::SimulatorOptions options) {
        StartReader(std::move(options), PortsSharing<ObservedPort>(_observations));
        _reports.Attach(*_reader);
        Connect();
    }

    std::shared_ptr<PortObservations> _observations = std::make_shared<PortObservations>();
    Reports _reports;
};

Sim::SimulatorOptions LineRateInventory() {
    Sim::SimulatorOptions options;
    options.Tags = Sim::GeneratedTags(7);
    options.TagReadsPerSecond = 300;  // below what the line carries
    return options;
}

TEST_F(BlockingCallerEndToEndTest, ABlockedCallerGetsItsAnswersWhileEveryReportArrivesInOrder) {
    StartSimulator(LineRateInventory());
    const auto codes = _sim->TagCodes();
    _reader->StartInventoryAsync().Get();
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(_reader->GetRemainingBatteryAsync().Get(), 75) << i;
        ASSERT_EQ(_reader->GetFirmwareVersionAsync().Get(), "2.07b ") << i;
    }
    // The watcher alone ran the receive path.
    EXPECT_FALSE(_observations->ReceivedOn(std::this_thread::get_id()));
    EXPECT_EQ(_observations->Receivers(), 1u);
    _reader->StopAsync().Get();
    ASSERT_TRUE(_reports.WaitForLast("Stopped"));
    const auto names = _reports.Names();
    ASSERT_GT(names.size(), 1u);
    EXPECT_EQ(names.size() - 1, _sim->TagReadsSent());
    EXPECT_EQ(_sim->DroppedBytes(), 0u);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        ASSERT_EQ(names[i], codes[i % codes.size()]) << i;
    }
}

enum class HelpEnd { Dispose, ClosePort, HangUp, TimeOut };

struct HelpEndCase {
    const char* Name;
    HelpEnd End;
};

class BlockingCallerEndTest : public BlockingCallerEndToEndTest,
                              public ::testing::WithParamInterface<HelpEndCase> {};

// The answer never comes: the blocked caller ends at once with the failure of
// what ended its wait (the request time-out is an hour, except in the
// time-out case).
TEST_P(BlockingCallerEndTest, ABlockedCallerEndsAtOnce) {
    StartSimulator(Sim::SimulatorOptions{});
    const HelpEnd end = GetParam().End;
    _reader->SetTimeout(end == HelpEnd::TimeOut ? 200ms : 1h);
    _sim->WithholdNextAnswer("rv");
    auto blocked = std::async(std::launch::async, [this]() -> std::string {
        try {
            return "answered " + _reader->GetFirmwareVersionAsync().Get();
        } catch (const Platform::OperationCanceledError&) {
            return "cancelled";
        } catch (const Platform::ObjectDisposedError&) {
            return "disposed";
        } catch (const Platform::TimeoutError&) {
            return "timed out";
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    ASSERT_TRUE(_observations->WaitForWrites(1));
    switch (end) {
        case HelpEnd::Dispose:
            _reader->Dispose();
            break;
        case HelpEnd::ClosePort:
            _sim->Stop();  // the reader goes away: the line hangs up
            break;
        case HelpEnd::HangUp:
            _sim->HangUp();
            break;
        case HelpEnd::TimeOut:
            break;
    }
    ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready);
    const std::string outcome = blocked.get();
    switch (end) {
        case HelpEnd::Dispose:
            EXPECT_TRUE(outcome == "cancelled" || outcome == "disposed") << outcome;
            break;
        case HelpEnd::ClosePort:
        case HelpEnd::HangUp:
            EXPECT_EQ(outcome, "La liaison série avec le lecteur AT188 a été perdue.");
            break;
        case HelpEnd::TimeOut:
            EXPECT_EQ(outcome, "timed out");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, BlockingCallerEndTest,
                         ::testing::Values(HelpEndCase{"Dispose", HelpEnd::Dispose},
                                           HelpEndCase{"ReaderGoesAway", HelpEnd::ClosePort},
                                           HelpEndCase{"HangUp", HelpEnd::HangUp},
                                           HelpEndCase{"TimeOut", HelpEnd::TimeOut}),
                         [](const ::testing::TestParamInfo<HelpEndCase>& info) {
                             return std::string(info.param.Name);
                         });

// One caller waits long for its answer while another makes request after
// request: each gets its own answer (an hour's time-out: a caller that missed
// its answer would stay blocked).
TEST_F(BlockingCallerEndToEndTest, TwoBlockedCallersBothGetTheirAnswers) {
    Sim::SimulatorOptions options;
    options.Flood = true;
    StartSimulator(options);
    _reader->SetTimeout(1h);
    _sim->DelayNextAnswer(300ms, "rv");
    auto slow =
        std::async(std::launch::async, [this] { return _reader->GetFirmwareVersionAsync().Get(); });
    ASSERT_TRUE(_observations->WaitForWrites(1));
    auto busy = std::async(std::launch::async, [this] {
        int answered = 0;
        for (int i = 0; i < 200; ++i) {
            answered += _reader->GetRemainingBatteryAsync().Get() == 75 ? 1 : 0;
        }
        return answered;
    });
    ASSERT_EQ(busy.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(busy.get(), 200);
    ASSERT_EQ(slow.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(slow.get(), "2.07b ");
}

// Records where the awaiting code went on after its request.
Platform::Task<std::pair<std::thread::id, bool>> AwaitBatteryAndSayWhere(
    std::shared_ptr<AT188Reader> reader) {
    auto battery = reader->GetRemainingBatteryAsync();
    co_await std::move(battery);
    co_return std::pair(std::this_thread::get_id(), Platform::TaskScheduler::IsDefaultThread());
}

// While one caller is blocked, another caller's awaited answer arrives: that
// caller's code goes on on the pool, never on the watcher or the blocked thread.
TEST_F(BlockingCallerEndToEndTest, AwaitingCodeGoesOnOnThePoolWhileAnotherCallerIsBlocked) {
    StartSimulator(Sim::SimulatorOptions{});
    _reader->SetTimeout(1h);
    _sim->WithholdNextAnswer("rv");
    std::promise<std::thread::id> blockedThread;
    auto blocked = std::async(std::launch::async, [this, &blockedThread] {
        blockedThread.set_value(std::this_thread::get_id());
        try {
            _reader->GetFirmwareVersionAsync().Get();
        } catch (const std::exception&) {
            // ended by the disposal below
        }
    });
    const std::thread::id blockedId = blockedThread.get_future().get();
    ASSERT_TRUE(_observations->WaitForWrites(1));
    std::future<std::pair<std::thread::id, bool>> resumed;
    // Delayed, so that the answer usually comes once the coroutine waits; one
    // that came before the co_await lets it go on at once where it runs.
    _sim->DelayNextAnswer(100ms, "re");
    std::thread::id awaiting;
    std::thread([&] {
        awaiting = std::this_thread::get_id();
        resumed = ToFuture(AwaitBatteryAndSayWhere(_reader));
    }).join();
    ASSERT_EQ(resumed.wait_for(kDeadline), std::future_status::ready);
    const auto [where, onPool] = resumed.get();
    EXPECT_FALSE(_observations->ReceivedOn(blockedId));
    EXPECT_FALSE(_observations->ReceivedOn(where));
    EXPECT_NE(where, blockedId);
    EXPECT_TRUE(onPool || where == awaiting);
    _reader->Dispose();
    ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready);
}

// A Get() on a scheduler's thread, a Get() on a plain thread and an awaited
// request: none of these threads ever runs the receive path.
TEST_F(BlockingCallerEndToEndTest, NoCallerThreadRunsTheReceivePath) {
    Sim::SimulatorOptions options;
    options.Flood = true;
    StartSimulator(options);
    Platform::SerialTaskScheduler scheduler("blocking-e2e");
    const int onScheduler = RunOn(scheduler, [&] {
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            answered += _reader->GetRemainingBatteryAsync().Get() == 75 ? 1 : 0;
        }
        return answered;
    });
    EXPECT_EQ(onScheduler, 20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Await(_reader->GetRemainingBatteryAsync()), 75);
        EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 75);
    }
    EXPECT_FALSE(_observations->ReceivedOn(scheduler.ThreadId()));
    EXPECT_FALSE(_observations->ReceivedOn(std::this_thread::get_id()));
    EXPECT_EQ(_observations->Receivers(), 1u);
    scheduler.Dispose();
}

// A plain thread writes a request every 9 ms during an inventory and only
// polls its tasks (IsCompleted(), never Get()), for longer than a request
// may wait: every request is answered and every tag read arrives, in order.
// Nothing waits for a caller that never comes to read.
TEST_F(BlockingCallerEndToEndTest, ACallerThatOnlyPollsItsTasksStarvesNothing) {
    StartSimulator(LineRateInventory());
    _reader->SetTimeout(1s);
    const auto codes = _sim->TagCodes();
    _reader->StartInventoryAsync().Get();
    std::vector<Platform::Task<int>> requests;
    const auto writingUntil = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < writingUntil) {
        requests.push_back(_reader->GetRemainingBatteryAsync());
        std::this_thread::sleep_for(9ms);  // the caller's own pace, not a wait for an effect
        (void)std::count_if(requests.begin(), requests.end(),
                            [](const auto& request) { return request.IsCompleted(); });
    }
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until &&
           !std::all_of(requests.begin(), requests.end(),
                        [](const auto& request) { return request.IsCompleted(); })) {
        std::this_thread::sleep_for(9ms);
    }
    std::size_t answered = 0;
    for (auto& request : requests) {
        ASSERT_TRUE(request.IsCompleted());
        try {
            answered += request.Get() == 75 ? 1 : 0;
        } catch (const Platform::TimeoutError&) {
            // counted below as not answered
        }
    }
    EXPECT_EQ(answered, requests.size());
    _reader->StopAsync().Get();
    ASSERT_TRUE(_reports.WaitForLast("Stopped"));
    const auto names = _reports.Names();
    ASSERT_GT(names.size(), 1u);
    EXPECT_EQ(names.size() - 1, _sim->TagReadsSent());
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        ASSERT_EQ(names[i], codes[i % codes.size()]) << i;
    }
}

// A subscriber blocks the event pump in Get() on a request whose answer never
// comes, on a quiet line (an hour's time-out): Dispose ends that wait, and
// the pump, at once.
TEST_F(BlockingCallerEndToEndTest, DisposeEndsASubscribersBlockedRequestAtOnce) {
    StartReader(LineRateInventory(), PortsSharing<ObservedPort>(_observations));
    _reader->SetTimeout(1h);
    std::promise<std::string> outcome;
    _reader->Stopped().Subscribe([this, &outcome](IReader&, const Platform::EventArgs&) {
        _sim->WithholdNextAnswer("rv");
        try {
            outcome.set_value("answered " + _reader->GetFirmwareVersionAsync().Get());
        } catch (const Platform::OperationCanceledError&) {
            outcome.set_value("cancelled");
        } catch (const std::exception& e) {
            outcome.set_value(e.what());
        }
    });
    Connect();
    _reader->StartInventoryAsync().Get();
    _reader->StopAsync().Get();
    // The inventory's start and stop, then the subscriber's request.
    ASSERT_TRUE(_observations->WaitForWrites(3));
    auto disposing = std::async(std::launch::async, [this] { _reader->Dispose(); });
    ASSERT_EQ(disposing.wait_for(kDeadline), std::future_status::ready);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(result.get(), "cancelled");
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
