// The facade's connection: notification order of connect and disconnect, the
// failed connect, refusals, and disposal.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "FacadeTestSupport.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Testing {
namespace {

using Devices::ReaderAction;
using Devices::RfidReaderType;
using Platform::InvalidOperationError;
using Platform::Task;
using Strings = std::vector<std::string>;

// The tests compare these texts for equality with the message of the thrown error, so a change of
// wording in the facade must be repeated here.
const std::string NotConnected = "Le lecteur RFID n'est pas connecté.";
const std::string AlreadyConnected = "Le lecteur RFID est déjà connecté.";
const std::string ActionInProgress = "Une autre action est déjà en cours.";

// The null scheduler must be refused in the constructor itself, with an error that names the
// parameter. Any other exception type passes the catch and fails the test.
TEST(RfidReaderConstruction, RefusesAMissingScheduler) {
    try {
        Devices::RfidReader reader(nullptr);
        FAIL() << "constructed without a scheduler";
    } catch (const Platform::ArgumentNullError& error) {
        EXPECT_EQ(error.ParamName(), "taskScheduler");
    }
}

// One set of driver replies with the exact notifications they must cause. The lists are compared
// whole, so a missing, extra or reordered entry fails the case.
struct IdentityCase {
    const char* Name;
    std::string Firmware;
    std::string Serial;
    int Battery;
    Strings ConnectNotifications;
    Strings DisconnectNotifications;
};

class RfidReaderIdentityTest : public FacadeTest,
                               public ::testing::WithParamInterface<IdentityCase> {};

// A notification is expected where a value changes. With Battery 75 the level goes from 0 to 75 on
// connect and back to 0 on disconnect, so both lists hold RemainingBattery; with Battery 0 it
// stays 0 throughout and neither list does.
TEST_P(RfidReaderIdentityTest, ConnectAndDisconnectNotifyInOrder) {
    const IdentityCase& c = GetParam();
    // The replies must be in place before Connect, because connecting itself asks the driver for
    // these three values.
    NextFake().SetReply("GetFirmwareVersionAsync", Reply::Of(c.Firmware));
    NextFake().SetReply("GetSerialNumberAsync", Reply::Of(c.Serial));
    NextFake().SetReply("GetRemainingBatteryAsync", Reply::Of(c.Battery));

    Connect();
    EXPECT_EQ(_log.Entries(), c.ConnectNotifications);
    // The port is opened before any query, and the queries follow in the same order as the
    // notifications.
    EXPECT_EQ(Fake().Calls(), (Strings{"ConnectAsync(/dev/ttyFAKE0)", "GetFirmwareVersionAsync",
                                       "GetSerialNumberAsync", "GetRemainingBatteryAsync"}));
    // The reader's properties are read on its owner's thread, like its methods, not on the test's
    // thread.
    OnOwner([&] {
        EXPECT_TRUE(_reader->IsConnected());
        EXPECT_EQ(_reader->FirmwareVersion(), c.Firmware);
        EXPECT_EQ(_reader->SerialNumber(), c.Serial);
        EXPECT_EQ(_reader->RemainingBattery(), c.Battery);
        EXPECT_EQ(_reader->CurrentAction(), ReaderAction::None);
        EXPECT_EQ(_reader->ReaderType(), RfidReaderType::AT188);
    });

    // The log keeps growing over the whole test, so this mark separates the notifications of the
    // disconnect from those of the connect above.
    const std::size_t mark = _log.Size();
    OnOwner([&] { _reader->Disconnect(); });
    // Disconnect has raised all its notifications by the time it returns, so the log is compared
    // without waiting.
    EXPECT_EQ(_log.EntriesSince(mark), c.DisconnectNotifications);
    EXPECT_TRUE(Fake().IsDisposed());
    // The facade has to detach its handlers as well as dispose the driver; a handler left behind
    // would let the released driver call into the reader.
    EXPECT_FALSE(Fake().HasSubscribers());
    OnOwner([&] {
        EXPECT_FALSE(_reader->IsConnected());
        EXPECT_EQ(_reader->FirmwareVersion(), std::string());
        EXPECT_EQ(_reader->SerialNumber(), std::string());
        EXPECT_EQ(_reader->RemainingBattery(), 0);
        // The reader type outlives the connection, unlike the identity values, which are reset.
        EXPECT_EQ(_reader->ReaderType(), RfidReaderType::AT188);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Identities, RfidReaderIdentityTest,
    ::testing::Values(
        IdentityCase{"Full",
                     "AT188 v2.10",
                     "SN-000417",
                     75,
                     {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                      "PropertyChanged:RemainingBattery", "PropertyChanged:IsConnected"},
                     {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                      "PropertyChanged:RemainingBattery", "PropertyChanged:IsConnected"}},
        // An empty battery level is not a change; an empty text still differs from none.
        IdentityCase{"EmptyBattery",
                     "AT188 v2.10",
                     "SN-000417",
                     0,
                     {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                      "PropertyChanged:IsConnected"},
                     {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                      "PropertyChanged:IsConnected"}},
        IdentityCase{"EmptyTexts",
                     "",
                     "",
                     0,
                     {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                      "PropertyChanged:IsConnected"},
                     {"PropertyChanged:IsConnected"}}),
    [](const auto& info) { return std::string(info.param.Name); });

using RfidReaderConnectionTest = FacadeTest;

// The battery reply is 0 so that RemainingBattery stays out of the list, which leaves the place of
// CurrentAction as the point of interest: after the identity values and before IsConnected.
TEST_F(RfidReaderConnectionTest, DisconnectDuringAnInventoryResetsTheActionBeforeIsConnected) {
    NextFake().SetReply("GetRemainingBatteryAsync", Reply::Of(0));
    Connect();
    StartInventory();
    // Taken after the inventory has started, so that the notifications of the start are not
    // counted as part of the disconnect.
    const std::size_t mark = _log.Size();
    OnOwner([&] { _reader->Disconnect(); });
    EXPECT_EQ(_log.EntriesSince(mark),
              (Strings{"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                       "PropertyChanged:CurrentAction", "PropertyChanged:IsConnected"}));
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
}

// Operation is the driver call that fails, and Notifications is the whole log of the failed
// attempt, including what the return to the disconnected state raises.
struct FailedStepCase {
    const char* Name;
    std::string Operation;
    Reply Failure;
    Strings Notifications;
};

class RfidReaderFailedConnectTest : public FacadeTest,
                                    public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(RfidReaderFailedConnectTest, ReturnsToDisconnectedWithTheStepsFailure) {
    const FailedStepCase& c = GetParam();
    NextFake().SetReply(c.Operation, c.Failure);

    // The failure travels through the task, so it is collected from a future on the test's thread.
    // The facade must pass on the failing step's own error type, not replace it with a general
    // connection error.
    std::future<void> connecting = ToFuture(StartConnect());
    EXPECT_THROW(AwaitFuture(connecting), Platform::TimeoutError);
    Flush();

    EXPECT_EQ(_log.Entries(), c.Notifications);
    EXPECT_TRUE(Fake().IsDisposed());
    EXPECT_FALSE(Fake().HasSubscribers());
    // Dispose is the last call: once a step has failed, no further query or stop goes to the
    // driver.
    EXPECT_EQ(Fake().Calls().back(), "Dispose");
    OnOwner([&] {
        EXPECT_FALSE(_reader->IsConnected());
        EXPECT_EQ(_reader->FirmwareVersion(), std::string());
        EXPECT_EQ(_reader->SerialNumber(), std::string());
        EXPECT_EQ(_reader->RemainingBattery(), 0);
        EXPECT_EQ(_reader->CurrentAction(), ReaderAction::None);
    });

    // The reader is usable again with a new driver.
    Connect();
    // The failed driver is not reused: the first attempt made one and the second attempt makes
    // another.
    EXPECT_EQ(CreatedFakes().size(), 2u);
    EXPECT_TRUE(OnOwner([&] { return _reader->IsConnected(); }));
}

// The later the failing step, the more was set before the reset. Port raises two entries, both
// from the reset alone; SerialNumber raises three; Battery raises four, two from setting the texts
// and two from resetting them. IsConnected appears in no list because the reader never became
// connected, nor does RemainingBattery, which stayed 0.
INSTANTIATE_TEST_SUITE_P(
    Steps, RfidReaderFailedConnectTest,
    ::testing::Values(
        FailedStepCase{"Port",
                       "ConnectAsync",
                       Reply::Fails(Platform::TimeoutError()),
                       {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber"}},
        // The firmware version was set, then reset.
        FailedStepCase{"SerialNumber",
                       "GetSerialNumberAsync",
                       Reply::Fails(Platform::TimeoutError()),
                       {"PropertyChanged:FirmwareVersion", "PropertyChanged:FirmwareVersion",
                        "PropertyChanged:SerialNumber"}},
        FailedStepCase{"Battery",
                       "GetRemainingBatteryAsync",
                       Reply::Fails(Platform::TimeoutError()),
                       {"PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber",
                        "PropertyChanged:FirmwareVersion", "PropertyChanged:SerialNumber"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RfidReaderConnectionTest, AnEmptyPortNameFailsAndCreatesNoDriver) {
    // This line is outside the try, so an exception leaving it would fail the test: the refusal
    // has to arrive through the future.
    std::future<void> connecting = ToFuture(StartConnect(""));
    try {
        AwaitFuture(connecting);
        FAIL() << "connected without a port name";
    } catch (const Platform::ArgumentNullError& error) {
        EXPECT_EQ(error.ParamName(), "portName");
    }
    // The port name is checked before a driver is made, so there is nothing to release and nothing
    // to notify.
    EXPECT_TRUE(CreatedFakes().empty());
    EXPECT_TRUE(_log.Entries().empty());
}

// The second attempt names a different port, which shows that the refusal depends on being
// connected and not on the port being the same.
TEST_F(RfidReaderConnectionTest, ASecondConnectIsRefusedAndLeavesTheFirstWorking) {
    Connect();
    std::future<void> second = ToFuture(StartConnect("/dev/ttyFAKE1"));
    EXPECT_EQ(FailureMessage<InvalidOperationError>([&] { AwaitFuture(second); }),
              AlreadyConnected);
    EXPECT_EQ(CreatedFakes().size(), 1u);
    EXPECT_FALSE(Fake().IsDisposed());
    // A request that still gets its answer shows that the first driver remains attached, not
    // merely undisposed.
    EXPECT_TRUE(Await(OnOwner([&] { return _reader->GetIsScanButtonEnabledAsync(); })));
}

// Every operation of a disconnected reader fails with the same text and sends nothing.
TEST_F(RfidReaderConnectionTest, OperationsOfADisconnectedReaderAreRefused) {
    using Devices::BankType;
    struct Operation {
        const char* Name;
        std::function<void()> Call;
    };
    // Wraps a task-returning call so that it starts on the owner's thread while the wait happens
    // on the test's thread, leaving the owner free to run. The inner lambda holds `start` by value
    // because it is stored and run after this call has returned; a reference would dangle.
    auto awaitOnOwner = [this](auto start) {
        return [this, start] { Await(OnOwner([this, start] { return start(*_reader); })); };
    };
    // Disconnect returns no task and throws directly, so it is listed without the wrapper.
    const std::vector<Operation> operations = {
        {"StartInventoryAsync", awaitOnOwner([](auto& r) { return r.StartInventoryAsync(); })},
        {"StopAsync", awaitOnOwner([](auto& r) { return r.StopAsync(); })},
        {"GetIsScanButtonEnabledAsync",
         awaitOnOwner([](auto& r) { return r.GetIsScanButtonEnabledAsync(); })},
        {"SetIsScanButtonEnabledAsync",
         awaitOnOwner([](auto& r) { return r.SetIsScanButtonEnabledAsync(true); })},
        {"GetIsContinuousModeAsync",
         awaitOnOwner([](auto& r) { return r.GetIsContinuousModeAsync(); })},
        {"SetIsContinuousModeAsync",
         awaitOnOwner([](auto& r) { return r.SetIsContinuousModeAsync(false); })},
        {"ReadMemoryAsync",
         awaitOnOwner([](auto& r) { return r.ReadMemoryAsync(BankType::EPC, 0, 4); })},
        {"WriteMemoryAsync", awaitOnOwner([](auto& r) {
             return r.WriteMemoryAsync(BankType::User, 0, {0x41, 0x42});
         })},
        {"Disconnect", [this] { OnOwner([this] { _reader->Disconnect(); }); }},
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(FailureMessage<InvalidOperationError>(operation.Call), NotConnected)
            << operation.Name;
    }
    EXPECT_TRUE(CreatedFakes().empty());
    EXPECT_TRUE(_log.Entries().empty());
}

// The reported action blocks other actions, whether of the same kind or not, but not the option
// calls.
TEST_F(RfidReaderConnectionTest, ActionsAreRefusedWhileTheReaderReportsOneAndOptionsAreNot) {
    using Devices::BankType;
    Connect();
    StartInventory();
    // Serves twice: as the count that refused actions must leave unchanged, and as the offset
    // where the option calls begin.
    const std::size_t callsBefore = Fake().Calls().size();

    auto refused = [&](auto start) {
        return FailureMessage<InvalidOperationError>(
            [&] { Await(OnOwner([&] { return start(*_reader); })); });
    };
    EXPECT_EQ(refused([](auto& r) { return r.StartInventoryAsync(); }), ActionInProgress);
    EXPECT_EQ(refused([](auto& r) { return r.ReadMemoryAsync(BankType::TID, 0, 8); }),
              ActionInProgress);
    EXPECT_EQ(refused([](auto& r) { return r.WriteMemoryAsync(BankType::User, 0, {0x30}); }),
              ActionInProgress);
    EXPECT_EQ(Fake().Calls().size(), callsBefore) << "a refused action sent something";

    // The options are plain forwards, allowed while the inventory runs.
    Fake().SetReply("GetIsContinuousModeAsync", Reply::Of(true));
    EXPECT_TRUE(Await(OnOwner([&] { return _reader->GetIsContinuousModeAsync(); })));
    Await(OnOwner([&] { return _reader->SetIsScanButtonEnabledAsync(false); }));
    Await(OnOwner([&] { return _reader->SetIsContinuousModeAsync(false); }));
    // Copied once so that both iterators below belong to the same vector.
    const Strings calls = Fake().Calls();
    EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()),
              (Strings{"GetIsContinuousModeAsync", "SetIsScanButtonEnabledAsync(false)",
                       "SetIsContinuousModeAsync(false)"}));
}

// StartInventoryAsync completes when the request is sent, and CurrentAction changes only when the
// driver reports the start. Until then the facade does not see an inventory as running, so the
// second start reaches the driver instead of being refused.
TEST_F(RfidReaderConnectionTest, ASecondStartIsSentWhileTheFirstIsNotYetReported) {
    Connect();
    Await(OnOwner([&] { return _reader->StartInventoryAsync(); }));
    Await(OnOwner([&] { return _reader->StartInventoryAsync(); }));
    EXPECT_TRUE(Fake().WaitForCalls("StartInventoryAsync", 2));
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
}

// Both the type and the text of a driver's error must reach the caller. Two different error types
// are used, so wrapping them in a common one would be noticed.
TEST_F(RfidReaderConnectionTest, ADriverFailureIsPassedOnUnchanged) {
    Connect();
    Fake().SetReply("SetIsScanButtonEnabledAsync",
                    Reply::Fails(InvalidOperationError("refusé par le lecteur")));
    EXPECT_EQ(FailureMessage<InvalidOperationError>([&] {
                  Await(OnOwner([&] { return _reader->SetIsScanButtonEnabledAsync(true); }));
              }),
              "refusé par le lecteur");
    Fake().SetReply("GetIsScanButtonEnabledAsync", Reply::Fails(Platform::TimeoutError()));
    EXPECT_THROW(Await(OnOwner([&] { return _reader->GetIsScanButtonEnabledAsync(); })),
                 Platform::TimeoutError);
}

// Dispose differs from Disconnect in two ways: it raises no notification, and it leaves the
// identity values and the action as they were.
TEST_F(RfidReaderConnectionTest, DisposeClosesTheDriverSilentlyAndKeepsTheLastState) {
    Connect();
    StartInventory();
    const std::size_t mark = _log.Size();

    OnOwner([&] { _reader->Dispose(); });
    OnOwner([&] { _reader->Dispose(); });  // harmless twice
    EXPECT_EQ(_log.EntriesSince(mark), Strings{});
    EXPECT_TRUE(Fake().IsDisposed());
    EXPECT_FALSE(Fake().HasSubscribers());
    OnOwner([&] {
        // IsConnected turns false without a notification, so a subscriber that relies on
        // PropertyChanged alone does not learn of it.
        EXPECT_FALSE(_reader->IsConnected());
        EXPECT_EQ(_reader->FirmwareVersion(), std::string("AT188 v2.10"));
        EXPECT_EQ(_reader->RemainingBattery(), 75);
        EXPECT_EQ(_reader->CurrentAction(), ReaderAction::Inventory);
    });
    // Disconnect counts a disposed reader as not connected and throws, although a second Dispose
    // is accepted.
    EXPECT_EQ(
        FailureMessage<InvalidOperationError>([&] { OnOwner([&] { _reader->Disconnect(); }); }),
        NotConnected);

    // A disposed reader connects again like a disconnected one.
    Connect();
    // Dispose left the action at Inventory. Connecting has to clear it, since a reader that shows
    // an action refuses to start another.
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
    // Only the last entry is checked.
    EXPECT_EQ(_log.EntriesSince(mark).back(), "PropertyChanged:IsConnected");
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
