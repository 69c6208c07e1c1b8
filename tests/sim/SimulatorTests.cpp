/*
 * Runs the simulator inside the test process and talks to it as a client would, by opening its
 * port or link, sending requests and comparing the packets that come back. The fixture owns the
 * simulator, and Start builds it from options that a test may change first; clients are opened
 * after that, because the port name comes from the started simulator. Other tests use the control
 * calls to arm faults, hang up, stop and restart, then check both what the client sees and what
 * the simulator reports about itself.
 */
#include "sim/Simulator.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/SerialPort.h"
#include "tests/sim/LineClient.h"

namespace Varendal::Rfid::Sim {
namespace {

// The running test's name, usable in a file name (parameterised names hold '/').
std::string SafeTestName() {
    // current_test_info() is null when no test is running, so this may be called only from within
    // a test.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

using namespace std::chrono_literals;
using Testing::Deadline;
using Testing::LineClient;

// The whole answer to ~rv: result 0000, then 2.07b and a trailing space that belongs to the
// answer. It is 15 bytes with the line end.
const std::string Firmware = "~Rv00002.07b \r\n";

// The process id keeps parallel runs apart and the test name keeps tests apart. Two calls with the
// same name in one test give the same path.
std::string TemporaryPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + "-" + SafeTestName()))
        .string();
}

// symlink_status does not follow the link, so a link whose target is gone still counts. With the
// error code overload a missing path gives false instead of an exception.
bool IsLink(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

class SimulatorTest : public ::testing::Test {
  protected:
    // The change runs before the simulator is built, since the options are handed to its
    // constructor. A second call would destroy the earlier simulator; to restart the same one,
    // call _sim->Start() directly.
    void Start(std::function<void(SimulatorOptions&)> change = {}) {
        SimulatorOptions options;
        if (change) {
            change(options);
        }
        _sim.emplace(options);
        _sim->Start();
    }

    std::optional<Simulator> _sim;
};

TEST_F(SimulatorTest, AnswersOverTheLineAndRecordsEveryRequest) {
    Start();
    LineClient client(_sim->PortName());
    client.Send("~rv\r\n~rS\r\n");
    client.Send("~re\r\n");
    // Each answer repeats the identifier with its first letter in upper case, then a four-digit
    // result, then the data: ~Re00003 is result 0000 and battery level 3.
    EXPECT_EQ(client.ReadPackets(3),
              (std::vector<std::string>{Firmware, "~RS0000188A-004411\r\n", "~Re00003\r\n"}));

    ASSERT_TRUE(_sim->WaitForRequestCount(3, Deadline));
    auto requests = _sim->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Identifier, "rv");
    EXPECT_EQ(requests[1].Identifier, "rS");
    EXPECT_EQ(requests[2].Identifier, "re");
    EXPECT_EQ(requests[2].Raw, (Bytes{0x7E, 'r', 'e', 0x0D, 0x0A}));
    // No fourth request was sent, so the wait has to run out and report false; 1 ms keeps that
    // short.
    EXPECT_FALSE(_sim->WaitForRequestCount(4, 1ms));
    _sim->ClearRequests();
    EXPECT_TRUE(_sim->Requests().empty());
}

TEST_F(SimulatorTest, InventoryOverTheLine) {
    Start([](auto& o) { o.TagReadsPerSecond = 200; });
    LineClient client(_sim->PortName());
    client.Send("~af\r\n");
    auto packets = client.ReadPackets(5);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0], "~Af0000\r\n");
    auto codes = _sim->TagCodes();
    for (std::size_t i = 1; i < packets.size(); ++i) {
        // Packet 0 answers ~af, so event i carries code i - 1, and the codes start over once each
        // tag has been read.
        EXPECT_EQ(packets[i], "~eT" + codes[(i - 1) % codes.size()] + "\r\n");
    }
    EXPECT_EQ(_sim->CurrentActivity(), Activity::Inventory);
    client.Send("~as\r\n");
    // Events may already be on their way when ~as is sent, so their number is not fixed; only the
    // last packet is checked. The emptiness check must come first, as back() needs an element.
    auto rest = client.ReadUntil("~As0000\r\n");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "~As0000\r\n");
    EXPECT_EQ(_sim->CurrentActivity(), Activity::Idle);
}

