// Random interleavings, under a fixed seed, of everything an owner and a
// reader can do to the facade: connect, disconnect, dispose, destroy,
// inventories, tag reads, memory operations with cancellation, reports that
// arrive late, reconnections and lost lines. After each step the facade must
// hold three promises: every operation started has ended or waits on the live
// connection; nothing is raised after Dispose; CurrentAction follows the
// current driver's last report.
#include "devices/RfidReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "FacadeTestSupport.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Testing {
namespace {

using Devices::BankType;
using Devices::MemoryData;
using Devices::ReaderAction;

// Keeps a small model beside the real facade: _connected, _connection and _lastReport say what the
// facade should show. Step applies one random action to both, then CheckPromises lets queued work
// settle and compares them. A step that raises a state report has to update _lastReport itself.
// Reports raised inside OwnerCall need no such update, because its callers all end the connection,
// which resets the model.
class RfidReaderStressTest : public FacadeTest {
  protected:
    struct Operation {
        std::future<MemoryData> Outcome;
        std::stop_source Cancellation;
        // The value of _connection when the operation started. Once the two differ, the operation
        // belongs to an earlier connection and must have ended.
        int Connection;
    };

    // Gives 0 to count - 1, so count must be at least 1; callers check for an empty list first.
    // The same seed may give other values under another standard library, because the
    // distribution's method is not fixed by the standard.
    int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(_random); }
    // With 30, the draws 0 to 29 out of 0 to 99 succeed; 0 never does and 100 always does.
    bool Chance(int percent) { return Pick(100) < percent; }

    bool HaveFake() { return !CreatedFakes().empty(); }

    // Before the first connection there is no fake to settle, so only the scheduler is flushed.
    void SettleAll() {
        if (HaveFake()) {
            Settle(Fake());
        } else {
            Flush();
        }
    }

    // Reports the current driver raises on its own, as a reader does.
    void RaiseSomeReports() {
        // Raises none to three reports. They need not make sense together: a result may come
        // without a start, or a stop while nothing runs.
        for (int i = Pick(4); i > 0; --i) {
            switch (Pick(5)) {
                case 0:
                    Fake().RaiseStartedInventory();
                    break;
                case 1:
                    Fake().RaiseTagRead("E28011" + std::to_string(Pick(8)));
                    break;
                case 2:
                    Fake().RaiseStartedReadMemory();
                    break;
                case 3:
                    Fake().RaiseMemoryRead(MakeMemoryData(0, "E2801160", "4142"));
                    break;
                default:
                    Fake().RaiseStopped();
                    break;
            }
        }
    }

    // Runs the owner's call either at once, or behind reports the driver raised
    // just before, whose effects are still queued when the call runs.
    void OwnerCall(const std::function<void()>& call) {
        // Reports need a live driver, so without a connection the call always runs directly, and
        // no random number is drawn for the choice.
        if (!_connected || !Chance(50)) {
            OnOwner(call);
            return;
        }
        std::latch held(1);
        std::latch release(1);
        std::promise<void> done;
        // Holds the scheduler in a posted task that will make the call itself. Reports raised
        // meanwhile can only queue up behind it, so the call runs with their effects still
        // outstanding, and these must then not reach a connection that the call has ended.
        _scheduler.Post([&] {
            held.count_down();
            release.wait();
            call();
            done.set_value();
        });
        held.wait();
        RaiseSomeReports();
        // The reports must all have been raised before the call is let go, or some would come
        // after it instead of waiting in the queue.
        ASSERT_TRUE(Fake().WaitEventsRaised());
        release.count_down();
        ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
    }

    // The new number makes operations from earlier connections count as dead. Clearing the mark
    // allows events again, since a disposed reader may be connected anew.
    void Connected() {
        _frozenAction.reset();
        _connected = true;
        ++_connection;
        _lastReport = ReaderAction::None;
        _disposedMark.reset();
    }

    void Ended() {
        _connected = false;
        _lastReport = ReaderAction::None;
    }

