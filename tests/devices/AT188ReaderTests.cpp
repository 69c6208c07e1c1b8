/*
 * Exercises an AT188Reader from its public calls down to the bytes on a scripted serial line. The
 * fixture builds the reader with a port factory and a hand-set clock, and records what it raises
 * and traces. A test connects first, since the port does not exist before that, then either lets a
 * responder answer the requests the reader writes or delivers bytes unasked. Results come back on
 * three routes: the returned task, the event list filled by the subscribers, and the trace. Events
 * are raised on a thread of the reader's own, so tests wait for a count before they compare them.
 */
#include "devices/internal/at188/AT188Reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "ScriptedSerialPort.h"
#include "TraceRecorder.h"
#include "devices/ActionStartedEventArgs.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

using namespace std::chrono_literals;
using Platform::TraceEventType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::ScriptedSerialPort;
using Testing::TraceRecorder;
using namespace std::string_literals;

// What the driver raised, in order, with the thread it was raised on.
struct RaisedEvents {
    std::mutex Lock;
    std::condition_variable Signal;
    std::vector<std::string> Names;
    std::vector<std::thread::id> Threads;

    // Both vectors grow under one lock, so Names[i] and Threads[i] describe the same event. The
    // notification comes after the lock is released, so a woken waiter does not run straight into
    // a held mutex.
    void Add(std::string name) {
        {
            std::lock_guard guard(Lock);
            Names.push_back(std::move(name));
            Threads.push_back(std::this_thread::get_id());
        }
        Signal.notify_all();
    }
    // Returns at once if the events have already arrived, because the predicate is tested before
    // sleeping. False means that ten seconds passed with fewer than `count` events; more than
    // `count` also satisfies it, so a test that cares about extras compares the Snapshot as well.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(Lock);
        return Signal.wait_for(lock, 10s, [&] { return Names.size() >= count; });
    }
    // Hands out a copy, so the caller can compare it without the lock while further events are
    // added.
    std::vector<std::string> Snapshot() {
        std::lock_guard guard(Lock);
        return Names;
    }
};

class AT188ReaderTest : public ::testing::Test {
  protected:
    // Subscribes before any Connect, so no event of a session is missed. Being subscribed first
    // also matters to tests that add a throwing subscriber: they expect the name to be recorded
    // here all the same.
    void SetUp() override {
        _reader = AT188Reader::Create(
            [this](const Platform::SerialPortSettings& settings) {
                auto port = std::make_unique<ScriptedSerialPort>(settings);
                // Ownership goes to the reader with the returned pointer; the fixture keeps a bare
                // one to script the line. It is valid only as long as the reader keeps the port.
                _port = port.get();
                _settings = settings;
                // The flag is copied while the port is built, so a test must set _failOpen before
                // it connects.
                port->FailOpen = _failOpen;
                return port;
            },
            [this] { return std::chrono::steady_clock::time_point(_now.load()); });
        _reader->StartedInventory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { _events.Add("StartedInventory"); });
        _reader->StartedReadMemory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { _events.Add("StartedReadMemory"); });
        _reader->StartedWriteMemory().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { _events.Add("StartedWriteMemory"); });
        _reader->TagRead().Subscribe([this](IReader&, const TagReadEventArgs& e) {
            _events.Add("TagRead " + e.TagData().TagCode());
        });
        _reader->MemoryRead().Subscribe([this](IReader&, const MemoryReadEventArgs& e) {
            // The blank is added even when the memory is empty, so such an event reads "MemoryRead
            // CAFE " with a trailing space, and expected strings must include it.
            _events.Add("MemoryRead " + e.MemoryData().TagCode() + " " +
                        e.MemoryData().MemoryHex());
        });
        _reader->Stopped().Subscribe(
            [this](IReader&, const Platform::EventArgs&) { _events.Add("Stopped"); });
    }

    // Runs before the members are destroyed. The subscribers capture `this`, so the reader has to
    // be disposed while _events and _trace still exist. Tests that dispose the reader themselves
    // rely on a second Dispose being harmless.
    void TearDown() override { _reader->Dispose(); }

    void Connect() { _reader->ConnectAsync("/dev/scripted").Get(); }

    // Answers each written request found in the table with its answer bytes.
    void AnswerWith(std::map<std::string, std::string> answers) {
        // The table is captured by value because the responder outlives this call. A later call
        // puts a new table in place of the old one, which lets one test give different answers to
        // the same request. A request missing from the table gets no answer, and a caller waiting
        // for one runs into the time-out.
        _port->SetResponder([answers](ScriptedSerialPort& port, const std::string& written) {
            if (auto it = answers.find(written); it != answers.end()) {
                port.Deliver(it->second);
            }
        });
    }

    // Returns the traced answers since the last _trace.Clear(), in order. An answer shows up here
    // when it is filed, whether or not a request was waiting for it, which is how tests watch the
    // receive path without sending anything.
    std::vector<std::string> Responses() const {
        return _trace.MessagesStartingWith("RESPONSE <== ");
    }

    // The clock that paces the driver's warnings; it moves only when a test says.
    std::atomic<std::chrono::steady_clock::duration> _now{std::chrono::hours(1)};
    TraceRecorder _trace;
    std::shared_ptr<AT188Reader> _reader;
    ScriptedSerialPort* _port = nullptr;
    Platform::SerialPortSettings _settings;
    bool _failOpen = false;
    RaisedEvents _events;
};

TEST_F(AT188ReaderTest, ConnectOpensThePortWithTheLineSettings) {
    Connect();
    ASSERT_NE(_port, nullptr);
    EXPECT_TRUE(_port->IsOpen());
    EXPECT_EQ(_settings.PortName, "/dev/scripted");
    EXPECT_EQ(_settings.BaudRate, 115200);
    EXPECT_EQ(_settings.DataBits, 8);
    EXPECT_EQ(_settings.ParityMode, Platform::Parity::None);
    EXPECT_EQ(_settings.StopBitCount, Platform::StopBits::One);
    EXPECT_TRUE(_settings.DtrEnable);
    EXPECT_TRUE(_settings.RtsEnable);
    // Read before any SetTimeout, so these are the defaults a new reader starts with.
    EXPECT_EQ(_reader->Timeout(), 3s);
    EXPECT_EQ(_reader->KeepAliveInterval(), 10s);
}

