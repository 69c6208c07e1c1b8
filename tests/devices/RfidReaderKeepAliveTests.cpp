// The facade's keep-alive: a battery request every driver interval, whose
// answer updates the level on the scheduler and is reported as KeepAlivePolled,
// and which ends quietly when it fails or comes too late.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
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

    // Answers the oldest poll and lets its update run. Ticks come one at a
    // time on the timer's thread, so once the next poll is pending the oldest
    // one's coroutine waits for its answer: the answer resumes it here, and
    // its update is posted before the flush (answered earlier, it could
    // resume on the timer's thread after the flush).
    void AnswerPoll(const Reply& reply) {
        ASSERT_TRUE(Fake().WaitForPending(Battery, 2));
        Fake().Complete(Battery, reply);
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
    ConnectHoldingPolls(75);
    const std::size_t mark = _log.Size();
    int level = 75;
    for (const PollStep& step : GetParam().Steps) {
        const std::size_t before = _log.Size();
        AnswerPoll(step.Answer);
        // An answer given before the poll reached its wait resumes the poll on the timer's
        // thread, possibly after AnswerPoll's flush: a change is awaited as its notification.
        if (step.Level != level) {
            ASSERT_TRUE(_log.WaitFor(BatteryChanged, before));
        }
        level = step.Level;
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

using RfidReaderKeepAliveReportTest = KeepAliveTest;

// Each poll of the connection is reported on the scheduler's thread: answered, or with
// the failure's message; a failed poll changes nothing else.
TEST_F(RfidReaderKeepAliveReportTest, EachPollIsReportedAnsweredOrWithItsFailure) {
    ConnectHoldingPolls(75);
    std::mutex lock;
    Strings reports;
    OnOwner([&] {
        _reader->KeepAlivePolled().Subscribe(
            [&](Devices::RfidReader&, const Devices::KeepAliveEventArgs& e) {
                std::lock_guard guard(lock);
                reports.push_back(e.Answered() ? "answered" : "failed:" + e.Failure());
            });
    });
    const std::size_t mark = _log.Size();
    for (const Reply& reply :
         {Reply::Of(75), Reply::Fails(Platform::TimeoutError()),
          Reply::Fails(Platform::InvalidOperationError("hors de portée")), Reply::Of(60)}) {
        AnswerPoll(reply);
    }
    ASSERT_TRUE(_log.WaitFor(BatteryChanged, mark));
    Flush();
    std::lock_guard guard(lock);
    EXPECT_EQ(reports, (Strings{"answered", "failed:Le délai imparti à l'opération a expiré.",
                                "failed:hors de portée", "answered"}));
    EXPECT_EQ(_log.EntriesSince(mark), Strings{BatteryChanged});
}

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