    void Step(int kind) {
        switch (kind) {
            case 0:
            case 1:  // connect
                if (_connected) {
                    // A second connect must be refused and must leave the live connection as it
                    // was, so the model is not touched.
                    EXPECT_THROW(Await(StartConnect()), Platform::InvalidOperationError);
                } else {
                    // Half of these connections report continuous mode, so memory operations also
                    // run with the extra calls that switch it off and on.
                    NextFake().SetReply("GetIsContinuousModeAsync", Reply::Of(Chance(50)));
                    Connect();
                    Connected();
                }
                break;
            case 2:  // disconnect
                if (_connected) {
                    OwnerCall([&] { _reader->Disconnect(); });
                    Ended();
                } else {
                    EXPECT_THROW(OnOwner([&] { _reader->Disconnect(); }),
                                 Platform::InvalidOperationError);
                }
                break;
            case 3:  // dispose: the reader keeps its last state
                OwnerCall([&] { _reader->Dispose(); });
                Ended();
                // Read after Dispose rather than predicted: reports queued before it may or may
                // not have taken effect. From here on the value must not change until the next
                // connection or a new reader.
                _frozenAction = OnOwner([&] { return _reader->CurrentAction(); });
                SettleAll();
                // Taken once everything has settled; an entry added after this, before the next
                // connection, fails the check.
                _disposedMark = _log.Size();
                break;
            case 4:  // destroy, as the application's end does, and start afresh
                // Only three in ten of these draws destroy the reader; the others leave the step
                // empty and just repeat the checks.
                if (Chance(30)) {
                    OwnerCall([&] { _reader.reset(); });
                    Ended();
                    SettleAll();
                    _frozenAction.reset();
                    _reader = std::make_unique<Devices::RfidReader>(&_scheduler);
                    // The log was attached to the reader just destroyed, so the new one has to be
                    // attached before its events can be seen.
                    _log.Attach(*_reader, _scheduler);
                    _disposedMark = _log.Size();
                }
                break;
            case 5:  // inventory
                if (_connected) {
                    std::future<void> starting =
                        ToFuture(OnOwner([&] { return _reader->StartInventoryAsync(); }));
                    starting.wait_for(kDeadline);
                    if (Chance(80)) {
                        // One time in five the report is left out, and the expected action then
                        // stays as it was: it follows the reports, not the requests.
                        Fake().RaiseStartedInventory();
                        _lastReport = ReaderAction::Inventory;
                    }
                }
                break;
            case 6:  // tag reads
                if (_connected) {
                    for (int i = Pick(20); i > 0; --i) {
                        // Tag reads, with or without an error code, must not change the action, so
                        // _lastReport is left alone.
                        Fake().RaiseTagRead("E28011" + std::to_string(Pick(8)),
                                            Chance(10) ? 0x1A : 0);
                    }
                }
                break;
            case 7:  // stop
                if (_connected) {
                    std::future<void> stopping =
                        ToFuture(OnOwner([&] { return _reader->StopAsync(); }));
                    stopping.wait_for(kDeadline);
                    if (Chance(80)) {
                        Fake().RaiseStopped();
                        _lastReport = ReaderAction::None;
                    }
                }
                break;
            case 8:  // memory operation
            {
                // Also started without a connection, in which case the operation has to end by the
                // next check. No result is raised here: a pending operation waits for a later
                // result, a cancellation or the end of its connection.
                const bool write = Chance(50);
                Operation operation{{}, std::stop_source(), _connection};
                // The token shares its state with the stop source, so cancelling still works after
                // the operation is moved into the queue.
                std::stop_token token = operation.Cancellation.get_token();
                operation.Outcome = ToFuture(OnOwner([&] {
                    return write ? _reader->WriteMemoryAsync(BankType::User, 0, {0x41}, token)
                                 : _reader->ReadMemoryAsync(BankType::EPC, 0, 4, token);
                }));
                _operations.push_back(std::move(operation));
                if (_connected && Chance(70)) {
                    if (write) {
                        Fake().RaiseStartedWriteMemory();
                        _lastReport = ReaderAction::WriteMemory;
                    } else {
                        Fake().RaiseStartedReadMemory();
                        _lastReport = ReaderAction::ReadMemory;
                    }
                }
                break;
            }
            case 9:  // memory result
                if (_connected) {
                    // One result in five carries error code 3, which fails the waiting operation.
                    // The action stays as it is, since only a started or stopped report changes
                    // it.
                    Fake().RaiseMemoryRead(
                        MakeMemoryData(Chance(20) ? 3 : 0, "E2801160", "41420000"));
                }
                break;
            case 10:  // cancel an operation
                if (!_operations.empty()) {
                    // Finished operations are removed at each check, so the pick falls on one that
                    // was still pending then.
                    _operations[static_cast<std::size_t>(
                                    Pick(static_cast<int>(_operations.size())))]
                        .Cancellation.request_stop();
                }
                break;
            case 11:  // the line goes
                if (_connected) {
                    // Noted before the line is cut, so that an earlier loss in the log is not
                    // mistaken for this one. The model changes only after the loss has been
                    // raised, or the next check could still find the facade connected.
                    const std::size_t mark = _log.Size();
                    Fake().LoseLine();
                    ASSERT_TRUE(_log.WaitUntil(
                        [](const std::vector<std::string>& entries) {
                            return !entries.empty() &&
                                   entries.back().rfind("ConnectionLost:", 0) == 0;
                        },
                        mark));
                    Ended();
                }
                break;
            default:  // reconnect
                if (_connected) {
                    // Connects again without settling first, so reports queued from the old driver
                    // can arrive during the new connection and must not affect it.
                    OwnerCall([&] { _reader->Disconnect(); });
                    Ended();
                    Connect();
                    Connected();
                }
                break;
        }
    }