TEST_F(AT188ReaderTest, ConnectFailuresAreReportedThroughTheTask) {
    // The call stands outside the try block on purpose: an exception thrown by ConnectAsync
    // itself, instead of through the task, would fail the test.
    Platform::Task<> empty = _reader->ConnectAsync("");
    try {
        empty.Get();
        FAIL() << "expected a failure";
    } catch (const Platform::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "portName");
    }
    // The refused empty name must leave the reader connectable, or this Connect would throw. Only
    // the second connection below is one too many.
    Connect();
    try {
        _reader->ConnectAsync("/dev/scripted").Get();
        FAIL() << "expected a failure";
    } catch (const Platform::InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "Le lecteur AT188 est déjà connecté.");
    }
}

TEST_F(AT188ReaderTest, FailedOpenLeavesTheDriverUnusableUntilDisposed) {
    _failOpen = true;
    EXPECT_THROW(_reader->ConnectAsync("/dev/missing").Get(), std::system_error);
    // The second attempt reports InvalidOperationError rather than the system_error of the port: a
    // reader whose open failed is not opened again, and disposal is all that is left for it.
    EXPECT_THROW(_reader->ConnectAsync("/dev/missing").Get(), Platform::InvalidOperationError);
    _reader->Dispose();
    _reader->Dispose();
}

TEST_F(AT188ReaderTest, EveryOperationBeforeConnectFailsAsNotConnected) {
    // The memory calls pass odd offsets on purpose where they can be told apart: offset 3 would be
    // refused as an argument on a connected reader, so getting the "not connected" message proves
    // that the connection is checked first.
    std::vector<std::function<void()>> operations{
        [&] { _reader->GetFirmwareVersionAsync().Get(); },
        [&] { _reader->GetSerialNumberAsync().Get(); },
        [&] { _reader->GetRemainingBatteryAsync().Get(); },
        [&] { _reader->GetIsScanButtonEnabledAsync().Get(); },
        [&] { _reader->SetIsScanButtonEnabledAsync(true).Get(); },
        [&] { _reader->GetIsContinuousModeAsync().Get(); },
        [&] { _reader->SetIsContinuousModeAsync(false).Get(); },
        [&] { _reader->StartInventoryAsync().Get(); },
        [&] { _reader->StartReadMemoryAsync(BankType::EPC, 3, 3).Get(); },
        [&] { _reader->StartWriteMemoryAsync(BankType::EPC, 3, {}).Get(); },
        [&] { _reader->StopAsync().Get(); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i << " did not fail";
        } catch (const Platform::InvalidOperationError& e) {
            EXPECT_STREQ(e.what(), "Le lecteur AT188 n'est pas connecté.") << i;
        }
    }
    // A request is traced when it is sent, so an empty list shows that the operations stopped
    // before that step.
    EXPECT_TRUE(_trace.MessagesStartingWith("REQUEST").empty());
}

struct QueryCase {
    std::string Name;
    std::string Request;
    std::string Answer;
    std::function<std::string(AT188Reader&)> Run;
    std::string Expected;
};

TEST_F(AT188ReaderTest, QueriesSendTheirRequestAndDecodeTheAnswer) {
    // These three wait for the task and turn its result into text, so that string, int and bool
    // queries fit in one table.
    auto text = [](Platform::Task<std::string> t) { return t.Get(); };
    auto number = [](Platform::Task<int> t) { return std::to_string(t.Get()); };
    auto flag = [](Platform::Task<bool> t) { return std::string(t.Get() ? "true" : "false"); };
    // An answer is "~", two letters, four characters of error code, then the data: "~Re00003"
    // splits into Re, 0000 and 3, and the battery level is 3 * 25 = 75. "~ReFFFF4" still gives
    // 100, so this query does not look at the error code. For the continuous mode 2 is true but -1
    // is false, so the flag is not a plain test for nonzero.
    const std::vector<QueryCase> cases{
        {"firmware keeps blanks", "~rv\r\n", "~Rv00002.07b \r\n",
         [&](AT188Reader& r) { return text(r.GetFirmwareVersionAsync()); }, "2.07b "},
        {"firmware empty", "~rv\r\n", "~Rv0000\r\n",
         [&](AT188Reader& r) { return text(r.GetFirmwareVersionAsync()); }, ""},
        {"serial number", "~rS\r\n", "~RS0000188A-004411\r\n",
         [&](AT188Reader& r) { return text(r.GetSerialNumberAsync()); }, "188A-004411"},
        {"battery 3", "~re\r\n", "~Re00003\r\n",
         [&](AT188Reader& r) { return number(r.GetRemainingBatteryAsync()); }, "75"},
        {"battery 0", "~re\r\n", "~Re00000\r\n",
         [&](AT188Reader& r) { return number(r.GetRemainingBatteryAsync()); }, "0"},
        {"battery 5 unchecked", "~re\r\n", "~Re00005\r\n",
         [&](AT188Reader& r) { return number(r.GetRemainingBatteryAsync()); }, "125"},
        {"battery error field ignored", "~re\r\n", "~ReFFFF4\r\n",
         [&](AT188Reader& r) { return number(r.GetRemainingBatteryAsync()); }, "100"},
        {"scan button 1", "~rk\r\n", "~Rk00001\r\n",
         [&](AT188Reader& r) { return flag(r.GetIsScanButtonEnabledAsync()); }, "true"},
        {"scan button 0", "~rk\r\n", "~Rk00000\r\n",
         [&](AT188Reader& r) { return flag(r.GetIsScanButtonEnabledAsync()); }, "false"},
        {"continuous 2", "~rc\r\n", "~Rc00002\r\n",
         [&](AT188Reader& r) { return flag(r.GetIsContinuousModeAsync()); }, "true"},
        {"continuous -1", "~rc\r\n", "~Rc0000-1\r\n",
         [&](AT188Reader& r) { return flag(r.GetIsContinuousModeAsync()); }, "false"},
    };
    Connect();
    for (const auto& c : cases) {
        // A fresh table per case is needed because several cases send the same request and expect
        // different answers.
        AnswerWith({{c.Request, c.Answer}});
        EXPECT_EQ(c.Run(*_reader), c.Expected) << c.Name;
        EXPECT_EQ(_port->Written().back(), c.Request) << c.Name;
    }
}

