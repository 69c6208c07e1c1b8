// The AT188 driver against the simulated reader over a real pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "EndToEndTestSupport.h"
#include "devices/internal/at188/AT188Reader.h"
#include "platform/Errors.h"
#include "sim/Simulator.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

using namespace std::chrono_literals;
using Platform::TraceEventType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Threads of this process whose name is `name` (names are set by their owners).
int CountThreadsNamed(const std::string& name) {
    // Each directory under /proc/self/task is one thread, and its comm file holds the thread's
    // name. The kernel keeps at most 15 characters of a name, so a longer `name` would never
    // match; "tagprobe-serial" is exactly 15.
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            // A thread may end between readdir and this open. The line then stays empty and
            // doesn't match a non-empty name.
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            count += line == name ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// Polls on the calling thread, for state that offers nothing to wait on. The condition is tested
// before the deadline, so it runs at least once, and it may run many times, so it must tolerate
// being repeated.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Collects the driver's events in order, and the memory results.
class EventLog : public Testing::EventNames {
  public:
    // The handlers keep a bare `this`, so the log must stay alive while the reader can still raise
    // events. The fixture's TearDown disposes the reader before the fixture's members are
    // destroyed.
    void Attach(IReader& reader) {
        reader.StartedInventory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("StartedInventory"); });
        reader.StartedReadMemory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("StartedReadMemory"); });
        reader.StartedWriteMemory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("StartedWriteMemory"); });
        reader.TagRead().Subscribe([this](IReader&, const TagReadEventArgs& e) {
            Add("TagRead " + e.TagData().TagCode());
        });
        reader.MemoryRead().Subscribe([this](IReader&, const MemoryReadEventArgs& e) {
            {
                // The result is stored before the name is added, so a test woken by "MemoryRead"
                // or by a later event finds it in LastMemory(). The inner block releases _lock
                // first, so it is never held together with the mutex of the names.
                std::lock_guard guard(_lock);
                _memory.push_back(e.SharedMemoryData());
            }
            Add("MemoryRead");
        });
        reader.Stopped().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { Add("Stopped"); });
        reader.ConnectionLost().Subscribe([this](IReader&, const ConnectionLostEventArgs& e) {
            Add("ConnectionLost " + e.Reason());
        });
    }
    // Null when no memory result has come since the start or the last Clear(). The returned
    // pointer shares ownership, so the data stays valid after a Clear().
    std::shared_ptr<const MemoryData> LastMemory() {
        std::lock_guard guard(_lock);
        return _memory.empty() ? nullptr : _memory.back();
    }
    // Forgets the events and the memory results.
    void Clear() {
        // The qualified call is needed: this Clear() hides the base's, and an unqualified call
        // would recurse. The two halves are cleared under separate locks, so call it between
        // operations, when no event is on its way.
        Testing::EventNames::Clear();
        std::lock_guard guard(_lock);
        _memory.clear();
    }

  private:
    // Guards _memory alone; the names have their own mutex in the base class.
    std::mutex _lock;
    std::vector<std::shared_ptr<const MemoryData>> _memory;
};

class DriverEndToEndTest : public Testing::SimulatedReaderTest<> {
  protected:
    void StartSimulator(Sim::SimulatorOptions options) {
        StartReader(std::move(options));
        // Subscribed after the driver exists but before it connects, so no event of the connection
        // is missed.
        _events.Attach(*_reader);
        Connect();
    }

    EventLog _events;
};

// The common starting point: one-millisecond memory operations and an inventory not held to the
// line's rate. Tests that need other tags, rates or deliveries change their own copy.
Sim::SimulatorOptions FastReader() {
    Sim::SimulatorOptions options;
    options.Flood = true;
    options.MemoryOperationTime = 1ms;
    return options;
}