TEST_F(SimulatorTest, MemoryWriteThenReadOverTheLine) {
    // With no operation time the event and the closing ~As follow the answer at once.
    Start([](auto& o) { o.MemoryOperationTime = 0ms; });
    LineClient client(_sim->PortName());
    const std::string code = _sim->TagCodes()[0];
    client.Send("~aw3,0,2,4142,4344\r\n");
    EXPECT_EQ(
        client.ReadPackets(3),
        (std::vector<std::string>{"~Aw0000\r\n", "~eA00000,0," + code + "\r\n", "~As0000\r\n"}));
    // Three words are read where two were written: 4142 and 4344 come back, followed by the
    // untouched third word 0000.
    client.Send("~ar3,0,3\r\n");
    EXPECT_EQ(client.ReadPackets(3),
              (std::vector<std::string>{"~Ar0000\r\n", "~eA00000,0," + code + ",414243440000\r\n",
                                        "~As0000\r\n"}));
    // Bank 3 on the line is Bank::User here, and each word is stored high byte first, so 4142
    // becomes 0x41, 0x42.
    Bytes user = _sim->TagMemory(0, Bank::User);
    EXPECT_EQ(Bytes(user.begin(), user.begin() + 4), (Bytes{0x41, 0x42, 0x43, 0x44}));
}

TEST_F(SimulatorTest, FaultsArmedAtRunTime) {
    Start();
    LineClient client(_sim->PortName());
    _sim->DelayNextAnswer(300ms, "rv");
    // A failed answer carries only the result code: ~ReFFFE has no battery level after it.
    _sim->FailNextAnswer(0xFFFE, "re");
    client.Send("~rv\r\n~re\r\n");
    // The late answer comes after the one that was not delayed.
    EXPECT_EQ(client.ReadPackets(2), (std::vector<std::string>{"~ReFFFE\r\n", Firmware}));

    // Without an identifier the fault takes the next request of whatever kind. It is used up by
    // ~rk, so ~rv is answered as usual.
    _sim->WithholdNextAnswer();
    client.Send("~rk\r\n~rv\r\n");
    EXPECT_EQ(client.ReadPackets(1), (std::vector<std::string>{Firmware}));

    _sim->SendGarbage({'j', 'u', 'n', 'k', '\r', '\n'});
    // The malformed event stops after its four digits, where a normal one goes on with further
    // fields and the tag code.
    _sim->SendMalformedEvent(MalformedEvent::EmptyMemoryEvent);
    EXPECT_EQ(client.ReadPackets(2), (std::vector<std::string>{"junk\r\n", "~eA0000\r\n"}));

    // Bad arguments are refused by the arming call itself: an identifier of three letters, a
    // result one past the four hex digits of 0xFFFF, and a battery level out of range.
    EXPECT_THROW(_sim->WithholdNextAnswer("rvx"), Platform::ArgumentOutOfRangeError);
    EXPECT_THROW(_sim->FailNextAnswer(0x10000), Platform::ArgumentOutOfRangeError);
    EXPECT_THROW(_sim->SetBatteryLevel(7), Platform::ArgumentOutOfRangeError);
}

// A line rate that no line has is refused before anything is built (an
// infinite one used to be converted to a buffer size first).
TEST(SimulatorLineRateTest, UnservableRatesAreRefused) {
    // NaN needs its own case because each ordered comparison with it is false, so a plain "rate <=
    // 0" test would let it through.
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(), 1e300}) {
        SimulatorOptions options;
        options.BytesPerSecond = rate;
        // The constructor accepts such a rate; the refusal comes from Start.
        Simulator sim(options);
        EXPECT_THROW(sim.Start(), Platform::ArgumentOutOfRangeError) << rate;
    }
}