TEST_F(AT188ReaderTest, NumberQueriesFailOnPayloadsThatAreNotNumbers) {
    Connect();
    // Covers an empty payload, text, a fraction and a number too large for an int. The last one
    // must fail in the same way as text and not wrap to some other value.
    for (const std::string payload : {"", "x", "1.5", "99999999999"}) {
        AnswerWith(
            {{"~re\r\n", "~Re0000" + payload + "\r\n"}, {"~rk\r\n", "~Rk0000" + payload + "\r\n"}});
        EXPECT_THROW(_reader->GetRemainingBatteryAsync().Get(), Platform::FormatError) << payload;
        EXPECT_THROW(_reader->GetIsScanButtonEnabledAsync().Get(), Platform::FormatError)
            << payload;
    }
}

TEST_F(AT188ReaderTest, OptionChangesSendOneOrZeroAndFailOnErrorCodes) {
    Connect();
    // In contrast to the queries, the setters do read the error code: 0000 completes the task,
    // anything else here becomes an exception that quotes the four characters as received.
    AnswerWith({{"~wk1\r\n", "~Wk0000\r\n"}, {"~wc0\r\n", "~Wc0000\r\n"}});
    _reader->SetIsScanButtonEnabledAsync(true).Get();
    _reader->SetIsContinuousModeAsync(false).Get();
    EXPECT_THAT(_port->Written(), ElementsAre("~wk1\r\n", "~wc0\r\n"));

    AnswerWith({{"~wk0\r\n", "~WkFFFE\r\n"}, {"~wc1\r\n", "~WcFFFC\r\n"}});
    try {
        _reader->SetIsScanButtonEnabledAsync(false).Get();
        FAIL();
    } catch (const Platform::InvalidOperationError& e) {
        EXPECT_STREQ(e.what(),
                     "La commande de définition du bouton de scan activé a échoué avec le code "
                     "FFFE.");
    }
    try {
        _reader->SetIsContinuousModeAsync(true).Get();
        FAIL();
    } catch (const Platform::InvalidOperationError& e) {
        EXPECT_STREQ(e.what(),
                     "La commande de définition du mode continu a échoué avec le code FFFC.");
    }
}

struct PayloadCase {
    std::string Name;
    std::function<Platform::Task<>(AT188Reader&)> Run;
    std::string Expected;
};

TEST_F(AT188ReaderTest, StartRequestsCarryTheirExactPayloadAndNeedNoAnswer) {
    // Offsets and lengths go in as bytes and go out as 16-bit words in hexadecimal. Reading 32 and
    // 40 gives 16 and 20 words, written 10 and 14. An offset of -2 becomes -1, sent as ffffffff.
    // Written data is grouped by two bytes; an odd count is rounded up and padded, so 12 34 56 is
    // sent as two words, 1234 and 5600. With no data the count is 0 and no comma follows it.
    const std::vector<PayloadCase> cases{
        {"inventory", [](AT188Reader& r) { return r.StartInventoryAsync(); }, "~af\r\n"},
        {"stop", [](AT188Reader& r) { return r.StopAsync(); }, "~as\r\n"},
        {"read EPC 4 12",
         [](AT188Reader& r) { return r.StartReadMemoryAsync(BankType::EPC, 4, 12); },
         "~ar1,2,6\r\n"},
        {"read User 64 32",
         [](AT188Reader& r) { return r.StartReadMemoryAsync(BankType::User, 64, 32); },
         "~ar3,20,10\r\n"},
        {"read TID 0 8", [](AT188Reader& r) { return r.StartReadMemoryAsync(BankType::TID, 0, 8); },
         "~ar2,0,4\r\n"},
        {"read hex words",
         [](AT188Reader& r) { return r.StartReadMemoryAsync(BankType::Reserved, 32, 40); },
         "~ar0,10,14\r\n"},
        {"read negative offset",
         [](AT188Reader& r) { return r.StartReadMemoryAsync(BankType::User, -2, 2); },
         "~ar3,ffffffff,1\r\n"},
        {"write two words",
         [](AT188Reader& r) {
             return r.StartWriteMemoryAsync(BankType::User, 0, {0x12, 0x34, 0xAB, 0xCD});
         },
         "~aw3,0,2,1234,ABCD\r\n"},
        {"write EPC twelve bytes",
         [](AT188Reader& r) {
             return r.StartWriteMemoryAsync(BankType::EPC, 4,
                                            {0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
         },
         "~aw1,2,6,3000,0000,0000,0000,0000,0001\r\n"},
        {"write odd byte count",
         [](AT188Reader& r) {
             return r.StartWriteMemoryAsync(BankType::User, 2, {0x12, 0x34, 0x56});
         },
         "~aw3,1,2,1234,5600\r\n"},
        {"write nothing",
         [](AT188Reader& r) { return r.StartWriteMemoryAsync(BankType::User, 2, {}); },
         "~aw3,1,0\r\n"},
    };
    // No responder is installed, so a start or stop call that waited for an answer would end in a
    // time-out and throw from Get().
    Connect();
    for (const auto& c : cases) {
        c.Run(*_reader).Get();  // completes without any answer
        EXPECT_EQ(_port->Written().back(), c.Expected) << c.Name;
    }
    // back() refers to the "write nothing" case, which must therefore stay the last write in the
    // table. The trace shows the data alone, without the command letters and the line end.
    EXPECT_EQ(_trace.MessagesStartingWith("REQUEST  ==> [StartWriteMemoryRequest]").back(),
              "REQUEST  ==> [StartWriteMemoryRequest] (Data=3,1,0)");
}

TEST_F(AT188ReaderTest, OddOffsetsAndLengthsAreRefusedBeforeAnythingIsSent) {
    Connect();
    struct Case {
        std::function<Platform::Task<>()> Run;
        std::string Param;
        std::string Message;
    };
    // When both values are odd, as in (3, 5), the offset is the one reported. The offset -1 guards
    // the parity test: in C++ -1 % 2 is -1, so a comparison with 1 would let it through.
    const std::vector<Case> cases{
        {[&] { return _reader->StartReadMemoryAsync(BankType::EPC, 3, 4); }, "offset",
         "Offset doit être un nombre pair."},
        {[&] { return _reader->StartReadMemoryAsync(BankType::EPC, 3, 5); }, "offset",
         "Offset doit être un nombre pair."},
        {[&] { return _reader->StartReadMemoryAsync(BankType::EPC, 2, 5); }, "length",
         "Length doit être un nombre pair."},
        {[&] { return _reader->StartReadMemoryAsync(BankType::EPC, -1, 2); }, "offset",
         "Offset doit être un nombre pair."},
        {[&] {
             return _reader->StartWriteMemoryAsync(BankType::EPC, 1, {1, 2});
         },
         "offset", "Offset doit être un nombre pair."},
    };
    for (const auto& c : cases) {
        try {
            c.Run().Get();
            ADD_FAILURE() << c.Param;
        } catch (const Platform::ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), c.Param);
            EXPECT_STREQ(e.what(), c.Message.c_str());
        }
    }
    // Checked once after the loop: not one of the refused calls may have written a byte.
    EXPECT_TRUE(_port->Written().empty());
}

