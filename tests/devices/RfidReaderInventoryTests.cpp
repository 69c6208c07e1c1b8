// The facade's inventory: what the reader's reports turn into, and which reads count as
// distinct.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FacadeTestSupport.h"
#include "platform/Errors.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::Testing {
namespace {

using Devices::ReaderAction;
using Strings = std::vector<std::string>;

// One report of the reader: "start", "stop", or a tag read "CODE" / "CODE!" (with an error code).
struct DistinctCase {
    // Becomes the last part of the test's name through the lambda at the end of the instantiation,
    // so GoogleTest needs it unique and made of letters, digits or underscores.
    const char* Name;
    // Replayed in order. An entry must not be empty, since the replay looks at its last character.
    Strings Reports;
    Strings Expected;  // the facade's events, CurrentAction changes included
};

class RfidReaderDistinctTest : public FacadeTest,
                               public ::testing::WithParamInterface<DistinctCase> {};

// Replays a case's reports through the fake driver and compares everything logged from then on,
// order included, so an extra event fails the case as surely as a missing one.
TEST_P(RfidReaderDistinctTest, ReportsEachCodeOnceBetweenResets) {
    const DistinctCase& c = GetParam();
    Connect();
    Await(OnOwner([&] { return _reader->StartInventoryAsync(); }));
    // Taken once the request has completed, so what connecting and requesting logged stays out of
    // the comparison.
    const std::size_t mark = _log.Size();
    for (const std::string& report : c.Reports) {
        if (report == "start") {
            Fake().RaiseStartedInventory();
        } else if (report == "stop") {
            Fake().RaiseStopped();
        } else if (report.back() == '!') {
            // The mark is stripped before the read is raised: "E2801160!" arrives as code E2801160
            // with error 0x0005.
            Fake().RaiseTagRead(report.substr(0, report.size() - 1), 0x0005);
        } else {
            Fake().RaiseTagRead(report);
        }
    }
    Settle(Fake());
    EXPECT_EQ(_log.EntriesSince(mark), c.Expected);
}

// The entry carries the property's name without its value, so the return to None at a stop logs
// the same text.
const std::string Started = "PropertyChanged:CurrentAction";

// A distinct read is expected just before its plain read: three reads of E2801160 give one
// DistinctTagRead and three TagRead. In StartAloneForgets the second start logs no property
// change, because CurrentAction is already Inventory, yet A1 becomes distinct again.
INSTANTIATE_TEST_SUITE_P(
    Reads, RfidReaderDistinctTest,
    ::testing::Values(
        DistinctCase{
            "RepeatedCode",
            {"start", "E2801160", "E2801160", "E2801160", "stop"},
            {Started, "StartedInventory", "DistinctTagRead:E2801160", "TagRead:E2801160",
             "TagRead:E2801160", "TagRead:E2801160", "PropertyChanged:CurrentAction", "Stopped"}},
        DistinctCase{"ErroneousReadIsNeverDistinctNorRemembered",
                     {"start", "E2801160!", "E2801160", "E2801160!"},
                     {Started, "StartedInventory", "TagRead:E2801160", "DistinctTagRead:E2801160",
                      "TagRead:E2801160", "TagRead:E2801160"}},
        DistinctCase{"StopAndRestartForget",
                     {"start", "A1", "stop", "start", "A1", "B2"},
                     {Started, "StartedInventory", "DistinctTagRead:A1", "TagRead:A1",
                      "PropertyChanged:CurrentAction", "Stopped", Started, "StartedInventory",
                      "DistinctTagRead:A1", "TagRead:A1", "DistinctTagRead:B2", "TagRead:B2"}},
        // A start report alone resets as well, even without a stop in between.
        DistinctCase{"StartAloneForgets",
                     {"start", "A1", "start", "A1"},
                     {Started, "StartedInventory", "DistinctTagRead:A1", "TagRead:A1",
                      "StartedInventory", "DistinctTagRead:A1", "TagRead:A1"}},
        DistinctCase{"CodesCompareCaseSensitively",
                     {"start", "e2801160", "E2801160", "e2801160"},
                     {Started, "StartedInventory", "DistinctTagRead:e2801160", "TagRead:e2801160",
                      "DistinctTagRead:E2801160", "TagRead:E2801160", "TagRead:e2801160"}}),
    [](const auto& info) { return std::string(info.param.Name); });

using RfidReaderInventoryTest = FacadeTest;

TEST_F(RfidReaderInventoryTest, CurrentActionFollowsTheReadersReportsNotTheRequests) {
    Connect();
    Await(OnOwner([&] { return _reader->StartInventoryAsync(); }));
    // The start request has completed but the fake has reported no start yet, so the action must
    // still be None.
    EXPECT_EQ(CurrentAction(), ReaderAction::None);
    struct Step {
        std::function<void()> Report;
        ReaderAction Expected;
    };
    // Each start is followed by a stop, so every action is entered from None and left again before
    // the next.
    const std::vector<Step> steps = {
        {[&] { Fake().RaiseStartedInventory(); }, ReaderAction::Inventory},
        {[&] { Fake().RaiseStopped(); }, ReaderAction::None},
        {[&] { Fake().RaiseStartedReadMemory(); }, ReaderAction::ReadMemory},
        {[&] { Fake().RaiseStopped(); }, ReaderAction::None},
        {[&] { Fake().RaiseStartedWriteMemory(); }, ReaderAction::WriteMemory},
        // An unrequested stop counts the same.
        {[&] { Fake().RaiseStopped(); }, ReaderAction::None},
    };
    for (const Step& step : steps) {
        step.Report();
        // The report takes effect on the scheduler, so it must have been handled before the action
        // is read.
        Settle(Fake());
        EXPECT_EQ(CurrentAction(), step.Expected);
    }
    // The stop must reach the driver although the last report already left CurrentAction at None.
    Await(OnOwner([&] { return _reader->StopAsync(); }));
    EXPECT_EQ(Fake().Calls().back(), "StopAsync");
    // Only the inventory's start and the stops raise facade events.
    Strings events;
    // Scans the whole log, from the connect on, and drops the entries that begin with the property
    // prefix.
    for (const std::string& entry : _log.Entries()) {
        if (entry.rfind("PropertyChanged:", 0) != 0) {
            events.push_back(entry);
        }
    }
    // Six reports leave four events: the memory read and write starts change CurrentAction and
    // raise nothing else.
    EXPECT_EQ(events, (Strings{"StartedInventory", "Stopped", "Stopped", "Stopped"}));
}

// Reads raised in a burst on the driver's thread reach the subscribers on the
// scheduler's thread (checked by the fixture) and in the order of arrival.
TEST_F(RfidReaderInventoryTest, ABurstOfReadsArrivesInOrder) {
    Connect();
    StartInventory();
    const std::size_t mark = _log.Size();
    Strings expected;
    // The 2000 reads cycle through 250 codes, E20 to E2249, eight times each. The first round is
    // distinct; from i = 250, E20 again, a read adds just its TagRead, which makes 2250 entries.
    for (int i = 0; i < 2000; ++i) {
        const std::string code = "E2" + std::to_string(i % 250);
        Fake().RaiseTagRead(code);
        if (i < 250) {
            expected.push_back("DistinctTagRead:" + code);
        }
        expected.push_back("TagRead:" + code);
    }
    Settle(Fake());
    EXPECT_EQ(_log.EntriesSince(mark), expected);
}

// A subscriber that fails on one read has its failure reported like any
// failing posted action, and the reads after it still arrive.
TEST_F(RfidReaderInventoryTest, AFailingSubscriberDoesNotLoseTheLaterReads) {
    std::mutex lock;
    std::vector<std::string> reported;
    // The handler holds references to this test's locals, so the previous one must be put back
    // before they go out of scope. The mutex is there because failures may be reported from
    // another thread.
    auto previous = Platform::SetUnhandledFailureHandler([&](std::exception_ptr failure) {
        std::lock_guard guard(lock);
        reported.push_back(Platform::ErrorMessage(failure));
    });
    // Throws from TagRead, after DistinctTagRead for the same code has already been raised.
    _reader->TagRead().Subscribe([](Devices::RfidReader&, const Devices::TagReadEventArgs& e) {
        if (e.TagData().TagCode() == "BAD") {
            throw std::runtime_error("subscriber failed");
        }
    });
    Connect();
    StartInventory();
    const std::size_t mark = _log.Size();
    for (const char* code : {"A1", "BAD", "B2"}) {
        Fake().RaiseTagRead(code);
    }
    Settle(Fake());
    // Done after settling, so that the failure of BAD has reached this test's handler.
    Platform::SetUnhandledFailureHandler(previous);
    // BAD keeps both its entries, and B2 must still follow as a distinct read.
    EXPECT_EQ(_log.EntriesSince(mark),
              (Strings{"DistinctTagRead:A1", "TagRead:A1", "DistinctTagRead:BAD", "TagRead:BAD",
                       "DistinctTagRead:B2", "TagRead:B2"}));
    std::lock_guard guard(lock);
    // Exactly one report: the failure is neither swallowed nor repeated for the later read.
    EXPECT_EQ(reported, Strings{"subscriber failed"});
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
