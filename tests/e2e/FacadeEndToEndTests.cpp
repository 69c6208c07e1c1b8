// The reader facade with the AT188 driver against the simulated reader over a
// real pseudo-terminal: the whole library as the application uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "../devices/FacadeTestSupport.h"
#include "../devices/TraceRecorder.h"
#include "devices/RfidReader.h"
#include "platform/Errors.h"
#include "platform/SerialTaskScheduler.h"
#include "sim/Simulator.h"

namespace Varendal::Rfid::Testing {
namespace {

using namespace std::chrono_literals;
using Devices::BankType;
using Devices::MemoryData;
using Devices::ReaderAction;
using Devices::RfidReader;
using Strings = std::vector<std::string>;

// Runs the facade's work on a scheduler thread while the test's thread waits, and checks outcomes
// from two sides: the events the facade raised, kept in a log, and the requests and state the
// simulated reader shows. A typical test starts the simulator, connects, notes the size of the log
// or of the request list as a mark, acts, and then looks at what came after the mark. The
// simulator has to be started before the connect, which asks it for its port name. A task's end
// and the reader's stop report are waited for separately.
class FacadeEndToEndTest : public ::testing::Test {
  protected:
    // Short memory operations and a high read rate keep the tests brief. Tests that need a
    // line-rate inventory turn Flood off again and lower the rate.
    static Sim::SimulatorOptions FastReader() {
        Sim::SimulatorOptions options;
        options.Flood = true;
        options.MemoryOperationTime = 2ms;
        options.TagReadsPerSecond = 2000;
        return options;
    }

    // Runs fn on the scheduler's thread, the reader's owner thread.
    template <typename F>
    auto OnOwner(F fn) -> std::invoke_result_t<F&> {
        // When fn returns a task, the owner thread only starts it; the caller then waits for the
        // task on its own thread, which leaves the owner free for other work.
        return RunOn(_scheduler, std::move(fn));
    }

    void StartSimulator(Sim::SimulatorOptions options) {
        _sim = std::make_unique<Sim::Simulator>(std::move(options));
        _sim->Start();
    }

    void Connect() {
        Await(OnOwner([this] {
            return _reader->ConnectAsync(Devices::RfidReaderType::AT188, _sim->PortName());
        }));
    }

    // The reader goes first, while the simulator still answers on the line, and on the owner
    // thread like the other calls on it. `_reader` is already empty when a test destroyed it
    // itself, as with Leaving::Destroy.
    void TearDown() override {
        if (_reader) {
            OnOwner([this] { _reader.reset(); });
        }
        if (_sim) {
            _sim->Stop();
        }
    }

    // Waits for the reader's stop report after `from`, and for the action to be back at None.
    void WaitStopped(std::size_t from) {
        // A failed ASSERT returns from this helper only; the calling test goes on with its next
        // line.
        ASSERT_TRUE(_log.WaitFor("Stopped", from));
        EXPECT_EQ(OnOwner([this] { return _reader->CurrentAction(); }), ReaderAction::None);
    }

    // The identifiers of the requests the simulator received from `from` on.
    Strings RequestsSince(std::size_t from) {
        // A `from` equal to the number of requests gives an empty list, so a count taken just
        // before an action leaves exactly what that action sent.
        Strings identifiers;
        const auto requests = _sim->Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            identifiers.push_back(requests[i].Identifier);
        }
        return identifiers;
    }

    // The order of these members matters: `_reader` is initialized by MakeReader, which uses
    // `_scheduler` and `_log`, so both must be declared above it. They are also destroyed after
    // it.
    Platform::SerialTaskScheduler _scheduler{"facade-e2e"};
    std::unique_ptr<Sim::Simulator> _sim;
    EventLog _log;
    std::unique_ptr<RfidReader> _reader = MakeReader();