TEST_F(SimulatorTest, FloodDeliversALargeInventory) {
    Start([](auto& o) {
        o.Flood = true;
        o.TagReadsPerSecond = 100000;
        o.Tags = GeneratedTags(50);
    });
    LineClient client(_sim->PortName());
    client.Send("~af\r\n");
    // One answer and 5000 events, which is 100 full rounds of the 50 tags.
    auto packets = client.ReadPackets(5001);
    ASSERT_EQ(packets.size(), 5001u);
    EXPECT_EQ(packets[0], "~Af0000\r\n");
    // (5000 - 1) % 50 is 49, the last tag of the last round. Unless the number of events lost on
    // the way were a multiple of 50, a different position in the round would show up here.
    EXPECT_EQ(packets[5000], "~eT" + _sim->TagCodes()[(5000 - 1) % 50] + "\r\n");
    EXPECT_EQ(_sim->DroppedBytes(), 0u);
}

// The ways the line can go away; each must reach the client as a hang-up.
enum class LineEnd { HangUpCall, HangUpFault, Stop };

// Deriving from SimulatorTest gives the parameterised test the same Start and _sim.
class SimulatorLineEndTest : public SimulatorTest, public ::testing::WithParamInterface<LineEnd> {};

TEST_P(SimulatorLineEndTest, ClientSeesAHangUpAndTheLinkGoes) {
    // The client connects through the link rather than the port name, which also shows that the
    // link leads to a working port.
    const std::string link = TemporaryPath("at188-line-end");
    Start([&](auto& o) { o.LinkPath = link; });
    ASSERT_TRUE(IsLink(link));
    LineClient client(link);
    client.Send("~rv\r\n");
    ASSERT_EQ(client.ReadPackets(1), (std::vector<std::string>{Firmware}));

    switch (GetParam()) {
        case LineEnd::HangUpCall:
            _sim->HangUp();
            break;
        case LineEnd::HangUpFault:
            // Adding the fault does nothing visible by itself; the ~re sent next sets it off.
            _sim->AddFault(MakeFault(FaultKind::HangUp, "re"));
            client.Send("~re\r\n");
            break;
        case LineEnd::Stop:
            _sim->Stop();
            break;
    }
    EXPECT_TRUE(client.WaitForHangUp());
    // The hang-up state is checked only where the line was hung up. The two checks after this
    // block hold for Stop as well.
    if (GetParam() != LineEnd::Stop) {
        EXPECT_TRUE(_sim->WaitForHangUp(Deadline));
        EXPECT_TRUE(_sim->IsHungUp());
    }
    EXPECT_FALSE(_sim->IsRunning());
    EXPECT_FALSE(IsLink(link));
}

INSTANTIATE_TEST_SUITE_P(Ends, SimulatorLineEndTest,
                         ::testing::Values(LineEnd::HangUpCall, LineEnd::HangUpFault,
                                           LineEnd::Stop),
                         [](const auto& info) {
                             // GoogleTest appends the returned text to the test name after a '/',
                             // so the names must be unique and hold only letters, digits and
                             // underscores.
                             switch (info.param) {
                                 case LineEnd::HangUpCall:
                                     return "HangUpCall";
                                 case LineEnd::HangUpFault:
                                     return "HangUpFault";
                                 case LineEnd::Stop:
                                     return "Stop";
                             }
                             return "Unknown";
                         });