TEST_F(AT188ReaderTest, RequestWithoutAnswerTimesOut) {
    Connect();
    _reader->SetTimeout(50ms);
    EXPECT_THROW(_reader->GetFirmwareVersionAsync().Get(), Platform::TimeoutError);
}

TEST_F(AT188ReaderTest, LateAnswerIsDiscardedBeforeTheNextRequestOfItsKind) {
    Connect();
    _reader->SetTimeout(50ms);
    EXPECT_THROW(_reader->GetFirmwareVersionAsync().Get(), Platform::TimeoutError);
    // Nobody is waiting any more, so this answer stays filed. Without the discard the next
    // firmware request would take it and return "old".
    _port->Deliver("~Rv0000old\r\n");  // the first request's answer, too late
    AnswerWith({{"~rv\r\n", "~Rv0000new\r\n"}});
    _reader->SetTimeout(3s);
    EXPECT_EQ(_reader->GetFirmwareVersionAsync().Get(), "new");
    auto warnings = _trace.Messages(TraceEventType::Warning);
    // Exactly one warning: the stale answer is reported when it is discarded, and the answer that
    // was really asked for is not.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("[FirmwareVersionResponse]"));
}

// Two requests of one kind in flight: the first one's answer is filed before
// its write has returned, and the second request goes out meanwhile. Neither
// answer is taken for a late one: each request gets its own, in order.
TEST_F(AT188ReaderTest, ConcurrentRequestsOfOneKindEachGetTheirOwnAnswer) {
    Connect();
    _reader->SetTimeout(1s);
    std::promise<void> firstAnswered;
    std::promise<void> secondWritten;
    auto secondWasWritten = secondWritten.get_future().share();
    std::atomic<int> writes{0};
    _port->SetResponder([&](ScriptedSerialPort& port, const std::string& written) {
        ASSERT_EQ(written, "~rv\r\n");
        // fetch_add returns 0 to whichever write comes first, so the roles follow the order of the
        // writes and not the threads making them.
        if (writes.fetch_add(1) == 0) {
            port.Deliver("~Rv0000first\r\n");
            firstAnswered.set_value();
            // The first write returns only once the second request is out.
            EXPECT_EQ(secondWasWritten.wait_for(10s), std::future_status::ready);
        } else {
            // Signalled before the second answer is delivered: the first write is released by this
            // and must not depend on what happens to that answer.
            secondWritten.set_value();
            port.Deliver("~Rv0000second\r\n");
        }
    });
    // The first call has to run on another thread because it stays blocked inside its write until
    // the second request is out, and that one is sent from the test's thread.
    auto first =
        std::async(std::launch::async, [&] { return _reader->GetFirmwareVersionAsync().Get(); });
    // Makes sure the first answer is already filed when the second request starts. That is the
    // moment at which a reader clearing out old answers could throw away one that still has an
    // owner.
    ASSERT_EQ(firstAnswered.get_future().wait_for(10s), std::future_status::ready);
    auto second = _reader->GetFirmwareVersionAsync();
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.Get(), "second");
    EXPECT_THAT(_trace.Messages(TraceEventType::Warning), ::testing::IsEmpty());
}

TEST_F(AT188ReaderTest, DisposeEndsAWaitingRequestAtOnceAsCancelled) {
    Connect();
    // With an hour to go, a quick end of the wait can only come from Dispose.
    _reader->SetTimeout(1h);
    Platform::Task<std::string> waiting = _reader->GetFirmwareVersionAsync();
    // The request must be on the line before Dispose runs; otherwise the call could fail as not
    // connected and the test would miss the wait it is about.
    ASSERT_TRUE(_port->WaitForWrites(1));
    _reader->Dispose();
    EXPECT_THROW(waiting.Get(), Platform::OperationCanceledError);
    EXPECT_THROW(_reader->GetFirmwareVersionAsync().Get(), Platform::InvalidOperationError);
}

TEST_F(AT188ReaderTest, PumpRaisesEventsInArrivalOrderOnOneThread) {
    Connect();
    // Tag reports carry the code straight after the letters, while memory reports have four
    // characters first: "~eA00040,0,CAFE" is 0004 and then the fields 0, 0 and CAFE. The third
    // field is the tag code and the fourth, if there is one, the memory.
    const std::vector<std::pair<std::string, std::string>> reports{
        {"~Af0000\r\n", "StartedInventory"},
        {"~eTAAAA\r\n", "TagRead AAAA"},
        {"~eTBBBB\r\n", "TagRead BBBB"},
        {"~As0000\r\n", "Stopped"},
        {"~Ar0000\r\n", "StartedReadMemory"},
        {"~eA00000,0,CAFE,4142\r\n", "MemoryRead CAFE 4142"},
        {"~As0000\r\n", "Stopped"},
        {"~Aw0000\r\n", "StartedWriteMemory"},
        {"~eA00040,0,CAFE\r\n", "MemoryRead CAFE "},
        {"~As0000\r\n", "Stopped"},
    };
    std::vector<std::string> expected;
    for (const auto& [bytes, name] : reports) {
        _port->Deliver(bytes);
        expected.push_back(name);
        // Waits for each report before delivering the next. Reports that pile up are not raised in
        // arrival order, so sending them all at once would make the expected list wrong.
        ASSERT_TRUE(_events.WaitFor(expected.size())) << name;
    }
    EXPECT_EQ(_events.Snapshot(), expected);
    // Threads is read directly, without a copying helper, so the lock has to be held for the loop.
    std::lock_guard guard(_events.Lock);
    for (auto id : _events.Threads) {
        EXPECT_EQ(id, _events.Threads.front());
    }
    EXPECT_NE(_events.Threads.front(), std::this_thread::get_id());
}

