// The facade's memory operations: the requests they send, their result and
// failures, and cancellation.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stop_token>
#include <string>
#include <vector>

#include "FacadeTestSupport.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Testing {
namespace {

using Devices::BankType;
using Devices::MemoryData;
using Devices::ReaderAction;
using Platform::Task;
using Strings = std::vector<std::string>;

// Connects the facade to a fake driver, starts one read or write on the owner's thread and hands
// back a std::future, which leaves the test thread free to raise the driver's reports while the
// operation waits. CallsSinceStart then compares only what was sent after the connection was up.
// Start connects each time, so a test that calls it repeatedly must disconnect in between.
class MemoryTest : public FacadeTest {
  protected:
    // Connects with the given continuous mode, then starts the operation on the owner's thread.
    std::future<MemoryData> Start(bool write, bool continuousMode, std::stop_token token = {}) {
        // The reply is set on the next fake, so it has to be in place before Connect brings that
        // fake into use.
        NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(continuousMode));
        Connect();
        // Counted after Connect, so that calls made while connecting stay out of the comparisons.
        _callsAtStart = Fake().Calls().size();
        return ToFuture(OnOwner([this, write, token] {
            return write ? _reader->WriteMemoryAsync(BankType::User, 4, {0x41, 0x42}, token)
                         : _reader->ReadMemoryAsync(BankType::EPC, 2, 4, token);
        }));
    }

    // Must stay in step with the arguments in Start and the literals in Before; the bytes 0x41 and
    // 0x42 appear here as the text 4142.
    static std::string StartCall(bool write) {
        return write ? "StartWriteMemoryAsync(User,4,4142)" : "StartReadMemoryAsync(EPC,2,4)";
    }

    // The calls made since the operation started.
    Strings CallsSinceStart() {
        // Both iterators below must come from one vector, so the calls are first copied into a
        // local one.
        const Strings calls = Fake().Calls();
        return {calls.begin() + static_cast<std::ptrdiff_t>(_callsAtStart), calls.end()};
    }

    // What the fake reports for a successful operation.
    void ReportResult(bool write, std::int32_t errorCode = 0) {
        // A write gets its result through RaiseMemoryRead too. Only the started report differs,
        // and CurrentAction follows that report.
        if (write) {
            Fake().RaiseStartedWriteMemory();
        } else {
            Fake().RaiseStartedReadMemory();
        }
        Fake().RaiseMemoryRead(MakeMemoryData(errorCode, "E2801160", "41420000"));
    }

    std::size_t _callsAtStart = 0;
};