TEST_F(SimulatorTest, StartsAgainAfterAHangUpWithTheSameReader) {
    Start();
    // A level other than the default 3, so that the answer after the restart shows whether the
    // reader's state was kept.
    _sim->SetBatteryLevel(1);
    std::string firstPort = _sim->PortName();
    LineClient first(firstPort);
    // The first client stays open through the restart, so that the dead line can be tried and told
    // apart from the new one.
    _sim->HangUp();
    ASSERT_TRUE(first.WaitForHangUp());
    ASSERT_TRUE(_sim->WaitForHangUp(Deadline));
    EXPECT_EQ(::write(first.Fd(), "~re\r\n", 5), -1) << "the old line still takes bytes";

    _sim->Start();
    EXPECT_TRUE(_sim->IsRunning());
    EXPECT_FALSE(_sim->IsHungUp());
    EXPECT_NE(_sim->PortName(), firstPort);
    LineClient second(_sim->PortName());
    second.Send("~re\r\n");
    // Result 0000 and level 1, the value set before the hang-up.
    EXPECT_EQ(second.ReadPackets(1), (std::vector<std::string>{"~Re00001\r\n"}));
    // Start is allowed after a hang-up but not while the simulator is running.
    EXPECT_THROW(_sim->Start(), Platform::InvalidOperationError);
}

TEST_F(SimulatorTest, TheLinkReplacesOnlyAnEarlierLink) {
    const std::string link = TemporaryPath("at188-link");
    // An earlier run's link, left behind: replaced.
    std::filesystem::create_symlink("/dev/pts/no-such-port", link);
    Start([&](auto& o) { o.LinkPath = link; });
    ASSERT_TRUE(IsLink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), _sim->PortName());
    _sim->Stop();
    // symlink_status looks at the link itself; following it would report a dangling link as
    // missing and hide one left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    _sim->Stop();  // idempotent
}

