// The facade's lifetime: what happens to work in flight when the owner
// disconnects, disposes or destroys the reader. These run under the address
// and thread sanitizers: a callback that touches a dead reader shows there.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "FacadeTestSupport.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Testing {
namespace {

using Devices::BankType;
using Devices::MemoryData;
using Devices::ReaderAction;
using Strings = std::vector<std::string>;

class LifetimeTest : public FacadeTest {
  protected:
    // Blocks the scheduler's thread until the returned latch is counted down.
    std::unique_ptr<std::latch> HoldScheduler() {
        auto release = std::make_unique<std::latch>(1);
        std::latch held(1);
        std::latch* raw = release.get();
        _scheduler.Post([&held, raw] {
            held.count_down();
            raw->wait();
        });
        held.wait();
        return release;
    }

    std::future<MemoryData> StartRead(bool continuousMode, std::stop_token token) {
        NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(continuousMode));
        Connect();
        std::future<MemoryData> operation = ToFuture(OnOwner(
            [this, token] { return _reader->ReadMemoryAsync(BankType::EPC, 0, 4, token); }));
        EXPECT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
        return operation;
    }

    static Strings CallsAfterDispose(const FakeReader& fake) {
        Strings calls = fake.Calls();
        auto it = std::find(calls.begin(), calls.end(), "Dispose");
        return it == calls.end() ? Strings{} : Strings(it + 1, calls.end());
    }
};

using RfidReaderLifetimeTest = LifetimeTest;

// A disconnect ends the waiting operation as cancelled, whatever the continuous
// mode: there is no driver left to restore it through, and a later
// cancellation finds nothing to stop.
TEST_F(RfidReaderLifetimeTest, DisconnectEndsTheOperationAndALaterCancelSendsNothing) {
    for (bool continuousMode : {false, true}) {
        std::stop_source cancellation;
        std::future<MemoryData> operation = StartRead(continuousMode, cancellation.get_token());
        FakeReader& fake = Fake();
        OnOwner([&] { _reader->Disconnect(); });
        EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
        cancellation.request_stop();
        EXPECT_EQ(CallsAfterDispose(fake), Strings{});
    }
}

// Actions the reader posted and that still wait on the scheduler run after
// the reader has gone, or after it was disposed: they must do nothing.
TEST_F(RfidReaderLifetimeTest, QueuedActionsDoNothingOnceTheReaderIsGoneOrDisposed) {
    for (bool destroy : {false, true}) {
        if (!_reader) {
            _reader = std::make_unique<Devices::RfidReader>(&_scheduler);
            _log.Attach(*_reader, _scheduler);
        }
        Connect();
        StartInventory();
        const std::size_t mark = _log.Size();

        auto release = HoldScheduler();
        Fake().RaiseTagRead("E2801160");
        Fake().RaiseTagRead("E2801161");
        Fake().RaiseStopped();
        ASSERT_TRUE(Fake().WaitEventsRaised());
        // The owner's thread is held, so the owner's call is made from here.
        if (destroy) {
            _reader.reset();
        } else {
            _reader->Dispose();
        }
        release->count_down();
        Flush();

        EXPECT_EQ(_log.EntriesSince(mark), Strings{}) << (destroy ? "destroyed" : "disposed");
        if (!destroy) {
            EXPECT_EQ(CurrentAction(), ReaderAction::Inventory)
                << "a disposed reader keeps its state";
        }
    }
}

TEST_F(RfidReaderLifetimeTest, DestroyingTheReaderEndsAWaitingMemoryOperation) {
    std::stop_source cancellation;
    std::future<MemoryData> operation = StartRead(true, cancellation.get_token());
    OnOwner([&] { _reader.reset(); });
    EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
    // A later cancellation finds nothing to stop.
    cancellation.request_stop();
    EXPECT_EQ(CallsAfterDispose(Fake()), Strings{});
}

enum class OwnerCall { Disconnect, Dispose, Destroy };
enum class Resolution { CancelledByDispose, AnsweredLater };

struct PendingStep {
    const char* Name;
    std::string Operation;
    Reply Answer;
};

class RfidReaderPendingConnectTest
    : public LifetimeTest,
      public ::testing::WithParamInterface<std::tuple<OwnerCall, PendingStep, Resolution>> {};

TEST_P(RfidReaderPendingConnectTest, EndsDisconnectedAndTheConnectFailsCancelled) {
    const auto& [call, step, resolution] = GetParam();
    NextFake().Hold(step.Operation);
    NextFake().SetCancelPendingOnDispose(resolution == Resolution::CancelledByDispose);
    std::future<void> connecting = ToFuture(StartConnect());
    FakeReader* fake = &Fake();
    ASSERT_TRUE(fake->WaitForPending(step.Operation));

    OnOwner([&, call = call] {
        switch (call) {
            case OwnerCall::Disconnect:
                _reader->Disconnect();
                break;
            case OwnerCall::Dispose:
                _reader->Dispose();
                break;
            case OwnerCall::Destroy:
                _reader.reset();
                break;
        }
    });
    const std::size_t mark = _log.Size();
    if (resolution == Resolution::AnsweredLater) {
        fake->Complete(step.Operation, step.Answer);
    }
    EXPECT_THROW(AwaitFuture(connecting), Platform::OperationCanceledError);
    Flush();

    EXPECT_EQ(_log.EntriesSince(mark), Strings{}) << "the abandoned connect raised something";
    EXPECT_EQ(CallsAfterDispose(*fake), Strings{}) << "the abandoned connect went on";
    if (call != OwnerCall::Destroy) {
        EXPECT_FALSE(OnOwner([&] { return _reader->IsConnected(); }));
        Connect();
        EXPECT_TRUE(OnOwner([&] { return _reader->IsConnected(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RfidReaderPendingConnectTest,
    ::testing::Combine(
        ::testing::Values(OwnerCall::Disconnect, OwnerCall::Dispose, OwnerCall::Destroy),
        ::testing::Values(PendingStep{"Port", "ConnectAsync", Reply::Done()},
                          PendingStep{"Serial", "GetSerialNumberAsync", Reply::Of("SN-1")}),
        ::testing::Values(Resolution::CancelledByDispose, Resolution::AnsweredLater)));

}  // namespace
}  // namespace Varendal::Rfid::Testing