struct ModeCase {
    const char* Name;
    bool Write;
    bool ContinuousMode;
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
std::string ModeName(const ::testing::TestParamInfo<ModeCase>& info) {
    return info.param.Name;
}

// Each operation with continuous mode on and off. Both the mode tests and the cancellation tests
// draw on this list.
const auto Modes = ::testing::Values(
    ModeCase{"ReadContinuous", false, true}, ModeCase{"ReadSingle", false, false},
    ModeCase{"WriteContinuous", true, true}, ModeCase{"WriteSingle", true, false});

// The requests sent before the result, and after it.
Strings Before(const ModeCase& c) {
    // The mode is queried in each case but switched off only if it was on. WriteContinuous gives
    // the query, the switch to false and the write; WriteSingle gives just the query and the
    // write.
    Strings calls{"GetIsContinuousModeAsync"};
    if (c.ContinuousMode) {
        calls.emplace_back("SetIsContinuousModeAsync(false)");
    }
    calls.push_back(c.Write ? "StartWriteMemoryAsync(User,4,4142)"
                            : "StartReadMemoryAsync(EPC,2,4)");
    return calls;
}

// The middle calls go between the start and the restore. For ReadContinuous with StopAsync as the
// middle, the order is query, switch to false, read, StopAsync, switch to true; for ReadSingle it
// ends at StopAsync, since there is no mode to restore.
Strings After(const ModeCase& c, Strings middle = {}) {
    Strings calls = Before(c);
    calls.insert(calls.end(), middle.begin(), middle.end());
    if (c.ContinuousMode) {
        calls.emplace_back("SetIsContinuousModeAsync(true)");
    }
    return calls;
}

class RfidReaderMemoryModeTest : public MemoryTest,
                                 public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RfidReaderMemoryModeTest, SendsItsRequestsInOrderAndReturnsTheResultUnchanged) {
    const ModeCase& c = GetParam();
    std::future<MemoryData> operation = Start(c.Write, c.ContinuousMode);
    ASSERT_TRUE(Fake().WaitForCalls(StartCall(c.Write)));
    // Gives queued work the chance to run, so that a restore sent too early would show up in the
    // calls compared next.
    Flush();
    EXPECT_EQ(CallsSinceStart(), Before(c)) << "continuous mode restored before the result";
    // A wait of zero seconds only polls: the operation must still be pending, because no result
    // has been reported.
    EXPECT_EQ(operation.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ReportResult(c.Write);
    const MemoryData result = AwaitFuture(operation);
    EXPECT_EQ(result.ErrorCode(), 0);
    EXPECT_EQ(result.TagCode(), "E2801160");
    EXPECT_EQ(result.MemoryHex(), "41420000");
    // Compared as soon as the future is ready, so the restore has to be sent before the operation
    // completes, not some time after.
    EXPECT_EQ(CallsSinceStart(), After(c));

    // The operation may end before the reader reports its stop; the action follows the reports.
    Settle(Fake());
    EXPECT_EQ(CurrentAction(), c.Write ? ReaderAction::WriteMemory : ReaderAction::ReadMemory);
    Fake().RaiseStopped();
    Settle(Fake());
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
}

TEST_P(RfidReaderMemoryModeTest, ANonZeroErrorCodeFailsWithTheCodeInTheMessage) {
    const ModeCase& c = GetParam();
    struct CodeCase {
        std::int32_t Code;
        const char* Digits;
    };
    // The expected text is the exact message shown for each kind of operation, so rewording it in
    // the facade means changing it here as well.
    const std::string prefix = c.Write ? "L'écriture mémoire a échoué avec le code d'erreur "
                                       : "La lecture mémoire a échoué avec le code d'erreur ";
    // The code is printed as at least four upper-case hex digits, padded with zeros: 0x001A must
    // end the message with "001A" in quotes and a full stop.
    const CodeCase codes[] = {{0x0003, "0003"}, {0x001A, "001A"}, {0xFFFF, "FFFF"}};
    for (const CodeCase& code : codes) {
        std::future<MemoryData> operation = Start(c.Write, c.ContinuousMode);
        ASSERT_TRUE(Fake().WaitForCalls(StartCall(c.Write)));
        ReportResult(c.Write, code.Code);
        EXPECT_EQ(FailureMessage<Platform::InvalidOperationError>([&] { AwaitFuture(operation); }),
                  prefix + "\"" + code.Digits + "\".");
        EXPECT_EQ(CallsSinceStart(), After(c)) << "continuous mode not restored";
        // Each code gets its own connection. The stop report is settled first, then the reader is
        // disconnected, because the next Start connects again and would fail on a live connection.
        Fake().RaiseStopped();
        Settle(Fake());
        OnOwner([&] { _reader->Disconnect(); });
    }
}

// Where the token is cancelled from: the owner's thread (a dialog's cancel
// button) or any other thread.
struct CancelCase {
    const char* Name;
    bool OnOwnerThread;
};

class RfidReaderCancelTest
    : public MemoryTest,
      public ::testing::WithParamInterface<std::tuple<ModeCase, CancelCase>> {};

TEST_P(RfidReaderCancelTest, CancellingSendsAStopEndsCancelledAndRestoresTheMode) {
    const auto& [c, where] = GetParam();
    std::stop_source cancellation;
    std::future<MemoryData> operation = Start(c.Write, c.ContinuousMode, cancellation.get_token());
    ASSERT_TRUE(Fake().WaitForCalls(StartCall(c.Write)));
    // The started report is raised and settled before the cancellation, so the token is cancelled
    // while the reader is already known to be working.
    if (c.Write) {
        Fake().RaiseStartedWriteMemory();
    } else {
        Fake().RaiseStartedReadMemory();
    }
    Settle(Fake());

    // request_stop runs the registered stop callbacks on the calling thread, so the two cases
    // bring the cancellation in from different threads. Both must lead to the same calls.
    if (where.OnOwnerThread) {
        OnOwner([&] { cancellation.request_stop(); });
    } else {
        cancellation.request_stop();
    }
    EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
    // No memory result was raised, so the cancellation alone has to end the operation. The stop
    // must go out before the mode is restored.
    EXPECT_EQ(CallsSinceStart(), After(c, {"StopAsync"}));

    // The reader's later stop report ends the action as usual.
    Fake().RaiseStopped();
    Settle(Fake());
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
}

INSTANTIATE_TEST_SUITE_P(Modes, RfidReaderMemoryModeTest, Modes, ModeName);

// Four modes times two places to cancel from make eight tests, with joined names such as
// ReadContinuousFromOwner.
INSTANTIATE_TEST_SUITE_P(Modes, RfidReaderCancelTest,
                         ::testing::Combine(Modes,
                                            ::testing::Values(CancelCase{"FromOwner", true},
                                                              CancelCase{"FromElsewhere", false})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) +
                                    std::get<1>(info.param).Name;
                         });