TEST_F(DriverEndToEndTest, IdentityBatteryAndOptions) {
    StartSimulator(FastReader());
    // The trailing blank belongs to the expected answer: the driver hands the version on
    // untrimmed.
    EXPECT_EQ(_reader->GetFirmwareVersionAsync().Get(), "2.07b ");
    EXPECT_EQ(_reader->GetSerialNumberAsync().Get(), "188A-004411");
    EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 75);
    // The driver turns the simulator's level into a percentage: level 4 reads as 100 here, and
    // level 1 reads as 25 in the late-answer test.
    _sim->SetBatteryLevel(4);
    EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 100);

    EXPECT_TRUE(_reader->GetIsScanButtonEnabledAsync().Get());
    _reader->SetIsScanButtonEnabledAsync(false).Get();
    // Checked on both sides: the simulator's state shows that the write arrived, and the driver's
    // getter shows that the new value is read back.
    EXPECT_FALSE(_sim->ScanButtonEnabled());
    EXPECT_FALSE(_reader->GetIsScanButtonEnabledAsync().Get());

    EXPECT_FALSE(_reader->GetIsContinuousModeAsync().Get());
    _reader->SetIsContinuousModeAsync(true).Get();
    EXPECT_TRUE(_sim->ContinuousMode());
    EXPECT_TRUE(_reader->GetIsContinuousModeAsync().Get());

    // Every call above was waited for, so the order is fixed. Each one sent a single request, and
    // connecting added none to the list. Setters carry their value as payload: false for the scan
    // button gives "wk0", true for continuous mode gives "wc1".
    const auto requests = _sim->Requests();
    std::vector<std::string> identifiers;
    for (const auto& r : requests) {
        identifiers.push_back(r.Identifier + r.Payload);
    }
    EXPECT_THAT(identifiers,
                ElementsAre("rv", "rS", "re", "re", "rk", "wk0", "rk", "rc", "wc1", "rc"));
}

TEST_F(DriverEndToEndTest, InventoryEventsComeInOrderAndOptionsAreRefusedWhileBusy) {
    auto options = FastReader();
    options.Tags = Sim::GeneratedTags(5);
    options.TagReadsPerSecond = 2000;
    StartSimulator(options);
    _reader->StartInventoryAsync().Get();
    const auto codes = _sim->TagCodes();
    // Waiting for the last tag's code means all five tags have been reported once before the
    // option is tried.
    ASSERT_TRUE(_events.WaitFor("TagRead " + codes.back()));
    try {
        _reader->SetIsContinuousModeAsync(true).Get();
        ADD_FAILURE() << "a busy reader accepted the option";
    } catch (const Platform::InvalidOperationError& e) {
        EXPECT_STREQ(e.what(),
                     "La commande de définition du mode continu a échoué avec le code FFFC.");
    }
    _reader->StopAsync().Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    auto names = _events.Names();
    // Seven is the least a full run gives: StartedInventory, five tag reads and Stopped. It also
    // keeps the indexes below within range.
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(names.front(), "StartedInventory");
    EXPECT_EQ(names.back(), "Stopped");
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(names[1 + i], "TagRead " + codes[i]);
    }
    for (std::size_t i = 1; i + 1 < names.size(); ++i) {
        EXPECT_THAT(names[i], HasSubstr("TagRead ")) << i;
    }
}

TEST_F(DriverEndToEndTest, MemoryWriteThenReadMeetTheSameTag) {
    StartSimulator(FastReader());
    const std::string code = _sim->TagCodes().front();
    _reader->StartWriteMemoryAsync(BankType::User, 4, {'H', 'e', 'l', 'l', 'o'}).Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    // A write reports its outcome through the MemoryRead event too, so the log shows the same
    // three steps as for a read.
    EXPECT_THAT(_events.Names(), ElementsAre("StartedWriteMemory", "MemoryRead", "Stopped"));
    auto written = _events.LastMemory();
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->ErrorCode(), 0);
    EXPECT_EQ(written->TagCode(), code);

    // Without this, the wait below would be satisfied at once by the "Stopped" of the write, and
    // LastMemory() could still return the write's result.
    _events.Clear();
    _reader->StartReadMemoryAsync(BankType::User, 4, 6).Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    EXPECT_THAT(_events.Names(), ElementsAre("StartedReadMemory", "MemoryRead", "Stopped"));
    auto read = _events.LastMemory();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->ErrorCode(), 0);
    EXPECT_EQ(read->TagCode(), code);
    // Six bytes are read where five were written. The sixth is the tag's own zero byte: it shows
    // in the hex form and is left out of the string.
    EXPECT_EQ(read->MemoryHex(), "48656C6C6F00");
    EXPECT_EQ(read->MemoryString(), "Hello");
}