// A start report carries the reader's error code: a refused start (0005 here)
// is told apart from an accepted one. Each code's data is one shared instance.
TEST_F(AT188ReaderTest, StartReportsCarryTheirErrorCode) {
    std::mutex lock;
    std::condition_variable recorded;
    std::vector<std::pair<std::string, int>> starts;
    std::vector<const Platform::EventArgs*> instances;
    auto record = [&](const char* name) {
        // `name` is captured by value since it is a parameter of the outer lambda, gone once that
        // returns; the rest are locals of the test and are shared by reference. An event with
        // other data is recorded as -1, which matches none of the expected codes.
        return [&, name](IReader&, const Platform::EventArgs& e) {
            const auto* started = dynamic_cast<const ActionStartedEventArgs*>(&e);
            std::lock_guard guard(lock);
            // The code is read as an unsigned hexadecimal number: FFFB arrives as 65531, not as
            // -5.
            starts.emplace_back(name, started != nullptr ? started->ErrorCode() : -1);
            instances.push_back(&e);
            recorded.notify_all();
        };
    };
    _reader->StartedInventory().Subscribe(record("inventory"));
    _reader->StartedReadMemory().Subscribe(record("read"));
    _reader->StartedWriteMemory().Subscribe(record("write"));
    Connect();
    // One at a time: reports waiting together are raised in table order.
    const char* reports[] = {"~Af0005\r\n", "~Af0000\r\n", "~Ar0000\r\n", "~AwFFFB\r\n",
                             "~Af0005\r\n"};
    std::unique_lock guard(lock);
    for (std::size_t i = 0; i < std::size(reports); ++i) {
        // The subscriber takes the same lock on the reader's thread, so it is let go during the
        // delivery and taken again for the wait, which needs it held.
        guard.unlock();
        _port->Deliver(reports[i]);
        guard.lock();
        ASSERT_TRUE(recorded.wait_for(guard, 20s, [&] { return starts.size() == i + 1; }));
    }
    EXPECT_EQ(starts, (std::vector<std::pair<std::string, int>>{{"inventory", 0x0005},
                                                                {"inventory", 0},
                                                                {"read", 0},
                                                                {"write", 0xFFFB},
                                                                {"inventory", 0x0005}}));
    // Entries 0 and 4 both carry code 5, and entries 1 and 2 both carry 0 though one is an
    // inventory and the other a read. Equal addresses show that the instance depends on the code
    // and not on the kind of start.
    EXPECT_EQ(instances[0], instances[4]);
    EXPECT_EQ(instances[1], instances[2]);
}

TEST_F(AT188ReaderTest, ReportsWaitingTogetherAreRaisedInTableOrder) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    _reader->StartedInventory().Subscribe([&](IReader&, const Platform::EventArgs&) {
        // A promise can be set only once, so this test must deliver a single start report.
        blocked.set_value();
        released.wait();  // a slow subscriber: later reports pile up meanwhile
    });
    Connect();
    _port->Deliver("~Af0000\r\n");
    // From here on the raising thread is held inside the subscriber, so both reports below are
    // certain to be waiting together. The stop is delivered first, yet the tag read is expected
    // first.
    blocked.get_future().wait();
    _port->Deliver("~As0000\r\n");
    _port->Deliver("~eTLATE\r\n");
    release.set_value();
    ASSERT_TRUE(_events.WaitFor(3));
    EXPECT_THAT(_events.Snapshot(), ElementsAre("StartedInventory", "TagRead LATE", "Stopped"));
}

TEST_F(AT188ReaderTest, AnswersAreNeverRaisedAsEvents) {
    Connect();
    // The answer comes ahead of the event in the same delivery. The event serves as the marker to
    // wait for, after which the list must hold nothing else.
    _port->Deliver("~Re00003\r\n~Af0000\r\n");
    ASSERT_TRUE(_events.WaitFor(1));
    EXPECT_THAT(_events.Snapshot(), ElementsAre("StartedInventory"));
}

TEST_F(AT188ReaderTest, RejectedEventAndFailingSubscriberAreTracedAndThePumpGoesOn) {
    _reader->Stopped().Subscribe([](IReader&, const Platform::EventArgs&) {
        throw std::runtime_error("subscriber failed");
    });
    Connect();
    // The counts waited for add up over the test, as the trace is not cleared. Waiting after each
    // report also keeps the three warnings in a known order.
    _port->Deliver("~eA0000\r\n");  // memory event with an empty payload
    ASSERT_TRUE(_trace.WaitForCount("Événement", 1));
    // After the four characters the payload is "0,0", two fields, so reaching for the third one,
    // the tag code, is out of range.
    _port->Deliver("~eA00000,0\r\n");  // too few fields
    ASSERT_TRUE(_trace.WaitForCount("Événement", 2));
    _port->Deliver("~As0000\r\n");  // a subscriber throws
    ASSERT_TRUE(_trace.WaitForCount("Événement", 3));
    _port->Deliver("~eTCODE\r\n");
    ASSERT_TRUE(_events.WaitFor(2));
    EXPECT_THAT(_events.Snapshot(), ElementsAre("Stopped", "TagRead CODE"));
    auto warnings = _trace.Messages(TraceEventType::Warning);
    // The clock does not move in this test and still all three warnings are expected: failures
    // while raising events are not held back as repeated receive warnings are.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_THAT(warnings[0], HasSubstr("[MemoryReadEvent]"));
    EXPECT_THAT(warnings[0],
                HasSubstr("Impossible de charger les données mémoire à partir d'une chaine vide."));
    EXPECT_THAT(warnings[1], HasSubstr("IndexOutOfRangeError"));
    EXPECT_THAT(warnings[2], HasSubstr("subscriber failed"));
}