using RfidReaderMemoryTest = MemoryTest;

TEST_F(RfidReaderMemoryTest, ATokenAlreadyCancelledFailsBeforeAnythingIsSent) {
    std::stop_source cancellation;
    cancellation.request_stop();
    // Continuous mode is on here, yet not even the mode query may be sent. Start still connects,
    // but those calls fall before the count it takes.
    std::future<MemoryData> operation = Start(false, true, cancellation.get_token());
    EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
    EXPECT_EQ(CallsSinceStart(), Strings{});
}

// A cancellation that comes with a result still wins: the scheduler is held
// while both arrive, so the operation sees them together when it resumes.
TEST_F(RfidReaderMemoryTest, CancellationWinsOverAResultArrivingAtTheSameTime) {
    std::stop_source cancellation;
    std::future<MemoryData> operation = Start(false, false, cancellation.get_token());
    ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
    Flush();

    std::latch held(1);
    std::latch release(1);
    // Blocks the scheduler's thread until release is counted down. Waiting on held first proves
    // the block is in place; without it the operation could resume with the result alone and the
    // test would prove nothing.
    _scheduler.Post([&] {
        held.count_down();
        release.wait();
    });
    held.wait();
    Fake().RaiseMemoryRead(MakeMemoryData(0, "E2801160", "3000"));
    // Makes sure the result has been raised before the token is cancelled, so the result really is
    // the earlier of the two and still loses.
    ASSERT_TRUE(Fake().WaitEventsRaised());
    cancellation.request_stop();
    release.count_down();

    EXPECT_THROW(AwaitFuture(operation), Platform::OperationCanceledError);
}

TEST_F(RfidReaderMemoryTest, TheRegistrationIsReleasedWhenTheOperationEnds) {
    std::stop_source cancellation;
    std::future<MemoryData> operation = Start(false, false, cancellation.get_token());
    ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
    Fake().RaiseMemoryRead(MakeMemoryData(0, "E2801160", "3000"));
    EXPECT_EQ(AwaitFuture(operation).MemoryHex(), "3000");

    // The operation is over, so a late cancellation must find nothing to stop: the expected calls
    // hold no StopAsync.
    cancellation.request_stop();
    Flush();
    EXPECT_EQ(CallsSinceStart(),
              (Strings{"GetIsContinuousModeAsync", "StartReadMemoryAsync(EPC,2,4)"}));
}

