// The facade's keep-alive: a battery request every driver interval, whose
// answer updates the level on the scheduler, and which ends quietly when it
// fails or comes too late.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "FacadeTestSupport.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Testing {
namespace {

using Strings = std::vector<std::string>;

const std::string Battery = "GetRemainingBatteryAsync";
const std::string BatteryChanged = "PropertyChanged:RemainingBattery";

class KeepAliveTest : public FacadeTest {
  protected:
    void SetUp() override {
        _keepAliveInterval = std::chrono::milliseconds(20);
        FacadeTest::SetUp();
    }

    // Connects with every battery request held; the connect's own one answers `level`.
    void ConnectHoldingPolls(int level = 75) {
        NextFake().Hold(Battery);
        std::future<void> connecting = ToFuture(StartConnect());
        ASSERT_TRUE(Fake().WaitForPending(Battery));
        Fake().Complete(Battery, Reply::Of(level));
        AwaitFuture(connecting);
    }

    // Makes the polls answer `reply` and returns once one of them has been
    // handled: ticks run one at a time on the timer's thread, and an answer
    // given at once is handled on that thread before the tick ends, so a poll
    // made after one that got this reply follows its update, which a flush
    // of the scheduler then lets run.
    void AnswerPollsWith(const Reply& reply) {
        Fake().SetReply(Battery, reply);
        const Strings calls = Fake().Calls();
        const auto polls =
            static_cast<std::size_t>(std::count(calls.begin(), calls.end(), Battery));
        ASSERT_TRUE(Fake().WaitForCalls(Battery, polls + 2));
        Flush();
    }

    int Level() {
        return OnOwner([this] { return _reader->RemainingBattery(); });
    }
};

struct PollStep {
    Reply Answer;
    int Level;  // the level afterwards
};

struct PollCase {
    const char* Name;
    std::vector<PollStep> Steps;
    Strings Notifications;
};

class RfidReaderKeepAliveTest : public KeepAliveTest,
                                public ::testing::WithParamInterface<PollCase> {};

TEST_P(RfidReaderKeepAliveTest, APollUpdatesTheLevelOnlyWhenItChanges) {
    Connect();  // the connect's own battery request answers 75
    ASSERT_EQ(Level(), 75);
    const std::size_t mark = _log.Size();
    for (const PollStep& step : GetParam().Steps) {
        AnswerPollsWith(step.Answer);
        EXPECT_EQ(Level(), step.Level);
    }
    EXPECT_EQ(_log.EntriesSince(mark), GetParam().Notifications);
}

INSTANTIATE_TEST_SUITE_P(
    Polls, RfidReaderKeepAliveTest,
    ::testing::Values(
        PollCase{
            "Changes",
            {{Reply::Of(75), 75}, {Reply::Of(50), 50}, {Reply::Of(50), 50}, {Reply::Of(80), 80}},
            {BatteryChanged, BatteryChanged}},
        PollCase{"FailuresKeepTheLastLevel",
                 {{Reply::Fails(Platform::TimeoutError()), 75},
                  {Reply::Fails(Platform::InvalidOperationError("hors de portée")), 75},
                  {Reply::Of(60), 60}},
                 {BatteryChanged}}),
    [](const auto& info) { return std::string(info.param.Name); });

using RfidReaderKeepAliveLifetimeTest = KeepAliveTest;

// The tick only starts its request: several stay unanswered at once, and the
// poll goes on whatever the reader is doing.
TEST_F(RfidReaderKeepAliveLifetimeTest, TicksDoNotWaitForTheirAnswer) {
    ConnectHoldingPolls();
    StartInventory();
    EXPECT_TRUE(Fake().WaitForCalls(Battery, 4));
}

enum class LateAnswer {
    CancelledByDispose,
    AnsweredAfterDisconnect,
    FailedAfterDisconnect,
    AnsweredAfterReconnect
};

class RfidReaderLatePollTest : public KeepAliveTest,
                               public ::testing::WithParamInterface<LateAnswer> {};

TEST_P(RfidReaderLatePollTest, APollInFlightAtDisconnectEndsQuietly) {
    const LateAnswer late = GetParam();
    ConnectHoldingPolls(75);
    FakeReader& first = Fake();
    first.SetCancelPendingOnDispose(late == LateAnswer::CancelledByDispose);
    ASSERT_TRUE(first.WaitForPending(Battery));

    OnOwner([&] { _reader->Disconnect(); });
    int expectedLevel = 0;
    if (late == LateAnswer::AnsweredAfterReconnect) {
        Connect();  // the new driver answers 75
        expectedLevel = 75;
    }
    const std::size_t mark = _log.Size();
    switch (late) {
        case LateAnswer::CancelledByDispose:
            break;
        case LateAnswer::AnsweredAfterDisconnect:
        case LateAnswer::AnsweredAfterReconnect:
            first.Complete(Battery, Reply::Of(99));
            break;
        case LateAnswer::FailedAfterDisconnect:
            first.Complete(Battery, Reply::Fails(Platform::TimeoutError()));
            break;
    }
    Flush();
    EXPECT_EQ(Level(), expectedLevel);
    EXPECT_EQ(_log.EntriesSince(mark), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Answers, RfidReaderLatePollTest,
                         ::testing::Values(LateAnswer::CancelledByDispose,
                                           LateAnswer::AnsweredAfterDisconnect,
                                           LateAnswer::FailedAfterDisconnect,
                                           LateAnswer::AnsweredAfterReconnect));

}  // namespace
}  // namespace Varendal::Rfid::Testing