// Neither a subscriber throwing something that is not a std::exception nor a
// trace listener failing while the warning is written stops the pump.
TEST_F(AT188ReaderTest, ThePumpSurvivesNonStandardFailuresAndAFailingTraceListener) {
    class ThrowingListener : public Platform::TraceListener {
      public:
        void TraceEvent(const Platform::TraceEventCache&, const std::string&,
                        Platform::TraceEventType, int, const std::string& message) override {
            // rfind with position 0 is a starts-with test. Limiting the failure to the warning
            // about the stop event leaves the other traces untouched, so the first warning can
            // still be checked.
            if (message.rfind("Événement", 0) == 0 &&
                message.find("[StoppedEvent]") != message.npos) {
                throw std::runtime_error("listener failed");
            }
        }
        void Write(const std::string&) override {}
        void WriteLine(const std::string&) override {}
    };
    // An int is not caught by a handler for std::exception, and an exception leaving a thread's
    // function ends the whole process, so the pump needs a handler for anything thrown.
    _reader->StartedInventory().Subscribe([](IReader&, const Platform::EventArgs&) { throw 42; });
    _reader->Stopped().Subscribe([](IReader&, const Platform::EventArgs&) {
        throw std::runtime_error("subscriber failed");
    });
    TraceSources::Default().AddListener(std::make_shared<ThrowingListener>());
    Connect();
    _port->Deliver("~Af0000\r\n");  // its subscriber throws 42
    ASSERT_TRUE(_trace.WaitForCount("Événement", 1));
    _port->Deliver("~As0000\r\n");  // its subscriber throws, then so does a listener
    // Waits on the events and not on the trace, because the warning for this report may be cut
    // short by the failing listener.
    ASSERT_TRUE(_events.WaitFor(2));
    _port->Deliver("~eTCODE\r\n");
    ASSERT_TRUE(_events.WaitFor(3));
    EXPECT_THAT(_events.Snapshot(), ElementsAre("StartedInventory", "Stopped", "TagRead CODE"));
    auto warnings = _trace.Messages(TraceEventType::Warning);
    // At least one, not exactly two: whether the second warning reaches the recorder depends on
    // which listener is called first.
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("[StartedInventoryEvent]"));
}

// The level is the reply times 25; a reply whose level does not fit an int is
// a malformed answer, not an overflow.
TEST_F(AT188ReaderTest, BatteryLevelsThatDoNotFitFailAsFormatErrors) {
    struct Case {
        std::string Payload;
        std::optional<int> Level;  // none: FormatError
    };
    // 85899345 * 25 = 2147483625 still fits below the int maximum of 2147483647, while 85899346 *
    // 25 = 2147483650 does not. The payloads themselves all fit an int, so it is the product that
    // has to be checked. Leading zeros do not change the value.
    const std::vector<Case> cases{
        {"85899345", 2147483625},     {"-85899345", -2147483625},   {"1000000000", std::nullopt},
        {"0085899346", std::nullopt}, {"-085899347", std::nullopt},
    };
    Connect();
    for (const Case& c : cases) {
        AnswerWith({{"~re\r\n", "~Re0000" + c.Payload + "\r\n"}});
        if (c.Level) {
            EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), *c.Level) << c.Payload;
        } else {
            EXPECT_THROW(_reader->GetRemainingBatteryAsync().Get(), Platform::FormatError)
                << c.Payload;
        }
    }
}

// A request awaited by a coroutine without scheduler, then a disposal: the
// code after the wait calls the driver again, and nothing hangs.
Platform::Task<std::string> AwaitThenAskAgain(std::shared_ptr<AT188Reader> reader) {
    try {
        auto firmware = reader->GetFirmwareVersionAsync();
        co_await std::move(firmware);
    } catch (const Platform::OperationCanceledError&) {
    }
    try {
        // If the wait above is resumed on the thread that cancels it, this call enters the reader
        // again from inside Dispose. A lock held by Dispose while it completes requests would then
        // block here.
        auto serial = reader->GetSerialNumberAsync();
        co_await std::move(serial);
    } catch (const Platform::InvalidOperationError& error) {
        co_return error.what();
    }
    co_return "";
}

TEST_F(AT188ReaderTest, DisposeWhileACoroutineWithoutSchedulerAwaitsARequestDoesNotHang) {
    Connect();
    _reader->SetTimeout(1h);
    Platform::Task<std::string> task;
    // Starts the coroutine on a plain thread of its own. It runs to its first suspension and hands
    // back the task; the join makes the assignment to `task` visible here.
    std::thread([&] { task = AwaitThenAskAgain(_reader); }).join();
    ASSERT_TRUE(_port->WaitForWrites(1));
    auto disposing = std::async(std::launch::async, [this] { _reader->Dispose(); });
    // Aborts rather than failing the test, because the destructor of a future from std::async
    // waits for its thread: with a hung Dispose the test could not even return.
    if (disposing.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "Dispose hangs\n");
        std::abort();
    }
    EXPECT_EQ(task.Get(), "Le lecteur AT188 n'est pas connecté.");
}

// FiledAfter needs one entry per chunk, since the same index reads both. The numbers are running
// totals within a case: 500 answers and half a packet give 500, and the rest of that packet makes
// 501.
struct ChunkCase {
    std::string Name;
    std::vector<std::string> Chunks;
    // RESPONSE lines traced after each chunk.
    std::vector<std::size_t> FiledAfter;
};

// `count` battery answers back to back (10 bytes each).
std::string BatteryAnswers(std::size_t count) {
    std::string answers;
    for (std::size_t i = 0; i < count; ++i) {
        answers += "~Re00003\r\n";
    }
    return answers;
}