TEST_F(SimulatorTest, SomethingElseWhereTheLinkGoesIsRefusedAndLeftAlone) {
    // Make puts an object where the link should go, and StillThere tells whether that very object
    // survived. Both get the path, so each new case is one more table row.
    struct Case {
        const char* What;
        std::function<void(const std::string&)> Make;
        std::function<bool(const std::string&)> StillThere;
    };
    const Case cases[] = {
        {"a regular file", [](const std::string& p) { std::ofstream(p) << "in the way"; },
         [](const std::string& p) {
             std::ifstream in(p);
             std::string text;
             std::getline(in, text);
             // Opening the path would follow a link, so the link check is needed besides the text.
             return !IsLink(p) && text == "in the way";
         }},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
         [](const std::string& p) { return !IsLink(p) && std::filesystem::is_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string path = TemporaryPath("at188-in-the-way");
        c.Make(path);
        SimulatorOptions options;
        options.LinkPath = path;
        Simulator sim(options);
        EXPECT_THROW(sim.Start(), std::system_error);
        EXPECT_FALSE(sim.IsRunning());
        // Stop after a failed Start must not throw, and must not remove an object that the
        // simulator did not create.
        sim.Stop();
        EXPECT_TRUE(c.StillThere(path));
        // Each round uses the same path, so it has to be free again before the next case.
        // remove_all handles both the file and the directory.
        std::filesystem::remove_all(path);
    }
}

TEST_F(SimulatorTest, OutputWaitsForTheNextClient) {
    Start();
    {
        // The inner scope closes this client before the garbage is sent, which leaves the line
        // without a reader.
        LineClient first(_sim->PortName());
        first.Send("~rv\r\n");
        ASSERT_EQ(first.ReadPackets(1), (std::vector<std::string>{Firmware}));
    }
    // No client holds the line now: the host neither spins nor loses what is sent.
    _sim->SendGarbage({'h', 'i', '\r', '\n'});
    LineClient second(_sim->PortName());
    EXPECT_EQ(second.ReadPackets(1), (std::vector<std::string>{"hi\r\n"}));
    // Shows that requests are still served after the change of clients, not only output.
    second.Send("~re\r\n");
    EXPECT_EQ(second.ReadPackets(1), (std::vector<std::string>{"~Re00003\r\n"}));
}

TEST_F(SimulatorTest, ClientThatTookTheLineExclusivelyIsReleasedWhenItCloses) {
    Start();
    // The observer must open the port first: once TIOCEXCL is set, further opens by an ordinary
    // user fail with EBUSY. It stays open so that the mode can be read after the other client has
    // gone.
    LineClient observer(_sim->PortName());
    {
        LineClient exclusive(_sim->PortName());
        ASSERT_EQ(::ioctl(exclusive.Fd(), TIOCEXCL), 0);
        // Starts at the opposite of the expected value, so the ioctl has to write the 1.
        int flag = 0;
        ASSERT_EQ(::ioctl(observer.Fd(), TIOCGEXCL, &flag), 0);
        ASSERT_EQ(flag, 1);
    }  // closed without clearing the mode, as a crashed client would leave it
    // Once the host has answered a later request it has seen the close.
    observer.Send("~rv\r\n");
    ASSERT_EQ(observer.ReadPackets(1), (std::vector<std::string>{Firmware}));
    // Starts at 1 for the same reason: only a real answer from the ioctl can turn it into 0.
    int flag = 1;
    ASSERT_EQ(::ioctl(observer.Fd(), TIOCGEXCL, &flag), 0);
    EXPECT_EQ(flag, 0);
}

TEST_F(SimulatorTest, SerialPortTalksToTheSimulatorAndCanReopen) {
    Start();
    // The port is destroyed at the end of each round, so the second round opens the same line
    // again.
    for (int session = 0; session < 2; ++session) {
        Platform::SerialPort port(Platform::SerialPortSettings{_sim->PortName()});
        std::mutex mutex;
        std::condition_variable changed;
        std::string received;
        Platform::SerialPortHandlers handlers;
        handlers.DataReceived = [&] {
            std::uint8_t chunk[256];
            std::size_t count;
            // Reads until nothing is left, since the answer may be longer than a chunk or arrive
            // in pieces.
            while ((count = port.Read(chunk)) > 0) {
                std::lock_guard lock(mutex);
                received.append(chunk, chunk + count);
                changed.notify_all();
            }
        };
        // The handlers are in place before Open, so no data can arrive unnoticed.
        port.SetHandlers(handlers);
        port.Open();
        port.WriteAsync(Bytes{0x7E, 'r', 'v', 0x0D, 0x0A}, Deadline).Get();
        std::unique_lock lock(mutex);
        // The predicate looks at the size, so it holds even if the answer came before the wait
        // began, and a partial answer keeps the wait going.
        ASSERT_TRUE(
            changed.wait_for(lock, Deadline, [&] { return received.size() >= Firmware.size(); }))
            << "session " << session;
        EXPECT_EQ(received, Firmware);
    }
}

TEST_F(SimulatorTest, RequestNotificationSeesEachRequestAndMayNotStop) {
    // Guards seen and refusedStops, which the notification changes while the test body waits for
    // the answers.
    std::mutex mutex;
    std::vector<std::string> seen;
    int refusedStops = 0;
    Start([&](auto& o) {
        o.RequestReceived = [&](const ReceivedRequest& request) {
            std::lock_guard lock(mutex);
            seen.push_back(request.Identifier + request.Payload);
            try {
                // Stopping from inside the notification is refused with an exception. It is caught
                // here so that it does not leave the handler.
                _sim->Stop();
            } catch (const Platform::InvalidOperationError&) {
                ++refusedStops;
            }
        };
    });
    LineClient client(_sim->PortName());
    client.Send("~wk0\r\n~rk\r\n");
    // Each notification runs before its request's answer is written.
    EXPECT_EQ(client.ReadPackets(2), (std::vector<std::string>{"~Wk0000\r\n", "~Rk00000\r\n"}));
    std::lock_guard lock(mutex);
    // Identifier and payload are joined: ~wk0 gives "wk" and "0", while ~rk has no payload.
    EXPECT_EQ(seen, (std::vector<std::string>{"wk0", "rk"}));
    EXPECT_EQ(refusedStops, 2);
    EXPECT_TRUE(_sim->IsRunning());
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