TEST_F(DriverEndToEndTest, TheLargestWriteTheApplicationOffersIsServedWhole) {
    auto options = FastReader();
    options.Tags.at(0).UserBytes = 65536;
    StartSimulator(options);
    // About 164 KB of request: far more than the line takes at once.
    std::vector<std::uint8_t> data(65536);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the low eight bits, so index 37 gives 259 and is stored as 3. As 7 is
        // odd, each run of 256 bytes holds every value once, and neighbours always differ, so a
        // lost or repeated byte shows.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    _reader->StartWriteMemoryAsync(BankType::User, 0, data).Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    EXPECT_THAT(_events.Names(), ElementsAre("StartedWriteMemory", "MemoryRead", "Stopped"));
    auto written = _events.LastMemory();
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->ErrorCode(), 0);
    // Compared inside EXPECT_TRUE so that a failure prints the expression, not the contents of two
    // 64 KB vectors.
    EXPECT_TRUE(_sim->TagMemory(0, Sim::Bank::User) == data);
}

TEST_F(DriverEndToEndTest, ReadingPastTheBankEndReportsMemoryOverrun) {
    StartSimulator(FastReader());
    // The start itself succeeds, so Get() doesn't throw. The tag's refusal arrives later as the
    // error code of a memory result.
    _reader->StartReadMemoryAsync(BankType::User, 60, 8).Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    auto result = _events.LastMemory();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->ErrorCode(), 3);
}

TEST_F(DriverEndToEndTest, WithheldAnswerTimesOutAndGarbageIsSurvived) {
    StartSimulator(FastReader());
    // Short, because the first request is meant to run into it. The time-out is raised again
    // before the request that must be answered.
    _reader->SetTimeout(200ms);
    _sim->WithholdNextAnswer("rv");
    EXPECT_THROW(_reader->GetFirmwareVersionAsync().Get(), Platform::TimeoutError);
    _sim->SendGarbage();
    // The garbage ends with CR LF: it is rejected as one packet, on its own.
    ASSERT_TRUE(_trace.WaitForCount("Paquet reçu rejeté", 1));
    _sim->SendMalformedEvent(Sim::MalformedEvent::EmptyMemoryEvent);
    _reader->SetTimeout(3s);
    EXPECT_EQ(_reader->GetSerialNumberAsync().Get(), "188A-004411");
    ASSERT_TRUE(_trace.WaitForCount("Événement", 1));
}

TEST_F(DriverEndToEndTest, LateAnswerIsNotTakenByTheNextRequest) {
    StartSimulator(FastReader());
    _reader->SetTimeout(100ms);
    // The answer leaves about 200 ms after the request has given up at 100 ms, so it reaches a
    // driver that no longer waits for it.
    _sim->DelayNextAnswer(300ms, "re");
    EXPECT_THROW(_reader->GetRemainingBatteryAsync().Get(), Platform::TimeoutError);
    // Changed after the first request, which was made at the starting level that reads as 75. The
    // second answer must be 25, so a mix-up of the two would show.
    _sim->SetBatteryLevel(1);
    ASSERT_TRUE(_trace.WaitForCount("RESPONSE <== [RemainingBatteryResponse]", 1));
    _reader->SetTimeout(3s);
    EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 25);
}