  private:
    // The log is attached before a test can act on the reader, so the connect's own notifications
    // are in it from the first entry.
    std::unique_ptr<RfidReader> MakeReader() {
        auto reader = std::make_unique<RfidReader>(&_scheduler);
        _log.Attach(*reader, _scheduler);
        return reader;
    }
};

TEST_F(FacadeEndToEndTest, ConnectReadsTheIdentityAndTheBattery) {
    StartSimulator(FastReader());
    Connect();
    // IsConnected comes last: whoever reacts to it finds the identity and the battery level
    // already there. The whole log is compared, so an extra or repeated notification fails too.
    EXPECT_EQ(_log.Entries(),
              (Strings{"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                       "PropertyChanged:RemainingBattery", "PropertyChanged:IsConnected"}));
    EXPECT_EQ(RequestsSince(0), (Strings{"rv", "rS", "re"}));
    OnOwner([this] {
        EXPECT_TRUE(_reader->IsConnected());
        EXPECT_EQ(_reader->FirmwareVersion(), std::string("2.07b "));
        EXPECT_EQ(_reader->SerialNumber(), std::string("188A-004411"));
        EXPECT_EQ(_reader->RemainingBattery(), 75);  // level 3 of 4
        _reader->Disconnect();
        EXPECT_FALSE(_reader->IsConnected());
    });
    // The disconnect raises its notifications in the same manner, with IsConnected as the last
    // one.
    EXPECT_EQ(_log.Entries().back(), "PropertyChanged:IsConnected");
    EXPECT_EQ(_log.OffThread(), Strings{});
}

TEST_F(FacadeEndToEndTest, AnInventoryReportsEveryTagOnceAsDistinct) {
    Sim::SimulatorOptions options = FastReader();
    options.Tags = Sim::GeneratedTags(40);
    StartSimulator(options);
    Connect();
    const std::vector<std::string> codes = _sim->TagCodes();

    const std::size_t mark = _log.Size();
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    // Every tag read three times at least, round-robin.
    ASSERT_TRUE(_log.WaitUntil(
        [&](const Strings& entries) {
            // With 40 tags this waits for 120 reads in all. rfind with position 0 can match only
            // at the start of the entry, so "DistinctTagRead:" entries are not counted as
            // "TagRead:".
            return std::count_if(entries.begin(), entries.end(), [](const std::string& e) {
                       return e.rfind("TagRead:", 0) == 0;
                   }) >= static_cast<std::ptrdiff_t>(3 * codes.size());
        },
        mark));
    Await(OnOwner([this] { return _reader->StopAsync(); }));
    WaitStopped(mark);

    const Strings entries = _log.EntriesSince(mark);
    ASSERT_FALSE(entries.empty());
    // The action changes before the start is reported, so a handler of StartedInventory already
    // sees the new action.
    EXPECT_EQ(entries[0], "PropertyChanged:CurrentAction");
    EXPECT_EQ(entries[1], "StartedInventory");
    std::set<std::string> seen;
    for (const std::string& entry : entries) {
        if (entry.rfind("TagRead:", 0) == 0) {
            // 8 is the length of "TagRead:", and 16 below that of "DistinctTagRead:"; what remains
            // is the tag's code. The log's order decides: a tag's distinct entry must stand before
            // its first plain read.
            const std::string code = entry.substr(8);
            EXPECT_TRUE(seen.count(code) == 1) << code << " read before it was distinct";
        } else if (entry.rfind("DistinctTagRead:", 0) == 0) {
            // insert gives false in `second` when the code is already in the set, which catches a
            // tag reported as distinct twice.
            EXPECT_TRUE(seen.insert(entry.substr(16)).second) << entry << " twice";
        }
    }
    // Equal sets mean that each simulated tag was reported as distinct and that no unknown code
    // appeared.
    EXPECT_EQ(seen, std::set<std::string>(codes.begin(), codes.end()));
    EXPECT_EQ(_log.OffThread(), Strings{});
}

TEST_F(FacadeEndToEndTest, AMemoryWriteAndReadRoundTripRestoringContinuousMode) {
    Sim::SimulatorOptions options = FastReader();
    // Continuous mode starts switched on, so the write and the read each have something to
    // restore.
    options.ContinuousMode = true;
    StartSimulator(options);
    Connect();
    const std::string tagCode = _sim->TagCodes().at(0);

    std::size_t mark = _log.Size();
    std::size_t requests = _sim->Requests().size();
    const MemoryData written = Await(OnOwner([this] {
        return _reader->WriteMemoryAsync(BankType::User, 4, {0x41, 0x42, 0x31, 0x32});
    }));
    EXPECT_EQ(written.ErrorCode(), 0);
    EXPECT_EQ(written.TagCode(), tagCode);
    WaitStopped(mark);
    // The mode is queried, switched off, the write is made, and the mode is set again: two "wc"
    // around one "aw". The read below has the same frame around "ar".
    EXPECT_EQ(RequestsSince(requests), (Strings{"rc", "wc", "aw", "wc"}));

    // Both marks are taken afresh, or the write's stop report and requests would be counted as the
    // read's.
    mark = _log.Size();
    requests = _sim->Requests().size();
    const MemoryData read =
        Await(OnOwner([this] { return _reader->ReadMemoryAsync(BankType::User, 4, 4); }));
    EXPECT_EQ(read.ErrorCode(), 0);
    EXPECT_EQ(read.TagCode(), tagCode);
    EXPECT_EQ(read.MemoryBytes(), (std::vector<std::uint8_t>{0x41, 0x42, 0x31, 0x32}));
    // The same four bytes as ASCII text: 0x41 is A, 0x42 is B, 0x31 is 1 and 0x32 is 2.
    EXPECT_EQ(read.MemoryString(), "AB12");
    WaitStopped(mark);
    EXPECT_EQ(RequestsSince(requests), (Strings{"rc", "wc", "ar", "wc"}));

    // Looks at bytes 4 to 7 in the simulated tag itself. A write and a read that were both off by
    // the same offset would agree with each other, but not with this.
    const auto user = _sim->TagMemory(0, Sim::Bank::User);
    EXPECT_EQ(std::vector<std::uint8_t>(user.begin() + 4, user.begin() + 8),
              (std::vector<std::uint8_t>{0x41, 0x42, 0x31, 0x32}));
    EXPECT_TRUE(_sim->ContinuousMode());
}

TEST_F(FacadeEndToEndTest, AReadPastTheBankFailsWithTheReadersCode) {
    StartSimulator(FastReader());
    Connect();
    const std::size_t mark = _log.Size();
    // Asks for bytes 60 to 67, which runs over the end of the bank. The task is turned into a
    // future so that its failure can be examined later.
    std::future<MemoryData> reading =
        ToFuture(OnOwner([this] { return _reader->ReadMemoryAsync(BankType::User, 60, 8); }));
    EXPECT_EQ(FailureMessage<Platform::InvalidOperationError>([&] { AwaitFuture(reading); }),
              "La lecture mémoire a échoué avec le code d'erreur \"0003\".");
    // A failed read ends like a successful one, with the stop report and the action back at None.
    WaitStopped(mark);
}

// With no tag in range the reader reports no result; cancelling sends a stop.
TEST_F(FacadeEndToEndTest, CancellingAReadWithoutTagStopsTheReader) {
    Sim::SimulatorOptions options = FastReader();
    options.NearestTag = std::nullopt;
    StartSimulator(options);
    Connect();
    const std::size_t mark = _log.Size();
    std::stop_source cancellation;
    std::future<MemoryData> reading = ToFuture(OnOwner(
        [&] { return _reader->ReadMemoryAsync(BankType::TID, 0, 4, cancellation.get_token()); }));
    ASSERT_TRUE(_log.WaitFor("Stopped", mark));  // the reader ends the read without a result
    // A wait of zero only polls: the stop report alone must not complete the read, which stays
    // pending until it is cancelled.
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    // Counted after the reader's own stop and before the cancellation, so the one further request
    // can only come from cancelling.
    const std::size_t requests = _sim->Requests().size();
    cancellation.request_stop();
    EXPECT_THROW(AwaitFuture(reading), Platform::OperationCanceledError);
    ASSERT_TRUE(_sim->WaitForRequestCount(requests + 1, 10s));
    EXPECT_EQ(RequestsSince(requests), Strings{"as"});
}

TEST_F(FacadeEndToEndTest, OptionsAreReadAndChangedDuringAnInventory) {
    StartSimulator(FastReader());
    Connect();
    std::size_t mark = _log.Size();
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    // The options below are meant to meet a busy reader, so the inventory must have been reported
    // as started first.
    ASSERT_TRUE(_log.WaitFor("StartedInventory", mark));

    EXPECT_TRUE(Await(OnOwner([this] { return _reader->GetIsScanButtonEnabledAsync(); })));
    EXPECT_FALSE(Await(OnOwner([this] { return _reader->GetIsContinuousModeAsync(); })));
    // The facade passes the change on; this reader refuses it while busy.
    const std::size_t requests = _sim->Requests().size();
    EXPECT_EQ(FailureMessage<Platform::InvalidOperationError>([&] {
                  Await(OnOwner([this] { return _reader->SetIsScanButtonEnabledAsync(false); }));
              }),
              "La commande de définition du bouton de scan activé a échoué avec le code FFFC.");
    // The request did reach the simulator, so the refusal is the reader's answer and not a check
    // made by the facade. The failed change leaves the inventory running.
    EXPECT_EQ(RequestsSince(requests), Strings{"wk"});
    EXPECT_EQ(OnOwner([this] { return _reader->CurrentAction(); }), ReaderAction::Inventory);

    Await(OnOwner([this] { return _reader->StopAsync(); }));
    WaitStopped(mark);
    // The same change that was refused above goes through once the reader is idle. The results are
    // checked twice, through the driver and in the simulator.
    Await(OnOwner([this] { return _reader->SetIsScanButtonEnabledAsync(false); }));
    Await(OnOwner([this] { return _reader->SetIsContinuousModeAsync(true); }));
    EXPECT_FALSE(Await(OnOwner([this] { return _reader->GetIsScanButtonEnabledAsync(); })));
    EXPECT_TRUE(Await(OnOwner([this] { return _reader->GetIsContinuousModeAsync(); })));
    EXPECT_FALSE(_sim->ScanButtonEnabled());
    EXPECT_TRUE(_sim->ContinuousMode());
}

TEST_F(FacadeEndToEndTest, OnAStalledLineTheOwnerThreadGoesOnAndDisconnectReturns) {
    Sim::SimulatorOptions options = FastReader();
    // The reader stops taking bytes once it has answered the memory write's first query.
    options.RequestReceived = [this](const Sim::ReceivedRequest& request) {
        // StartSimulator sets `_sim` before it calls Start, so the pointer is valid whenever a
        // request arrives.
        if (request.Identifier == "rc") {
            _sim->StopReading();
        }
    };
    StartSimulator(options);
    Connect();
    TraceRecorder trace;
    // The largest write the dialog offers: far more than the line holds.
    std::future<MemoryData> writing = ToFuture(OnOwner([this] {
        return _reader->WriteMemoryAsync(BankType::User, 0, std::vector<std::uint8_t>(65536, 0x5A));
    }));
    // Disconnecting earlier could end the operation before its large request was under way, and
    // the stalled line would not be tested.
    ASSERT_TRUE(trace.WaitForMessageContaining("REQUEST  ==> [StartWriteMemoryRequest]"));
    // The disconnect runs on a thread of its own so that the test's thread can give up waiting at
    // kDeadline.
    auto disconnecting =
        std::async(std::launch::async, [this] { OnOwner([this] { _reader->Disconnect(); }); });
    const bool returned = disconnecting.wait_for(kDeadline) == std::future_status::ready;
    // A future from std::async waits in its destructor, so leaving through the ASSERT below with
    // the disconnect still stuck would hang the test.
    if (!returned) {
        _sim->ResumeReading();  // unblocks an owner thread stuck on the line, so the test can end
    }
    ASSERT_TRUE(returned) << "the owner thread waited for the stalled line";
    // Rethrows anything the disconnect threw.
    disconnecting.get();
    EXPECT_FALSE(OnOwner([this] { return _reader->IsConnected(); }));
    // The write ends either way the disconnect reaches it first: its queued bytes
    // failed by the port's close, or the operation cancelled by the facade.
    try {
        AwaitFuture(writing);
        ADD_FAILURE() << "the write succeeded on a stalled line";
    } catch (const Platform::OperationCanceledError&) {
    } catch (const std::system_error&) {
    }
}

// The reader's line hangs up during an inventory: the reader disconnects
// itself with the notifications of a disconnect, in order, then reports the loss.
TEST_F(FacadeEndToEndTest, AHangUpDuringAnInventoryEndsDisconnected) {
    Sim::SimulatorOptions options = FastReader();
    options.Flood = false;  // a line-rate inventory
    options.TagReadsPerSecond = 200;
    StartSimulator(options);
    Connect();
    const std::size_t started = _log.Size();
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    ASSERT_TRUE(_log.WaitFor("StartedInventory", started));

    const std::size_t mark = _log.Size();
    _sim->HangUp();
    ASSERT_TRUE(_log.WaitUntil(
        [](const Strings& entries) {
            return !entries.empty() && entries.back().rfind("ConnectionLost:", 0) == 0;
        },
        mark));
    Strings entries;
    for (const std::string& entry : _log.EntriesSince(mark)) {
        // Reads still under way at the hang-up may be logged among the notifications in varying
        // number, so they are left out before the order is compared.
        if (entry.rfind("TagRead:", 0) != 0 && entry.rfind("DistinctTagRead:", 0) != 0) {
            entries.push_back(entry);
        }
    }
    // Five property changes and the loss. This must be an ASSERT, since the lines below index up
    // to entries[5].
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(Strings(entries.begin(), entries.begin() + 5),
              (Strings{"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                       "PropertyChanged:RemainingBattery", "PropertyChanged:CurrentAction",
                       "PropertyChanged:IsConnected"}));
    // Compares only the beginning of the message, so that further text may follow it.
    EXPECT_EQ(
        entries[5].rfind("ConnectionLost:La liaison série avec le lecteur AT188 a été perdue.", 0),
        0u)
        << entries[5];
    OnOwner([this] {
        EXPECT_FALSE(_reader->IsConnected());
        EXPECT_EQ(_reader->CurrentAction(), ReaderAction::None);
    });
    EXPECT_EQ(FailureMessage<Platform::InvalidOperationError>(
                  [&] { Await(OnOwner([this] { return _reader->StartInventoryAsync(); })); }),
              "Le lecteur RFID n'est pas connecté.");
    EXPECT_EQ(_log.OffThread(), Strings{});
}

enum class Leaving { Disconnect, Destroy };

class FacadeLeavingTest : public FacadeEndToEndTest,
                          public ::testing::WithParamInterface<Leaving> {};

// Leaving during an inventory (disconnecting, or closing the application,
// which destroys the reader) stops the reader first; the next connection
// finds it idle.
TEST_P(FacadeLeavingTest, DuringAnInventoryLeavesTheReaderStopped) {
    Sim::SimulatorOptions options = FastReader();
    options.Flood = false;
    options.TagReadsPerSecond = 200;
    StartSimulator(options);
    Connect();
    const std::size_t started = _log.Size();
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    ASSERT_TRUE(_log.WaitFor("StartedInventory", started));
    // Makes sure the simulator really is in an inventory, so that finding it idle later shows a
    // change.
    ASSERT_EQ(_sim->CurrentActivity(), Sim::Activity::Inventory);

    const std::size_t requests = _sim->Requests().size();
    if (GetParam() == Leaving::Disconnect) {
        OnOwner([this] { _reader->Disconnect(); });
    } else {
        // Leaves `_reader` empty, so nothing after this may call it; the reconnection below is
        // therefore limited to the Disconnect case.
        OnOwner([this] { _reader.reset(); });
    }
    // The simulator may receive the stop after the leaving call has returned, so its arrival is
    // waited for before the activity is checked.
    ASSERT_TRUE(_sim->WaitForRequestCount(requests + 1, 10s));
    EXPECT_EQ(RequestsSince(requests), Strings{"as"});
    EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);

    if (GetParam() == Leaving::Disconnect) {
        // Reads the reader sent before it stopped may still wait on the line;
        // the reader itself stays idle and the facade shows no action.
        Connect();
        EXPECT_EQ(_sim->CurrentActivity(), Sim::Activity::Idle);
        EXPECT_EQ(OnOwner([this] { return _reader->CurrentAction(); }), ReaderAction::None);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FacadeLeavingTest,
                         ::testing::Values(Leaving::Disconnect, Leaving::Destroy),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                             // Names the two runs after the way of leaving; without this function
                             // they would be numbered 0 and 1.
                             return info.param == Leaving::Disconnect ? std::string("Disconnect")
                                                                      : std::string("Destroy");
                         });

}  // namespace
}  // namespace Varendal::Rfid::Testing
