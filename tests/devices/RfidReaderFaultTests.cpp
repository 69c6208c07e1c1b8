// The facade stays true to its reader when calls overlap, when subscribers
// re-enter it, across reconnections and when the line is lost. Each case
// drives the fake driver into the interleaving that used to go wrong.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FacadeTestSupport.h"
#include "TraceRecorder.h"
#include "platform/Errors.h"
#include "platform/TaskScheduler.h"

namespace Varendal::Rfid::Testing {
namespace {

using namespace std::chrono_literals;
using Devices::BankType;
using Devices::MemoryData;
using Devices::ReaderAction;
using Strings = std::vector<std::string>;

std::size_t Count(const Strings& entries, const std::string& entry) {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

std::size_t CountPrefix(const Strings& entries, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(),
                      [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// The calls after the first one equal to `from`.
Strings CallsAfter(const FakeReader& fake, const std::string& from) {
    Strings calls = fake.Calls();
    auto it = std::find(calls.begin(), calls.end(), from);
    return it == calls.end() ? Strings{} : Strings(it + 1, calls.end());
}

// The notifications of a disconnect, in order.
const Strings DisconnectNotifications{
    "PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
    "PropertyChanged:RemainingBattery", "PropertyChanged:CurrentAction",
    "PropertyChanged:IsConnected"};

class FaultTest : public FacadeTest {
  protected:
    // Runs `whileHeld` on the scheduler's thread, the owner's, once `beforeRelease`
    // has run on this thread: actions posted meanwhile queue up behind it.
    void OnOwnerAfter(const std::function<void()>& beforeRelease,
                      const std::function<void()>& whileHeld) {
        std::latch held(1);
        std::latch release(1);
        std::promise<void> done;
        _scheduler.Post([&] {
            held.count_down();
            release.wait();
            whileHeld();
            done.set_value();
        });
        held.wait();
        beforeRelease();
        release.count_down();
        ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
    }

    std::future<MemoryData> StartRead(std::stop_token token = {}) {
        return ToFuture(OnOwner(
            [this, token] { return _reader->ReadMemoryAsync(BankType::EPC, 0, 4, token); }));
    }

    std::future<MemoryData> StartWrite(std::stop_token token = {}) {
        return ToFuture(OnOwner([this, token] {
            return _reader->WriteMemoryAsync(BankType::User, 0, {0x41, 0x42}, token);
        }));
    }
};

using RfidReaderFaultTest = FaultTest;

// A batch of tag reads that Dispose dropped must not swallow the reads of the next connection.
TEST_F(RfidReaderFaultTest, TagReadsOfANewConnectionAreRaisedAfterADroppedBatch) {
    Connect();
    StartInventory();
    OnOwnerAfter(
        [&] {
            Fake().RaiseTagRead("E2801160");
            ASSERT_TRUE(Fake().WaitEventsRaised());
        },
        [&] { _reader->Dispose(); });
    Flush();

    // Reads come first on the new connection (a reader still scanning): no
    // other posted effect closes a batch for them.
    Connect();
    const std::size_t mark = _log.Size();
    Fake().RaiseTagRead("E2801161");
    ASSERT_TRUE(_log.WaitFor("TagRead:E2801161", mark));
    EXPECT_EQ(_log.EntriesSince(mark), (Strings{"DistinctTagRead:E2801161", "TagRead:E2801161"}));
}

// Two memory operations before the reader reports the first one's start: the
// second is refused at once and the first still gets its own result.
TEST_F(RfidReaderFaultTest, ASecondMemoryOperationIsRefusedAndTheFirstStillEnds) {
    Connect();
    std::future<MemoryData> first = StartRead();
    ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
    std::future<MemoryData> second = StartWrite();
    EXPECT_EQ(FailureMessage<Platform::InvalidOperationError>([&] { AwaitFuture(second); }),
              "Une autre action est déjà en cours.");
    Fake().RaiseStartedReadMemory();
    Fake().RaiseMemoryRead(MakeMemoryData(0, "E2801160", "41420000"));
    EXPECT_EQ(AwaitFuture(first).TagCode(), "E2801160");
    EXPECT_EQ(CallsAfter(Fake(), "StartReadMemoryAsync(EPC,0,4)"), Strings{});

    // Once the first has ended, the next one goes ahead.
    Fake().RaiseStopped();
    Settle(Fake());
    std::future<MemoryData> third = StartWrite();
    ASSERT_TRUE(Fake().WaitForCalls("StartWriteMemoryAsync"));
    Fake().RaiseMemoryRead(MakeMemoryData(0, "E2801162", ""));
    EXPECT_EQ(AwaitFuture(third).TagCode(), "E2801162");
}

struct EarlyCancelCase {
    const char* Name;
    bool ContinuousMode;
    std::string HeldCall;  // the step during which the token is cancelled
    Strings Calls;         // every call the operation makes
};

class RfidReaderEarlyCancelTest : public FaultTest,
                                  public ::testing::WithParamInterface<EarlyCancelCase> {};

// Cancelled before the start request: nothing starts, only continuous mode is restored.
TEST_P(RfidReaderEarlyCancelTest, SendsNothingButWhatRestoresTheReader) {
    const EarlyCancelCase& c = GetParam();
    NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(c.ContinuousMode));
    Connect();
    const std::size_t before = Fake().Calls().size();
    Fake().Hold(c.HeldCall);
    std::stop_source cancellation;
    std::future<MemoryData> operation = StartRead(cancellation.get_token());
    const std::string operationName = c.HeldCall.substr(0, c.HeldCall.find('('));
    ASSERT_TRUE(Fake().WaitForPending(operationName));
    cancellation.request_stop();
    Fake().Complete(operationName, operationName == "GetIsContinuousModeAsync"
                                       ? Reply::Of(c.ContinuousMode)
                                       : Reply::Done());
    EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
    Settle(Fake());

    const Strings calls = Fake().Calls();
    EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.Calls);
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
    EXPECT_EQ(CountPrefix(_log.Entries(), "PropertyChanged:CurrentAction"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RfidReaderEarlyCancelTest,
    ::testing::Values(
        EarlyCancelCase{
            "DuringTheQuery", false, "GetIsContinuousModeAsync", {"GetIsContinuousModeAsync"}},
        EarlyCancelCase{"DuringTheQueryInContinuousMode",
                        true,
                        "GetIsContinuousModeAsync",
                        {"GetIsContinuousModeAsync"}},
        EarlyCancelCase{"WhileSwitchingContinuousModeOff",
                        true,
                        "SetIsContinuousModeAsync(false)",
                        {"GetIsContinuousModeAsync", "SetIsContinuousModeAsync(false)",
                         "SetIsContinuousModeAsync(true)"}}),
    [](const ::testing::TestParamInfo<EarlyCancelCase>& info) { return info.param.Name; });

// A scheduler whose posted actions run when the owner pumps it, as a modal
// dialog's nested event loop does, on the owner's own thread.
class PumpedScheduler final : public Platform::TaskScheduler {
  public:
    void Post(Action action) override {
        std::lock_guard guard(_lock);
        _actions.push_back(std::move(action));
    }

    // Runs what is posted, on the calling thread, until nothing is left.
    void RunPending() {
        CurrentScope scope(this);
        for (;;) {
            Action action;
            {
                std::lock_guard guard(_lock);
                if (_actions.empty()) {
                    return;
                }
                action = std::move(_actions.front());
                _actions.pop_front();
            }
            RunAction(action);
        }
    }

  private:
    std::mutex _lock;
    std::deque<Action> _actions;
};

// A subscriber that pumps the scheduler from inside a facade event runs the
// facade's next posted action on the same thread: it must not deadlock.
TEST_F(RfidReaderFaultTest, ASubscriberMayRunANestedEventLoop) {
    auto owner = std::async(std::launch::async, [this] {
        PumpedScheduler scheduler;
        Strings seen;
        {
            Devices::RfidReader reader(&scheduler);
            reader.ConnectAsync(Devices::RfidReaderType::AT188, "/dev/ttyFAKE1").Get();
            reader.PropertyChanged().Subscribe(
                [&](Devices::RfidReader& sender, const Devices::PropertyChangedEventArgs& e) {
                    if (e.PropertyName() == "CurrentAction") {
                        seen.push_back(Devices::ToString(sender.CurrentAction()));
                        scheduler.RunPending();  // the modal box
                    }
                });
            reader.Stopped().Subscribe([&](Devices::RfidReader&, const Platform::EventArgs&) {
                seen.push_back("Stopped");
            });
            reader.StartInventoryAsync().Get();
            Fake().RaiseStartedInventory();
            Fake().RaiseStopped();
            EXPECT_TRUE(Fake().WaitEventsRaised());
            scheduler.RunPending();
            reader.Dispose();
        }
        scheduler.RunPending();
        return seen;
    });
    ASSERT_EQ(owner.wait_for(kDeadline), std::future_status::ready) << "deadlocked";
    EXPECT_EQ(owner.get(), (Strings{"Inventory", "None", "Stopped"}));
}

// A notification raised by the connect itself, whose subscriber gives up on the connection.
const auto ConnectNotifications = ::testing::Values(
    std::string("FirmwareVersion"), std::string("SerialNumber"), std::string("RemainingBattery"));

class RfidReaderDisconnectDuringConnectTest : public FaultTest,
                                              public ::testing::WithParamInterface<std::string> {};

TEST_P(RfidReaderDisconnectDuringConnectTest, TheConnectFailsCancelledAndLeavesNothingRunning) {
    const std::string property = GetParam();
    _reader->PropertyChanged().Subscribe(
        [&](Devices::RfidReader& sender, const Devices::PropertyChangedEventArgs& e) {
            if (e.PropertyName() == property && sender.IsConnected()) {
                sender.Disconnect();
            }
        });
    std::future<void> connecting = ToFuture(StartConnect());
    EXPECT_THROW(AwaitFuture(connecting), Platform::OperationCanceledError);
    Flush();

    EXPECT_FALSE(OnOwner([&] { return _reader->IsConnected(); }));
    EXPECT_EQ(Count(_log.Entries(), "PropertyChanged:IsConnected"), 1u);
    EXPECT_EQ(Fake().KeepAliveIntervalReads(), 0u) << "a keep-alive timer was made";
    EXPECT_EQ(CallsAfter(Fake(), "Dispose"), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Notifications, RfidReaderDisconnectDuringConnectTest,
                         ConnectNotifications);

class RfidReaderDestroyedByASubscriberTest : public FaultTest,
                                             public ::testing::WithParamInterface<std::string> {};

// Destroying the reader from a notification its connect raises: later
// subscribers are not called, the connect fails cancelled, nothing touches
// the dead reader (the address sanitizer watches).
TEST_P(RfidReaderDestroyedByASubscriberTest, DuringConnectTheConnectFailsCancelled) {
    const std::string property = GetParam();
    bool laterSubscriberCalled = false;
    _reader->PropertyChanged().Subscribe(
        [&](Devices::RfidReader&, const Devices::PropertyChangedEventArgs& e) {
            if (e.PropertyName() == property) {
                _reader.reset();
            }
        });
    _reader->PropertyChanged().Subscribe(
        [&](Devices::RfidReader&, const Devices::PropertyChangedEventArgs& e) {
            laterSubscriberCalled = laterSubscriberCalled || e.PropertyName() == property;
        });
    std::future<void> connecting = ToFuture(StartConnect());
    EXPECT_THROW(AwaitFuture(connecting), Platform::OperationCanceledError);
    Flush();
    EXPECT_FALSE(laterSubscriberCalled);
    EXPECT_TRUE(Fake().IsDisposed());
    EXPECT_EQ(CallsAfter(Fake(), "Dispose"), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Notifications, RfidReaderDestroyedByASubscriberTest,
                         ::testing::Values(std::string("FirmwareVersion"),
                                           std::string("SerialNumber"),
                                           std::string("RemainingBattery"),
                                           std::string("IsConnected")));

// Destroyed from a notification of its own Disconnect: the rest of the
// sequence is not raised and Disconnect ends with OperationCanceledError.
TEST_F(RfidReaderFaultTest, DestroyedDuringDisconnectTheDisconnectFailsCancelled) {
    Connect();
    FakeReader& fake = Fake();
    const std::size_t mark = _log.Size();
    _reader->PropertyChanged().Subscribe(
        [&](Devices::RfidReader&, const Devices::PropertyChangedEventArgs& e) {
            if (e.PropertyName() == "SerialNumber") {
                _reader.reset();
            }
        });
    OnOwner([&] { EXPECT_THROW(_reader->Disconnect(), Platform::OperationCanceledError); });
    Flush();
    EXPECT_EQ(_log.EntriesSince(mark),
              (Strings{"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber"}));
    EXPECT_TRUE(fake.IsDisposed());
}

// The same from a posted event: the rest of that action and everything queued behind it is dropped.
TEST_F(RfidReaderFaultTest, DestroyedFromAPostedEventTheRestIsDropped) {
    Connect();
    _reader->StartedInventory().Subscribe(
        [&](Devices::RfidReader&, const Platform::EventArgs&) { _reader.reset(); });
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    const std::size_t mark = _log.Size();
    Fake().RaiseStartedInventory();
    Fake().RaiseTagRead("E2801160");
    Fake().RaiseStopped();
    Settle(Fake());
    EXPECT_EQ(OnOwner([&] { return _reader == nullptr; }), true);
    EXPECT_EQ(_log.EntriesSince(mark),
              (Strings{"PropertyChanged:CurrentAction", "StartedInventory"}));
}

// A memory operation of the previous connection, cancelled after a reconnect,
// sends nothing through the new driver.
TEST_F(RfidReaderFaultTest, AnOperationOfAnEarlierConnectionLeavesTheNewOneAlone) {
    NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(true));
    Connect();
    std::stop_source cancellation;
    std::future<MemoryData> operation = StartRead(cancellation.get_token());
    ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
    OnOwner([&] { _reader->Disconnect(); });
    Connect();
    FakeReader& second = Fake();
    const std::size_t before = second.Calls().size();
    cancellation.request_stop();
    EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
    Flush();
    const Strings calls = second.Calls();
    EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), Strings{});
}

// A start report raised just before Disconnect has no effect once the reader is disconnected.
TEST_F(RfidReaderFaultTest, AReportRaisedBeforeDisconnectHasNoEffectAfterIt) {
    Connect();
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    const std::size_t mark = _log.Size();
    OnOwnerAfter(
        [&] {
            Fake().RaiseStartedInventory();
            ASSERT_TRUE(Fake().WaitEventsRaised());
        },
        [&] { _reader->Disconnect(); });
    Flush();
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
    // The action was still None when Disconnect ran, so it is not notified.
    EXPECT_EQ(_log.EntriesSince(mark),
              (Strings{"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                       "PropertyChanged:RemainingBattery", "PropertyChanged:IsConnected"}));
}

enum class ConnectionEnd { Disconnect, Dispose, LostLine };

class RfidReaderConnectionEndTest : public FaultTest,
                                    public ::testing::WithParamInterface<ConnectionEnd> {
  protected:
    void EndConnection(ConnectionEnd end) {
        switch (end) {
            case ConnectionEnd::Disconnect:
                OnOwner([&] { _reader->Disconnect(); });
                break;
            case ConnectionEnd::Dispose:
                OnOwner([&] { _reader->Dispose(); });
                break;
            case ConnectionEnd::LostLine: {
                const std::size_t mark = _log.Size();
                Fake().LoseLine();
                ASSERT_TRUE(_log.WaitUntil(
                    [](const Strings& entries) {
                        return CountPrefix(entries, "ConnectionLost:") == 1;
                    },
                    mark));
                break;
            }
        }
    }
};

// With the default token, the end of the connection ends the operation.
TEST_P(RfidReaderConnectionEndTest, EndsAPendingMemoryOperationAsCancelled) {
    for (bool write : {false, true}) {
        Connect();
        std::future<MemoryData> operation = write ? StartWrite() : StartRead();
        ASSERT_TRUE(Fake().WaitForCalls(write ? "StartWriteMemoryAsync" : "StartReadMemoryAsync"));
        if (write) {
            Fake().RaiseStartedWriteMemory();
        } else {
            Fake().RaiseStartedReadMemory();
        }
        Settle(Fake());
        EndConnection(GetParam());
        EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError) << write;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, RfidReaderConnectionEndTest,
                         ::testing::Values(ConnectionEnd::Disconnect, ConnectionEnd::Dispose,
                                           ConnectionEnd::LostLine));

// A lost line disconnects the reader by itself, with the notifications of a
// disconnect, then ConnectionLost with the reason; a new action is then
// refused as not connected, not as busy.
TEST_F(RfidReaderFaultTest, ALostLineDisconnectsAndReportsTheReason) {
    Connect();
    StartInventory();
    FakeReader& fake = Fake();
    const std::size_t mark = _log.Size();
    fake.LoseLine("raccroché");
    ASSERT_TRUE(_log.WaitFor("ConnectionLost:raccroché", mark));
    Strings expected = DisconnectNotifications;
    expected.emplace_back("ConnectionLost:raccroché");
    EXPECT_EQ(_log.EntriesSince(mark), expected);
    EXPECT_TRUE(fake.IsDisposed());
    EXPECT_FALSE(fake.HasSubscribers());
    EXPECT_EQ(CallsAfter(fake, "StartInventoryAsync"), Strings{"Dispose"})
        << "no stop on a dead line";
    OnOwner([&] {
        EXPECT_FALSE(_reader->IsConnected());
        EXPECT_EQ(_reader->CurrentAction(), ReaderAction::None);
        EXPECT_EQ(_reader->RemainingBattery(), 0);
    });
    EXPECT_EQ(FailureMessage<Platform::InvalidOperationError>(
                  [&] { Await(OnOwner([this] { return _reader->StartInventoryAsync(); })); }),
              "Le lecteur RFID n'est pas connecté.");
    Connect();
    EXPECT_TRUE(OnOwner([&] { return _reader->IsConnected(); }));
}

// A loss reported by a driver the reader has already let go of changes nothing.
TEST_F(RfidReaderFaultTest, ALossReportedAfterDisconnectIsIgnored) {
    Connect();
    FakeReader& first = Fake();
    OnOwner([&] { _reader->Disconnect(); });
    Connect();
    const std::size_t mark = _log.Size();
    first.LoseLine();
    Flush();
    EXPECT_EQ(_log.EntriesSince(mark), Strings{});
    EXPECT_TRUE(OnOwner([&] { return _reader->IsConnected(); }));
}

enum class OwnerEnd { Disconnect, Dispose, Destroy };

struct StopCase {
    const char* Name;
    OwnerEnd End;
    ReaderAction Action;
};

class RfidReaderStopOnEndTest : public FaultTest, public ::testing::WithParamInterface<StopCase> {};

// Ending the connection while the reader runs an action stops the reader first.
TEST_P(RfidReaderStopOnEndTest, SendsAStopBeforeReleasingTheDriver) {
    const StopCase& c = GetParam();
    Connect();
    std::future<MemoryData> operation;
    if (c.Action == ReaderAction::Inventory) {
        StartInventory();
    } else {
        operation = StartRead();
        ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
        Fake().RaiseStartedReadMemory();
        Settle(Fake());
    }
    ASSERT_EQ(CurrentAction(), c.Action);
    FakeReader& fake = Fake();
    OnOwner([&] {
        switch (c.End) {
            case OwnerEnd::Disconnect:
                _reader->Disconnect();
                break;
            case OwnerEnd::Dispose:
                _reader->Dispose();
                break;
            case OwnerEnd::Destroy:
                _reader.reset();
                break;
        }
    });
    const Strings calls = fake.Calls();
    const auto stop = std::find(calls.begin(), calls.end(), "StopAsync") - calls.begin();
    const auto dispose = std::find(calls.begin(), calls.end(), "Dispose") - calls.begin();
    EXPECT_LT(stop, dispose) << "the stop went out after the driver was released, or not at all";
    if (operation.valid()) {
        EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RfidReaderStopOnEndTest,
    ::testing::Values(StopCase{"DisconnectInventory", OwnerEnd::Disconnect,
                               ReaderAction::Inventory},
                      StopCase{"DisposeInventory", OwnerEnd::Dispose, ReaderAction::Inventory},
                      StopCase{"DestroyInventory", OwnerEnd::Destroy, ReaderAction::Inventory},
                      StopCase{"DisconnectRead", OwnerEnd::Disconnect, ReaderAction::ReadMemory},
                      StopCase{"DestroyRead", OwnerEnd::Destroy, ReaderAction::ReadMemory}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.Name; });

TEST_F(RfidReaderFaultTest, NoStopWhenNothingRuns) {
    Connect();
    OnOwner([&] { _reader->Disconnect(); });
    EXPECT_EQ(Count(Fake().Calls(), "StopAsync"), 0u);
}

// The stop is best effort: a failing one is traced and the disconnect goes
// on; one that never completes holds the disconnect for the request time-out only.
TEST_F(RfidReaderFaultTest, AStopThatFailsOrHangsDoesNotKeepTheReaderConnected) {
    TraceRecorder trace;
    for (bool hang : {false, true}) {
        Connect();
        StartInventory();
        if (hang) {
            Fake().Hold("StopAsync");
        } else {
            Fake().SetReply("StopAsync", Reply::Fails(Platform::TimeoutError()));
        }
        OnOwner([&] { _reader->Disconnect(); });
        EXPECT_FALSE(OnOwner([&] { return _reader->IsConnected(); }));
        EXPECT_TRUE(Fake().IsDisposed());
    }
    const Strings warnings = trace.Messages(Platform::TraceEventType::Warning);
    EXPECT_EQ(CountPrefix(warnings, "La demande d'arrêt envoyée avant la déconnexion a échoué : "),
              1u);
    EXPECT_EQ(
        CountPrefix(warnings, "La demande d'arrêt envoyée avant la déconnexion n'a pas abouti"),
        1u);
}

// A subscriber slower than the line: past 10,000 waiting reads, further reads
// that are not distinct are dropped and counted; distinct reads and every
// other event still come, in order.
TEST_F(RfidReaderFaultTest, WaitingTagReadsAreBoundedWithoutLosingOtherEvents) {
    TraceRecorder trace;
    Connect();
    StartInventory();
    const std::size_t mark = _log.Size();
    OnOwnerAfter(
        [&] {
            for (int i = 0; i < 12'000; ++i) {
                Fake().RaiseTagRead("E2801160");
            }
            Fake().RaiseTagRead("E2801161");
            Fake().RaiseStopped();
            ASSERT_TRUE(Fake().WaitEventsRaised());
        },
        [] {});
    Flush();
    const Strings entries = _log.EntriesSince(mark);
    EXPECT_EQ(CountPrefix(entries, "TagRead:"), 10'001u);
    EXPECT_EQ(Count(entries, "DistinctTagRead:E2801160"), 1u);
    EXPECT_EQ(Count(entries, "DistinctTagRead:E2801161"), 1u);
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(Strings(entries.end() - 4, entries.end()),
              (Strings{"DistinctTagRead:E2801161", "TagRead:E2801161",
                       "PropertyChanged:CurrentAction", "Stopped"}));
    EXPECT_GE(trace.MessagesStartingWith("1 lecture(s) de tag ignorée(s)").size(), 1u);

    // Once the subscriber has caught up, reads flow again.
    StartInventory();
    const std::size_t again = _log.Size();
    Fake().RaiseTagRead("E2801162");
    ASSERT_TRUE(_log.WaitFor("TagRead:E2801162", again));
}

// The facade's StartedInventory carries the driver's own event data.
TEST_F(RfidReaderFaultTest, StartedInventoryHandsOnTheDriversEventData) {
    struct DriverArgs : Platform::EventArgs {};
    static const DriverArgs driverArgs;
    Connect();
    std::promise<const Platform::EventArgs*> received;
    _reader->StartedInventory().Subscribe(
        [&](Devices::RfidReader&, const Platform::EventArgs& e) { received.set_value(&e); });
    Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
    Fake().RaiseStartedInventory(driverArgs);
    std::future<const Platform::EventArgs*> args = received.get_future();
    EXPECT_EQ(AwaitFuture(args), &driverArgs);
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