// Eight threads ask for the firmware version at once, over and over, while
// tag reads flood the line: every request gets an answer and none is taken
// for a late one.
TEST_F(DriverEndToEndTest, ConcurrentRequestsOfOneKindDuringAFloodAreEachAnswered) {
    auto options = FastReader();
    options.TagReadsPerSecond = 20'000;
    StartSimulator(options);
    _reader->StartInventoryAsync().Get();
    constexpr int kThreads = 8;
    constexpr int kRequests = 40;
    std::vector<std::future<int>> askers;
    for (int t = 0; t < kThreads; ++t) {
        // The explicit async policy gives each asker its own thread. With the default policy the
        // calls could be deferred and run one after another inside get().
        askers.push_back(std::async(std::launch::async, [this] {
            int answered = 0;
            for (int i = 0; i < kRequests; ++i) {
                answered += _reader->GetFirmwareVersionAsync().Get() == "2.07b " ? 1 : 0;
            }
            return answered;
        }));
    }
    for (auto& asker : askers) {
        // get() also rethrows what an asker failed with, such as a time-out, so a request without
        // an answer can't go unnoticed.
        EXPECT_EQ(asker.get(), kRequests);
    }
    _reader->StopAsync().Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    for (const std::string& warning : _trace.Messages(TraceEventType::Warning)) {
        EXPECT_THAT(warning, ::testing::Not(HasSubstr("trop tard"))) << warning;
    }
}

TEST_F(DriverEndToEndTest, HangUpDuringInventoryIsTracedAndLaterRequestsFailAtOnce) {
    auto options = FastReader();
    options.Flood = false;  // a line-rate inventory
    options.TagReadsPerSecond = 200;
    StartSimulator(options);
    // Finding exactly one watcher now gives the later count of zero its meaning: the thread has
    // ended, and the name searched for is the right one.
    const int watchersBefore = CountThreadsNamed("tagprobe-serial");
    EXPECT_EQ(watchersBefore, 1);
    _reader->StartInventoryAsync().Get();
    ASSERT_TRUE(_events.WaitFor("StartedInventory"));
    _sim->HangUp();
    ASSERT_TRUE(_trace.WaitForCount("La liaison série avec le lecteur AT188 a été perdue.", 1));
    // The loss is raised once, with the traced text as its reason.
    const auto lost = _trace.MessagesStartingWith("La liaison série avec le lecteur AT188");
    ASSERT_EQ(lost.size(), 1u);
    ASSERT_TRUE(_events.WaitFor("ConnectionLost " + lost[0]));
    // The watcher ends instead of spinning on the dead line.
    EXPECT_TRUE(Eventually([] { return CountThreadsNamed("tagprobe-serial") == 0; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(_reader->GetFirmwareVersionAsync().Get(), Platform::InvalidOperationError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not after the 3 s time-out
    // Disposing twice, and once more in TearDown, must be harmless. The count below shows that it
    // doesn't raise the loss a second time.
    _reader->Dispose();
    _reader->Dispose();
    const auto names = _events.Names();
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("ConnectionLost", 0) == 0; }),
              1);
}

TEST_F(DriverEndToEndTest, HangUpWhileARequestWaitsEndsItAtOnceAsLineLost) {
    StartSimulator(FastReader());
    _sim->WithholdNextAnswer("rv");
    Platform::Task<std::string> waiting = _reader->GetFirmwareVersionAsync();
    // The hang-up must meet a request that is already out. Without this wait the line could drop
    // before the request was sent, and another path would be tested.
    ASSERT_TRUE(_sim->WaitForRequestCount(1, 10s));
    _sim->HangUp();
    // Not the 3 s time-out: the hang-up ends the wait.
    try {
        waiting.Get();
        FAIL() << "the request succeeded";
    } catch (const Platform::InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "La liaison série avec le lecteur AT188 a été perdue.");
    }
}