TEST_F(RfidReaderMemoryTest, AResultLeftFromEarlierIsNotTakenForTheNextOperation) {
    // Start is not used here, because the stale result has to arrive between the connection and
    // the read.
    NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(false));
    Connect();
    Fake().RaiseMemoryRead(MakeMemoryData(0, "STALE", "00"));
    Settle(Fake());

    std::future<MemoryData> operation =
        ToFuture(OnOwner([this] { return _reader->ReadMemoryAsync(BankType::TID, 0, 2); }));
    ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
    Flush();
    // Still pending means the STALE result did not complete the new read; only the FRESH one,
    // raised after the read was sent, may do so.
    EXPECT_EQ(operation.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Fake().RaiseMemoryRead(MakeMemoryData(0, "FRESH", "E200"));
    EXPECT_EQ(AwaitFuture(operation).TagCode(), "FRESH");
}

struct DriverFailureCase {
    const char* Name;
    // Either a bare name or a name with its argument. "SetIsContinuousModeAsync(true)" fails the
    // restore alone and leaves the earlier switch to false working.
    std::string FailingOperation;  // the call the fake fails
    bool ContinuousMode;
    Strings Calls;  // the calls the operation makes
};

class RfidReaderMemoryFailureTest : public MemoryTest,
                                    public ::testing::WithParamInterface<DriverFailureCase> {};

TEST_P(RfidReaderMemoryFailureTest, ADriverFailureEndsTheOperationAfterRestoringTheMode) {
    const DriverFailureCase& c = GetParam();
    NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(c.ContinuousMode));
    // Set after the mode reply, since in the first case both replies are for the same call and the
    // failure is the one that has to count.
    NextFake().SetReply(c.FailingOperation, Reply::Fails(Platform::TimeoutError()));
    Connect();
    _callsAtStart = Fake().Calls().size();
    std::future<MemoryData> operation =
        ToFuture(OnOwner([this] { return _reader->ReadMemoryAsync(BankType::EPC, 2, 4); }));
    // This is the only case that gets as far as waiting for a result; the other two fail before
    // one could arrive.
    if (c.FailingOperation == "SetIsContinuousModeAsync(true)") {
        // Only the restore fails: the result it would have returned is replaced.
        ASSERT_TRUE(Fake().WaitForCalls("StartReadMemoryAsync"));
        Fake().RaiseMemoryRead(MakeMemoryData(0, "E2801160", "3000"));
    }
    EXPECT_THROW(AwaitFuture(operation), Platform::TimeoutError);
    EXPECT_EQ(CallsSinceStart(), c.Calls);
}

// A failed query leaves nothing to restore, so one call is expected. A failed start comes after
// the mode was switched off, so the restore must still follow.
INSTANTIATE_TEST_SUITE_P(
    Failures, RfidReaderMemoryFailureTest,
    ::testing::Values(
        DriverFailureCase{"QueryEndsBeforeAnythingStarts",
                          "GetIsContinuousModeAsync",
                          true,
                          {"GetIsContinuousModeAsync"}},
        DriverFailureCase{"StartRestoresTheMode",
                          "StartReadMemoryAsync",
                          true,
                          {"GetIsContinuousModeAsync", "SetIsContinuousModeAsync(false)",
                           "StartReadMemoryAsync(EPC,2,4)", "SetIsContinuousModeAsync(true)"}},
        DriverFailureCase{"RestoreReplacesTheResult",
                          "SetIsContinuousModeAsync(true)",
                          true,
                          {"GetIsContinuousModeAsync", "SetIsContinuousModeAsync(false)",
                           "StartReadMemoryAsync(EPC,2,4)", "SetIsContinuousModeAsync(true)"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace Varendal::Rfid::Testing