TEST_F(AT188ReaderTest, ReceivePathCutsPacketsWhateverTheChunking) {
    const std::vector<ChunkCase> cases{
        // More than one read of the receive path takes, a packet across the reads'
        // boundary and the start of one more kept for the next delivery.
        {"delivery of several reads ending inside a packet",
         {BatteryAnswers(500) + "~Re00", "003\r\n"},
         {500, 501}},
        {"packet start kept across deliveries of several reads",
         {BatteryAnswers(450) + "~Re0", "0003\r\n" + BatteryAnswers(450)},
         {450, 901}},
        {"packet in two pieces", {"~Re00", "003\r\n"}, {0, 1}},
        {"two packets in one read", {"~Re00003\r\n~Rk00001\r\n"}, {2}},
        {"read ending inside a second packet", {"~Re00003\r\n~Rk0", "0001\r\n"}, {1, 2}},
        {"CR ends one read, LF starts the next", {"~Re00003\r", "\n"}, {0, 1}},
        {"one byte at a time",
         {"~", "R", "e", "0", "0", "0", "0", "3", "\r", "\n"},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    Connect();
    for (const auto& c : cases) {
        // Restarts the totals for each case. Bytes are not reset, so each case has to end on a
        // complete packet or its remainder would join the first chunk of the next.
        _trace.Clear();
        for (std::size_t i = 0; i < c.Chunks.size(); ++i) {
            // The answers are counted right after the call with no wait, which relies on Deliver
            // having the bytes processed before it returns.
            _port->Deliver(c.Chunks[i]);
            EXPECT_EQ(Responses().size(), c.FiledAfter[i]) << c.Name << " chunk " << i;
        }
    }
}

TEST_F(AT188ReaderTest, GarbageBeforeAPacketDropsThatBlockOnlyWithAWarning) {
    Connect();
    // The s suffix keeps the leading zero byte; converted from a plain literal, the string would
    // end there and be empty. A packet reaches up to the next CR LF, so the two stray bytes and
    // the good packet after them form one block and are lost together. The warning names 126, the
    // code of "~".
    _port->Deliver("\x00\x41~Re00003\r\n"s);
    EXPECT_TRUE(Responses().empty());
    auto warnings = _trace.Messages(TraceEventType::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("L'octet attendu à la position 0 était 126. Trouvé : 0."));
    _port->Deliver("~Re00003\r\n~Rk0000");
    EXPECT_EQ(Responses().size(), 1u);
}

TEST_F(AT188ReaderTest, GoodPacketsBeforeAFaultInTheBlockAreFiled) {
    Connect();
    // The zero byte spoils only the second block: the answer 3 before it is already complete and
    // is filed, while the answer 4 goes with its block.
    _port->Deliver("~Re00003\r\n\x00~Re00004\r\n"s);
    EXPECT_THAT(Responses(),
                ElementsAre("RESPONSE <== [RemainingBatteryResponse] (Error=0000, Data=3)"));
    EXPECT_EQ(_trace.Messages(TraceEventType::Warning).size(), 1u);
    // The filed answer belongs to no request: the next request discards it and gets its own.
    AnswerWith({{"~re\r\n", "~Re00004\r\n"}});
    // 100 comes from the new answer, 4 * 25. The answer filed earlier would have given 75.
    EXPECT_EQ(_reader->GetRemainingBatteryAsync().Get(), 100);
}

TEST_F(AT188ReaderTest, BytesThatNeverEndAPacketAreDroppedPastTheLimit) {
    Connect();
    std::string noise(70 * 1024, 'x');
    _port->Deliver(noise);
    auto warnings = _trace.Messages(TraceEventType::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("sans fin de paquet"));
    // Shows that the dropped bytes are really gone: had any of them stayed in the buffer, this
    // packet would be glued to them and rejected.
    _port->Deliver("~Re00003\r\n");
    EXPECT_EQ(Responses().size(), 1u);
}

// Line noise as a reader on the wrong baud rate sends it: no packet start, no packet end.
std::string Noise(std::size_t size) {
    // The generator is local with a fixed seed, so each call starts the same sequence again: a
    // shorter noise is the beginning of a longer one, and a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string noise;
    while (noise.size() < size) {
        const auto b = static_cast<char>(byte(random));
        if (b != '~' && b != '\r' && b != '\n') {
            noise.push_back(b);
        }
    }
    return noise;
}

TEST_F(AT188ReaderTest, AFaultyPacketOrNoiseLosesNoGoodPacketAroundIt) {
    const std::string good = "~Re00003\r\n~Rk00001\r\n";
    // Each case must lose its bad part alone. In "~Re00ZZ4" the error code 00ZZ is not a
    // hexadecimal number. In the third case the noise touches the first good packet with no line
    // end between them; unlike two stray bytes, which cost the packet behind them, noise past the
    // limit is dropped on its own and the packet survives.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"bad packet between two good ones", {"~Re00003\r\n~Re00ZZ4\r\n~Rk00001\r\n"}},
        {"garbage line before good ones", {"\x00GARB\r\n"s + good}},
        {"100 KiB of noise, then good packets in the same read", {Noise(100 * 1024) + good}},
        {"100 KiB of noise in pieces, then good packets",
         {Noise(40 * 1024), Noise(60 * 1024), good}},
    };
    Connect();
    for (const auto& [name, chunks] : cases) {
        SCOPED_TRACE(name);
        _trace.Clear();
        _now.store(_now.load() + 1s);  // each case's warning is written
        for (const auto& chunk : chunks) {
            _port->Deliver(chunk);
        }
        EXPECT_THAT(
            Responses(),
            ElementsAre("RESPONSE <== [RemainingBatteryResponse] (Error=0000, Data=3)",
                        "RESPONSE <== [GetIsScanButtonEnabledResponse] (Error=0000, Data=1)"));
        // A single warning even where the noise comes in pieces, as the clock stands still within
        // a case.
        EXPECT_EQ(_trace.Messages(TraceEventType::Warning).size(), 1u);
    }
}

TEST_F(AT188ReaderTest, WarningsOfOneKindAreWrittenAtMostOnceASecondSayingHowManyWereHeldBack) {
    Connect();
    const std::string rejected = "~Re00ZZ3\r\n";
    const std::string noise(70 * 1024, 'x');
    // The first of the five is written and four are held back; of the three noise blocks below,
    // two are. The two kinds are counted apart, so the first noise warning is written although a
    // rejection warning has just used its turn.
    for (int i = 0; i < 5; ++i) {
        _port->Deliver(rejected);
    }
    for (int i = 0; i < 3; ++i) {
        _port->Deliver(noise);
    }
    auto warnings = _trace.Messages(TraceEventType::Warning);
    ASSERT_EQ(warnings.size(), 2u);  // the first of each kind
    EXPECT_THAT(warnings[0], HasSubstr("Paquet reçu rejeté"));
    EXPECT_THAT(warnings[0], Not(HasSubstr("supprimé")));
    EXPECT_THAT(warnings[1], HasSubstr("sans fin de paquet"));

    // Exactly one second is enough to write again. Separate load and store will do because the
    // test's thread is the only one that changes the clock. The next warning of each kind then
    // reports its own count, 4 and 2, and the texts below depend on those loop lengths.
    _now.store(_now.load() + 1s);
    _port->Deliver(rejected);
    _port->Deliver(noise);
    warnings = _trace.Messages(TraceEventType::Warning);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_THAT(warnings[2], HasSubstr("Paquet reçu rejeté"));
    EXPECT_THAT(warnings[2],
                HasSubstr("(4 avertissement(s) semblable(s) supprimé(s) depuis le précédent.)"));
    EXPECT_THAT(warnings[3], HasSubstr("sans fin de paquet"));
    EXPECT_THAT(warnings[3],
                HasSubstr("(2 avertissement(s) semblable(s) supprimé(s) depuis le précédent.)"));
}

TEST_F(AT188ReaderTest, LostLineIsTracedAndLaterRequestsFailAtOnce) {
    Connect();
    _port->HangUp();
    auto warnings = _trace.Messages(TraceEventType::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    // French throughout: the system's English text for the error is left out.
    EXPECT_EQ(warnings[0],
              "La liaison série avec le lecteur AT188 a été perdue. (erreur 5 : erreur "
              "d'entrée-sortie)");
    try {
        _reader->GetFirmwareVersionAsync().Get();
        FAIL();
    } catch (const Platform::InvalidOperationError& e) {
        // The exception carries the sentence without the error number that the trace adds.
        EXPECT_STREQ(e.what(), "La liaison série avec le lecteur AT188 a été perdue.");
    }
}

TEST_F(AT188ReaderTest, HangUpEndsARequestWaitingForItsAnswerAsLineLost) {
    Connect();
    Platform::Task<std::string> waiting = _reader->GetFirmwareVersionAsync();
    // The hang-up must meet a request that is already waiting; a request made after it would take
    // the path of the preceding test instead.
    ASSERT_TRUE(_port->WaitForWrites(1));
    _port->HangUp();
    // Not the time-out: the wait ends with the hang-up.
    try {
        waiting.Get();
        FAIL() << "the request succeeded";
    } catch (const Platform::InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "La liaison série avec le lecteur AT188 a été perdue.");
    }
}

TEST_F(AT188ReaderTest, EveryTraceCarriesIdentifierZeroAndTheSourceName) {
    Connect();
    AnswerWith({{"~re\r\n", "~Re00003\r\n"}});
    _reader->GetRemainingBatteryAsync().Get();
    auto events = _trace.Events();
    // Two entries in all, so connecting leaves no trace and an answered request leaves one line in
    // each direction.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Message, "REQUEST  ==> [RemainingBatteryRequest] (Data=)");
    EXPECT_EQ(events[1].Message, "RESPONSE <== [RemainingBatteryResponse] (Error=0000, Data=3)");
    for (const auto& e : events) {
        EXPECT_EQ(e.Id, 0);
        EXPECT_EQ(e.Source, "Tagprobe.Devices");
        EXPECT_EQ(e.Type, TraceEventType::Verbose);
    }
}

TEST_F(AT188ReaderTest, DisposeIsIdempotentAndNeverConnectedDisposesCleanly) {
    _reader->Dispose();
    _reader->Dispose();
    // Connecting a disposed reader is reported as such, while a request on one fails as not
    // connected.
    EXPECT_THROW(_reader->ConnectAsync("/dev/scripted").Get(), Platform::ObjectDisposedError);
}

// The recorded session, whatever its cutting into reads, gives the same packets.
class ReplayTest : public AT188ReaderTest {
  protected:
    // Binary mode keeps the CR LF pairs on platforms that translate line ends. A missing file
    // gives an empty string and no error, so a caller has to check for it.
    static std::string ReadFile(const std::string& name) {
        std::ifstream in(std::string(TAGPROBE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<std::string> ExpectedLines() {
        std::vector<std::string> lines;
        std::string text = ReadFile("session.expected");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // For a last line without a newline `end` is npos; the length is then far too large
            // and substr cuts it to what is left. A newline at the very end of the file adds no
            // empty line, since the loop stops there.
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    // The replays share one connection, so the session has to end on a complete packet, or its
    // remainder would run into the next replay. Clearing the trace first leaves just this replay's
    // answers to compare.
    std::vector<std::string> Replay(const std::vector<std::string>& chunks) {
        _trace.Clear();
        for (const auto& chunk : chunks) {
            _port->Deliver(chunk);
        }
        return Responses();
    }
};

TEST_F(ReplayTest, SessionGivesTheSamePacketsHoweverItIsCut) {
    const std::string session = ReadFile("session.bin");
    ASSERT_FALSE(session.empty());
    const auto expected = ExpectedLines();
    Connect();
    EXPECT_EQ(Replay({session}), expected);
    // Tries each cut point that leaves both halves non-empty. ASSERT stops at the first bad one,
    // where EXPECT could repeat the failure for every position.
    for (std::size_t split = 1; split < session.size(); ++split) {
        ASSERT_EQ(Replay({session.substr(0, split), session.substr(split)}), expected)
            << "split at " << split;
    }
    // The fixed seed gives the same cuts on each run, so a reported round can be reproduced.
    std::mt19937 random(188);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < session.size();) {
            std::size_t size = std::uniform_int_distribution<std::size_t>(1, 40)(random);
            chunks.push_back(session.substr(at, size));
            // May step past the end after the last chunk, which substr has already shortened; the
            // loop condition then ends the round.
            at += size;
        }
        ASSERT_EQ(Replay(chunks), expected) << "round " << round;
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