TEST_F(DriverEndToEndTest, OnAStalledLineCallsReturnAndDisposeEndsTheirWrites) {
    StartSimulator(FastReader());
    _sim->StopReading();
    // The largest write the application offers: far more than the line holds.
    auto calls = std::async(std::launch::async, [this] {
        auto write = _reader->StartWriteMemoryAsync(BankType::User, 0,
                                                    std::vector<std::uint8_t>(65536, 0x5A));
        auto battery = _reader->GetRemainingBatteryAsync();  // queued behind the write
        _reader->Dispose();
        return std::pair(std::move(write), std::move(battery));
    });
    const bool returned = calls.wait_for(10s) == std::future_status::ready;
    if (!returned) {
        // This must come before the assertion: the destructor of a future from std::async waits
        // for its thread, so returning with the caller still stuck would hang the test.
        _sim->ResumeReading();  // unblocks a caller stuck on the line, so the test can end
    }
    ASSERT_TRUE(returned) << "a call waited for the stalled line";
    auto [write, battery] = calls.get();
    // Closing the port failed both writes at once.
    EXPECT_THROW(write.Get(), std::system_error);
    EXPECT_THROW(battery.Get(), std::system_error);
}

// The line's ways of handing bytes to the port: a UART's FIFO, a byte per
// read, the simulator's chunks.
class DriverWindowTest : public DriverEndToEndTest,
                         public ::testing::WithParamInterface<Sim::LineDelivery> {
  protected:
    Sim::SimulatorOptions LineRateReader(int tags, int readsPerSecond) const {
        auto options = FastReader();
        options.Flood = false;  // a line-rate inventory
        options.Delivery = GetParam();
        options.Tags = Sim::GeneratedTags(tags);
        options.TagReadsPerSecond = readsPerSecond;
        return options;
    }
};

// A window far longer than the requests' time-out: a request that waited for
// it would fail as timed out.
TEST_P(DriverWindowTest, ARequestDuringAnInventoryWindowIsAnsweredWithoutWaitingForIt) {
    // StartSimulator() isn't used here because the report window is to be set before the driver
    // connects.
    StartReader(LineRateReader(3, 500));
    _reader->SetReportWindow(1h);
    _events.Attach(*_reader);
    Connect();
    // Nothing waits for the inventory's reports: a packet cut by the line may
    // stay held until the next request.
    _reader->StartInventoryAsync().Get();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(_reader->GetFirmwareVersionAsync().Get(), "2.07b ");
        EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 75);
    }
    _reader->StopAsync().Get();
    // The stop report comes before this answer, and with it.
    EXPECT_EQ(_reader->GetSerialNumberAsync().Get(), "188A-004411");
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    const auto names = _events.Names();
    EXPECT_EQ(names.front(), "StartedInventory");
    EXPECT_EQ(names.back(), "Stopped");
}

// Reports gathered over many windows reach the pump in the order they came,
// none missing: the tags come round-robin.
TEST_P(DriverWindowTest, ReportsKeepTheirOrderAcrossWindows) {
    StartSimulator(LineRateReader(7, 3000));
    ASSERT_EQ(_reader->ReportWindow(), 10ms);
    const auto codes = _sim->TagCodes();
    _reader->StartInventoryAsync().Get();
    // 301 events are StartedInventory and 300 tag reads. At 3000 reads a second at most, they take
    // at least 100 ms, which spans about ten windows of 10 ms.
    ASSERT_TRUE(_events.WaitForCount(301));
    _reader->StopAsync().Get();
    ASSERT_TRUE(_events.WaitFor("Stopped"));
    const auto names = _events.Names();
    EXPECT_EQ(names.front(), "StartedInventory");
    EXPECT_EQ(names.back(), "Stopped");
    for (std::size_t i = 1; i + 1 < names.size(); ++i) {
        // Index 0 is StartedInventory, hence the minus one. With seven codes, names[7] is codes[6]
        // and names[8] is codes[0] again. One missing report would shift all that follow, so the
        // first mismatch ends the test.
        ASSERT_EQ(names[i], "TagRead " + codes[(i - 1) % codes.size()]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, DriverWindowTest, Testing::EveryDelivery(),
                         Testing::DeliveryName);

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