    std::string LastCalls() {
        std::string text;
        if (HaveFake()) {
            const auto calls = Fake().Calls();
            // Starts ten from the end, or at 0 for shorter lists; subtracting without the test
            // would wrap around, as the sizes are unsigned.
            for (std::size_t i = calls.size() > 10 ? calls.size() - 10 : 0; i < calls.size(); ++i) {
                text += calls[i] + " ";
            }
        }
        return text;
    }

    void CheckPromises() {
        SettleAll();
        // Both values are read in one call on the owner's thread, so they describe the same
        // moment.
        const auto [isConnected, action] = OnOwner(
            [&] { return std::make_pair(_reader->IsConnected(), _reader->CurrentAction()); });
        EXPECT_EQ(isConnected, _connected);
        EXPECT_EQ(action, _connected ? _lastReport : _frozenAction.value_or(ReaderAction::None))
            << "the action does not follow the driver's last report; last calls: " << LastCalls();
        for (auto it = _operations.begin(); it != _operations.end();) {
            // A live operation may stay pending and is kept for the next check. One without its
            // connection must be ready within the deadline.
            const bool live = _connected && it->Connection == _connection;
            if (!live) {
                ASSERT_EQ(it->Outcome.wait_for(kDeadline), std::future_status::ready)
                    << "an operation outlived its connection";
            } else if (it->Outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ++it;
                continue;
            }
            // Cancellation and InvalidOperationError are expected ends here. Another exception is
            // not caught and fails the test.
            try {
                it->Outcome.get();
            } catch (const Platform::OperationCanceledError&) {
            } catch (const Platform::InvalidOperationError&) {
            }
            it = _operations.erase(it);
        }
        if (_disposedMark) {
            EXPECT_EQ(_log.Size(), *_disposedMark) << "raised after Dispose";
        }
    }

    // A fixed seed; TAGPROBE_STRESS_SEED explores others.
    std::mt19937 _random{static_cast<std::mt19937::result_type>(
        std::getenv("TAGPROBE_STRESS_SEED") != nullptr
            ? std::strtoul(std::getenv("TAGPROBE_STRESS_SEED"), nullptr, 10)
            : 20261224UL)};
    bool _connected = false;
    int _connection = 0;
    // What CurrentAction must be while connected; without a connection _frozenAction is used, or
    // None if that is empty.
    ReaderAction _lastReport = ReaderAction::None;
    // The log size that must not grow; empty while events are allowed.
    std::optional<std::size_t> _disposedMark;
    std::optional<ReaderAction> _frozenAction;  // what a disposed reader keeps
    std::deque<Operation> _operations;
    std::deque<int> _history;
};

TEST_F(RfidReaderStressTest, RandomInterleavingsKeepThePromises) {
    constexpr int steps = 3000;
    // Stops at the first failure, because once model and facade disagree the later steps would
    // only add noise.
    for (int step = 0; step < steps && !HasFatalFailure() && !HasNonfatalFailure(); ++step) {
        // Kinds 0 to 12. Connecting holds two of the thirteen, so it comes up twice as often as
        // each other kind.
        const int kind = Pick(13);
        _history.push_back(kind);
        if (_history.size() > 12) {
            _history.pop_front();
        }
        std::string recent;
        for (int k : _history) {
            recent += " " + std::to_string(k);
        }
        SCOPED_TRACE("step " + std::to_string(step) + ", kinds up to it:" + recent);
        Step(kind);
        CheckPromises();
    }
    // Destroying the reader must also end the operations still waiting on a live connection, not
    // leave their futures pending.
    OnOwner([&] { _reader.reset(); });
    for (Operation& operation : _operations) {
        ASSERT_EQ(operation.Outcome.wait_for(kDeadline), std::future_status::ready)
            << "an operation outlived the reader";
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
